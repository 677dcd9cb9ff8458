/*
 * Formats a clock time as UTC text with a +00:00 offset, taking the date from whole seconds and
 * the fraction from the nanoseconds left over.
 */
#include "pellora/core/time.hpp"

#include <cstdio>
#include <ctime>

namespace pellora {

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = (since_epoch - secs).count();
  // duration_cast cuts towards zero, so a quarter second before 1970 gives 0 s and -250000000 ns.
  // The adjustment makes that -1 s and 750000000 ns, printed as 1969-12-31T23:59:59.750+00:00.
  if (nanos < 0) {  // floor towards the past for times before 1970
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&whole, &tm);

  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buffer, static_cast<std::size_t>(n));
  // A whole second gets no fraction at all. Otherwise 120000000 ns gives .120, and 1500 ns gives
  // .000001500, because six digits would lose the last 500.
  if (nanos != 0) {
    // The fewest of 3, 6 or 9 digits that show the fraction exactly.
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%03lld",
                        static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      n = std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(nanos));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  return format_rfc3339(std::chrono::system_clock::now());
}

}  // namespace pellora
