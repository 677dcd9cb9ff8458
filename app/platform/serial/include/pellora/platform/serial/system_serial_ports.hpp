#pragma once
// The machine's serial ports.
//
// Linux: every tty that udev knows with a device behind it (virtual consoles and pseudo-terminals
// are left out); USB ports carry their ids and texts from udev; /dev/ttyS* style UARTs only when
// the kernel reports real hardware behind them. The paths in PELLORA_LIGHT_EXTRA_PORTS (separated
// by
// ":") follow the system's ports, as ports of no known kind. The macOS I/O-registry listing is not
// built here.

#include <memory>
#include <string_view>

#include "pellora/platform/serial/port.hpp"

namespace pellora::platform {

inline constexpr std::string_view kExtraPortsVariable = "PELLORA_LIGHT_EXTRA_PORTS";

// Thread-safe.
std::shared_ptr<SerialPorts> system_serial_ports();

// The udev part of the listing alone, scanned afresh.
Result<std::vector<SerialPortInfo>> list_udev_serial_ports();

// The same listing, its scan kept until udev reports a tty added, removed or changed: asked for
// every 500 ms while no light is connected, it costs next to nothing on a machine with scores of
// ttys. Consoles and controlling terminals are still asked for on every listing. Thread-safe.
class UdevSerialListing {
 public:
  UdevSerialListing();
  ~UdevSerialListing();
  UdevSerialListing(const UdevSerialListing&) = delete;
  UdevSerialListing& operator=(const UdevSerialListing&) = delete;

  Result<std::vector<SerialPortInfo>> list();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The ports named by PELLORA_LIGHT_EXTRA_PORTS (empty entries skipped).
std::vector<SerialPortInfo> extra_ports_from_environment();

}  // namespace pellora::platform
