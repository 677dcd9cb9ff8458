/*
 * Brings the application up in two stages. run prepares the runtime and registers every handler on
 * the framework before starting the event loop; setup_step, registered as a callback, then shows
 * the tray and window and starts the background subsystems. Both work on copies of the same
 * runtime.
 */
#include <cstdio>
#include <exception>

#include "pellora/core/config_file.hpp"
#include "pellora/core/fatal.hpp"
#include "pellora/shell/shell.hpp"

namespace pellora::shell {

int run(desktop::Framework& framework, ShellOptions options) {
  const auto path = config_path();
  LoadedConfig loaded = read_config(path);
  // Must stay before loaded is moved into the runtime.
  if (loaded.unreadable) {
    std::fprintf(stderr,
                 "config file %s could not be read (%s); starting with the default "
                 "configuration, and the file is kept beside it as %s.unreadable-<UTC time> "
                 "before the first save\n",
                 path.c_str(), loaded.unreadable->c_str(), path.filename().c_str());
    std::fflush(stderr);
  }
  AppRuntime runtime = AppRuntime::start(path, std::move(loaded));

  const Facilities& f = options.facilities;
  // A facility absent from the build is not registered, so handlers must expect a null one, as the
  // autostart menu item does.
  if (f.autostart) framework.register_autostart(f.autostart);
  if (f.opener) framework.register_opener(f.opener);
  if (f.process) framework.register_process(f.process);
  if (f.updater) framework.register_updater(f.updater);

  framework.manage(runtime);

  // A copy, not a move: options.subsystems and options.build_manifest are still used below, while
  // the callback needs options of its own.
  auto shared = std::make_shared<ShellOptions>(options);
  framework.setup(
      [runtime, shared](desktop::App& app) { return setup_step(app, runtime, *shared); });
  framework.on_window_event(&on_window_event);
  framework.on_menu_event(&on_menu_event);
  framework.invoke_handler(CommandDispatcher(options.subsystems));

  manifest::BuiltManifest built;
  try {
    built = options.build_manifest();
  } catch (const std::exception& e) {
    fatal(e.what());  // the manifest thread could not be created
  }
  if (!built.manifest) {
    std::fprintf(stderr, "%s\n", std::string(kManifestFailure).c_str());
    std::fflush(stderr);
    return 101;
  }

  auto ran = framework.run(*built.manifest);
  // fatal must not return here, because the next line takes the value of ran.
  if (!ran) fatal("error while running the application: " + ran.error().message);
  return ran.value();
}

Result<void> setup_step(desktop::App& app, const AppRuntime& runtime, const ShellOptions& options) {
  auto tray = setup_tray(app, options.build_time_folder);
  if (!tray) return tray;
  show_main_window(app);

  const Subsystems& s = options.subsystems;
  if (s.migrate_legacy_hook_configs) {
    // A missing folder does not stop the start; the hook gets nullopt instead.
    auto folder = app.resource_dir();
    s.migrate_legacy_hook_configs(folder ? ResourceFolder(folder.value()) : std::nullopt);
  }
  // The threads outlive this step, so each gets its own runtime copy and a shared handle, not the
  // app reference.
  if (s.start_http_server) s.start_http_server(runtime, app.handle());
  if (s.start_codex_rollout_watcher) s.start_codex_rollout_watcher(runtime, app.handle());
  if (s.start_serial_bridge) s.start_serial_bridge(runtime, app.handle());
  return {};
}

}  // namespace pellora::shell
