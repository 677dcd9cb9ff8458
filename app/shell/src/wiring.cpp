#include "wiring.hpp"

#ifdef PELLORA_WITH_INTEGRATIONS
#include "pellora/integrations.hpp"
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
  return f;
}

}  // namespace pellora::shell
