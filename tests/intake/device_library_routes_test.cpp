#include "pellora/intake/device_library_routes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "pellora/core/config_file.hpp"
#include "pellora/core/files.hpp"
#include "pellora/core/json.hpp"
#include "pellora/device/records.hpp"
#include "pellora/intake/http_server.hpp"
#include "pellora/testing/small_disk.hpp"
#include "support.hpp"

namespace pellora {
namespace {

using testing::HttpClient;
using testing::HttpReply;
using testing::RecordingApp;
using testing::TempHome;

// A machine without serial ports, or one whose ports cannot be listed.
class NoPorts : public platform::SerialPorts {
 public:
  // Looked at on each list_ports call, so a test can turn an empty list into a failure while the
  // server is running.
  std::optional<std::string> list_error;
  Result<std::vector<platform::SerialPortInfo>> list_ports() override {
    if (list_error) return make_error(*list_error);
    return std::vector<platform::SerialPortInfo>{};
  }
  Result<std::unique_ptr<platform::SerialPort>> open(const std::string&, std::uint32_t,
                                                     std::chrono::milliseconds) override {
    return make_error("No such file or directory (os error 2)");
  }
};

class DeviceLibraryRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which call() reads back from server_->port().
    auto bound = LocalHttpServer::bind("127.0.0.1:0", runtime_, app_,
                                       std::make_shared<DeviceLibraryRoutes>(runtime_, ports_));
    ASSERT_TRUE(bound.ok());
    server_ = std::move(*bound);
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    // run() must return before the join can finish, and destroying a std::thread that is still
    // joinable would end the program.
    server_->stop();
    thread_.join();
  }
  HttpReply call(std::string_view method, std::string_view target, std::string_view body = {}) {
    HttpClient client(server_->port());
    HttpReply reply = client.request(method, target, body);
    // Flushing before the reply is handed back lets a test compare app_->count() right after
    // call().
    server_->flush_events();
    return reply;
  }

  // Members are built in this order: the temporary home comes first because config_path() is
  // evaluated while runtime_ is initialised.
  TempHome home_;
  AppRuntime runtime_ = AppRuntime::start(config_path(), ServiceConfig::defaults());
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<NoPorts> ports_ = std::make_shared<NoPorts>();
  std::unique_ptr<LocalHttpServer> server_;
  std::thread thread_;
};

TEST_F(DeviceLibraryRoutesTest, SerialDevicesConfigIsCheckedAndSaved) {
  HttpReply refused =
      call("POST", "/serial-devices/config",
           R"({"allowList":["desk-1","bad id"],"activeDeviceId":null,"devices":{}})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body,
            R"({"error":"invalid_serial_devices_config","message":"invalid device id: bad id"})");
  // One bad id refuses the whole request, though desk-1 is accepted below, and no event goes out.
  EXPECT_EQ(app_->count(), 0u);

  HttpReply reply = call("POST", "/serial-devices/config",
                         R"({"allowList":["desk-1"],"activeDeviceId":"desk-1","devices":{}})");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"activeDeviceId":"desk-1","allowList":["desk-1"],"devices":{}})");
  // Loading the file again shows that the setting reached the disk, not only the runtime's memory.
  EXPECT_EQ(load_config(config_path()).serial_devices.active_device_id, "desk-1");
  EXPECT_EQ(app_->count(), 1u);
}

TEST_F(DeviceLibraryRoutesTest, UsbListAndControlView) {
  EXPECT_EQ(call("GET", "/devices/usb").body, R"({"devices":[]})");

  // The bridge's own device is listed from the link status when no scanned port yields it.
  SerialStatus link;
  link.connected = true;
  link.path = "/dev/ttyUSB0";
  link.device_id = "desk-1";
  set_serial_status(runtime_, link);
  HttpReply listed = call("GET", "/devices/usb");
  ASSERT_EQ(listed.status, 200u);
  Json rows = Json::parse(listed.body)["devices"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["path"], "/dev/ttyUSB0");
  EXPECT_EQ(rows[0]["hardwareId"], "desk-1");

  // The error reply has a fixed message: the port's own words, "no udev", do not reach the client.
  ports_->list_error = "no udev";
  HttpReply failed = call("GET", "/devices/usb");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body,
            R"({"error":"device_scan_failed","message":"unable to list serial ports"})");

  ASSERT_EQ(call("POST", "/state", R"({"state":"working"})").status, 200u);
  // updated_at differs from run to run, so the expected body is put together from a snapshot taken
  // after the state change.
  AppStatus status = runtime_.snapshot();
  EXPECT_EQ(call("GET", "/device/v1/control").body,
            R"({"agent":"claude-code","light":{"green":"off","red":"solid","yellow":"off"},)"
            R"("message":"Claude Code 正在工作","state":"working","updatedAt":")" +
                status.updated_at + R"(","version":1})");
}

// A full disk under a hard-linked config.json (so written in place): both setters' routes answer
// with their own codes and the system's words, and the file keeps its old text.
TEST(DeviceLibraryRoutesOnAFullDisk, SaveFailuresAnswerWithTheSystemsWords) {
  if (auto why = testing::no_mount_namespace()) GTEST_SKIP() << *why;
  TempHome home;
  // Each early exit returns its own text, so a failed setup shows up in the comparison at the end.
  const std::string seen = testing::on_small_disk(home.path(), 64 * 1024, [&]() -> std::string {
    const auto file = home.path() / "config.json";
    if (!write_config(file, ServiceConfig::defaults())) return "<no first write>";
    std::filesystem::create_hard_link(file, home.path() / "backup.json");
    const std::string before = read_file(file).value();
    AppRuntime runtime = AppRuntime::start(file, ServiceConfig::defaults());
    auto app = std::make_shared<RecordingApp>();
    auto bound = LocalHttpServer::bind(
        "127.0.0.1:0", runtime, app,
        std::make_shared<DeviceLibraryRoutes>(runtime, std::make_shared<NoPorts>()));
    if (!bound) return bound.error().message;
    auto server = std::move(*bound);
    std::thread thread([&] { server->run(); });
    // The disk is filled only once the config is written and the server is bound, so the two saves
    // below are what runs out of space.
    if (!testing::fill_up(home.path())) return "<could not fill the disk>";
    std::string devices;
    for (int i = 0; i < 200; ++i) {
      devices += (i ? "," : "") + std::string("\"device-") + std::to_string(i) +
                 "\":{\"hardwareId\":\"device-" + std::to_string(i) +
                 "\",\"displayName\":\"desk\",\"boardType\":null,\"firmwareVersion\":null,"
                 "\"lastSeenAt\":null}";
    }
    std::string out;
    out += HttpClient(server->port())
               .request("POST", "/serial-devices/config",
                        R"({"allowList":[],"activeDeviceId":null,"devices":{)" + devices + "}}")
               .body;
    out += "\n";
    out += HttpClient(server->port())
               .request("POST", "/device/v1/config",
                        dump_compact(to_value(DeviceAnimationConfig::defaults())))
               .body;
    server->stop();
    thread.join();
    server->flush_events();
    // Text is added only if something changed, so the exact comparison below also proves that file
    // and app were left alone.
    if (read_file(file).value() != before) out += "\nthe file changed";
    if (app->count() != 0) out += "\nan event was sent";
    return out;
  });
  // The x delimiter is needed because the JSON contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(
      seen,
      R"x({"error":"invalid_serial_devices_config","message":"No space left on device (os error 28)"})x"
      "\n"
      R"x({"error":"invalid_device_config","message":"No space left on device (os error 28)"})x");
}

}  // namespace
}  // namespace pellora
