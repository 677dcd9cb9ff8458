// run-serial-bridge: the serial bridge alone, for trying a board or tools/fake-light without the
// desktop app. It uses the app's own configuration (~/.pellora-light/config.json), prints the link
// status after every change, and reads commands from standard input:
//
//   <state>        idle, working, waiting, completed, error or offline: set the state
//   device <id>    make <id> the active device
//   list           scan the ports like the settings page's device list
//   quit

#include <iostream>
#include <string>

#include "pellora/core.hpp"
#include "pellora/device.hpp"
#include "pellora/platform/serial.hpp"

namespace {

class PrintingApp : public pellora::AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload_json) override {
    auto status = pellora::OrderedJson::parse(payload_json);
    std::cout << event << ": " << status["state"].get<std::string>() << ", serial "
              << status["serial"].dump() << std::endl;
  }
};

}  // namespace

int main() {
  auto path = pellora::config_path();
  auto runtime = pellora::AppRuntime::start(path, pellora::load_config(path));
  auto app = std::make_shared<PrintingApp>();
  pellora::start_serial_bridge(runtime, app);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (auto state = pellora::parse_agent_state(line)) {
      auto status = runtime.update_state(
          pellora::StateUpdate{pellora::default_message(runtime.snapshot().active_agent, *state),
                               *state, pellora::UpdateKind::Activity});
      pellora::emit_status(*app, status);
    } else if (line.starts_with("device ")) {
      auto status = pellora::command_set_active_device_id(runtime, *app, line.substr(7));
      if (!status) std::cout << status.error().message << std::endl;
    } else if (line == "list") {
      auto rows = pellora::list_usb_devices_for_status(*pellora::platform::system_serial_ports(),
                                                       runtime.snapshot());
      if (rows) {
        std::cout << pellora::to_pretty(*rows) << std::endl;
      } else {
        std::cout << rows.error().message << std::endl;
      }
    } else if (!line.empty()) {
      std::cout << "unknown command: " << line << std::endl;
    }
  }
  return 0;
}
