#pragma once
// The compiled-in application manifest: identity, the window "main", security and packaging
// settings, the updater entry, package information, the default window icon, the asset table and
// the permission grant. Built once before the event loop starts and read-only afterwards, so any
// thread may read it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pellora/manifest/assets.hpp"
#include "pellora/manifest/grant.hpp"

namespace pellora::manifest {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: no pre-release part
  std::string build;  // empty: no build part
  bool operator==(const SemVer&) const = default;
  std::string to_string() const;
};

// Strict "MAJOR.MINOR.PATCH[-pre][+build]"; none for anything else.
std::optional<SemVer> parse_semver(const std::string& text);

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the asset table
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool javascript = true;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool asset_protocol = false;
  std::vector<std::string> asset_scope;
  bool isolation = false;
  bool freeze_prototype = false;
};

struct BuildLocations {
  std::string dev_url;        // parsed and checked when the manifest is built
  std::string frontend_dist;  // never used by a release build
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::string macos_minimum_system_version;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string crate_name;
  std::string authors;
  std::string description;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top, R G B A
};

struct Manifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool macos_private_api = false;
  bool with_global_object = false;
  bool tray_in_manifest = false;
  BuildLocations build;
  BundleConfig bundle;
  nlohmann::ordered_json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
  PackageInfo package;
  RgbaImage default_window_icon;
  AssetTable assets;
  std::vector<std::string> csp_script_hashes;
  std::vector<Catalogue> catalogues;
  ResolvedGrant grant;
};

inline constexpr const char* kProductName = "Pellora Light";
inline constexpr const char* kIdentifier = "com.brevan.pellora-light";
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kUpdatePath = "/pellora-light/updates/stable/darwin-x86_64.json";

// The settings the build was made with (app/manifest/src/build_settings.cpp): the running version
// ("0.1.11"), the update endpoint and key, and the certificate authorities that a test build trusts
// for updates instead of the system's (none in a product build).
std::string app_version();
std::string update_endpoint();
std::string updater_pubkey();
std::optional<std::string> updater_ca_file();

// Assembles the manifest around the given asset table. Opens no file, reads no clock, starts
// nothing. A fault here (a constant that does not parse) is thrown as pellora::FatalFault-like
// std::runtime_error; the caller turns it into the manifest failure.
Manifest build_manifest(AssetTable assets);

// The manifest of the shipped app (its generated asset table), built on a thread with an 8 MiB
// stack that the caller waits for. Failing to create that thread throws
// std::runtime_error("unable to create thread with 8MiB stack"); a fault while building is
// reported through the second member.
struct BuiltManifest {
  std::optional<Manifest> manifest;
  std::string failure;  // the fault's message when building failed
};
BuiltManifest build_on_large_stack(AssetTable assets);

}  // namespace pellora::manifest
