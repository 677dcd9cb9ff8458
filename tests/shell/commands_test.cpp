// The settings page's command set: results, errors, the "status" event and argument errors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "pellora/testing/temp_dir.hpp"
#include "fake_framework.hpp"
#include "pellora/core/config_file.hpp"
#include "pellora/core/json.hpp"
#include "pellora/shell/shell.hpp"

namespace pellora::shell {
namespace {

using nlohmann::json;
using testing::FakeFramework;

// Drives the commands as the page does, by name and JSON arguments through a fake framework, on a
// real runtime whose config file lies in a temporary home. A case then compares four views of the
// outcome: the answer, the events sent, the runtime's snapshot and the file on disk.
class CommandsTest : public ::testing::Test {
 protected:
  // With no subsystems given, the device and integration commands stay unhandled; cases that need
  // them call install again with their own.
  void SetUp() override { install({}); }
  void install(Subsystems subsystems) {
    fw_.manage(AppRuntime::start(config_file_, ServiceConfig::defaults()));
    // The dispatcher takes over the subsystems here, so a case has to fill in its callables before
    // it calls install.
    fw_.invoke_handler(CommandDispatcher(std::move(subsystems)));
    fw_.resources = home_.path() / "resources";
  }
  AppRuntime& runtime() { return fw_.state<AppRuntime>(); }
  // Gives a copy made under the lock, because answers and events may come from another thread.
  // Each call copies anew, so a reference into the result must not outlive its expression.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(fw_.handle_->mutex);
    return fw_.handle_->events;
  }
  bool file_exists() { return std::filesystem::exists(config_file_); }
  // Reads the file afresh, so it shows what was written and not what the runtime holds in memory.
  ServiceConfig saved() { return load_config(config_file_); }
  static json parse(const std::string& text) { return json::parse(text); }

  // The order of these members matters: config_file_ is built from home_, and as members are
  // destroyed in reverse, the framework goes before the folder is removed.
  testing::TempDir home_;
  std::filesystem::path config_file_ = home_.path() / ".pellora-light/config.json";
  FakeFramework fw_;
};

TEST_F(CommandsTest, GetStatusAnswersAFreshSnapshotWithoutEvent) {
  auto r = fw_.call("get_status");
  ASSERT_TRUE(r->answered());
  EXPECT_TRUE(r->ok);
  // The answer must equal the compact form of the snapshot byte for byte, key order included.
  EXPECT_EQ(r->value, to_compact(runtime().snapshot()));
  EXPECT_EQ(parse(r->value)["message"], "Claude Code 空闲");
  EXPECT_TRUE(events().empty());
}

TEST_F(CommandsTest, SetActiveAgentSavesSendsStatusAndAnswers) {
  for (int i = 0; i < 2; ++i) {  // the second time the agent is already active
    auto r = fw_.call("set_active_agent", {{"agent", "codex"}});
    ASSERT_TRUE(r->ok) << r->value;
    auto status = parse(r->value);
    EXPECT_EQ(status["activeAgent"], "codex");
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["message"], "Codex 空闲");
    // One event for each call, so one after the first pass and two after the second, even though
    // the second changes nothing.
    ASSERT_EQ(events().size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(events().back().first, "status");
    // The page gets the same text twice, as the event's payload and as the command's answer.
    EXPECT_EQ(events().back().second, r->value);
    EXPECT_EQ(saved().active_agent, AgentId::Codex);
    // Removing the file makes the next pass prove that it saves again, since saved() could
    // otherwise read the earlier copy.
    std::filesystem::remove(config_file_);
  }
}

TEST_F(CommandsTest, ArgumentErrorsChangeNothing) {
  // Only the start of each message is compared. Rows that stop after the colon leave the parser's
  // own wording open, while the rows for a missing key spell it out. The key "Agent" counts as
  // missing because names are matched by case.
  const struct {
    const char* command;
    json args;
    std::string expected_prefix;
  } cases[] = {
      {"set_active_agent", json::object(),
       "invalid args `agent` for command `set_active_agent`: command set_active_agent missing "
       "required key agent"},
      {"set_active_agent",
       {{"agent", "vim"}},
       "invalid args `agent` for command `set_active_agent`: "},
      {"set_active_agent",
       {{"Agent", "codex"}},
       "invalid args `agent` for command `set_active_agent`: command set_active_agent missing "
       "required key agent"},
      {"set_manual_state", {{"state", 3}}, "invalid args `state` for command `set_manual_state`: "},
      {"save_animation_config",
       {{"config", "x"}},
       "invalid args `config` for command `save_animation_config`: "},
      {"save_animation_config", json::object(),
       "invalid args `config` for command `save_animation_config`: command save_animation_config "
       "missing required key config"},
  };
  auto before = runtime().snapshot();
  for (const auto& c : cases) {
    auto r = fw_.call(c.command, c.args);
    ASSERT_TRUE(r->answered()) << c.command;
    EXPECT_FALSE(r->ok);
    // rfind with position 0 gives 0 only when the text begins with the prefix.
    EXPECT_EQ(r->value.rfind(c.expected_prefix, 0), 0u) << r->value;
    EXPECT_GT(r->value.size(), std::string("invalid args ``").size());
  }
  EXPECT_TRUE(events().empty());
  // This also shows that starting the runtime does not write a config file by itself.
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(runtime().snapshot(), before);
}

TEST_F(CommandsTest, ManualStateIsAppliedAndNotSaved) {
  ASSERT_TRUE(fw_.call("set_active_agent", {{"agent", "codex"}})->ok);
  // The command above saved the file; it has to go so that the check below can tell whether the
  // manual state wrote one.
  std::filesystem::remove(config_file_);
  auto r = fw_.call("set_manual_state", {{"state", "offline"}});
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(parse(r->value)["message"], "Codex 离线");
  EXPECT_EQ(parse(r->value)["state"], "offline");
  EXPECT_EQ(events().back().second, r->value);
  EXPECT_FALSE(file_exists());

  // Kind 0 passes the Codex guard: working after completed is applied.
  ASSERT_TRUE(fw_.call("set_manual_state", {{"state", "completed"}})->ok);
  auto w = fw_.call("set_manual_state", {{"state", "working"}});
  EXPECT_EQ(parse(w->value)["state"], "working");
  EXPECT_EQ(parse(w->value)["message"], "Codex 正在工作");
}

TEST_F(CommandsTest, AnimationRuleRefusalKeepsEverything) {
  auto config = to_ordered_json(DeviceAnimationConfig::defaults());
  // 50 ms lies below the lowest interval allowed, 100 ms. The rest of the config is the default,
  // so the refusal can only come from this entry.
  config["animations"]["working"] = {
      {"type", "pulse"}, {"intervalMs", 50}, {"lights", {{"red", 1}, {"yellow", 0}, {"green", 0}}}};
  // Dumping and parsing again turns the ordered JSON into the plain json type that the call takes.
  auto r = fw_.call("save_animation_config", {{"config", json::parse(config.dump())}});
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->value, "interval must be between 100 and 60000 ms");
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(file_exists());
  // The rule is checked before anything is applied, so the running config is still the default.
  EXPECT_EQ(runtime().snapshot().config.device_animation_config, DeviceAnimationConfig::defaults());
}

TEST_F(CommandsTest, SaveAndResetAnimationConfig) {
  auto config = to_ordered_json(DeviceAnimationConfig::defaults());
  config["animations"]["idle"] = {{"type", "solid"},
                                  {"lights", {{"red", 0}, {"yellow", 0}, {"green", 1}}}};
  auto r = fw_.call("save_animation_config", {{"config", json::parse(config.dump())}});
  ASSERT_TRUE(r->ok) << r->value;
  // Read back from disk, so the changed idle animation was really saved before the resets begin.
  EXPECT_NE(saved().device_animation_config, DeviceAnimationConfig::defaults());
  for (int i = 0; i < 2; ++i) {  // also when already the default
    // With the file gone, its presence after the reset proves a write, also on the second pass
    // where the config already is the default.
    std::filesystem::remove(config_file_);
    auto reset = fw_.call("reset_animation_config");
    ASSERT_TRUE(reset->ok);
    EXPECT_TRUE(file_exists());
    EXPECT_EQ(saved().device_animation_config, DeviceAnimationConfig::defaults());
  }
  // One event from the save and one from each of the two resets.
  EXPECT_EQ(events().size(), 3u);
}

TEST_F(CommandsTest, FailedWriteReportsTheOsErrorKeepsTheChangeAndSendsNoEvent) {
  // The data folder's place is taken by a plain file.
  std::ofstream(home_.path() / ".pellora-light") << "x";
  auto r = fw_.call("set_active_agent", {{"agent", "cursor-ide"}});
  EXPECT_FALSE(r->ok);
  // The check looks for the system's error form and leaves the exact number open.
  EXPECT_NE(r->value.find("(os error "), std::string::npos) << r->value;
  EXPECT_TRUE(events().empty());
  // The change is made in memory before it is saved, and a failed save does not take it back. The
  // event follows only a successful save.
  EXPECT_EQ(runtime().snapshot().active_agent, AgentId::CursorIde);
}

TEST_F(CommandsTest, UnknownAndUnwiredNamesAreNotHandled) {
  // Three kinds of name are mixed here: wrong spellings and the empty name, commands whose
  // subsystem was not given in SetUp, and a name that belongs to a plugin.
  for (const char* name :
       {"getStatus", "GET_STATUS", "", "list_usb_devices", "set_active_device_id",
        "get_runtime_integrations", "save_serial_devices_config", "plugin:event|listen"}) {
    // Starts as true so that the call itself has to set it to false.
    bool handled = true;
    auto r = fw_.call(name, json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(r->answered()) << name;
  }
}

TEST_F(CommandsTest, ListUsbDevicesAnswersLaterOffTheMainThread) {
  Subsystems s;
  std::thread::id scan_thread;
  // The callable runs on another thread, so the mutex guards both the counter and the recorded
  // thread id.
  std::mutex m;
  int calls = 0;
  s.list_usb_devices_for_status =
      [&](const AppStatus& status) -> Result<std::vector<UsbDeviceInfo>> {
    std::lock_guard lock(m);
    scan_thread = std::this_thread::get_id();
    EXPECT_EQ(status.active_agent, AgentId::ClaudeCode);
    // Each call takes a different way out: an empty list, an error, a thrown fault and one device,
    // matching the order of the expected texts below.
    if (++calls == 1) return std::vector<UsbDeviceInfo>{};
    if (calls == 2) return make_error("unable to list serial ports");
    // A fault thrown on the worker must still reach the page as an answer, with "task panicked: "
    // before its text, and must not end the program.
    if (calls == 3) throw FatalFault("runtime lock poisoned");
    UsbDeviceInfo info;
    info.path = "/dev/ttyUSB0";
    return std::vector<UsbDeviceInfo>{info};
  };
  // The copy kept by the dispatcher still refers to this case's locals, so each call has to finish
  // before the case returns; the wait in the loop sees to that.
  install(s);
  const char* expected[] = {"[]", "unable to list serial ports",
                            "task panicked: runtime lock poisoned", nullptr};
  for (int i = 0; i < 4; ++i) {
    auto r = fw_.call("list_usb_devices");
    ASSERT_TRUE(r->wait());
    // The answer must come once only, also after an error or a fault.
    EXPECT_EQ(r->answers(), 1);
    // The null entry marks the call that finds a device, whose JSON is checked by field instead of
    // as a whole text.
    if (expected[i]) {
      EXPECT_EQ(r->value, expected[i]);
    } else {
      EXPECT_TRUE(r->ok);
      EXPECT_EQ(parse(r->value)[0]["path"], "/dev/ttyUSB0");
    }
  }
  std::lock_guard lock(m);
  EXPECT_NE(scan_thread, std::this_thread::get_id());
  EXPECT_TRUE(events().empty());
}

TEST_F(CommandsTest, DeviceAndIntegrationCommandsReadTheirArgumentsAndHandOn) {
  Subsystems s;
  std::string seen_id;
  ResourceFolder seen_folder;
  s.set_active_device_id = [&](AppRuntime& rt, AppHandle&,
                               const std::string& id) -> Result<AppStatus> {
    // Recorded before the refusal, so the id is seen whether or not it is accepted.
    seen_id = id;
    if (id == "bad id") return make_error("invalid device id: bad id");
    return rt.snapshot();
  };
  s.get_runtime_integrations = [&](const ResourceFolder& folder) {
    seen_folder = folder;
    RuntimeIntegrationStatus st;
    st.agent = AgentId::Codex;
    return std::vector<RuntimeIntegrationStatus>{st};
  };
  // Unlike the callable for the device id, this one gets no app handle, so the status event has to
  // come from the command itself.
  s.set_serial_devices_config = [&](AppRuntime& rt,
                                    SerialDevicesConfig config) -> Result<AppStatus> {
    EXPECT_EQ(config.allow_list, std::vector<std::string>{"abc"});
    return rt.snapshot();
  };
  install(s);

  auto ok = fw_.call("set_active_device_id", {{"deviceId", "dev-1"}});
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(seen_id, "dev-1");
  auto bad = fw_.call("set_active_device_id", {{"deviceId", "bad id"}});
  EXPECT_EQ(bad->value, "invalid device id: bad id");
  // The page's key is deviceId in camel case; the form with an underscore is treated as missing.
  auto missing = fw_.call("set_active_device_id", {{"device_id", "x"}});
  EXPECT_EQ(missing->value,
            "invalid args `deviceId` for command `set_active_device_id`: command "
            "set_active_device_id missing required key deviceId");
  EXPECT_TRUE(events().empty());  // that command sends its own event

  auto integrations = fw_.call("get_runtime_integrations");
  EXPECT_EQ(parse(integrations->value)[0]["agent"], "codex");
  // The folder comes from the framework's resource path that install set, not from the page's
  // arguments.
  EXPECT_EQ(seen_folder, ResourceFolder(home_.path() / "resources"));

  auto serial = fw_.call(
      "save_serial_devices_config",
      {{"config",
        {{"allowList", {"abc"}}, {"activeDeviceId", nullptr}, {"devices", json::object()}}}});
  EXPECT_TRUE(serial->ok) << serial->value;
  // The earlier calls sent nothing, so this single event belongs to the serial config command.
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace pellora::shell
