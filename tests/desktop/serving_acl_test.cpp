// Serving rules of the app's scheme and the grant checks, without a display.

#include <gtest/gtest.h>

#include "../manifest/fixture_assets.hpp"
#include "pellora/manifest/manifest.hpp"
#include "pellora/platform/desktop/acl.hpp"
#include "pellora/platform/desktop/framework.hpp"
#include "pellora/platform/desktop/serving.hpp"

namespace pellora::desktop {
namespace {

// Each request path goes through serve_asset, and the key it settles on is compared as well as the
// type. The type follows the served key, not the requested path: "/missing/page" and "/broken.png"
// both come back as "/index.html" with text/html.
TEST(Serving, KeysFallbacksAndContentTypes) {
  manifest::AssetTable table = testing::fixture_assets();
  // The entry exists but its bytes cannot be decoded, so the lookup has to go on to the fallback
  // instead of stopping at the first key found.
  table.entries["/broken.png"] = "\x01\x02 not brotli";
  const struct {
    const char* path;
    const char* key;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/assets/index-Fx12ab.js", "/assets/index-Fx12ab.js", "text/javascript"},
      {"/assets/index-Cs34cd.css", "/assets/index-Cs34cd.css", "text/css"},
      {"/ide-icons/agent.svg", "/ide-icons/agent.svg", "image/svg+xml"},
      {"/onboarding/shot.png", "/onboarding/shot.png", "image/png"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/index.html", "text/html"},  // "docs/" + ".html" and "/index.html" miss
      {"/missing/page", "/index.html", "text/html"},
      {"/broken.png", "/index.html", "text/html"},  // does not decode: counts as missing
  };
  for (const auto& c : cases) {
    auto served = serve_asset(table, c.path);
    // An assertion rather than an expectation, because the next lines dereference the result.
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
  }
  // The loop has already asserted that this path is served, so the result can be dereferenced
  // here. Comparing the plain text shows that the bytes are handed out decoded.
  auto css = serve_asset(table, "/assets/index-Cs34cd.css");
  EXPECT_EQ(css->bytes, "body { color: #123456; }\n");
  // With an empty table even the "/index.html" fallback is missing, so there is no result at all.
  EXPECT_FALSE(serve_asset(manifest::AssetTable{}, "/"));
}

// The untouched stream must decode first; that pins the two refusals on the changed tail. Losing
// two bytes leaves the stream unfinished, and "junk" adds four bytes after its end.
TEST(Serving, BrotliDecodeRefusesTruncatedAndTrailingBytes) {
  auto packed = *testing::fixture_assets().find("/assets/index-Cs34cd.css");
  EXPECT_TRUE(brotli_decode(packed));
  EXPECT_FALSE(brotli_decode(packed.substr(0, packed.size() - 2)));
  EXPECT_FALSE(brotli_decode(std::string(packed) + "junk"));
}

// A pattern has to cover the whole text: "main" matches neither "main2" nor "mai". A star may
// stand for nothing, as in "mailto:*" against "mailto:", while "a*b*c" still fails on "aXXbYY"
// because no c is left for the end.
TEST(Glob, StarCrossesSlashes) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"http://*", "http://a/b/c?d", true},
      {"https://*", "http://x", false},
      {"mailto:*", "mailto:", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*", "", true},
      {"?", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// A call passes only if the key is granted, the page is local and the window label is exactly
// "main". The updater rows change one condition at a time; "main2" shows that a label prefix is
// not enough.
TEST(Acl, GrantedKeysOnlyFromLocalPagesOfMain) {
  auto grant = manifest::build_manifest({}).grant;
  const struct {
    const char* command;
    bool local;
    const char* window;
    bool allowed;
  } cases[] = {
      {"plugin:updater|check", true, "main", true},
      {"plugin:updater|check", true, "settings", false},
      {"plugin:updater|check", true, "main2", false},
      {"plugin:updater|check", false, "main", false},
      {"plugin:event|listen", false, "main", false},
      {"plugin:window|close", true, "main", false},
      {"plugin:window|set_size", true, "main", false},
      {"plugin:window|set_title", true, "main", false},
      {"plugin:window|title", true, "main", true},
      {"plugin:opener|open_path", true, "main", false},
      {"plugin:opener|reveal_item_in_dir", true, "main", true},
  };
  for (const auto& c : cases) {
    auto r = check_plugin_call(grant, c.command, c.local, c.window);
    EXPECT_EQ(r.ok(), c.allowed) << c.command << " " << c.window;
    if (!r.ok()) {
      // The text is the same whichever condition failed, and it names only the command.
      EXPECT_EQ(r.error().message, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(Acl, OpenerScopeAllowsTheFourSchemesOnly) {
  auto scope = manifest::build_manifest({}).grant.opener_scope;
  for (const char* ok :
       {"https://example.org/a", "http://localhost:3218/x", "mailto:a@b.c", "tel:+123"}) {
    EXPECT_TRUE(opener_allows(scope, ok)) << ok;
  }
  for (const char* no :
       {"file:///etc/passwd", "ftp://x/y", "javascript:alert(1)", "HTTPS://x", ""}) {
    EXPECT_FALSE(opener_allows(scope, no)) << no;
  }
  // The scope is a local copy, so this entry affects only this test. Other https URLs pass, so the
  // refusal shows that a deny entry wins over an allowed scheme.
  scope.deny.push_back("https://blocked.example/*");
  EXPECT_FALSE(opener_allows(scope, "https://blocked.example/x"));
}

// Pages receive these strings as rejection values, so they are compared whole. The missing-key
// text is built first and becomes the tail of the invalid-args text, after the colon.
TEST(Texts, BridgeErrorTexts) {
  EXPECT_EQ(not_found_text("getStatus"), "Command getStatus not found");
  EXPECT_EQ(
      invalid_args_text("agent", "set_active_agent", missing_key_text("set_active_agent", "agent")),
      "invalid args `agent` for command `set_active_agent`: command set_active_agent missing "
      "required key agent");
  EXPECT_EQ(setup_failure_text("boom"),
            "Failed to setup app: error encountered during setup hook: boom");
}

}  // namespace
}  // namespace pellora::desktop
