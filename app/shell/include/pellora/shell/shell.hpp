#pragma once
// The desktop shell: the program's start-up (run), the setup step, the tray and window handlers
// and the settings page's command dispatcher. Everything here runs on the main thread except the
// device scan of list_usb_devices, which runs on the shell's worker pool.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "pellora/core/runtime.hpp"
#include "pellora/manifest/manifest.hpp"
#include "pellora/platform/desktop/framework.hpp"
#include "pellora/platform/desktop/worker_pool.hpp"
#include "pellora/platform/facilities.hpp"
#include "pellora/shell/subsystems.hpp"

namespace pellora::shell {

struct TrayMenuEntry {
  std::string_view id;
  std::string_view label;
};
inline constexpr std::array<TrayMenuEntry, 4> kTrayMenu = {{
    {"show", "打开配置页"},
    {"hide", "隐藏窗口"},
    {"toggle-autostart", "切换开机自启动"},
    {"quit", "退出"},
}};
inline constexpr std::string_view kTrayImage = "assets/tray/trafficTemplate.png";
inline constexpr std::string_view kTrayTooltip = "Pellora Light";
inline constexpr std::string_view kManifestFailure =
    "The generated application manifest failed during its creation";

struct Facilities {
  std::shared_ptr<platform::Autostart> autostart;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::Process> process;
  std::shared_ptr<platform::Updater> updater;
};

struct ShellOptions {
  // Where the tray image is looked for when the resource folder has none.
  std::filesystem::path build_time_folder;
  Facilities facilities;
  Subsystems subsystems;
  // Builds the manifest on its own thread and waits (manifest::build_on_large_stack).
  std::function<manifest::BuiltManifest()> build_manifest;
};

// Loads the configuration, creates the runtime, configures `framework`, builds the manifest and
// runs the event loop. Returns the status the process ends with: the exit request's, or 101 when
// the manifest could not be built (the framework is then never started).
int run(desktop::Framework& framework, ShellOptions options);

// The setup step: tray, window shown, legacy rewrite, HTTP server, session-log watcher, serial
// bridge. A tray failure returns at once, before anything else runs.
Result<void> setup_step(desktop::App& app, const AppRuntime& runtime, const ShellOptions& options);

Result<void> setup_tray(desktop::App& app, const std::filesystem::path& build_time_folder);
void show_main_window(desktop::App& app);
void on_tray_event(desktop::App& app, const desktop::TrayEvent& event);
void on_menu_event(desktop::App& app, const std::string& item_id);
void on_window_event(desktop::Window& window, desktop::WindowEvent& event);

// The command dispatcher; `pool` runs list_usb_devices. Returns false for a name it does not
// offer. The runtime is the app's managed state.
class CommandDispatcher {
 public:
  explicit CommandDispatcher(Subsystems subsystems);
  bool operator()(desktop::App& app, desktop::CommandCall& call);

 private:
  desktop::WorkerPool& pool();
  Subsystems subsystems_;
  std::shared_ptr<desktop::WorkerPool> pool_;  // started at the first scan
};

}  // namespace pellora::shell
