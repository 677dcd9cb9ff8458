#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts) and their
// precedence, which decides whether a release is an update.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pellora/core/result.hpp"

namespace pellora::platform {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
  std::string build;             // ignored by precedence
};

// Strict form: no leading "v", no leading zeros in numbers, no empty identifiers.
Result<SemVer> parse_semver(std::string_view text);

// Precedence order: <0, 0 or >0. Build metadata never counts.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace pellora::platform
