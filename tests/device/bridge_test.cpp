/*
 * Drives a SerialBridge against fake lights reached through symlinks in a temporary home, and
 * checks the lines each light receives, the status events the app records and the files left on
 * disk. Except where a test calls run_pass itself, the bridge runs on its own thread and the test
 * thread changes runtime_, the links or the port list under it, so results are awaited with a
 * deadline. Tests usually connect first, which empties the light's record, then count the events
 * so far, make one change and compare what follows.
 */
#include "pellora/device/bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <thread>

#include "pellora/core/files.hpp"
#include "pellora/device/records.hpp"
#include "test_support.hpp"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using fake_light::FakeLight;
using testing::PtyPorts;
using testing::RecordingApp;
using testing::TempHome;

// Compared as a whole, so order counts: CFG RESET opens the push, CFG SAVE closes it, and index 2
// is the working line, which SendsOnlyWhatChanged replaces.
const std::vector<std::string> kDefaultPush = {
    "CFG RESET",
    "CFG idle CYCLE 500 3 100 ; 010 ; 001",
    "CFG working PULSE 1200 1 0 0",
    "CFG waiting SOLID 0 1 0",
    "CFG completed SOLID 0 0 1",
    "CFG error SOLID 1 0 0",
    "CFG offline SOLID 0 1 0",
    "CFG SAVE",
};

// The probe's HELLO, the bridge's own HELLO once it holds the port, the push and the state.
std::vector<std::string> connect_sequence(const std::string& state) {
  // Eleven lines in all: two HELLO, the eight of the push, then the state. The push therefore
  // starts at index 2.
  std::vector<std::string> lines{"HELLO", "HELLO"};
  lines.insert(lines.end(), kDefaultPush.begin(), kDefaultPush.end());
  lines.push_back("STATE " + state);
  return lines;
}

// The id and the version given here come back in the status events and the status file as the
// device id and "1.0.0".
std::string reply_for(const std::string& id) {
  return "OK PROTOCOL 2 CONFIG 1 DEVICE " + id + " FW 1.0.0";
}

// One light at a link whose name scores as a USB serial adapter, a runtime in a temporary HOME,
// and the bridge running on a thread of the test's own until the fixture ends.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The light comes first because the port list is built from its path.
    light_ = std::make_unique<FakeLight>(
        testing::light_answering(reply_for("esp32-fake01"), link_path(1)));
    ports_ = std::make_shared<PtyPorts>(std::vector<std::string>{light_->path()});
    runtime_.emplace(testing::make_runtime(home_));
  }
  // Also runs when an ASSERT ends a test early, so the thread is joined while the members it uses
  // still exist.
  void TearDown() override { stop_bridge(); }

  std::filesystem::path link_path(int n) const {
    // The number picks the name: 1 gives cu.usbserial-fake1. Building a second light with the same
    // number makes that name lead to the new light.
    return home_.path() / ("cu.usbserial-fake" + std::to_string(n));
  }

  void start_bridge() {
    // The bridge lives on the thread's stack, so tests can't reach it and judge it by runtime_,
    // app_ and the lights. The jthread hands its own stop token to the lambda, which is how
    // request_stop ends run.
    thread_ = std::jthread([this](const std::stop_token& stop) {
      SerialBridge bridge(*runtime_, app_, ports_);
      bridge.run(stop);
    });
  }
  void stop_bridge() {
    // A test that never started the thread, or has already stopped it, passes through here without
    // effect.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  // Waits for the connect sequence at `light` and forgets it.
  void expect_connected(FakeLight& light, const std::string& state = "idle") {
    // STATE is the last line of the sequence, so once it is in, the whole list can be compared. A
    // failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(light.wait_for_text("STATE " + state, 6s)) << "no connection";
    EXPECT_EQ(light.texts(), connect_sequence(state));
    light.clear_lines();
  }

  static bool has_error(const OrderedJson& serial, const std::string& error) {
    return serial["error"].is_string() && serial["error"] == error;
  }

  // Members are destroyed in reverse order, so the folder outlasts the light, the runtime and the
  // thread that use paths inside it.
  TempHome home_;
  std::unique_ptr<FakeLight> light_;
  std::shared_ptr<PtyPorts> ports_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::optional<AppRuntime> runtime_;
  // Declared last and so destroyed first: its destructor requests a stop and joins before the
  // other members go.
  std::jthread thread_;
};

TEST_F(BridgeTest, FirstConnectionPushesEverythingAndActivatesTheDevice) {
  start_bridge();
  ASSERT_TRUE(light_->wait_for_text("STATE idle", 6s));
  auto lines = light_->lines();
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  ASSERT_EQ(texts, connect_sequence("idle"));
  // 20 ms after each line of the push; none after HELLO.
  auto writes = ports_->writes();
  // Equal counts mean one write for each line; the loop then checks that each write is the line
  // plus its newline.
  ASSERT_EQ(writes.size(), lines.size());
  for (std::size_t k = 0; k < writes.size(); ++k) EXPECT_EQ(writes[k].text, texts[k] + "\n");
  // Starts at 3 because writes 0 and 1 are the HELLOs and write 2, CFG RESET, follows a HELLO.
  // Write 3 is the first to follow a line of the push, and write 10, the STATE, the last.
  for (std::size_t k = 3; k < writes.size(); ++k) {
    EXPECT_GE(writes[k].at - writes[k - 1].at, 20ms) << writes[k].text;
  }
  EXPECT_LT(lines.back().at - lines[0].at, 3s);  // a sanity bound; pacing is benchmarked

  ASSERT_TRUE(app_->wait_until([](const auto& e) { return e.size() >= 2; }, 2s));
  auto events = app_->events();
  ASSERT_EQ(events.size(), 2u);
  // First the activation, still with the old link status; then the connected status.
  EXPECT_EQ(events[0].payload["config"]["serialDevices"]["activeDeviceId"], "esp32-fake01");
  EXPECT_EQ(events[0].payload["serial"]["connected"], false);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(events[1].payload["serial"].dump(),
            R"({"connected":true,"path":")" + light_->path() +
                R"(","deviceId":"esp32-fake01","boardType":"esp32",)"
                R"("firmwareVersion":"1.0.0","error":null})");

  auto config = read_file(home_.config());
  ASSERT_TRUE(config);
  // A match on the raw text, so the space after the colon counts too.
  EXPECT_NE(config->find("\"activeDeviceId\": \"esp32-fake01\""), std::string::npos);

  auto status_file = read_file(home_.data() / "serial-bridge-status.json");
  ASSERT_TRUE(status_file);
  auto parsed = OrderedJson::parse(*status_file);
  // Parsing and printing again must give the same bytes: pretty form, keys in file order, one
  // newline at the end.
  EXPECT_EQ(*status_file, dump_pretty(parsed) + "\n");
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "hardwareId", "boardType", "firmwareVersion",
                                            "updatedAt"}));
  EXPECT_EQ(parsed["path"], light_->path());
  EXPECT_EQ(parsed["hardwareId"], "esp32-fake01");
  EXPECT_EQ(parsed["boardType"], "esp32");
  EXPECT_EQ(parsed["firmwareVersion"], "1.0.0");
  // The time differs on each run, so only its UTC offset is checked.
  EXPECT_TRUE(parsed["updatedAt"].get<std::string>().ends_with("+00:00"));

  // The following passes keep the link and send nothing more.
  std::this_thread::sleep_for(1200ms);
  // The texts were compared above, so an unchanged count is enough to show that nothing was added.
  EXPECT_TRUE(light_->texts().size() == connect_sequence("idle").size());
  EXPECT_EQ(app_->count(), 2u);
}

TEST_F(BridgeTest, SendsOnlyWhatChanged) {
  start_bridge();
  expect_connected(*light_);

  runtime_->update_state(
      StateUpdate{"Claude Code 正在工作", AgentState::Working, UpdateKind::Activity});
  ASSERT_TRUE(light_->wait_for_text("STATE working", 2s));
  std::this_thread::sleep_for(1100ms);
  // The wait leaves time for stray lines: a change of state sends that one line and no
  // configuration.
  EXPECT_EQ(light_->texts(), std::vector<std::string>{"STATE working"});
  // Without this the STATE working already received could satisfy the wait further down before the
  // new push is in.
  light_->clear_lines();

  // Setting a configuration equal to the one already pushed must send nothing, not even the state.
  ASSERT_TRUE(runtime_->set_animation_config(DeviceAnimationConfig::defaults()));
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(light_->texts().empty());

  DeviceAnimationConfig changed = DeviceAnimationConfig::defaults();
  // Only the interval of one animation changes, 1200 to 900, yet the whole table is expected again
  // with the state after it. There is no HELLO, as the link stays up.
  std::get<PulseAnimation>(changed.animations.at("working")).interval_ms = 900;
  ASSERT_TRUE(runtime_->set_animation_config(changed));
  ASSERT_TRUE(light_->wait_for_text("STATE working", 2s));
  std::vector<std::string> expected = kDefaultPush;
  expected[2] = "CFG working PULSE 900 1 0 0";
  expected.push_back("STATE working");
  EXPECT_EQ(light_->texts(), expected);
}

TEST_F(BridgeTest, UnplugAndReplug) {
  start_bridge();
  expect_connected(*light_);
  // Events up to here are from the connection; the waits below start after them, so an older
  // status can't satisfy them.
  std::size_t from = app_->count();

  // Removes the symlink only. The light and its terminal live on, which is what lets the same
  // light be plugged in again below.
  std::filesystem::remove(light_->path());
  ASSERT_TRUE(app_->wait_for_serial(
      [&](const OrderedJson& s) {
        // The first report still names the lost path; the search that follows reports a null path
        // instead.
        return s["connected"] == false && s["path"] == light_->path() &&
               has_error(s, "serial device disconnected");
      },
      2s, from));
  // Searching again: the port is gone, so nothing answers and the message lists the candidate.
  ASSERT_TRUE(app_->wait_for_serial(
      [&](const OrderedJson& s) {
        // The path is still listed although the link is gone, because the test leaves the port
        // list as it was.
        return s["path"].is_null() &&
               has_error(s, "未找到 Pellora Light protocol 2 设备。可用端口: " + light_->path() +
                                ". 当前设备: esp32-fake01.");
      },
      3s, from));
  EXPECT_TRUE(light_->texts().empty());

  // The old name leads to the same terminal again. The light must still get the full sequence, as
  // a new connection assumes nothing about what it kept.
  std::filesystem::create_symlink(light_->terminal_path(), light_->path());
  expect_connected(*light_);
  ASSERT_TRUE(
      app_->wait_for_serial([](const OrderedJson& s) { return s["connected"] == true; }, 2s, from));
}

// The name comes to lead to another light within one pass, the state unchanged: the new light
// gets what a replugged one gets, whether the old light is still there or went at once.
TEST_F(BridgeTest, ALightBackUnderTheSameNameWithinOnePassGetsEverything) {
  start_bridge();
  expect_connected(*light_);
  runtime_->update_state(
      StateUpdate{"Claude Code 正在工作", AgentState::Working, UpdateKind::Activity});
  ASSERT_TRUE(light_->wait_for_text("STATE working", 2s));
  light_->clear_lines();
  const std::string path = light_->path();
  // Checks both halves of a takeover: the new light gets the full sequence, and somewhere after
  // `from` the old link was reported as lost, under the same path.
  auto expect_taken_over = [&](FakeLight& light, std::size_t from) {
    expect_connected(light, "working");
    ASSERT_TRUE(app_->wait_for_serial(
        [&](const OrderedJson& s) {
          return s["connected"] == true && s["path"] == path && s["deviceId"] == "esp32-fake01";
        },
        2s, from));
    auto events = app_->events();
    auto dropped =
        std::find_if(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(),
                     [](const auto& e) { return e.payload["serial"]["connected"] == false; });
    ASSERT_TRUE(dropped != events.end()) << "never reported the old light gone";
    EXPECT_EQ(dropped->payload["serial"]["path"], path);
    EXPECT_EQ(dropped->payload["serial"]["error"], "serial device disconnected");
  };

  // A board that reset and came back at once answers with its own id again.
  std::size_t from = app_->count();
  // Building this light moves the name to it while light_ keeps its own terminal open, so a bridge
  // that only watched for a vanished port would miss the change.
  auto second = std::make_unique<FakeLight>(
      testing::light_answering(reply_for("esp32-fake01"), link_path(1)));
  expect_taken_over(*second, from);
  EXPECT_TRUE(light_->texts().empty()) << "the old light, still there, is left alone";

  from = app_->count();
  // Built before the second light is destroyed, so the name has its new light by the time the old
  // one goes.
  FakeLight third(testing::light_answering(reply_for("esp32-fake01"), link_path(1)));
  second.reset();
  expect_taken_over(third, from);
}

TEST_F(BridgeTest, SwitchingTheActiveDeviceDeactivatesTheOldOne) {
  FakeLight second(testing::light_answering(reply_for("desk02"), link_path(2)));
  // Both lights are listed before the bridge starts, with light_ first; that order also decides
  // which one is taken at the end of the test.
  ports_->set_paths({light_->path(), second.path()});
  start_bridge();
  expect_connected(*light_);

  // An id nobody answers to: the old light is switched off and the search names the id.
  std::size_t from = app_->count();
  ASSERT_TRUE(command_set_active_device_id(*runtime_, *app_, "desk03"));
  ASSERT_TRUE(light_->wait_for_text("STATE offline", 2s));
  auto lines = light_->lines();
  // Exactly two lines: the offline animation is changed from its default 0 1 0 to 0 0 0, then
  // selected. No CFG SAVE goes with it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "CFG offline SOLID 0 0 0");
  auto writes = ports_->writes();
  auto off = std::find_if(writes.begin(), writes.end(),
                          [](const auto& w) { return w.text == "CFG offline SOLID 0 0 0\n"; });
  // Makes sure that both writes exist before off[1] is read.
  ASSERT_TRUE(off != writes.end() && off + 1 != writes.end());
  EXPECT_EQ(off[1].text, "STATE offline\n");
  EXPECT_GE(off[1].at - off[0].at, 20ms);
  ASSERT_TRUE(app_->wait_for_serial(
      [](const OrderedJson& s) {
        // Unlike an unplugged light, a change of device reports no path.
        return s["connected"] == false && s["path"].is_null() &&
               has_error(s, "active device changed; reconnecting");
      },
      2s, from));
  ASSERT_TRUE(app_->wait_for_serial(
      [&](const OrderedJson& s) {
        return has_error(s, "未找到 Pellora Light protocol 2 设备。可用端口: " + light_->path() +
                                ", " + second.path() + ". 当前设备: desk03.");
      },
      6s, from));
  // The number of probes depends on timing, so the list is compared with as many HELLOs as it
  // holds; none at all passes too.
  EXPECT_EQ(second.texts(), std::vector<std::string>(second.texts().size(), "HELLO"));

  // The chosen device, only that one, is connected; the first light only sees probes.
  second.clear_lines();
  light_->clear_lines();
  ASSERT_TRUE(command_set_active_device_id(*runtime_, *app_, "desk02"));
  ASSERT_TRUE(second.wait_for_text("STATE idle", 8s));
  auto texts = second.texts();
  ASSERT_FALSE(texts.empty());
  // Earlier searches may have probed it too; only the last probe and what follows matter.
  auto push = std::find(texts.begin(), texts.end(), "CFG RESET");
  // The two lines before the push are the last probe and the bridge's own HELLO. With five HELLOs,
  // CFG RESET is at index 5 and the first three lines are dropped.
  ASSERT_GE(push - texts.begin(), 2);
  texts.erase(texts.begin(), push - 2);
  EXPECT_EQ(texts, connect_sequence("idle"));
  for (const auto& t : light_->texts()) EXPECT_EQ(t, "HELLO");
  EXPECT_EQ(runtime_->snapshot().serial.device_id, "desk02");
  second.clear_lines();

  // Clearing the active id: the same deactivation, then the first light that answers is taken
  // and made active again.
  SerialDevicesConfig cleared = runtime_->snapshot().config.serial_devices;
  // Works on a copy of the current settings, so the rest of the serial device settings are passed
  // back unchanged.
  cleared.active_device_id.reset();
  ASSERT_TRUE(set_serial_devices_config(*runtime_, cleared));
  ASSERT_TRUE(second.wait_for_text("STATE offline", 2s));
  ASSERT_TRUE(light_->wait_for_text("STATE idle", 6s));
  // desk02 could still answer, but light_ comes first in the port list, so its id becomes the
  // active one.
  EXPECT_EQ(runtime_->snapshot().config.serial_devices.active_device_id, "esp32-fake01");
}

TEST_F(BridgeTest, AWriteThatFailsDropsTheLinkUntilTheNextSearch) {
  start_bridge();
  expect_connected(*light_);
  std::size_t from = app_->count();

  // The link stays in place and only the writes stall, so the error expected is the timeout and
  // not a disconnection.
  light_->stop_taking_data();
  runtime_->update_state(
      StateUpdate{"Claude Code 报告错误", AgentState::Error, UpdateKind::Activity});
  ASSERT_TRUE(app_->wait_for_serial(
      [&](const OrderedJson& s) {
        return s["connected"] == false && s["path"] == light_->path() &&
               has_error(s, "Operation timed out");
      },
      3s, from));
  light_->resume_taking_data();
  EXPECT_TRUE(light_->texts().empty());

  // Found again on a later pass, with the whole push and the current state.
  ASSERT_TRUE(light_->wait_for_text("STATE error", 6s));
  // The update whose write failed isn't lost: the new connection ends with STATE error.
  EXPECT_EQ(light_->texts(), connect_sequence("error"));
}

TEST_F(BridgeTest, RefreshesTheStatusFileWhileConnected) {
  start_bridge();
  expect_connected(*light_);
  const auto file = home_.data() / "serial-bridge-status.json";
  auto updated_at = [&]() -> std::string {
    auto text = read_file(file);
    if (!text) return "";
    // With exceptions turned off, text that doesn't parse gives a value that is no object. A
    // missing or half-written file thus reads as "", and the polling goes on.
    auto parsed = Json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed.value("updatedAt", "") : "";
  };
  auto wait_for_change = [&](const std::string& from, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string now = updated_at();
      if (!now.empty() && now != from) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  std::string first = updated_at();
  ASSERT_FALSE(first.empty());
  // The first stamp may be read at any point between two refreshes. Waiting for one change first
  // lets the gap be measured from one refresh to the next, about 2 s, with polling every 20 ms.
  ASSERT_TRUE(wait_for_change(first, 3500ms));
  auto changed_at = std::chrono::steady_clock::now();
  std::string second = updated_at();
  ASSERT_TRUE(wait_for_change(second, 3500ms));
  auto gap = std::chrono::steady_clock::now() - changed_at;
  EXPECT_GE(gap, 1900ms);
  EXPECT_LE(gap, 2800ms);

  std::filesystem::remove(file);
  // Against "" any stamp counts as a change, so this waits until the removed file has been written
  // again.
  ASSERT_TRUE(wait_for_change("", 3500ms));
  EXPECT_TRUE(light_->texts().empty()) << "a refresh writes nothing to the device";
}

TEST_F(BridgeTest, WithoutADeviceItKeepsReportingTheSearch) {
  ports_->set_paths({});
  start_bridge();
  // Three events, so that the report is seen to repeat and not just to be sent once.
  ASSERT_TRUE(app_->wait_until([](const auto& e) { return e.size() >= 3; }, 3s));
  for (const auto& event : app_->events()) {
    EXPECT_EQ(event.name, "status");
    // With no active id the message ends after the port list; the part naming the current device,
    // seen in other tests, is absent.
    EXPECT_EQ(
        event.payload["serial"].dump(),
        R"({"connected":false,"path":null,"deviceId":null,"boardType":null,)"
        R"("firmwareVersion":null,"error":"未找到 Pellora Light protocol 2 设备。可用端口: 无."})");
  }
  EXPECT_FALSE(std::filesystem::exists(home_.data() / "serial-bridge-status.json"));
}

TEST_F(BridgeTest, FilesThatCannotBeWrittenDoNotStopTheLink) {
  // Folders where config.json and the status file should be: both writes fail.
  std::filesystem::create_directories(home_.config());
  std::filesystem::create_directories(home_.data() / "serial-bridge-status.json");
  start_bridge();
  expect_connected(*light_);
  ASSERT_TRUE(
      app_->wait_for_serial([](const OrderedJson& s) { return s["connected"] == true; }, 2s));
  // No activation event, as its write failed; the active id is set in memory all the same.
  EXPECT_EQ(app_->count(), 1u);
  EXPECT_EQ(runtime_->snapshot().config.serial_devices.active_device_id, "esp32-fake01");
  std::this_thread::sleep_for(2600ms);  // past a status-file refresh
  EXPECT_TRUE(light_->texts().empty());
  // The refresh failed as well, without an event and without dropping the link.
  EXPECT_EQ(app_->count(), 1u);
  EXPECT_TRUE(runtime_->snapshot().serial.connected);
}

TEST_F(BridgeTest, ReportsAPortThatCannotBeOpened) {
  // The device answers a probe, and then the bridge's own open is refused.
  class RefusingOpens : public platform::SerialPorts {
   public:
    explicit RefusingOpens(std::shared_ptr<PtyPorts> inner) : inner_(std::move(inner)) {}
    Result<std::vector<platform::SerialPortInfo>> list_ports() override {
      return inner_->list_ports();
    }
    Result<std::unique_ptr<platform::SerialPort>> open(const std::string& path, std::uint32_t baud,
                                                       std::chrono::milliseconds timeout) override {
      // The timeout is what tells the two opens apart: the bridge's own uses kBridgePortTimeout
      // and is refused, while the probe's goes through to the fake light.
      if (timeout == kBridgePortTimeout) return make_error("Permission denied (os error 13)");
      return inner_->open(path, baud, timeout);
    }

   private:
    std::shared_ptr<PtyPorts> inner_;
  };
  // Runs on the test's own thread, without start_bridge, so exactly one pass takes place and the
  // single event can be counted without waiting.
  SerialBridge bridge(*runtime_, app_, std::make_shared<RefusingOpens>(ports_));
  EXPECT_EQ(bridge.run_pass(), kBridgePassPause);
  EXPECT_FALSE(bridge.connected());
  ASSERT_EQ(app_->count(), 1u);
  EXPECT_EQ(app_->events()[0].payload["serial"]["path"], light_->path());
  EXPECT_EQ(app_->events()[0].payload["serial"]["error"], "Permission denied (os error 13)");
  // The probe did learn an id, but a device becomes active only once its port has been opened by
  // the bridge.
  EXPECT_EQ(runtime_->snapshot().config.serial_devices.active_device_id, std::nullopt);
}

}  // namespace
}  // namespace pellora
