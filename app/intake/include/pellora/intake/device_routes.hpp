#pragma once
// The device-link operations behind the HTTP server's device routes. The device library
// implements this interface; the server only turns results into replies.

#include <vector>

#include "pellora/core/json.hpp"
#include "pellora/core/records.hpp"
#include "pellora/core/result.hpp"

namespace pellora {

// Called on the HTTP server thread, one call at a time; a call may block (the USB scan takes
// seconds), and every later request waits for it.
class DeviceRoutes {
 public:
  virtual ~DeviceRoutes() = default;

  // Replaces the device records whole: every id checked first, then config.json written under
  // the runtime lock. Returns the snapshot after the change, or the first invalid id / the write
  // error. Sends no event; the server does.
  virtual Result<AppStatus> set_serial_devices_config(SerialDevicesConfig config) = 0;

  // Lists and probes the serial ports; the rows in listing order, the bridge's own port last.
  // Fails only when the ports cannot be listed.
  virtual Result<std::vector<UsbDeviceInfo>> list_usb_devices_for_status(
      const AppStatus& status) = 0;

  // The device control view of `status` (agent, light, message, state, updatedAt, version).
  virtual Json device_control(const AppStatus& status) = 0;
};

}  // namespace pellora
