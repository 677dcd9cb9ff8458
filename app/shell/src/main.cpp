// pellora-light: takes nothing from the command line and calls run.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "pellora/core/fatal.hpp"
#include "pellora/manifest/app_assets.hpp"
#include "pellora/shell/shell.hpp"
#include "wiring.hpp"

int main() {
  // First, before any thread or file: past the file size limit (ulimit -f) a write then fails
  // with EFBIG as on a full disk, and each writer says so, where the signal would end the app.
  std::signal(SIGXFSZ, SIG_IGN);
  pellora::shell::recover_install_prefix();
  return pellora::run_main_thread([] {
    pellora::shell::ShellOptions options;
    // First: the facilities keep the environment as the user started the program.
    options.facilities = pellora::shell::linked_facilities();
    auto framework = pellora::desktop::make_gtk_framework();
    options.build_time_folder = PELLORA_BUILD_TIME_FOLDER;
    options.subsystems = pellora::shell::linked_subsystems();
    options.build_manifest = [] {
      return pellora::manifest::build_on_large_stack(pellora::manifest::app_asset_table());
    };
    int code = pellora::shell::run(*framework, std::move(options));
    // Background threads are never joined: leave without running destructors under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
    return code;
  });
}
