#pragma once
// The updater facility on Linux: checks the update endpoint for a newer release, downloads its
// archive over HTTPS, verifies the minisign signature against the configured public key and
// installs it under the install prefix. The endpoint and the key are build settings that the
// shell passes in.
//
// Thread rule: an updater may be used from any one thread at a time; its calls block.

#include <chrono>
#include <cstdint>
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

// How much a check and a download may take from a server; a server that sends more, or too
// slowly, fails the call. The tests shorten them.
struct UpdateLimits {
  std::uint64_t max_description_bytes = 1024ULL * 1024;
  std::chrono::milliseconds check_deadline = std::chrono::seconds(60);
  std::uint64_t max_archive_bytes = 256ULL * 1024 * 1024;
  std::chrono::milliseconds download_deadline = std::chrono::minutes(30);
  // A download slower than this over the window ends before its deadline.
  std::uint64_t min_download_speed = 1024;  // bytes a second
  std::chrono::seconds speed_window = std::chrono::seconds(60);
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // https addresses of the release description, tried in order
  std::string pubkey;                  // Base64 of the two-line minisign public-key text
  std::string current_version;         // the running version, for example "0.1.11"
  std::string platform = current_platform_key();
  std::filesystem::path install_prefix;  // holds bin/pellora-light and share/pellora-light/
  // Trusted certificate authorities instead of the system's (a test's own authority).
  std::optional<std::filesystem::path> ca_file;
  UpdateLimits limits;
};

// The text that every failure to fetch or read the release description contains.
inline constexpr std::string_view kNoValidRelease =
    "Could not fetch a valid release JSON from the remote";

std::unique_ptr<Updater> make_linux_updater(UpdaterConfig config);

// The prefix of the running program: the folder above the one that holds /proc/self/exe.
Result<std::filesystem::path> running_install_prefix();

}  // namespace pellora::platform
