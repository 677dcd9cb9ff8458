#pragma once
// Two read-only views of a status snapshot: the USB device list (scans and probes the ports) and
// the device control view. Neither takes the runtime lock.

#include <vector>

#include "pellora/core/json.hpp"
#include "pellora/core/records.hpp"
#include "pellora/core/result.hpp"
#include "pellora/platform/serial/port.hpp"

namespace pellora {

inline constexpr std::chrono::milliseconds kListProbeExtra{200};

// One row per answering displayable port, in listing order, then the bridge's own port when it
// yielded no row. Blocks for the whole scan (up to 1.2 s per port).
Result<std::vector<UsbDeviceInfo>> list_usb_devices_for_status(platform::SerialPorts& ports,
                                                               const AppStatus& status);

// The body of GET /device/v1/control; keys sorted at every depth.
Json device_control(const AppStatus& status);

}  // namespace pellora
