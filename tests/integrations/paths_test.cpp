/*
 * Exercises the text and path rules behind the hook integrations: repairing invalid UTF-8, joining
 * and ordering paths, locating configuration files, and building lists of hook paths and resource
 * roots. Most tests walk a table of inputs with exact expected strings, so separators, doubled
 * slashes and list order all matter. The results build on each other: the path helpers tested
 * first set the spelling and order that the later lists are compared against.
 */
#include "pellora/integrations/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pellora/integrations/path_text.hpp"

namespace pellora::integrations {
namespace {

namespace fs = std::filesystem;

const std::string kMacHook =
    "/Applications/Pellora Light.app/Contents/Resources/hooks/pellora-hook";
const std::string kVolumesRoot = "/Volumes/Apps/Pellora Light.app/Contents/Resources";
const std::string kVolumesHook = kVolumesRoot + "/hooks/pellora-hook";
const std::string kWinRoot = R"(C:\Program Files\Pellora Light\resources)";
const std::string kWinHook = R"(C:\Program Files\Pellora Light\resources\hooks\pellora-hook.exe)";
const std::string kFffd = "\xEF\xBF\xBD";

TEST(PathText, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
    bool valid;
  };
  // One replacement stands for the longest run that could still have begun a valid character. E2
  // 82 is a proper start of a three-byte character, so it yields one, while ED may not be followed
  // by A0, so ED, A0 and 80 yield one each. Some literals are split because a hex escape swallows
  // every hex digit after it: "\xFFb" would be read as a single escape.
  const Case cases[] = {
      {"plain/path", "plain/path", true},
      {"中文/😀", "中文/😀", true},
      {"a\xFF"
       "b",
       "a" + kFffd + "b", false},
      {"a\xE2\x82", "a" + kFffd, false},  // cut short at the end
      {"\xE2\x82"
       "A",
       kFffd + "A", false},                                        // cut short before ASCII
      {"\xED\xA0\x80", kFffd + kFffd + kFffd, false},              // a surrogate
      {"\xC0\xAF", kFffd + kFffd, false},                          // overlong "/"
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, false},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.text;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.text;
  }
}

TEST(PathText, JoinAddsOneSeparator) {
  EXPECT_EQ(join_path_text("/a", "b"), "/a/b");
  EXPECT_EQ(join_path_text("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path_text("", "b"), "b");
  // The added separator is a forward slash even when the left side is written with backslashes.
  EXPECT_EQ(join_path_text(kWinRoot, "hooks"), kWinRoot + "/hooks");
}

TEST(PathText, ComparesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Doubled slashes, trailing slashes and an inner "." do not count, but a leading "." does and
  // sorts before a name, as ".." does. "/a/b" precedes "/a b" because its first name, "a", is a
  // prefix of "a b".
  const Case cases[] = {
      {"/a/b", "/a//b/", 0}, {"/a/./b", "/a/b", 0},
      {"/a/b", "/a b", -1},                        // by bytes "/a b" would come first
      {"/a", "/a/b", -1},    {"/z", "C:\\x", -1},  // the root before any name
      {"./a", "a", -1},      {"a/..", "a/b", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_paths(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which a sort relies on.
    EXPECT_EQ(compare_paths(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(Paths, ConfigurationFilesUnderTheHomeFolderOrTheCurrentOne) {
  const Home home = fs::path("/Users/u");
  EXPECT_EQ(claude_code_config_path(home), "/Users/u/.claude/settings.json");
  EXPECT_EQ(codex_config_path(home), "/Users/u/.codex/config.toml");
  EXPECT_EQ(codex_hooks_config_path(home), "/Users/u/.codex/hooks.json");
  EXPECT_EQ(cursor_config_path(home), "/Users/u/.cursor/hooks.json");
  // Without a home folder the result is relative and keeps its leading "./", which display_path
  // later turns into "~/".
  EXPECT_EQ(claude_code_config_path(std::nullopt), "./.claude/settings.json");
  EXPECT_EQ(cursor_config_path(std::nullopt), "./.cursor/hooks.json");
}

TEST(Paths, DisplayPathShowsTheHomeFolderAsTilde) {
  struct Case {
    Home home;
    std::string path;
    std::string shown;
  };
  const Home u = fs::path("/Users/u");
  // The home folder matches by whole components: "/Users/u2/x" stays as it is although it begins
  // with the text "/Users/u". With no home folder, "." takes its place, so a path starting with
  // "./" is shortened too.
  const Case cases[] = {
      {u, "/Users/u/.codex/config.toml", "~/.codex/config.toml"},
      {u, "/Users/u", "~"},
      {u, "/Users/u/", "~"},
      {fs::path("/Users/u/"), "/Users/u/x", "~/x"},
      {u, "/Users//u/a//b", "~/a//b"},  // the rest as it is written
      {u, "/Users/u2/x", "/Users/u2/x"},
      {u, "/Users", "/Users"},
      {u, "/opt/x", "/opt/x"},
      {u, "Users/u/x", "Users/u/x"},
      {u, "/Users/u/\xFF.json", "~/" + kFffd + ".json"},
      {u, "/opt/\xFF", "/opt/" + kFffd},
      {std::nullopt, "./.claude/settings.json", "~/.claude/settings.json"},
      {std::nullopt, ".", "~"},
      {std::nullopt, "/opt/x", "/opt/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_path(c.path, c.home), c.shown) << c.path;
  }
  EXPECT_EQ(display_path(claude_code_config_path(std::nullopt), std::nullopt),
            "~/.claude/settings.json");
}

TEST(Paths, InstalledHookPathJoinsHooksOntoTheResourceFolder) {
  EXPECT_EQ(installed_hook_path(fs::path("/Applications/Pellora Light.app/Contents/Resources")),
            kMacHook);
  EXPECT_EQ(installed_hook_path(fs::path("/opt/r/")), "/opt/r/hooks/pellora-hook");
  EXPECT_EQ(installed_hook_path(fs::path("/opt/\xFF")), "/opt/" + kFffd + "/hooks/pellora-hook");
  // Without a resource folder: the build's source folder, "..", left unresolved.
  EXPECT_EQ(installed_hook_path(std::nullopt),
            std::string(PELLORA_TEST_APP_SOURCE_DIR) + "/../hooks/pellora-hook");
}

TEST(Paths, ResourceFolderIsShareBesideTheExecutablesFolder) {
  const auto folder = resource_folder();
  // Stops the test here when there is no folder, since the next lines dereference the optional.
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->filename(), "pellora-light");
  // Compares the folders on disk, not their spelling, so both must exist when the test runs.
  EXPECT_TRUE(fs::equivalent(*folder, PELLORA_TEST_RESOURCE_DIR)) << *folder;
}

TEST(Paths, HookPathCandidatesSortedWithoutDuplicates) {
  const std::string mac = kMacHook;
  // The given path is merged into two fixed ones. Giving either of those leaves two entries, and
  // giving any other path here makes three, placed by order and not appended.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {kMacHook, {mac, kWinHook}},
      {kWinHook, {mac, kWinHook}},
      {kVolumesHook, {mac, kVolumesHook, kWinHook}},
      {"relative/pellora-hook", {mac, kWinHook, "relative/pellora-hook"}},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(hook_path_candidates(given), expected) << given;
  }
}

TEST(Paths, LegacyHookRootsSortedAsPathsWithoutDuplicates) {
  const std::string mac(kMacResourceFolder);
  const std::string src(PELLORA_TEST_APP_SOURCE_DIR);
  // A root is the given path without its last two components, the file and its folder.
  // "/hooks/pellora-hook" therefore gives "/", while "/pellora-hook" has too few components and
  // adds nothing. The doubled slash in the second case compares equal to the fixed root, so only
  // the fixed spelling remains. In the last case ".." is kept unresolved.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {kMacHook, {mac, kWinRoot}},
      {"/Applications//Pellora Light.app/Contents/Resources/hooks/pellora-hook", {mac, kWinRoot}},
      {kVolumesHook, {mac, kVolumesRoot, kWinRoot}},
      {"/hooks/pellora-hook", {"/", mac, kWinRoot}},
      {"/pellora-hook", {mac, kWinRoot}},
      {"pellora-hook", {mac, kWinRoot}},
      {installed_hook_path(std::nullopt), {mac, src + "/..", kWinRoot}},
  };
  for (const auto& [given, expected] : cases) {
    std::vector<std::string> texts;
    // Turned into text so that the spelling of each root is checked as well as its order.
    for (const auto& root : legacy_hook_roots(given)) texts.push_back(path_text(root));
    EXPECT_EQ(texts, expected) << given;
  }
}

}  // namespace
}  // namespace pellora::integrations
