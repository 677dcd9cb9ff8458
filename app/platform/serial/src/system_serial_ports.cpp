/*
 * Joins the cached udev listing with the ports named in the environment, and opens any path given
 * to it, listed or not. The environment is read on every listing, and a failed udev listing fails
 * the whole call, extra ports included.
 */
#include "pellora/platform/serial/system_serial_ports.hpp"

#include <cstdlib>

#include "pellora/platform/serial/posix_port.hpp"

namespace pellora::platform {
namespace {

class SystemSerialPorts final : public SerialPorts {
 public:
  Result<std::vector<SerialPortInfo>> list_ports() override {
    auto ports = listing_.list();
    if (!ports) return ports.error();
    for (auto& extra : extra_ports_from_environment()) ports->push_back(std::move(extra));
    return ports;
  }

  Result<std::unique_ptr<SerialPort>> open(const std::string& path, std::uint32_t baud,
                                           std::chrono::milliseconds timeout) override {
    return open_posix_port(path, baud, timeout);
  }

 private:
  UdevSerialListing listing_;
};

}  // namespace

std::vector<SerialPortInfo> extra_ports_from_environment() {
  std::vector<SerialPortInfo> ports;
  const char* value = std::getenv(std::string(kExtraPortsVariable).c_str());
  if (value == nullptr) return ports;
  std::string_view rest(value);
  while (!rest.empty()) {
    // For "/dev/a::/dev/b" the passes yield /dev/a, an empty item that is skipped, and /dev/b;
    // with no colon left, substr takes the whole rest.
    auto colon = rest.find(':');
    std::string_view item = rest.substr(0, colon);
    if (!item.empty()) ports.push_back(SerialPortInfo{std::string(item), PortKind::Unknown, {}});
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return ports;
}

std::shared_ptr<SerialPorts> system_serial_ports() {
  // One instance for all callers, so they share a single udev scan.
  static const std::shared_ptr<SerialPorts> instance = std::make_shared<SystemSerialPorts>();
  return instance;
}

}  // namespace pellora::platform
