/*
 * Drives the functions that change the device records and the link status of an AppRuntime, and
 * looks at the results in up to three places: the returned status, a fresh snapshot and
 * config.json under a temporary HOME. Each runtime test creates its TempHome first, because
 * make_runtime takes the config path from it. Together the tests fix the order of work inside a
 * change: ids are checked first, then memory is updated, then the file is written, and the command
 * sends its event last. So a refused id leaves no trace, while a failed write leaves the new value
 * in memory and sends no event.
 */
#include "pellora/device/records.hpp"

#include <gtest/gtest.h>

#include "pellora/core/config_file.hpp"
#include "pellora/core/files.hpp"
#include "test_support.hpp"

namespace pellora {
namespace {

using testing::RecordingApp;
using testing::TempHome;

// Fills in the id alone. The four empty values are, in order, the display name, board type,
// firmware version and last-seen time.
SerialDeviceMetadata bare_record(std::string id) {
  return {std::move(id), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// Reads config.json back through the normal reader, so a comparison with it covers the round trip
// through JSON. A missing or unreadable file is recorded as a test failure and gives a default
// config, which lets the caller carry on without touching an empty result.
ServiceConfig stored(const TempHome& home) {
  auto text = read_file(home.config());
  EXPECT_TRUE(text) << "config.json missing";
  if (!text) return {};
  auto config = read_service_config(*text);
  EXPECT_TRUE(config);
  return config ? *config : ServiceConfig{};
}

// Letters and digits of ASCII plus the four signs - . : _ are accepted, and one character is long
// enough.
TEST(DeviceId, CharacterRule) {
  EXPECT_TRUE(validate_device_id("AZaz09-.:_"));
  EXPECT_TRUE(validate_device_id("x"));
  // One sample for each way to break the rule: empty, a space, bytes beyond ASCII, a slash, a
  // trailing newline and a hash sign. The error repeats the id as it was given, so the empty id
  // leaves a message that ends right after the colon and space.
  for (const char* bad : {"", "desk 01", "caf\xC3\xA9", "a/b", "a\n", "esp32#1"}) {
    auto r = validate_device_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string("invalid device id: ") + bad);
  }
}

TEST(ActivateConnectedDevice, FirstDeviceBecomesActiveAndIsWritten) {
  TempHome home;
  ServiceConfig config;
  // The stored record differs from the connecting device in board type, version and time, so that
  // each overwritten field shows up below. No active id is set, which is what allows the
  // activation.
  config.serial_devices.devices["desk01"] = SerialDeviceMetadata{
      "desk01", "My lamp", BoardType::Esp8266, "0.1", "2020-01-01T00:00:00+00:00"};
  auto runtime = testing::make_runtime(home, config);

  auto result =
      activate_connected_device(runtime, DeviceInfo{"desk01", std::nullopt, BoardType::Esp32});
  ASSERT_TRUE(result);
  // The result has two layers: the outer one fails when the config cannot be written, the inner
  // one is empty when there was nothing to change.
  ASSERT_TRUE(*result);
  const SerialDevicesConfig& devices = (*result)->config.serial_devices;
  EXPECT_EQ(devices.active_device_id, "desk01");
  EXPECT_EQ(devices.allow_list, std::vector<std::string>{"desk01"});
  const SerialDeviceMetadata& record = devices.devices.at("desk01");
  EXPECT_EQ(record.display_name, "Vorlin Light desk01");  // the user's name is replaced
  EXPECT_EQ(record.board_type, BoardType::Esp32);
  // The device reported no version, and the stored "0.1" is cleared instead of being kept.
  EXPECT_EQ(record.firmware_version, std::nullopt);
  ASSERT_TRUE(record.last_seen_at);
  EXPECT_NE(*record.last_seen_at, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(stored(home).serial_devices, devices);

  // A second device while one is active: nothing changes, nothing is written.
  std::filesystem::remove(home.config());
  auto second = activate_connected_device(runtime, DeviceInfo{"desk02", "2", BoardType::Esp32});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(std::filesystem::exists(home.config()));
  EXPECT_EQ(runtime.snapshot().config.serial_devices, devices);
}

TEST(ActivateConnectedDevice, AWriteFailureIsReturnedAndTheChangeStays) {
  TempHome home;
  std::filesystem::create_directories(home.config());  // a folder where the file should be
  auto runtime = testing::make_runtime(home);
  auto result = activate_connected_device(runtime, DeviceInfo{"d1", "1", BoardType::Unknown});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("(os error"), std::string::npos) << result.error().message;
  // Memory runs ahead of the disk after a failed write; there is no rollback.
  EXPECT_EQ(runtime.snapshot().config.serial_devices.active_device_id, "d1");
}

TEST(SetActiveDeviceId, CommandAddsTheIdAndSendsOneEvent) {
  TempHome home;
  auto runtime = testing::make_runtime(home);
  RecordingApp app;
  ASSERT_TRUE(activate_connected_device(runtime, DeviceInfo{"D", "1", BoardType::Esp32}));
  // A copy taken before the switch, to prove later that returning to D does not refresh its
  // record.
  auto d_record = runtime.snapshot().config.serial_devices.devices.at("D");

  auto status = command_set_active_device_id(runtime, app, "E");
  ASSERT_TRUE(status);
  const auto& devices = status->config.serial_devices;
  EXPECT_EQ(devices.active_device_id, "E");
  EXPECT_EQ(devices.allow_list, (std::vector<std::string>{"D", "E"}));
  // The time of the call cannot be predicted, so the expected record borrows the actual value, and
  // the next check makes sure that it is set at all.
  EXPECT_EQ(devices.devices.at("E"),
            (SerialDeviceMetadata{"E", "Vorlin Light E", std::nullopt, std::nullopt,
                                  devices.devices.at("E").last_seen_at}));
  EXPECT_TRUE(devices.devices.at("E").last_seen_at);
  // The activation above was not given the app, so this one event comes from the command.
  EXPECT_EQ(app.count(), 1u);
  EXPECT_EQ(app.events()[0].payload["config"]["serialDevices"]["activeDeviceId"], "E");
  EXPECT_EQ(stored(home).serial_devices, devices);

  // Back to D: its record stays exactly as it was, and the allow list does not grow.
  auto back = command_set_active_device_id(runtime, app, "D");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config.serial_devices.devices.at("D"), d_record);
  EXPECT_EQ(back->config.serial_devices.allow_list, (std::vector<std::string>{"D", "E"}));
}

TEST(SetActiveDeviceId, RefusesInvalidIdsAndReportsWriteFailures) {
  TempHome home;
  auto runtime = testing::make_runtime(home);
  RecordingApp app;
  auto bad = command_set_active_device_id(runtime, app, "my lamp");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid device id: my lamp");
  EXPECT_EQ(app.count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(home.config()));

  // With the folder in the way the id is valid but the write fails. Memory already holds "E" by
  // then, yet no event goes out.
  std::filesystem::create_directories(home.config());
  auto failed = command_set_active_device_id(runtime, app, "E");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("(os error"), std::string::npos);
  EXPECT_EQ(app.count(), 0u);
  EXPECT_EQ(runtime.snapshot().config.serial_devices.active_device_id, "E");
}

TEST(SetSerialDevicesConfig, ReplacesWholeAfterCheckingEveryId) {
  TempHome home;
  auto runtime = testing::make_runtime(home);
  ASSERT_TRUE(activate_connected_device(runtime, DeviceInfo{"D", "1", BoardType::Esp32}));
  const auto before = runtime.snapshot().config.serial_devices;

  struct Case {
    SerialDevicesConfig config;
    const char* message;
  };
  // The bad id stands once in each place that can hold one: the allow list, the active id, a key
  // of the device map and the id inside a record. In the first case a valid id comes before it, so
  // the check has to go through the whole list.
  const Case refused[] = {
      {{{"ok1", "bad id"}, std::nullopt, {}}, "invalid device id: bad id"},
      {{{"ok1"}, "", {}}, "invalid device id: "},
      {{{}, std::nullopt, {{"k y", bare_record("k")}}}, "invalid device id: k y"},
      {{{}, std::nullopt, {{"k", bare_record("h/w")}}}, "invalid device id: h/w"},
  };
  for (const auto& c : refused) {
    auto r = set_serial_devices_config(runtime, c.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // Compared after every refusal, so a half-applied config would show.
    EXPECT_EQ(runtime.snapshot().config.serial_devices, before);
  }

  // No invariant beyond the id rule: duplicates stay, keys need not match their records.
  SerialDevicesConfig replacement{{"a", "a"}, std::nullopt, {{"k", bare_record("other")}}};
  auto status = set_serial_devices_config(runtime, replacement);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->config.serial_devices, replacement);
  EXPECT_EQ(stored(home).serial_devices, replacement);

  // With the active id cleared, the next connected device becomes active again.
  auto activated =
      activate_connected_device(runtime, DeviceInfo{"F", std::nullopt, BoardType::Unknown});
  ASSERT_TRUE(activated && *activated);
  EXPECT_EQ((*activated)->config.serial_devices.active_device_id, "F");
  EXPECT_EQ((*activated)->config.serial_devices.allow_list,
            (std::vector<std::string>{"a", "a", "F"}));
}

TEST(SerialStatus, ReplacesOnlyTheLinkStatus) {
  TempHome home;
  auto runtime = testing::make_runtime(home);
  const AppStatus before = runtime.snapshot();
  SerialStatus link{true, "/dev/ttyUSB0", "d", BoardType::Esp32, "1", std::nullopt};
  AppStatus after = set_serial_status(runtime, link);
  EXPECT_EQ(after.serial, link);
  // The whole status is compared, so a change to any other compared field would fail here. The
  // missing file below shows that the link status is not saved.
  AppStatus expected = before;
  expected.serial = link;
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(std::filesystem::exists(home.config()));
}

}  // namespace
}  // namespace pellora
