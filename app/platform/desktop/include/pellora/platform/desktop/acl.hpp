#pragma once
// Checking page calls against the permission grant, and the opener URL scope.

#include <string>
#include <string_view>

#include "pellora/core/glob.hpp"
#include "pellora/core/result.hpp"
#include "pellora/manifest/grant.hpp"

namespace pellora::desktop {


// A plugin command ("plugin:<component>|<name>") runs only when its key is granted, the page
// has the local origin and the window label matches. Refusal: "Command {} not allowed by ACL".
Result<void> check_plugin_call(const manifest::ResolvedGrant& grant, std::string_view command,
                               bool local_origin, std::string_view window_label);

bool opener_allows(const manifest::OpenerScope& scope, std::string_view url);

std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);
// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
// "command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);

}  // namespace pellora::desktop
