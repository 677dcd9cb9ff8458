// The manifest's constants, the grant drawn from the catalogues, and the generated asset table.

#include "pellora/manifest.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "fixture_assets.hpp"
#include "pellora/manifest/app_assets.hpp"

namespace pellora::manifest {
namespace {

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string decode(std::string_view packed) {
  // The buffer is 1 MiB (1 << 20 bytes). size goes in as that capacity and comes back as the
  // decoded length, to which the string is then cut. A stream that unpacks to more than this fails
  // the expectation, as the buffer does not grow.
  std::string out(1 << 20, '\0');
  size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()),
                                    &size, reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

TEST(Manifest, IdentityWindowAndSettings) {
  auto built = build_on_large_stack(AssetTable{});
  // Must come before the dereference below: without a manifest the test ends here and prints the
  // failure text.
  ASSERT_TRUE(built.manifest) << built.failure;
  const Manifest& m = *built.manifest;
  EXPECT_EQ(m.product_name, "Pellora Light");
  EXPECT_EQ(m.version, "0.1.11");
  EXPECT_EQ(m.identifier, "com.brevan.pellora-light");
  EXPECT_FALSE(m.main_binary_name);
  EXPECT_EQ(m.package.version, (SemVer{0, 1, 11, "", ""}));
  EXPECT_EQ(m.package.crate_name, "pellora-light");

  ASSERT_EQ(m.windows.size(), 1u);
  const WindowConfig& w = m.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Pellora Light");
  EXPECT_EQ(w.width, 1120);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 680);
  EXPECT_FALSE(w.max_width || w.max_height);
  EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable && w.closable && w.decorations);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.always_on_top);

  EXPECT_FALSE(m.security.csp || m.security.dev_csp || m.security.asset_protocol ||
               m.security.isolation || m.security.freeze_prototype);
  EXPECT_TRUE(m.security.asset_scope.empty());
  EXPECT_FALSE(m.with_global_object || m.tray_in_manifest || m.macos_private_api);
  EXPECT_EQ(m.build.dev_url, "http://localhost:1420");
  EXPECT_EQ(m.build.frontend_dist, "../dist");
  EXPECT_EQ(m.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(m.bundle.macos_minimum_system_version, "10.13");

  EXPECT_EQ(m.default_window_icon.width, 32u);
  EXPECT_EQ(m.default_window_icon.height, 32u);
  // 32 * 32 pixels at 4 bytes each make 4096.
  EXPECT_EQ(m.default_window_icon.rgba.size(), 4096u);
}

TEST(Manifest, UpdaterEntryHasExactlyEndpointAndKey) {
  Manifest m = build_manifest(AssetTable{});
  ASSERT_EQ(m.plugins.size(), 1u);
  const auto& updater = m.plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0];
  EXPECT_EQ(endpoint, update_endpoint());
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  const std::string path = "/pellora-light/updates/stable/darwin-x86_64.json";
  // With an endpoint shorter than the path, the subtraction below would wrap round and substr
  // would throw instead of failing an expectation.
  ASSERT_GT(endpoint.size(), path.size());
  EXPECT_EQ(endpoint.substr(endpoint.size() - path.size()), path);
  std::string host = endpoint.substr(8, endpoint.size() - 8 - path.size());
  EXPECT_FALSE(host.empty());
  // None of these characters may be in the host, which rules out a port, a further path segment, a
  // query and brace placeholders.
  for (char c : std::string(":/?{}")) EXPECT_EQ(host.find(c), std::string::npos) << host;
  EXPECT_EQ(updater.at("pubkey"), updater_pubkey());
}

TEST(SemVerParse, AcceptsStrictFormsOnly) {
  EXPECT_EQ(parse_semver("0.1.11"), (SemVer{0, 1, 11, "", ""}));
  EXPECT_EQ(parse_semver("1.2.3-beta.1+build.5"), (SemVer{1, 2, 3, "beta.1", "build.5"}));
  // Rejected here are too few or too many numbers, a leading zero, a part that is not a number, a
  // "v" prefix, an empty pre-release or build part, an empty identifier between two dots, and a
  // leading space.
  for (const char* bad : {"", "0.1", "0.1.11.2", "01.1.1", "0.1.x", "v0.1.11", "0.1.11-", "0.1.11+",
                          "0.1.11-a..b", " 0.1.11"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(Grant, HoldsTheDefaultSetsAnd103Commands) {
  ResolvedGrant g = build_manifest(AssetTable{}).grant;
  EXPECT_EQ(g.allowed.size(), 103u);
  EXPECT_TRUE(g.denied.empty());
  std::map<std::string, int> per_component;
  for (const auto& [key, rule] : g.allowed) {
    // Ends the test at a malformed key, because the substr below relies on this prefix being
    // there.
    ASSERT_EQ(key.rfind("plugin:", 0), 0u);
    // For "plugin:window|title" the bar is at index 13, so 13 - 7 = 6 characters from index 7 give
    // "window".
    per_component[key.substr(7, key.find('|') - 7)]++;
    EXPECT_TRUE(rule.local_origin_only) << key;
    EXPECT_EQ(rule.window_patterns, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(rule.webview_patterns.empty()) << key;
  }
  // These counts add up to the 103 checked above. Comparing whole maps also catches a component
  // that is granted but not listed here, so a changed default set needs both numbers updated.
  const std::map<std::string, int> expected = {
      {"app", 8},       {"event", 4},   {"image", 5},   {"menu", 22},   {"path", 8},
      {"resources", 1}, {"tray", 12},   {"webview", 4}, {"window", 28}, {"autostart", 3},
      {"opener", 2},    {"process", 2}, {"updater", 4}};
  EXPECT_EQ(per_component, expected);
  for (const char* key :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:updater|check",
        "plugin:updater|download_and_install", "plugin:process|restart", "plugin:opener|open_url",
        "plugin:window|title", "plugin:menu|set_as_windows_menu_for_nsapp"}) {
    EXPECT_TRUE(g.allowed.count(key)) << key;
  }
  // The window and opener commands belong to components that do have grants, which shows that a
  // component's presence does not let in all its commands. The fs component has no grant at all.
  for (const char* key :
       {"plugin:window|close", "plugin:window|set_size", "plugin:window|set_title",
        "plugin:opener|open_path", "plugin:fs|read_file"}) {
    EXPECT_FALSE(g.allowed.count(key)) << key;
  }
  EXPECT_EQ(g.opener_scope.allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(g.opener_scope.deny.empty());
}

TEST(Grant, CataloguesNameThe14ComponentsAndUseHyphenatedPermissionNames) {
  auto catalogues = permission_catalogues();
  EXPECT_EQ(catalogues.size(), 14u);
  // Stays false when the component or the permission is absent, so the check at the end covers a
  // missing name as well as a wrong command list. The permission is spelled with hyphens, its
  // command with an underscore.
  bool found = false;
  for (const auto& c : catalogues) {
    if (c.name != "core:tray") continue;
    for (const auto& p : c.permissions) {
      if (p.name == "allow-set-icon") found = p.commands == std::vector<std::string>{"set_icon"};
    }
  }
  EXPECT_TRUE(found);
}

// Compares in both directions: each packed entry must decode to the bytes on disk, and the two key
// sets must be equal, so a file left out of the table fails just as a key without a file does.
TEST(AssetTable, PacksEveryFileOfTheFolderAsOneBrotliStream) {
  const auto& table = testing::fixture_assets();
  const std::filesystem::path root = PELLORA_FIXTURE_DIR;
  std::set<std::string> expected;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Folders are skipped because only files have entries. The leading slash and the generic form
    // with forward slashes match the way the table spells its keys.
    if (e.is_regular_file())
      expected.insert("/" + std::filesystem::relative(e.path(), root).generic_string());
  }
  std::set<std::string> keys;
  for (const auto& [key, packed] : table.entries) {
    keys.insert(key);
    // The leading slash has to go: root / "/index.html" would be an absolute path that replaces
    // root altogether.
    EXPECT_EQ(decode(packed), read_bytes(root / key.substr(1))) << key;
  }
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(table.find("/index.html"));
  EXPECT_FALSE(table.find("index.html"));
}

TEST(AssetTable, TheAppTableHoldsTheWebBuildUnderItsHashedNames) {
  const auto& table = app_asset_table();
  auto index = table.find("/index.html");
  ASSERT_TRUE(index);
  std::string html = decode(*index);
  int scripts = 0;
  for (const auto& [key, packed] : table.entries) {
    if (key.rfind("/assets/", 0) == 0 && key.size() > 3 && key.substr(key.size() - 3) == ".js") {
      ++scripts;
      // The key is searched for with its leading slash, so the shell must name the script by its
      // full "/assets/..." path.
      EXPECT_NE(html.find(key), std::string::npos) << key << " is not named by the shell";
    }
  }
  EXPECT_EQ(scripts, 1);
}

// The page names the running version when no update reports one; the build hands it the
// project's version, the same the manifest carries.
TEST(AssetTable, ThePageScriptCarriesTheAppsVersion) {
  const std::string version = build_manifest({}).version;
  const auto& table = app_asset_table();
  std::string scripts;
  for (const auto& [key, packed] : table.entries)
    if (key.rfind("/assets/", 0) == 0 && key.size() > 3 && key.substr(key.size() - 3) == ".js")
      scripts += decode(packed);
  // The quotes belong to the search text: without them "0.1.11" would also be found inside
  // "0.1.110". Joining the scripts first makes it irrelevant which of them holds the version.
  EXPECT_NE(scripts.find('"' + version + '"'), std::string::npos) << version;
}

}  // namespace
}  // namespace pellora::manifest
