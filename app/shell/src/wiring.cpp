#include "wiring.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "pellora/core/install_prefix.hpp"

#ifdef PELLORA_WITH_INTEGRATIONS
#include "pellora/integrations.hpp"
#endif
#ifdef PELLORA_WITH_DEVICE
#include "pellora/device.hpp"
#include "pellora/platform/serial.hpp"
#endif
#ifdef PELLORA_WITH_INTAKE
#include "pellora/intake.hpp"
#endif
#ifdef PELLORA_WITH_AUTOSTART
#include "pellora/platform/autostart.hpp"
#endif
#ifdef PELLORA_WITH_OPENER
#include "pellora/platform/opener.hpp"
#endif
#ifdef PELLORA_WITH_PROCESS
#include "pellora/platform/process.hpp"
#endif
#ifdef PELLORA_WITH_UPDATER
#include "pellora/manifest/manifest.hpp"
#include "pellora/platform/updater.hpp"
#endif

namespace pellora::shell {

#if defined(PELLORA_WITH_INTAKE) && defined(PELLORA_WITH_DEVICE)
namespace {
// The device routes of the local HTTP interface, answered by the device library.
class DeviceLibraryRoutes : public DeviceRoutes {
 public:
  DeviceLibraryRoutes(AppRuntime runtime, std::shared_ptr<platform::SerialPorts> ports)
      : runtime_(std::move(runtime)), ports_(std::move(ports)) {}
  Result<AppStatus> set_serial_devices_config(SerialDevicesConfig config) override {
    return pellora::set_serial_devices_config(runtime_, std::move(config));
  }
  Result<std::vector<UsbDeviceInfo>> list_usb_devices_for_status(const AppStatus& status) override {
    return pellora::list_usb_devices_for_status(*ports_, status);
  }
  Json device_control(const AppStatus& status) override { return pellora::device_control(status); }

 private:
  AppRuntime runtime_;
  std::shared_ptr<platform::SerialPorts> ports_;
};
}  // namespace
#endif

// A subsystem joins here once it is part of the build; until then its step and command are
// not offered.
Subsystems linked_subsystems() {
  Subsystems s;
#ifdef PELLORA_WITH_INTEGRATIONS
  s.migrate_legacy_hook_configs = [](const ResourceFolder& folder) {
    integrations::migrate_legacy_hook_configs(folder);
  };
  s.get_runtime_integrations = [](const ResourceFolder& folder) {
    return integrations::get_runtime_integrations(folder);
  };
#endif
#ifdef PELLORA_WITH_INTAKE
  s.start_http_server = [](AppRuntime runtime, std::shared_ptr<AppHandle> app) {
    std::shared_ptr<DeviceRoutes> devices;
#ifdef PELLORA_WITH_DEVICE
    devices = std::make_shared<DeviceLibraryRoutes>(runtime, platform::system_serial_ports());
#endif
    start_http_server(std::move(runtime), std::move(app), std::move(devices));
  };
  s.start_codex_rollout_watcher = [](AppRuntime runtime, std::shared_ptr<AppHandle> app) {
    start_codex_rollout_watcher(std::move(runtime), std::move(app));
  };
#endif
#ifdef PELLORA_WITH_DEVICE
  s.start_serial_bridge = [](AppRuntime runtime, std::shared_ptr<AppHandle> app) {
    start_serial_bridge(std::move(runtime), std::move(app));
  };
  s.list_usb_devices_for_status = [](const AppStatus& status) {
    return list_usb_devices_for_status(*platform::system_serial_ports(), status);
  };
  s.set_active_device_id = [](AppRuntime& runtime, AppHandle& app, const std::string& id) {
    return command_set_active_device_id(runtime, app, id);
  };
  s.set_serial_devices_config = [](AppRuntime& runtime, SerialDevicesConfig config) {
    return set_serial_devices_config(runtime, std::move(config));
  };
#endif
  return s;
}

Facilities linked_facilities() {
  Facilities f;
#ifdef PELLORA_WITH_AUTOSTART
  // A per-user launch entry that starts the program by its canonical path, without arguments.
  f.autostart = platform::make_xdg_autostart();
#endif
#ifdef PELLORA_WITH_OPENER
  f.opener = platform::make_xdg_opener();
#endif
#ifdef PELLORA_WITH_PROCESS
  // Made first thing in main: a program started by a restart has no children of its own yet, and
  // nothing has set variables for the web processes in the environment the facility keeps.
  platform::reap_inherited_children();
  f.process = platform::make_process();
#endif
#ifdef PELLORA_WITH_UPDATER
  // The same endpoint and key the manifest carries in its "updater" entry.
  platform::UpdaterConfig updater;
  updater.endpoints = {manifest::update_endpoint()};
  updater.pubkey = manifest::updater_pubkey();
  updater.current_version = manifest::app_version();
  updater.ca_file = manifest::updater_ca_file();
  // Without its own install folder the app cannot replace itself: no updater then.
  if (auto prefix = platform::running_install_prefix()) {
    updater.install_prefix = prefix.value();
    f.updater = platform::make_linux_updater(std::move(updater));
  }
#endif
  return f;
}

void recover_install_prefix() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  // Not the resolved program's parent: a `bin` that is a link leads away from the resources.
  const auto found = running_install_prefix();
  if (!found) return;
  const auto prefix = found.value();
#ifdef PELLORA_WITH_UPDATER
  // Every recovery says what it did.
  using Kind = platform::Recovery::Kind;
  auto recovered = platform::recover_interrupted_install(prefix);
  if (recovered && !recovered->notice.empty())
    std::fprintf(stderr, "pellora-light: %s\n", recovered->notice.c_str());
  if (!recovered) {
    std::fprintf(stderr, "pellora-light: an interrupted update could not be finished: %s\n",
                 recovered.error().message.c_str());
  } else if (!recovered->detail.empty()) {
    std::fprintf(stderr, "pellora-light: an interrupted update was undone: %s\n",
                 recovered->detail.c_str());
  } else if (recovered->kind == Kind::Undone) {
    std::fprintf(stderr,
                 "pellora-light: an interrupted update was undone: it had not been committed, so "
                 "%s keeps the install it had\n",
                 prefix.c_str());
  } else if (recovered->kind == Kind::Completed && recovered->notice.empty()) {
    std::fprintf(stderr, "pellora-light: an interrupted update into %s was completed\n",
                 prefix.c_str());
  }
  if (recovered && !recovered->cleanup_failure.empty())
    std::fprintf(stderr, "pellora-light: %s; the next start tries again\n",
                 recovered->cleanup_failure.c_str());
  if (recovered && recovered->detail.empty() && recovered->program_replaced) {
#ifdef PELLORA_WITH_PROCESS
    // This process is the old program, whose file the recovery just replaced.
    auto restarted = platform::make_process({program, std::nullopt, std::nullopt})->restart();
    std::fprintf(stderr, "pellora-light: %s\n", restarted.error().message.c_str());
#endif
  }
#endif
  // The agents' hook commands name the forwarder in the resource folder: without it every
  // event is lost, so say so rather than run as if all were well.
  for (const char* needed : {"share/pellora-light", "share/pellora-light/hooks/pellora-hook"}) {
    if (!std::filesystem::exists(prefix / needed, ec)) {
      std::fprintf(stderr, "pellora-light: the install is incomplete: %s is missing\n",
                   (prefix / needed).c_str());
      break;
    }
  }
}

}  // namespace pellora::shell
