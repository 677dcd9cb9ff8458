/*
 * Parses semantic versions and orders them. parse_semver cuts the text from the back: build
 * metadata first, then the pre-release, then the three core numbers. compare_semver leans on the
 * parser having refused leading zeros in numeric identifiers.
 */
#include "pellora/platform/updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace pellora::platform {
namespace {

bool all_digits(std::string_view s) {
  // all_of is true for an empty range, so the empty check is what refuses empty parts.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // "0" passes and "01" does not. A number too large for 64 bits makes from_chars report an error,
  // so it is refused rather than wrapped.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Keeps empty parts so that callers can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return make_error("invalid semantic version: " + std::string(text)); };
  SemVer v;
  std::string_view rest = text;
  // The build goes first because it may hold a dash: "1.0.0+a-b" has build "a-b" and no
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto part : split_dots(build))
      if (!identifier_chars(part)) return bad();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates: "1.0.0-rc-1" has the single identifier "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(dash + 1))) {
      if (!identifier_chars(part) || (all_digits(part) && part.size() > 1 && part[0] == '0'))
        return bad();
      v.pre.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return bad();
  return v;
}

// Returns -1, 0 or 1. The build is not compared, so "1.0.0+a" equals "1.0.0+b".
int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release ranks below its release.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x);
    bool yn = all_digits(y);
    if (xn && yn) {
      // Comparing digits as text handles numbers of any length. For "9" and "10" the sizes 1 and 2
      // decide; text order alone would put "10" first.
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros, so length orders
      if (int c = cmp(x, y)) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "1.0.0-alpha" comes before
  // "1.0.0-alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace pellora::platform
