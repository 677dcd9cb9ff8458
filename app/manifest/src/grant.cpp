/*
 * Holds the default commands of each framework area, expands them into permission catalogues and
 * flattens those into one set of granted command keys and a list of URL patterns.
 * permission_catalogues builds the area catalogues from the table and adds the plugins;
 * derive_grant takes such a list, follows the "core" default set to the area catalogues, then adds
 * the plugins by name. The two steps are joined by strings alone, so catalogue, permission and
 * component names must agree for a command to reach the grant.
 */
#include "pellora/manifest/grant.hpp"

#include <algorithm>
#include <stdexcept>

namespace pellora::manifest {
namespace {

struct Area {
  const char* component;
  std::vector<std::string> defaults;  // command names of the default set
};

// The default sets of the framework's nine areas and of the four plugins.
const std::vector<Area>& core_areas() {
  // Built on the first call and shared by reference afterwards; the language makes this
  // initialisation run once even when threads race to it.
  static const std::vector<Area> areas = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  return areas;
}

// get_by_id becomes allow-get-by-id. Commands that differ only in '_' and '-' would get the same
// name, and derive_grant would then grant both together.
std::string permission_name(const std::string& command) {
  std::string name = "allow-" + command;
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// Gives each command a permission of its own and lists it in the default set, so a command added
// to the table is granted without further steps.
Catalogue catalogue_of(std::string name, std::string component,
                       const std::vector<std::string>& commands) {
  Catalogue c{std::move(name), std::move(component), {}, {}};
  for (const auto& cmd : commands) {
    c.permissions.push_back(Permission{permission_name(cmd), {cmd}, {}});
    c.default_set.push_back(permission_name(cmd));
  }
  return c;
}

}  // namespace

// Takes the component, not the catalogue name: "core:window" has the component "window", so its
// title command gets the key plugin:window|title.
std::string command_key(const std::string& component, const std::string& command) {
  return "plugin:" + component + "|" + command;
}

std::vector<Catalogue> permission_catalogues() {
  std::vector<Catalogue> out;
  // This default set names other catalogues, such as core:app, and not permissions. derive_grant
  // therefore walks it itself; passed to add_defaults it would match nothing.
  Catalogue core{"core", "core", {}, {}};
  for (const auto& area : core_areas())
    core.default_set.push_back(std::string("core:") + area.component);
  out.push_back(core);
  for (const auto& area : core_areas()) {
    out.push_back(
        catalogue_of(std::string("core:") + area.component, area.component, area.defaults));
  }
  out.push_back(catalogue_of("autostart", "autostart", {"disable", "enable", "is_enabled"}));
  Catalogue opener = catalogue_of("opener", "opener", {"open_url", "reveal_item_in_dir"});
  // Carries URL patterns and no command, so it widens the opener scope without adding a key. It
  // takes effect only because its name also joins the default set.
  opener.permissions.push_back(
      Permission{"allow-default-urls", {}, {"mailto:*", "tel:*", "http://*", "https://*"}});
  opener.default_set.push_back("allow-default-urls");
  out.push_back(opener);
  out.push_back(catalogue_of("process", "process", {"exit", "restart"}));
  out.push_back(
      catalogue_of("updater", "updater", {"check", "download", "download_and_install", "install"}));
  return out;
}

ResolvedGrant derive_grant(const std::vector<Catalogue>& catalogues) {
  // The explicit reference return type matters: with a copy, the loop over
  // find("core").default_set could walk a member of a destroyed temporary. The reference lives as
  // long as the caller's vector.
  auto find = [&](const std::string& name) -> const Catalogue& {
    for (const auto& c : catalogues)
      if (c.name == name) return c;
    throw std::runtime_error("no permission catalogue " + name);
  };
  const CommandRule rule{true, {"main"}, {}};
  ResolvedGrant grant;
  // Matches default names to permissions by text; a name with no match is passed over without an
  // error. A repeated command just overwrites its own key, while a repeated URL is appended again.
  auto add_defaults = [&](const Catalogue& cat) {
    for (const auto& perm_name : cat.default_set) {
      for (const auto& perm : cat.permissions) {
        if (perm.name != perm_name) continue;
        for (const auto& cmd : perm.commands) grant.allowed[command_key(cat.component, cmd)] = rule;
        for (const auto& url : perm.url_scope_allow) grant.opener_scope.allow.push_back(url);
      }
    }
  };
  // A missing catalogue makes find throw, so the caller gets no partly filled grant.
  for (const auto& area : find("core").default_set) add_defaults(find(area));
  for (const char* plugin : {"autostart", "opener", "process", "updater"})
    add_defaults(find(plugin));
  return grant;
}

}  // namespace pellora::manifest
