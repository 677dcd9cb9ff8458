#pragma once
// The release description that the update endpoint serves (docs/updates.md has the format).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pellora/core/result.hpp"
#include "pellora/platform/updater/semver.hpp"

namespace pellora::platform {

struct ReleaseArchive {
  std::string url;
  std::string signature;  // Base64 of the minisign signature text
};

struct Release {
  std::string version;
  SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, ReleaseArchive> platforms;  // "linux-x86_64", "darwin-x86_64", ...
};

Result<Release> parse_release(std::string_view text);

// The platform key of this build, for example "linux-x86_64".
std::string current_platform_key();

}  // namespace pellora::platform
