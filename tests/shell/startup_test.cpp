// Start-up order, the setup step and the manifest failure, against the fake framework.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "pellora/testing/temp_dir.hpp"
#include "fake_framework.hpp"
#include "pellora/core/config_file.hpp"
#include "pellora/core/json.hpp"
#include "pellora/shell/shell.hpp"

namespace pellora::shell {
namespace {

using testing::FakeFramework;
using testing::TempDir;

// Runs the shell's start-up through run() on a fake framework and checks its order, its failures
// and its handling of the saved configuration. The opener, process and updater stubs do no work,
// and options() supplies subsystems that merely add a word to fw_.log. StartupTest moves HOME to a
// temporary folder, so configuration is read and written there; a tray image must be placed first
// wherever setup is meant to succeed. A test's fw_.loop acts as the main loop's body, with the
// runtime already managed, and the exit code, log and files are checked after run() returns.
struct NullOpener : platform::Opener {
  Result<void> open_url(const std::string&, const std::optional<std::string>&) override {
    return {};
  }
  Result<void> reveal_item_in_dir(const std::filesystem::path&) override { return {}; }
};
struct NullProcess : platform::Process {
  // A noreturn function may not come back, so an unexpected call ends the test program visibly.
  [[noreturn]] void exit(int) override { std::abort(); }
  Result<void> restart() override { return {}; }
};
struct NullUpdater : platform::Updater {
  Result<std::optional<platform::UpdateInfo>> check() override {
    // An empty optional inside a successful result means "no update", which is different from a
    // failed check.
    return std::optional<platform::UpdateInfo>{};
  }
  Result<void> download_and_install(
      const platform::UpdateInfo&,
      const std::function<void(const platform::DownloadEvent&)>&) override {
    return {};
  }
};

const std::filesystem::path kTrayPng =
    std::filesystem::path(PELLORA_SOURCE_DIR) / "app/assets/tray/trafficTemplate.png";

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because setenv may invalidate the pointer from getenv; nullopt keeps an
    // unset HOME apart from an empty one.
    old_home_ =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    setenv("HOME", (home_.path()).c_str(), 1);
    resources_ = home_.path() / "resources";
    build_time_ = home_.path() / "build-time";
    // Both folders exist but start empty, so a test decides with place_tray which of them holds
    // the image.
    std::filesystem::create_directories(resources_);
    std::filesystem::create_directories(build_time_);
    fw_.resources = resources_;
  }
  void TearDown() override {
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
    else
      unsetenv("HOME");
  }
  static void place_tray(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "assets/tray");
    // copy_file throws if the target already exists, so call this at most once per folder in a
    // test.
    std::filesystem::copy_file(kTrayPng, folder / "assets/tray/trafficTemplate.png");
  }
  ShellOptions options() {
    ShellOptions o;
    o.build_time_folder = build_time_;
    o.facilities = {std::make_shared<testing::FakeAutostart>(), std::make_shared<NullOpener>(),
                    std::make_shared<NullProcess>(), std::make_shared<NullUpdater>()};
    // The callbacks keep a pointer to the fixture's log, and the migrate one also keeps this, so
    // the returned options must not outlive the fixture.
    auto* log = &fw_.log;
    o.subsystems.migrate_legacy_hook_configs = [log, this](const ResourceFolder& folder) {
      log->push_back("migrate");
      migrate_folder_ = folder;
    };
    o.subsystems.start_http_server = [log](AppRuntime, std::shared_ptr<AppHandle>) {
      log->push_back("http");
    };
    o.subsystems.start_codex_rollout_watcher = [log](AppRuntime, std::shared_ptr<AppHandle>) {
      log->push_back("watcher");
    };
    o.subsystems.start_serial_bridge = [log](AppRuntime, std::shared_ptr<AppHandle>) {
      log->push_back("bridge");
    };
    o.build_manifest = [log] {
      log->push_back("manifest");
      return manifest::build_on_large_stack(manifest::AssetTable{});
    };
    return o;
  }

  TempDir home_;
  std::optional<std::string> old_home_;
  std::filesystem::path resources_, build_time_;
  ResourceFolder migrate_folder_;
  // Declared last, so destroyed first: whatever the framework still holds goes before home_ does.
  FakeFramework fw_;
};

TEST_F(StartupTest, RunsEveryStepInOrderAndQuitEndsWithZero) {
  place_tray(resources_);
  // Quitting from inside the loop makes "exit.0" the last entry, after all of setup.
  fw_.loop = [](FakeFramework& fw) { fw.menu_event(fw, "quit"); };
  EXPECT_EQ(run(fw_, options()), 0);
  // Handlers are installed and the manifest is built before "run". Setup then makes the tray and
  // shows the window, and migrates the hook configurations before the server, watcher and bridge
  // start.
  const std::vector<std::string> expected = {"plugin.autostart",
                                             "plugin.opener",
                                             "plugin.process",
                                             "plugin.updater",
                                             "manage",
                                             "install.setup",
                                             "install.window",
                                             "install.menu",
                                             "install.invoke",
                                             "manifest",
                                             "run",
                                             "tray",
                                             "window.show",
                                             "window.unminimize",
                                             "window.focus",
                                             "migrate",
                                             "http",
                                             "watcher",
                                             "bridge",
                                             "exit.0"};
  EXPECT_EQ(fw_.log, expected);
  EXPECT_EQ(migrate_folder_, ResourceFolder(resources_));
  EXPECT_EQ(fw_.window_titles, std::vector<std::string>{"Pellora Light"});
}

TEST_F(StartupTest, TrayThatCannotBeBuiltStopsBeforeAnyThreadStarts) {
  // No image in the resource folder nor under the build-time folder.
  try {
    run(fw_, options());
    FAIL() << "setup should have failed";
  } catch (const FatalFault& fault) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the cause that
    // follows the prefix is left open.
    EXPECT_EQ(std::string(fault.what())
                  .rfind("Failed to setup app: error encountered during setup hook: ", 0),
              0u)
        << fault.what();
  }
  // The tray comes first in setup, so when it fails none of the later steps may appear in the log.
  for (const char* step : {"tray", "window.show", "migrate", "http", "watcher", "bridge"}) {
    EXPECT_EQ(std::count(fw_.log.begin(), fw_.log.end(), step), 0) << step;
  }
}

TEST_F(StartupTest, UndecodableTrayImageFailsTheSetup) {
  std::filesystem::create_directories(resources_ / "assets/tray");
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // run() reads them.
  std::ofstream(resources_ / "assets/tray/trafficTemplate.png") << "not a png";
  EXPECT_THROW(run(fw_, options()), FatalFault);
  EXPECT_EQ(std::count(fw_.log.begin(), fw_.log.end(), "http"), 0);
}

TEST_F(StartupTest, TrayImageFallsBackToTheBuildTimeFolder) {
  place_tray(build_time_);
  EXPECT_EQ(run(fw_, options()), 0);
  ASSERT_TRUE(fw_.tray.has_value());
  EXPECT_EQ(fw_.tray->icon.width, 32);
  EXPECT_EQ(fw_.tray->tooltip, "Pellora Light");
  // A left click toggles the window, so it must not open the menu as well.
  EXPECT_FALSE(fw_.tray->menu_on_left_click);
  EXPECT_TRUE(fw_.tray->icon_as_template);
  ASSERT_EQ(fw_.tray->menu.size(), 4u);
  // These ids are the strings on_menu_event tells apart; changing one here or there would leave
  // its menu item without effect.
  const char* ids[] = {"show", "hide", "toggle-autostart", "quit"};
  const char* labels[] = {"打开配置页", "隐藏窗口", "切换开机自启动", "退出"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fw_.tray->menu[i].id, ids[i]);
    EXPECT_EQ(fw_.tray->menu[i].label, labels[i]);
    EXPECT_TRUE(fw_.tray->menu[i].enabled);
    EXPECT_FALSE(fw_.tray->menu[i].accelerator.has_value());
  }
}

TEST_F(StartupTest, SubsystemsNotInTheBuildAreSkipped) {
  place_tray(resources_);
  auto o = options();
  // With no callbacks set, the last entry is the window's focus, the step just before the
  // subsystems would begin.
  o.subsystems = {};
  EXPECT_EQ(run(fw_, o), 0);
  EXPECT_EQ(fw_.log.back(), "window.focus");
}

TEST_F(StartupTest, ManifestFailureEndsWith101WithoutStartingTheFramework) {
  place_tray(resources_);
  auto o = options();
  // A manifest failure is returned as no manifest plus an error text; run() turns it into exit
  // code 101 and a message on standard error.
  o.build_manifest = [] { return manifest::BuiltManifest{std::nullopt, "broken"}; };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(fw_, o), 101);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("The generated application manifest failed during its creation"),
            std::string::npos);
  EXPECT_EQ(std::count(fw_.log.begin(), fw_.log.end(), "run"), 0);
}

TEST_F(StartupTest, ManifestThreadThatCannotBeCreatedIsFatal) {
  auto o = options();
  o.build_manifest = []() -> manifest::BuiltManifest {
    // An exception from the builder takes another path than a returned failure: it leaves run() as
    // a FatalFault with the same text.
    throw std::runtime_error("unable to create thread with 8MiB stack");
  };
  try {
    run(fw_, o);
    FAIL();
  } catch (const FatalFault& fault) {
    EXPECT_STREQ(fault.what(), "unable to create thread with 8MiB stack");
  }
}

TEST_F(StartupTest, RuntimeStartsFromTheSavedConfiguration) {
  place_tray(resources_);
  ServiceConfig saved;
  saved.active_agent = AgentId::CursorIde;
  // Written under the temporary HOME before run(), where start-up looks for it.
  ASSERT_TRUE(write_config(home_.path() / ".pellora-light/config.json", saved));
  fw_.loop = [](FakeFramework& fw) {
    auto status = fw.state<AppRuntime>().snapshot();
    // The message carries the saved agent's name, which shows that the file was used, since the
    // default agent is Claude Code.
    EXPECT_EQ(status.message, "Cursor IDE 空闲");
    EXPECT_EQ(status.state, AgentState::Idle);
    EXPECT_FALSE(status.serial.connected);
  };
  EXPECT_EQ(run(fw_, options()), 0);
}

TEST_F(StartupTest, InvalidConfigurationStartsWithDefaultsAndIsLeftAlone) {
  place_tray(resources_);
  auto file = home_.path() / ".pellora-light/config.json";
  std::filesystem::create_directories(file.parent_path());
  // This is well-formed JSON naming codex, so finding Claude Code below shows that the whole file
  // was set aside, with no usable part picked out.
  const std::string broken =
      R"({"activeAgent":"codex","deviceAnimationConfig":{"protocolVersion":1,"animations":{"idle":{"type":"pulse","intervalMs":5,"lights":{"red":1,"yellow":0,"green":0}}}},"serialDevices":{"allowList":[],"activeDeviceId":null,"devices":{}}})";
  std::ofstream(file) << broken;
  fw_.loop = [](FakeFramework& fw) {
    auto status = fw.state<AppRuntime>().snapshot();
    EXPECT_EQ(status.active_agent, AgentId::ClaudeCode);
    EXPECT_EQ(status.message, "Claude Code 空闲");
  };
  EXPECT_EQ(run(fw_, options()), 0);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // No setting is changed during this run, so nothing is saved and the file must keep its exact
  // bytes.
  EXPECT_EQ(content, broken);
}

// The text a run wrote on standard error.
class StderrCapture {
 public:
  // saved_ keeps the original target before descriptor 2 is pointed at the temporary file. Working
  // on the descriptor also catches output that does not go through the stderr stream. The flush
  // sends earlier buffered text to the old target.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    // Does nothing if text() has already run; otherwise standard error is put back here, before
    // the file closes.
    restore();
    std::fclose(file_);
  }
  // Ends the capture, so later output is not included. The rewind is needed because descriptor 2
  // shares the file's offset, which the writes left at the end.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    // c is an int so that a 0xFF byte stays distinct from EOF.
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    // Flush while descriptor 2 still points at the temporary file, or buffered text would miss the
    // capture.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // Marks the descriptor as given back, so a second call neither redirects nor closes again.
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("config.json.unreadable-")) kept.push_back(e.path());
  }
  // Directory iteration has no set order; sorting by path gives callers a stable list.
  std::sort(kept.begin(), kept.end());
  return kept;
}

TEST_F(StartupTest, AnUnreadableConfigurationIsNamedAndKeptBesideItBeforeTheFirstSave) {
  place_tray(resources_);
  const auto file = home_.path() / ".pellora-light/config.json";
  const std::string valid =
      R"({"activeAgent":"codex","deviceAnimationConfig":{"protocolVersion":1,"animations":{)"
      R"("idle":{"type":"solid","lights":[0,0,1]}}},"serialDevices":{"allowList":["d1"],)"
      R"("activeDeviceId":"d1","devices":{}}})";
  struct Case {
    const char* name;
    std::string text;
    const char* why;  // in the line on standard error
  };
  // For the trailing comma, valid loses its final brace and gains ",}". The E9 byte needs an
  // ordinary literal, since a raw one would keep the escape as plain characters.
  const Case cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBF" + valid, "expected value at line 1 column 1"},
      {"a trailing comma", valid.substr(0, valid.size() - 1) + ",}", "unexpected '}'"},
      {"a missing section",
       R"({"activeAgent":"codex","deviceAnimationConfig":{"protocolVersion":1,"animations":{}}})",
       "serialDevices"},
      {"a byte that is not UTF-8", R"({"activeAgent":"codex","x":"caf)" "\xE9" R"("})",
       "UTF-8"},
      {"an invalid lamp value",
       R"({"activeAgent":"codex","deviceAnimationConfig":{"protocolVersion":1,"animations":{)"
       R"("idle":{"type":"solid","lights":[2,0,0]}}},"serialDevices":{"allowList":[],)"
       R"("activeDeviceId":null,"devices":{}}})",
       "0 or 1"},
  };
  // Holds the broken texts of the rounds so far, one for each copy that should already be in the
  // folder.
  std::vector<std::string> kept_before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(file.parent_path());
    // Overwrites the readable file that the previous round's save left, so each round starts from
    // a broken one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    fw_.loop = [](FakeFramework& fw) {
      auto& runtime = fw.state<AppRuntime>();
      EXPECT_EQ(runtime.snapshot().active_agent, AgentId::ClaudeCode);
      // The first change is the first save, by which time the broken text must have been copied
      // aside.
      ASSERT_TRUE(runtime.set_active_agent(AgentId::CursorIde));
      ASSERT_TRUE(runtime.set_active_agent(AgentId::Codex));  // a second save keeps nothing more
    };
    StderrCapture err;
    EXPECT_EQ(run(fw_, options()), 0);
    // Reading the text also restores standard error, so later messages go to the real one.
    const std::string line = err.text();
    EXPECT_TRUE(line.starts_with("config file " + file.string() + " could not be read (")) << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    // Exactly one newline means one report line for each run, even with two saves in it.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;

    // One more copy each time, none replaced: the earlier ones keep their bytes.
    const auto kept = kept_copies(file.parent_path());
    // The first round expects one copy and the fifth expects five.
    ASSERT_EQ(kept.size(), kept_before.size() + 1);
    std::vector<std::string> texts;
    for (const auto& k : kept) texts.push_back(file_text(k));
    std::vector<std::string> expected = kept_before;
    expected.push_back(c.text);
    // Contents are compared as sorted lists because the order of the copies' names need not be the
    // order in which they were made.
    std::sort(texts.begin(), texts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
    kept_before.push_back(c.text);

    // The second save decided the agent, and the rewritten file reads without a complaint.
    EXPECT_EQ(load_config(file).active_agent, AgentId::Codex);
    EXPECT_FALSE(read_config(file).unreadable);
  }

  // A readable file and a missing one are neither named nor copied.
  for (bool present : {true, false}) {
    // The first pass uses the readable file left by the last case; the second removes it to test a
    // missing one.
    if (!present) std::filesystem::remove(file);
    fw_.loop = [](FakeFramework& fw) {
      ASSERT_TRUE(fw.state<AppRuntime>().set_active_agent(AgentId::CursorIde));
    };
    StderrCapture err;
    EXPECT_EQ(run(fw_, options()), 0);
    EXPECT_EQ(err.text(), "");
    // The number of copies must stay where the broken cases left it.
    EXPECT_EQ(kept_copies(file.parent_path()).size(), kept_before.size());
  }
}

}  // namespace
}  // namespace pellora::shell
