// The values a build is configured with (app/manifest/CMakeLists.txt). An app executable may
// compile this file again with values of its own (the update test's builds, tests/release); its
// object then stands in for this library's.

#include <string_view>

#include "pellora/manifest/manifest.hpp"

#ifndef PELLORA_APP_VERSION
#error "PELLORA_APP_VERSION must name the version of the build"
#endif

#define PELLORA_UPDATE_PATH "/pellora-light/updates/stable/darwin-x86_64.json"

namespace pellora::manifest {
namespace {

static_assert(std::string_view(PELLORA_UPDATE_PATH) == kUpdatePath);

// scripts/make-release reads this section back from the program it packages, so a release is
// described with the version, endpoint and key of that very program.
[[gnu::used, gnu::section(".pellora_release")]] constexpr char kReleaseSettings[] =
    "version=" PELLORA_APP_VERSION
    "\n"
    "endpoint=https://" PELLORA_UPDATE_HOST PELLORA_UPDATE_PATH
    "\n"
    "pubkey=" PELLORA_UPDATER_PUBKEY "\n";

}  // namespace

std::string app_version() {
  return PELLORA_APP_VERSION;
}

std::string update_endpoint() {
  return std::string("https://") + PELLORA_UPDATE_HOST + kUpdatePath;
}

std::string updater_pubkey() {
  return PELLORA_UPDATER_PUBKEY;
}

std::optional<std::string> updater_ca_file() {
#ifdef PELLORA_UPDATER_CA_FILE
  return std::string(PELLORA_UPDATER_CA_FILE);
#else
  return std::nullopt;
#endif
}

}  // namespace pellora::manifest
