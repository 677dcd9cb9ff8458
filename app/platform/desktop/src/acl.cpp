/*
 * Builds error texts and decides whether a plugin command or a URL may go ahead. check_plugin_call
 * matches a command against the resolved grant and reports a refusal with not_allowed_text;
 * opener_allows holds the URL itself against the opener's patterns. Nothing here keeps state.
 */
#include "pellora/platform/desktop/acl.hpp"

#include <vector>

#include "pellora/platform/desktop/framework.hpp"

namespace pellora::desktop {

std::string setup_failure_text(const std::string& error) {
  return "Failed to setup app: error encountered during setup hook: " + error;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}
std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}
std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

Result<void> check_plugin_call(const manifest::ResolvedGrant& grant, std::string_view command,
                               bool local_origin, std::string_view window_label) {
  // A denied entry beats an allowed one, and a command found in neither map is refused.
  auto denied = grant.denied.find(std::string(command));
  auto it = grant.allowed.find(std::string(command));
  bool ok = denied == grant.denied.end() && it != grant.allowed.end();
  if (ok && it->second.local_origin_only && !local_origin) ok = false;
  if (ok) {
    // A grant without window patterns matches no window, so its command stays refused.
    bool window_ok = false;
    for (const auto& pattern : it->second.window_patterns) {
      if (glob_match(pattern, window_label)) window_ok = true;
    }
    ok = window_ok;
  }
  if (!ok) return make_error(not_allowed_text(command));
  return {};
}

bool opener_allows(const manifest::OpenerScope& scope, std::string_view url) {
  // Deny patterns go first, so a URL that matches both lists is refused, as is one that matches
  // neither.
  for (const auto& pattern : scope.deny) {
    if (glob_match(pattern, url)) return false;
  }
  for (const auto& pattern : scope.allow) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

}  // namespace pellora::desktop
