/*
 * Checks two ways of starting a program at login: a desktop entry in the XDG autostart folder and
 * a launch agent property list. Tests point HOME at a temporary folder, so a call to enable() or
 * disable() ends in a file there that they can read, or overwrite by hand before asking
 * is_enabled() again. The functions that build the file text are also tested directly, mainly for
 * their escaping.
 */
#include "pellora/platform/autostart.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace pellora::platform {
namespace {

namespace fs = std::filesystem;

// Declaration order matters: home_ must exist before the variable and the entry path built from
// it. Members are destroyed in reverse, so the folder is the last to go.
class AutostartOverTempHome : public ::testing::Test {
 protected:
  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  // Unset, because an absolute value from the surrounding session would move the entry out of the
  // temporary home.
  test::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::nullopt};
  fs::path entry_ = home_.path() / ".config/autostart/pellora-light.desktop";
};

TEST_F(AutostartOverTempHome, EnableWritesTheEntryAndDisableRemovesIt) {
  auto autostart = make_xdg_autostart();
  EXPECT_FALSE(*autostart->is_enabled());
  ASSERT_TRUE(autostart->enable());
  EXPECT_TRUE(*autostart->is_enabled());

  std::string text = test::read_file(entry_);
  // With no executable configured, the entry names the running program, which here is the test
  // binary itself.
  fs::path exe = fs::canonical("/proc/self/exe");
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Pellora Light\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=" + exe.string() + "\n"), std::string::npos) << text;

  ASSERT_TRUE(autostart->enable());  // again: still one entry, still on
  EXPECT_TRUE(*autostart->is_enabled());
  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_FALSE(*autostart->is_enabled());
  EXPECT_TRUE(autostart->disable());  // nothing to remove is no failure
}

TEST_F(AutostartOverTempHome, TogglingTwiceLeavesTheSettingAsItWas) {
  auto autostart = make_xdg_autostart();
  // ASSERT_TRUE returns from the lambda only, which is why the lambda has to return void. A failed
  // query is treated as off and leads to enable().
  auto toggle = [&] {
    auto on = autostart->is_enabled();
    auto r = on && *on ? autostart->disable() : autostart->enable();
    ASSERT_TRUE(r);
  };
  // The second pass relies on the first having ended in the off state. From off, the toggles go on
  // then off; from on, they go off then on.
  for (bool start_on : {false, true}) {
    if (start_on) {
      ASSERT_TRUE(autostart->enable());
    }
    toggle();
    EXPECT_EQ(*autostart->is_enabled(), !start_on);
    toggle();
    EXPECT_EQ(*autostart->is_enabled(), start_on);
  }
}

TEST_F(AutostartOverTempHome, AHiddenEntryCountsAsOff) {
  auto autostart = make_xdg_autostart();
  // Spaces around the equals sign are accepted, and an explicit false leaves the entry on. Hidden
  // counts only in the [Desktop Entry] group, so the fourth case, where it stands in an action's
  // group, is still on.
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\nExec=/x\n", false},
      {"[Desktop Entry]\nHidden=false\nExec=/x\n", true},
      {"[Desktop Entry]\nExec=/x\n[Desktop Action x]\nHidden=true\n", true},
      {"# comment\n[Desktop Entry]\nExec=/x\n", true},
  };
  for (const auto& [text, on] : cases) {
    test::write_file(entry_, text);
    EXPECT_EQ(*autostart->is_enabled(), on) << text;
  }
  test::write_file(entry_, "[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(autostart->enable());  // rewritten, no longer hidden
  EXPECT_TRUE(*autostart->is_enabled());
}

TEST_F(AutostartOverTempHome, AnAbsoluteXdgConfigHomeIsUsedAndARelativeOneIgnored) {
  test::TempDir config;
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    ASSERT_TRUE(make_xdg_autostart()->enable());
    EXPECT_TRUE(fs::exists(config.path() / "autostart/pellora-light.desktop"));
    EXPECT_FALSE(fs::exists(entry_));
  }
  // A relative value is passed over in favour of .config under HOME, so the entry now appears at
  // the fixture's path, which the block above showed to be empty.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
  ASSERT_TRUE(make_xdg_autostart()->enable());
  EXPECT_TRUE(fs::exists(entry_));
}

TEST_F(AutostartOverTempHome, AnUnwritableConfigFolderIsReported) {
  // A plain file in the folder's place makes the write fail even when the tests run as root, whom
  // permission bits would not stop.
  test::write_file(home_.path() / ".config", "a file where the folder should be");
  auto r = make_xdg_autostart()->enable();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("(os error"), std::string::npos) << r.error().message;
}

TEST(DesktopEntryText, ExecQuotesAndEscapesThePath) {
  // Two layers of escaping add up. Quoting for Exec turns a$b into a\$b, and the string rules of
  // the entry file then double the backslash, giving a\\$b. A single backslash becomes two and
  // then four. A percent sign is doubled because it otherwise starts a field code, and needs no
  // quotes.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/pellora-light", "Exec=/usr/bin/pellora-light\n"},
      {"/opt/Pellora Light/bin/pellora-light", "Exec=\"/opt/Pellora Light/bin/pellora-light\"\n"},
      {"/opt/a$b/x", "Exec=\"/opt/a\\\\$b/x\"\n"},
      {"/opt/a\"b/x", "Exec=\"/opt/a\\\\\"b/x\"\n"},
      {"/opt/a\\b/x", "Exec=\"/opt/a\\\\\\\\b/x\"\n"},
      {"/opt/100%/x", "Exec=/opt/100%%/x\n"},
  };
  for (const auto& [path, line] : cases) {
    auto text = desktop_entry_text("Pellora Light", path, {});
    ASSERT_TRUE(text) << path;
    EXPECT_NE(text->find(line), std::string::npos) << path << "\n" << *text;
  }
  // A newline would end the Exec line early, so such a path yields no text at all.
  EXPECT_FALSE(desktop_entry_text("Pellora Light", "/opt/a\nb", {}));
}

TEST(LaunchAgent, PlistStartsTheProgramAtLoad) {
  EXPECT_EQ(
      launch_agent_plist_text("pellora-light",
                              "/Applications/Pellora Light.app/Contents/MacOS/pellora-light", {}),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>pellora-light</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/Applications/Pellora Light.app/Contents/MacOS/pellora-light</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n");
  // Label, program path and arguments are each given a special character, since each lands in its
  // own string element.
  std::string escaped = launch_agent_plist_text("a&b", "/x/<y>", {"--z=\"1\""});
  EXPECT_NE(escaped.find("<string>a&amp;b</string>"), std::string::npos);
  EXPECT_NE(escaped.find("<string>/x/&lt;y&gt;</string>"), std::string::npos);
  EXPECT_NE(escaped.find("<string>--z=&quot;1&quot;</string>"), std::string::npos);
}

TEST(LaunchAgent, EnableWritesThePlistUnderLibraryLaunchAgents) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  AutostartConfig config;
  // A fixed path keeps the expected plist independent of where the test binary lies.
  config.executable = "/Applications/Pellora Light.app/Contents/MacOS/pellora-light";
  auto agent = make_launch_agent_autostart(config);
  EXPECT_FALSE(*agent->is_enabled());
  ASSERT_TRUE(agent->enable());
  fs::path plist = home.path() / "Library/LaunchAgents/pellora-light.plist";
  EXPECT_EQ(test::read_file(plist),
            launch_agent_plist_text("pellora-light", *config.executable, {}));
  EXPECT_TRUE(*agent->is_enabled());
  ASSERT_TRUE(agent->disable());
  EXPECT_FALSE(fs::exists(plist));
}

}  // namespace
}  // namespace pellora::platform
