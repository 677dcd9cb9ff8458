#include "wiring.hpp"

#ifdef PELLORA_WITH_INTEGRATIONS
#include "pellora/integrations.hpp"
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
  f.process = platform::make_process();
#endif
#ifdef PELLORA_WITH_UPDATER
  // The same endpoint and key the manifest carries in its "updater" entry.
  platform::UpdaterConfig updater;
  updater.endpoints = {manifest::update_endpoint()};
  updater.pubkey = manifest::updater_pubkey();
  updater.current_version = manifest::kVersion;
  // Without its own install folder the app cannot replace itself: no updater then.
  if (auto prefix = platform::running_install_prefix()) {
    updater.install_prefix = prefix.value();
    f.updater = platform::make_linux_updater(std::move(updater));
  }
#endif
  return f;
}

}  // namespace pellora::shell
