/*
 * Changes the stored device records and the link status inside the runtime. Ids from the page or
 * from a whole replacement config are validated before the lock is taken, so a bad one changes
 * nothing; the change and its save then share one locked step. The snapshot handed back is taken
 * after that step, so it may already include a later change by another thread.
 */
#include "pellora/device/records.hpp"

#include <algorithm>

#include "pellora/core/config_file.hpp"
#include "pellora/core/runtime.hpp"
#include "pellora/core/time.hpp"

namespace pellora {
namespace {

bool allowed_id_char(char c) {
  // Explicit ranges keep the test independent of the locale. It works byte by byte, so non-ASCII
  // UTF-8 text is refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

void add_to_allow_list(SerialDevicesConfig& devices, const std::string& id) {
  if (std::find(devices.allow_list.begin(), devices.allow_list.end(), id) ==
      devices.allow_list.end()) {
    devices.allow_list.push_back(id);
  }
}

}  // namespace

Result<void> validate_device_id(std::string_view id) {
  // The empty test is needed because all_of is true for an empty range.
  if (id.empty() || !std::all_of(id.begin(), id.end(), allowed_id_char)) {
    return make_error("invalid device id: " + std::string(id));
  }
  return {};
}

std::string default_device_display_name(std::string_view device_id) {
  return "Vorlin Light " + std::string(device_id);
}

Result<std::optional<AppStatus>> activate_connected_device(AppRuntime& runtime,
                                                           const DeviceInfo& device) {
  // The result has two layers: an empty optional means a device was already active and nothing was
  // written, otherwise it holds the outcome of the save. Testing and setting the active id under
  // one lock keeps another change from slipping in between.
  auto written = runtime.with_lock([&](RuntimeInner& inner) -> std::optional<Result<void>> {
    SerialDevicesConfig& devices = inner.config.serial_devices;
    if (devices.active_device_id) return std::nullopt;
    devices.active_device_id = device.device_id;
    add_to_allow_list(devices, device.device_id);
    // Assignment replaces a record already stored under this id, so board and firmware come from
    // the device that has just answered.
    devices.devices[device.device_id] =
        SerialDeviceMetadata{device.device_id, default_device_display_name(device.device_id),
                             device.board, device.firmware_version, now_rfc3339()};
    return save_config(inner);
  });
  if (!written) return std::optional<AppStatus>{};
  if (!*written) return written->error();
  return std::optional<AppStatus>{runtime.snapshot()};
}

Result<AppStatus> set_active_device_id(AppRuntime& runtime, const std::string& device_id) {
  auto written = runtime.with_lock([&](RuntimeInner& inner) {
    SerialDevicesConfig& devices = inner.config.serial_devices;
    devices.active_device_id = device_id;
    add_to_allow_list(devices, device_id);
    // An existing record keeps its name, board and firmware. A new one starts without board and
    // firmware, since no device has been asked yet.
    if (!devices.devices.contains(device_id)) {
      devices.devices.emplace(
          device_id, SerialDeviceMetadata{device_id, default_device_display_name(device_id),
                                          std::nullopt, std::nullopt, now_rfc3339()});
    }
    return save_config(inner);
  });
  if (!written) return written.error();
  return runtime.snapshot();
}

Result<AppStatus> command_set_active_device_id(AppRuntime& runtime, AppHandle& app,
                                               const std::string& device_id) {
  if (auto valid = validate_device_id(device_id); !valid) return valid.error();
  auto status = set_active_device_id(runtime, device_id);
  if (!status) return status.error();
  emit_status(app, *status);
  return status;
}

Result<AppStatus> set_serial_devices_config(AppRuntime& runtime, SerialDevicesConfig config) {
  for (const auto& id : config.allow_list) {
    if (auto valid = validate_device_id(id); !valid) return valid.error();
  }
  if (config.active_device_id) {
    if (auto valid = validate_device_id(*config.active_device_id); !valid) return valid.error();
  }
  // The map key and the id inside the record are separate strings, so both are checked.
  for (const auto& [key, record] : config.devices) {
    if (auto valid = validate_device_id(key); !valid) return valid.error();
    if (auto valid = validate_device_id(record.hardware_id); !valid) return valid.error();
  }
  auto written = runtime.with_lock([&](RuntimeInner& inner) {
    inner.config.serial_devices = std::move(config);
    return save_config(inner);
  });
  if (!written) return written.error();
  return runtime.snapshot();
}

AppStatus set_serial_status(AppRuntime& runtime, SerialStatus status) {
  // The link status lives in memory alone: there is no save here, so frequent bridge reports do
  // not touch the config file.
  runtime.with_lock([&](RuntimeInner& inner) { inner.serial = std::move(status); });
  return runtime.snapshot();
}

}  // namespace pellora
