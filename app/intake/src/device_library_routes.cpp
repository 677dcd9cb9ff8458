/*
 * Adapts free functions of the device library to the DeviceRoutes interface; each override
 * forwards its call, adding the stored runtime or serial ports where the function needs them.
 */
#include "pellora/intake/device_library_routes.hpp"

#include <utility>

#include "pellora/device/records.hpp"
#include "pellora/device/views.hpp"

namespace pellora {

DeviceLibraryRoutes::DeviceLibraryRoutes(AppRuntime runtime,
                                         std::shared_ptr<platform::SerialPorts> ports)
    : runtime_(std::move(runtime)), ports_(std::move(ports)) {}

Result<AppStatus> DeviceLibraryRoutes::set_serial_devices_config(SerialDevicesConfig config) {
  // The pellora:: prefix is needed: unqualified, the name would find this member instead of the
  // free function.
  return pellora::set_serial_devices_config(runtime_, std::move(config));
}

Result<std::vector<UsbDeviceInfo>> DeviceLibraryRoutes::list_usb_devices_for_status(
    const AppStatus& status) {
  return pellora::list_usb_devices_for_status(*ports_, status);
}

Json DeviceLibraryRoutes::device_control(const AppStatus& status) {
  return pellora::device_control(status);
}

}  // namespace pellora
