#pragma once
// The device records of the configuration (allow list, active device, known devices) and the
// serial link's status: every operation that changes them. Each runs under the one runtime lock
// (AppRuntime::with_lock) and writes config.json while holding it; none sends an event except the
// command body, which does so after the lock is released.

#include <optional>
#include <string>
#include <string_view>

#include "pellora/core/result.hpp"
#include "pellora/core/runtime.hpp"
#include "pellora/device/protocol.hpp"

namespace pellora {

// At least one character, each an ASCII letter or digit or one of "-", ".", ":", "_".
Result<void> validate_device_id(std::string_view id);

// "Vorlin Light {}".
std::string default_device_display_name(std::string_view device_id);

// Makes the device active when no device is: the new status; nothing when one already was.
Result<std::optional<AppStatus>> activate_connected_device(AppRuntime& runtime,
                                                           const DeviceInfo& device);

// The runtime step of the command: the id must already be valid.
Result<AppStatus> set_active_device_id(AppRuntime& runtime, const std::string& device_id);

// The command `set_active_device_id`: validates, applies, sends the "status" event on success.
// A failure is the text handed to the page.
Result<AppStatus> command_set_active_device_id(AppRuntime& runtime, AppHandle& app,
                                               const std::string& device_id);

// Replaces the whole SerialDevicesConfig after checking every id in it. Sends no event.
Result<AppStatus> set_serial_devices_config(AppRuntime& runtime, SerialDevicesConfig config);

// Replaces the link status (the serial bridge is its only writer) and returns a fresh snapshot.
AppStatus set_serial_status(AppRuntime& runtime, SerialStatus status);

}  // namespace pellora
