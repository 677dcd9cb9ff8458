#pragma once
// The permission grant in resolved form, and the permission catalogues it is drawn from.
// Data only: the desktop layer checks page calls against it.

#include <map>
#include <string>
#include <vector>

namespace pellora::manifest {

struct CommandRule {
  bool local_origin_only = true;
  std::vector<std::string> window_patterns;   // glob patterns over window labels
  std::vector<std::string> webview_patterns;  // none
  bool operator==(const CommandRule&) const = default;
};

struct OpenerScope {
  std::vector<std::string> allow;  // glob patterns over the whole address, in order
  std::vector<std::string> deny;
};

struct ResolvedGrant {
  std::map<std::string, CommandRule> allowed;  // by command key "plugin:<component>|<name>"
  std::map<std::string, CommandRule> denied;
  OpenerScope opener_scope;
};

struct Permission {
  std::string name;                   // "allow-set-icon", "allow-default-urls"
  std::vector<std::string> commands;  // the commands it allows
  std::vector<std::string> url_scope_allow;
};

struct Catalogue {
  std::string name;       // "core:window", "updater"; "core" holds only its default set
  std::string component;  // the component in command keys ("window", "updater")
  std::vector<Permission> permissions;
  std::vector<std::string> default_set;  // permission names, or for "core" the area catalogues
};

// The catalogues of the fourteen components, with their default sets.
std::vector<Catalogue> permission_catalogues();

// Grant derived from the default sets of "core", "autostart", "opener", "process", "updater".
ResolvedGrant derive_grant(const std::vector<Catalogue>& catalogues);

// "plugin:" + component + "|" + command.
std::string command_key(const std::string& component, const std::string& command);

}  // namespace pellora::manifest
