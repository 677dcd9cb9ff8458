#pragma once
// The updater facility on Linux: checks the update endpoint for a newer release, downloads its
// archive over HTTPS, verifies the minisign signature against the configured public key and
// installs it under the install prefix. The endpoint and the key are build settings that the
// shell passes in.
//
// Thread rule: an updater may be used from any one thread at a time; its calls block.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellora/platform/facilities.hpp"
#include "pellora/platform/updater/install.hpp"
#include "pellora/platform/updater/minisign.hpp"
#include "pellora/platform/updater/release.hpp"
#include "pellora/platform/updater/semver.hpp"

namespace pellora::platform {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // https addresses of the release description, tried in order
  std::string pubkey;                  // Base64 of the two-line minisign public-key text
  std::string current_version;         // the running version, for example "0.1.11"
  std::string platform = current_platform_key();
  std::filesystem::path install_prefix;  // holds bin/pellora-light and share/pellora-light/
  // Trusted certificate authorities instead of the system's (a test's own authority).
  std::optional<std::filesystem::path> ca_file;
};

// The text that every failure to fetch or read the release description contains.
inline constexpr std::string_view kNoValidRelease =
    "Could not fetch a valid release JSON from the remote";

std::unique_ptr<Updater> make_linux_updater(UpdaterConfig config);

// The prefix of the running program: the folder above the one that holds /proc/self/exe.
Result<std::filesystem::path> running_install_prefix();

}  // namespace pellora::platform
