/*
 * Checks that format_rfc3339 writes UTC times with no fraction or with three, six or nine digits,
 * and that now_rfc3339 gives the current time with the same offset.
 */
#include "pellora/core/time.hpp"

#include <gtest/gtest.h>

namespace pellora {
namespace {

TEST(Rfc3339, FractionUsesTheFewestExactDigitGroups) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 5 / 1} + hours{10};
  struct Case {
    nanoseconds offset;
    const char* expected;
  };
  // Digits come in groups of three: 100 ms keeps its zeros as .100, and 5 ns needs nine digits.
  const Case cases[] = {
      {nanoseconds{0}, "2026-05-01T10:00:00+00:00"},
      {milliseconds{123}, "2026-05-01T10:00:00.123+00:00"},
      {milliseconds{100}, "2026-05-01T10:00:00.100+00:00"},
      {microseconds{123456}, "2026-05-01T10:00:00.123456+00:00"},
      {microseconds{1}, "2026-05-01T10:00:00.000001+00:00"},
      {nanoseconds{5}, "2026-05-01T10:00:00.000000005+00:00"},
      {seconds{59} + minutes{59} + hours{13}, "2026-05-01T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(base + c.offset)), c.expected);
  }
}

TEST(Rfc3339, NowHasTheUtcOffsetNeverZ) {
  const std::string now = now_rfc3339();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(now.find('Z'), std::string::npos);
  // The date takes ten characters, so index 10 is the separator.
  EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace pellora
