/*
 * Checks how configuration files are turned into a status report for three agents, first through
 * the search for a hook path in plain text, then through whole reports built from files on disk.
 * The fixture supplies a temporary home folder and a fixed resource folder; a test lays out files,
 * asks for the reports and compares them field by field. Reports are picked by position, 0 for
 * ClaudeCode, 1 for Codex and 2 for CursorIde, so their order is part of what is tested. Tests
 * that change the current folder or HOME put it back before checking anything.
 */
#include "pellora/integrations/report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pellora/core/json.hpp"
#include "pellora/testing/unprivileged.hpp"
#include "temp_home.hpp"

namespace pellora {
// GoogleTest finds this printer through the namespace of its argument, so it must stay outside the
// anonymous namespace below. It lets a failed comparison show the fields in readable form.
void PrintTo(const RuntimeIntegrationStatus& r, std::ostream* os) {
  *os << "{" << wire_string(r.agent) << ", " << r.configured << ", " << wire_string(r.status)
      << ", " << r.config_path << ", " << r.hook_path << ", " << r.message << "}";
}
}  // namespace pellora

namespace pellora::integrations {
namespace {

namespace fs = std::filesystem;
using ::pellora::testing::as_unprivileged;
using ::pellora::testing::give_to_unprivileged;
using testing::TempHome;

const std::string kMacHook =
    "/Applications/Pellora Light.app/Contents/Resources/hooks/pellora-hook";

TEST(HasExecutablePath, FindsEveryWrittenFormOfEveryVariant) {
  struct Case {
    const char* what;
    std::string path;
    std::string text;
    bool found;
  };
  const std::string win = R"(C:\Program Files\Pellora Light\resources\hooks\pellora-hook.exe)";
  // The raw strings show the text exactly as a file would hold it. The search works on text and
  // not on parsed settings, so a mention inside a comment counts. Quoting is accounted for: in a
  // single-quoted shell word, o'neil is written o'\''neil, and inside double quotes a quote gets a
  // backslash. Slashes and backslashes may stand in for each other, but letter case must match and
  // "~" is not expanded.
  const Case cases[] = {
      {"as is", kMacHook, "x " + kMacHook + " claude-code", true},
      {"in a comment", kMacHook, "# old: '" + kMacHook + "' codex\nmodel = \"o3\"\n", true},
      {"single-quoted after node", "/Users/o'neil/hooks/pellora-hook",
       R"(node '/Users/o'\''neil/hooks/pellora-hook' cursor)", true},
      {"double-quoted", R"(/Users/a"b/hooks/pellora-hook)",
       R"(["/Users/a\"b/hooks/pellora-hook", "codex"])", true},
      {"JSON-escaped double quotes", R"(C:\a"b\pellora-hook.exe)",
       R"({"command": "\"C:\a\"b\pellora-hook.exe\" cursor"})", true},
      {"backslashes doubled", win,
       R"({"command": "\"C:\\Program Files\\Pellora Light\\resources\\hooks\\pellora-hook.exe\" cursor"})",
       true},
      {"backslashes as slashes", win,
       "C:/Program Files/Pellora Light/resources/hooks/pellora-hook.exe cursor", true},
      {"slashes as backslashes", "/opt/p/pellora-hook", R"(\opt\p\pellora-hook codex)", true},
      {"another case", kMacHook,
       "/applications/pellora light.app/contents/resources/hooks/pellora-hook", false},
      {"home written as ~", "/home/u/.local/share/pellora-light/hooks/pellora-hook",
       "'~/.local/share/pellora-light/hooks/pellora-hook' codex", false},
      {"another forwarder", kMacHook, "/opt/Pellora Light/hooks/pellora-hook", false},
      {"empty text", kMacHook, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_executable_path_config_any(c.text, {c.path}), c.found) << c.what;
  }
  // With no paths to look for the answer is false, even though the text is itself a hook path.
  EXPECT_FALSE(has_executable_path_config_any(kMacHook, {}));
  // Any path of the list counts, not only the first.
  EXPECT_TRUE(has_executable_path_config_any("'" + kMacHook + "'", {"/elsewhere", kMacHook}));
}

// Builds the report a test expects. The configured flag is derived from the kind, so each
// comparison also checks that the flag and the status agree.
RuntimeIntegrationStatus expected(AgentId agent, IntegrationStatusKind kind, std::string shown,
                                  std::string hook, std::string message) {
  // The values are matched by position. The last three are all strings, so swapping two of them
  // would still compile.
  return {agent,
          kind == IntegrationStatusKind::Configured,
          kind,
          std::move(shown),
          std::move(hook),
          std::move(message)};
}

// GoogleTest creates a new fixture object for each test, so files written to the home folder by
// one test are not seen by the next.
class ReportTest : public ::testing::Test {
 protected:
  const fs::path resources_ = "/opt/Pellora Light/share/pellora-light";
  // This is resources_ followed by "/hooks/pellora-hook", spelled out so that the expected value
  // does not come from the code under test. Change both together.
  const std::string hook_ = "/opt/Pellora Light/share/pellora-light/hooks/pellora-hook";
  TempHome home_;

  // Builds the reports anew at each call, so files must be in place before it is called.
  std::vector<RuntimeIntegrationStatus> run() const {
    return get_runtime_integrations(resources_, home_.home());
  }
  std::vector<RuntimeIntegrationStatus> run_without_home() const {
    return get_runtime_integrations(resources_, std::nullopt);
  }
  // The hook path goes into single quotes inside a JSON string without any escaping, so pass only
  // paths free of quotes and backslashes.
  std::string claude_settings(const std::string& hook) const {
    return R"({
  "hooks": {
    "PreToolUse": [
      {"matcher": "*", "hooks": [{"type": "command", "command": "')" +
           hook +
           R"(' claude-code", "timeout": 5}]}
    ]
  }
}
)";
  }
};

// Covers three outcomes at once: a file with the hook, a file without it, and no file. The Codex
// report lists both of its files although only config.toml exists.
TEST_F(ReportTest, ThreeReportsInFixedOrder) {
  home_.write(".claude/settings.json", claude_settings(hook_));
  home_.write(".codex/config.toml", "model = \"o3\"\n");
  const auto reports = run();
  // The checks below index into the list, so a wrong size has to end the test here.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], expected(AgentId::ClaudeCode, IntegrationStatusKind::Configured,
                                 "~/.claude/settings.json", hook_, "已在配置中找到 Hook 命令"));
  EXPECT_EQ(reports[1],
            expected(AgentId::Codex, IntegrationStatusKind::NeedsSetup,
                     "~/.codex/config.toml, ~/.codex/hooks.json", hook_, "配置中未找到 Hook 命令"));
  EXPECT_EQ(reports[2], expected(AgentId::CursorIde, IntegrationStatusKind::NeedsSetup,
                                 "~/.cursor/hooks.json", hook_, "未找到配置文件"));
}

TEST_F(ReportTest, DefaultInstallPathCountsWhereverTheAppRuns) {
  // The file names the default install path and not hook_, which is the path belonging to the
  // resource folder in use. It must still count as configured.
  home_.write(".cursor/hooks.json",
              R"({"version":1,"hooks":{"stop":[{"command":"')" + kMacHook + R"(' cursor"}]}})");
  EXPECT_EQ(run()[2].status, IntegrationStatusKind::Configured);
}

TEST_F(ReportTest, EachReadingOutcomeOfOneFile) {
  const fs::path settings = home_.path() / ".claude/settings.json";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    IntegrationStatusKind kind;
    std::string message;
  };
  // A file that is absent or lacks the hook needs setup, while one that cannot be read is unknown.
  // Invalid UTF-8 outweighs a match: that file holds the right path and is still unknown. The
  // numbers in the messages are the system's error codes, such as 21 for opening a folder as a
  // file.
  const std::vector<Case> cases = {
      {"empty", [&] { home_.write(".claude/settings.json", ""); },
       IntegrationStatusKind::NeedsSetup, "配置中未找到 Hook 命令"},
      {"other forwarder",
       [&] { home_.write(".claude/settings.json", claude_settings("/opt/x/pellora-hook")); },
       IntegrationStatusKind::NeedsSetup, "配置中未找到 Hook 命令"},
      {"folder in its place", [&] { fs::create_directories(settings); },
       IntegrationStatusKind::Unknown, "无法读取配置文件: Is a directory (os error 21)"},
      {"not UTF-8, though it holds the path",
       [&] { home_.write(".claude/settings.json", claude_settings(hook_) + "\xFF\xFE"); },
       IntegrationStatusKind::Unknown, "无法读取配置文件: stream did not contain valid UTF-8"},
      {"symlink to the real file",
       [&] {
         // The real file lies outside .claude, so the cleanup before the next case removes the
         // link and leaves this file alone.
         const auto real = home_.write("dotfiles/claude.json", claude_settings(hook_));
         fs::create_directories(settings.parent_path());
         fs::create_symlink(real, settings);
       },
       IntegrationStatusKind::Configured, "已在配置中找到 Hook 命令"},
      {"dangling symlink",
       [&] {
         fs::create_directories(settings.parent_path());
         // The link exists but its target is never created, so the outcome is the same as for a
         // missing file.
         fs::create_symlink(home_.path() / "nowhere.json", settings);
       },
       IntegrationStatusKind::NeedsSetup, "未找到配置文件"},
      {".claude is a file", [&] { home_.write(".claude", "{}"); }, IntegrationStatusKind::Unknown,
       "无法读取配置文件: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    // Each case leaves something different behind, and the last one turns .claude itself into a
    // file, so the whole entry is removed before the next layout.
    fs::remove_all(home_.path() / ".claude");
    c.arrange();
    EXPECT_EQ(run()[0],
              expected(AgentId::ClaudeCode, c.kind, "~/.claude/settings.json", hook_, c.message))
        << c.what;
  }
}

TEST_F(ReportTest, FileWithoutReadPermissionIsUnknown) {
  const auto file = home_.write(".claude/settings.json", claude_settings(hook_));
  give_to_unprivileged(home_.path());
  // Mode 0 denies reading even to the file's owner. The superuser would get past it, which is why
  // the report is then taken through as_unprivileged.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  EXPECT_EQ(as_unprivileged([&] { return to_compact(run()[0]); }),
            to_compact(expected(AgentId::ClaudeCode, IntegrationStatusKind::Unknown,
                                "~/.claude/settings.json", hook_,
                                "无法读取配置文件: Permission denied (os error 13)")));
}

TEST_F(ReportTest, CodexCombinesItsTwoFiles) {
  // The order sets the numbers printed when a case fails: "3/0" means config.toml was a folder and
  // hooks.json was missing.
  enum class File { Missing, Mention, NoMention, Folder, NotUtf8 };
  // Error messages carry the full path of the file, unlike the shown paths, which begin with "~".
  const std::string toml_path = (home_.path() / ".codex/config.toml").string();
  const std::string hooks_path = (home_.path() / ".codex/hooks.json").string();
  const std::string both = "~/.codex/config.toml, ~/.codex/hooks.json";
  struct Case {
    File toml, hooks;
    IntegrationStatusKind kind;
    std::string shown;
    std::string message;
  };
  // A mention in either file wins, even if the other cannot be read, and then only the file with
  // the mention is shown. Next comes any reading error, then a file without the hook, and last
  // both files missing. When both files fail, the errors are joined with "; ", config.toml first.
  const Case cases[] = {
      {File::Mention, File::Folder, IntegrationStatusKind::Configured, "~/.codex/config.toml",
       "已在配置中找到 Hook 命令"},
      {File::Folder, File::Mention, IntegrationStatusKind::Configured, "~/.codex/hooks.json",
       "已在配置中找到 Hook 命令"},
      {File::Missing, File::Missing, IntegrationStatusKind::NeedsSetup, both, "未找到配置文件"},
      {File::Missing, File::NoMention, IntegrationStatusKind::NeedsSetup, both,
       "配置中未找到 Hook 命令"},
      {File::NoMention, File::Missing, IntegrationStatusKind::NeedsSetup, both,
       "配置中未找到 Hook 命令"},
      {File::Folder, File::Missing, IntegrationStatusKind::Unknown, both,
       "无法读取配置文件: " + toml_path + ": Is a directory (os error 21)"},
      {File::NoMention, File::NotUtf8, IntegrationStatusKind::Unknown, both,
       "无法读取配置文件: " + hooks_path + ": stream did not contain valid UTF-8"},
      {File::Folder, File::NotUtf8, IntegrationStatusKind::Unknown, both,
       "无法读取配置文件: " + toml_path + ": Is a directory (os error 21); " + hooks_path +
           ": stream did not contain valid UTF-8"},
  };
  // Puts one of the two files into the wanted state; mention is the text that holds the hook path
  // in that file's own syntax.
  const auto lay = [&](const std::string& name, File kind, const std::string& mention) {
    switch (kind) {
      case File::Missing:
        break;
      case File::Mention:
        home_.write(".codex/" + name, mention);
        break;
      case File::NoMention:
        // The same line serves for hooks.json, where it is not valid JSON; the expected outcome is
        // still just that the hook was not found.
        home_.write(".codex/" + name, "model = \"o3\"\n");
        break;
      case File::Folder:
        fs::create_directories(home_.path() / ".codex" / name);
        break;
      case File::NotUtf8:
        // C3 opens a two-byte character, but "(" cannot continue it, so the file is invalid UTF-8.
        // The mention after it shows that the path is not searched for in such a file.
        home_.write(".codex/" + name, "\xC3(" + mention);
        break;
    }
  };
  for (const auto& c : cases) {
    fs::remove_all(home_.path() / ".codex");
    // The folder is always created, so Missing stands for an absent file in an existing folder.
    fs::create_directories(home_.path() / ".codex");
    lay("config.toml", c.toml, "notify = [\"" + hook_ + "\", \"codex-notify\"]\n");
    lay("hooks.json", c.hooks,
        R"({"hooks":{"Stop":[{"hooks":[{"command":"')" + hook_ + R"(' codex"}]}]}})");
    EXPECT_EQ(run()[1], expected(AgentId::Codex, c.kind, c.shown, hook_, c.message))
        << static_cast<int>(c.toml) << "/" << static_cast<int>(c.hooks);
  }
}

TEST_F(ReportTest, CodexUnreadableFilesWithoutPermission) {
  // This file does hold the hook, but since it cannot be read the report must give errors for both
  // files and not a match.
  const auto toml = home_.write(".codex/config.toml", "'" + hook_ + "' codex");
  const auto hooks = home_.write(".codex/hooks.json", "{}");
  give_to_unprivileged(home_.path());
  ASSERT_EQ(::chmod(toml.c_str(), 0), 0);
  ASSERT_EQ(::chmod(hooks.c_str(), 0), 0);
  EXPECT_EQ(as_unprivileged([&] { return run()[1].message; }),
            "无法读取配置文件: " + toml.string() +
                                  ": Permission denied (os error 13); " + hooks.string() +
                                  ": Permission denied (os error 13)");
}

TEST_F(ReportTest, WithoutHomeFolderTheCurrentFolderStandsIn) {
  home_.write(".claude/settings.json", claude_settings(hook_));
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it is changed only around the one call and
  // restored before the checks. The resource folder is absolute and is not affected by the change.
  fs::current_path(home_.path());
  const auto reports = run_without_home();
  fs::current_path(before);
  // The file was found through a relative path, yet it is shown with "~" as if the home folder
  // were known.
  EXPECT_EQ(reports[0], expected(AgentId::ClaudeCode, IntegrationStatusKind::Configured,
                                 "~/.claude/settings.json", hook_, "已在配置中找到 Hook 命令"));
  EXPECT_EQ(reports[1].config_path, "~/.codex/config.toml, ~/.codex/hooks.json");
  EXPECT_EQ(reports[2].config_path, "~/.cursor/hooks.json");
  EXPECT_EQ(reports[2].hook_path, hook_);
}

TEST_F(ReportTest, DefaultHomeFolderComesFromTheEnvironment) {
  home_.write(".cursor/hooks.json", "'" + hook_ + "' cursor");
  const char* old = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string saved = old ? old : "";
  ::setenv("HOME", home_.path().c_str(), 1);
  // The home folder is left out of the call, so it is taken from HOME, which must be set by now.
  const auto reports = get_runtime_integrations(resources_);
  // A variable that was unset is removed again, since an empty HOME is not the same as none.
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(reports[2], expected(AgentId::CursorIde, IntegrationStatusKind::Configured,
                                 "~/.cursor/hooks.json", hook_, "已在配置中找到 Hook 命令"));
}

}  // namespace
}  // namespace pellora::integrations
