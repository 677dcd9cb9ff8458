/*
 * Checks two views derived from an AppStatus: the JSON message that sets the lamps, and the rows
 * of the USB device list. The list is built by probing the listed ports with HELLO, then filling
 * gaps in each answer from the stored record with the same id; a connected link status can supply
 * a row for a port that gave no answer. Most tests use scripted ports, and the last one runs a
 * real bridge against fake lights on pseudo-terminals to show that probing and the bridge can
 * share a port.
 */
#include "pellora/device/views.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "pellora/device/bridge.hpp"
#include "pellora/device/discovery.hpp"
#include "test_support.hpp"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using testing::plain_port;
using testing::PtyPorts;
using testing::ScriptedPorts;
using testing::TempHome;
using testing::usb_port;

// The start of a light's answer. Tests append an id, and optionally " FW " with a version;
// scripted chunks also need their own newline.
const std::string kReply = "OK PROTOCOL 2 CONFIG 1 DEVICE ";

// The message and time are fixed so that the complete JSON text can be compared.
AppStatus status_with(AgentState state,
                      DeviceAnimationConfig animations = DeviceAnimationConfig::defaults()) {
  AppStatus status;
  status.state = state;
  status.message = "m";
  status.updated_at = "2026-01-01T00:00:00+00:00";
  status.config.device_animation_config = std::move(animations);
  return status;
}

TEST(DeviceControl, LampsOfTheCurrentStatesAnimation) {
  EXPECT_EQ(
      device_control(status_with(AgentState::Working)).dump(),
      R"({"agent":"claude-code","light":{"green":"off","red":"solid","yellow":"off"},)"
      R"("message":"m","state":"working","updatedAt":"2026-01-01T00:00:00+00:00","version":1})");

  struct Case {
    AgentState state;
    DeviceAnimationConfig config;
    const char* light;
  };
  // Holds entries for three states only, so Idle has no animation here and must fall back to dark
  // lamps.
  DeviceAnimationConfig odd;
  odd.animations["waiting"] = CycleAnimation{500, {}};
  // The frame's values are red, yellow and green. Only 1 lights a lamp: the 2 for red comes out as
  // "off", while yellow and green are "solid".
  odd.animations["error"] = SolidAnimation{LightFrame{2, 1, 1}};
  // The first frame of a cycle decides. It lights green alone; had the second been used, the three
  // lamps would all be "solid".
  odd.animations["completed"] = CycleAnimation{500, {LightFrame{0, 0, 1}, LightFrame{1, 1, 1}}};
  const Case cases[] = {
      {AgentState::Idle, DeviceAnimationConfig::defaults(),
       R"({"green":"off","red":"solid","yellow":"off"})"},
      {AgentState::Waiting, DeviceAnimationConfig::defaults(),
       R"({"green":"off","red":"off","yellow":"solid"})"},
      {AgentState::Idle, odd, R"({"green":"off","red":"off","yellow":"off"})"},     // no animation
      {AgentState::Waiting, odd, R"({"green":"off","red":"off","yellow":"off"})"},  // no frames
      {AgentState::Error, odd, R"({"green":"solid","red":"off","yellow":"solid"})"},
      {AgentState::Completed, odd, R"({"green":"solid","red":"off","yellow":"off"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_control(status_with(c.state, c.config))["light"].dump(), c.light)
        << wire_string(c.state);
  }
}

TEST(UsbDeviceList, RowsFromAnsweringPortsMergedWithTheirRecords) {
  ScriptedPorts ports;
  ports.listing = {
      usb_port("/dev/ttyUSB0", 0x1A86, 0x7523, "QinHeng"),
      plain_port("/dev/tty.usbserial-1"),        // not shown: never probed
      plain_port("/dev/ttyS0"),                  // shown although it scores 0; answers
      usb_port("/dev/ttyACM0", 0x303A, 0x1001),  // answers nothing
      plain_port("/dev/ttyUSB7"),                // the same id again: a second row
  };
  ports.scripts["/dev/ttyUSB0"] = {{kReply + "esp32-01\n"}, std::nullopt};
  ports.scripts["/dev/tty.usbserial-1"] = {{kReply + "hidden\n"}, std::nullopt};
  ports.scripts["/dev/ttyS0"] = {{kReply + "desk FW 2.0\n"}, std::nullopt};
  // This port opens and sends a line, but the line is not a valid answer, so it gets no row.
  ports.scripts["/dev/ttyACM0"] = {{"NOPE\n"}, std::nullopt};
  ports.scripts["/dev/ttyUSB7"] = {{kReply + "esp32-01 FW 3\n"}, std::nullopt};

  AppStatus status = status_with(AgentState::Idle);
  // The allow list stays empty, so the active id alone makes the "desk" row allowed and leaves
  // "esp32-01" not allowed.
  status.config.serial_devices.active_device_id = "desk";
  status.config.serial_devices.devices["esp32-01"] =
      SerialDeviceMetadata{"esp32-01", "Desk lamp", BoardType::Esp8266, "1.5", std::nullopt};
  // Without a stored name the row shows one made from the id, and the version 2.0 from the answer
  // replaces the stored 0.9.
  status.config.serial_devices.devices["desk"] =
      SerialDeviceMetadata{"desk", std::nullopt, std::nullopt, "0.9", std::nullopt};

  auto rows = list_usb_devices_for_status(ports, status);
  ASSERT_TRUE(rows);
  // Five ports, less the hidden one and the one with the invalid answer.
  ASSERT_EQ(rows->size(), 3u);
  // The answer carried no version, so 1.5 comes from the record. The record's Esp8266 is not used
  // for the board type.
  EXPECT_EQ((*rows)[0], (UsbDeviceInfo{"/dev/ttyUSB0", "QinHeng", "1a86", "7523", BoardType::Esp32,
                                       true, true, false, "esp32-01", "Desk lamp", "1.5"}));
  EXPECT_EQ((*rows)[1], (UsbDeviceInfo{"/dev/ttyS0", std::nullopt, std::nullopt, std::nullopt,
                                       BoardType::Unknown, true, true, true, "desk",
                                       "Vorlin Light desk", "2.0"}));
  EXPECT_EQ((*rows)[2].path, "/dev/ttyUSB7");
  EXPECT_EQ((*rows)[2].firmware_version, "3");  // the device's own version wins
  // Keys appear in a fixed order of their own, not sorted as in the lamp message.
  EXPECT_EQ(
      to_compact((*rows)[0]),
      R"({"path":"/dev/ttyUSB0","manufacturer":"QinHeng","vendorId":"1a86","productId":"7523",)"
      R"("boardType":"esp32","compatible":true,"installed":true,"allowed":false,)"
      R"("hardwareId":"esp32-01","displayName":"Desk lamp","firmwareVersion":"1.5"})");
  auto opened = ports.opened();
  // The script would have answered, so this shows that the port was not even opened.
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "/dev/tty.usbserial-1"), 0);
}

TEST(UsbDeviceList, TheBridgesPortFromTheLinkStatus) {
  ScriptedPorts ports;
  AppStatus status = status_with(AgentState::Idle);
  auto empty = list_usb_devices_for_status(ports, status);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The listing is still empty; the row below comes from the link status alone. Its board type
  // stays Unknown although the record says Esp32, while the version 4.0 is taken from the record.
  status.serial = SerialStatus{true, "/dev/ttyUSB3", "D", std::nullopt, std::nullopt, std::nullopt};
  status.config.serial_devices.active_device_id = "D";
  status.config.serial_devices.devices["D"] =
      SerialDeviceMetadata{"D", std::nullopt, BoardType::Esp32, "4.0", std::nullopt};
  auto one = list_usb_devices_for_status(ports, status);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front(),
            (UsbDeviceInfo{"/dev/ttyUSB3", std::nullopt, std::nullopt, std::nullopt,
                           BoardType::Unknown, true, true, true, "D", "Vorlin Light D", "4.0"}));

  // A connected port without a device id gives no row.
  status.serial.device_id.reset();
  auto none = list_usb_devices_for_status(ports, status);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The caller gets a fixed message instead of the reason reported by the port layer.
  ports.list_error = "udev is not available";
  auto failed = list_usb_devices_for_status(ports, status);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unable to list serial ports");
}

// The list while the serial bridge holds the light's port: the probe shares the port and gets
// the answer; a light that keeps silent is still listed through the link status.
TEST(UsbDeviceList, WithTheBridgeConnected) {
  TempHome home;
  fake_light::FakeLight light(
      testing::light_answering(kReply + "esp32c3-aa FW 7", home.path() / "cu.usbserial-x"));
  fake_light::FakeLight silent(testing::light_answering(std::nullopt));
  auto ports = std::make_shared<PtyPorts>(std::vector<std::string>{light.path()});
  auto runtime = testing::make_runtime(home);
  auto app = std::make_shared<testing::RecordingApp>();
  // Declared after everything the thread refers to, so its destructor stops and joins the bridge
  // before the runtime, the app and the lights go away.
  std::jthread bridge_thread([&](const std::stop_token& stop) {
    SerialBridge bridge(runtime, app, ports);
    bridge.run(stop);
  });
  // The state line arrives once the bridge has connected, so the snapshot below can be taken
  // without polling.
  ASSERT_TRUE(light.wait_for_text("STATE idle", 6s));
  ASSERT_TRUE(runtime.snapshot().serial.connected);

  // A second, separate port layer opens the same terminal that the bridge already holds, and adds
  // a light that does not answer.
  PtyPorts listing({silent.path(), light.path()});
  auto rows = list_usb_devices_for_status(listing, runtime.snapshot());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front(), (UsbDeviceInfo{light.path(), std::nullopt, std::nullopt, std::nullopt,
                                          BoardType::Esp32c3, true, true, true, "esp32c3-aa",
                                          "Vorlin Light esp32c3-aa", "7"}));
  // One scan sends one HELLO to a port.
  EXPECT_EQ(silent.texts(), std::vector<std::string>{"HELLO"});

  light.set_reply(std::nullopt);
  light.discard_unread();  // the answers to earlier HELLOs must not serve this scan
  // A probe with no time to wait must fail, which confirms that no old answer is left in the line.
  ASSERT_FALSE(probe_device_info(listing, light.path(), 0ms));
  auto start = std::chrono::steady_clock::now();
  auto without_answer = list_usb_devices_for_status(listing, runtime.snapshot());
  // Reaching the sum of both waits shows that the ports are probed one after the other; in
  // parallel the scan would take about 1.2 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms);  // two silent ports, 1.2 s each
  ASSERT_TRUE(without_answer);
  EXPECT_EQ(*without_answer, *rows);  // the same row, now built from the link status
}

}  // namespace
}  // namespace pellora
