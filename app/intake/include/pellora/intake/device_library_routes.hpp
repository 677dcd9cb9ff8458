#pragma once
// The device routes served by the device library: what the app hands to the HTTP server.

#include <memory>

#include "pellora/core/runtime.hpp"
#include "pellora/intake/device_routes.hpp"
#include "pellora/platform/serial/port.hpp"

namespace pellora {

// Called on the server thread only; the scan uses `ports`, which may be shared with other
// threads (the serial layer allows that).
class DeviceLibraryRoutes : public DeviceRoutes {
 public:
  DeviceLibraryRoutes(AppRuntime runtime, std::shared_ptr<platform::SerialPorts> ports);

  Result<AppStatus> set_serial_devices_config(SerialDevicesConfig config) override;
  Result<std::vector<UsbDeviceInfo>> list_usb_devices_for_status(const AppStatus& status) override;
  Json device_control(const AppStatus& status) override;

 private:
  AppRuntime runtime_;
  std::shared_ptr<platform::SerialPorts> ports_;
};

}  // namespace pellora
