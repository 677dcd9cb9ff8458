#pragma once
// The other subsystems as the shell calls them. Each is a hook: an empty one means that
// subsystem is not part of this build, so its start-up step is skipped and its command is not
// offered ("Command {} not found"). main() fills in every subsystem that is linked.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellora/core/records.hpp"
#include "pellora/core/result.hpp"
#include "pellora/core/runtime.hpp"

namespace pellora::shell {

using ResourceFolder = std::optional<std::filesystem::path>;

struct Subsystems {
  // Rewrites legacy hook commands; reports its own failures on standard error.
  std::function<void(const ResourceFolder&)> migrate_legacy_hook_configs;
  // Each starts one detached background thread and returns at once.
  std::function<void(AppRuntime, std::shared_ptr<AppHandle>)> start_http_server;
  std::function<void(AppRuntime, std::shared_ptr<AppHandle>)> start_codex_rollout_watcher;
  std::function<void(AppRuntime, std::shared_ptr<AppHandle>)> start_serial_bridge;

  // Blocking device scan for the given snapshot.
  std::function<Result<std::vector<UsbDeviceInfo>>(const AppStatus&)> list_usb_devices_for_status;
  // Sends its own "status" event on success.
  std::function<Result<AppStatus>(AppRuntime&, AppHandle&, const std::string& device_id)>
      set_active_device_id;
  std::function<Result<AppStatus>(AppRuntime&, SerialDevicesConfig)> set_serial_devices_config;
  std::function<std::vector<RuntimeIntegrationStatus>(const ResourceFolder&)>
      get_runtime_integrations;
};

}  // namespace pellora::shell
