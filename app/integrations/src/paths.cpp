#include "pellora/integrations/paths.hpp"

#include <algorithm>
#include <system_error>

#include "path_components.hpp"
#include "pellora/core/config_file.hpp"
#include "pellora/core/install_prefix.hpp"
#include "pellora/integrations/path_text.hpp"

namespace pellora::integrations {

namespace fs = std::filesystem;

// Without a home the configuration paths become relative to the current directory, such as
// "./.codex/config.toml".
fs::path home_or_current(const Home& home) {
  return home ? *home : fs::path(".");
}

fs::path claude_code_config_path(const Home& home) {
  return home_or_current(home) / ".claude" / "settings.json";
}
fs::path codex_config_path(const Home& home) {
  return home_or_current(home) / ".codex" / "config.toml";
}
fs::path codex_hooks_config_path(const Home& home) {
  return home_or_current(home) / ".codex" / "hooks.json";
}
fs::path cursor_config_path(const Home& home) {
  return home_or_current(home) / ".cursor" / "hooks.json";
}
fs::path claude_code_config_path() {
  return claude_code_config_path(home_folder());
}
fs::path codex_config_path() {
  return codex_config_path(home_folder());
}
fs::path codex_hooks_config_path() {
  return codex_hooks_config_path(home_folder());
}
fs::path cursor_config_path() {
  return cursor_config_path(home_folder());
}

std::string display_path(const fs::path& path, const Home& home) {
  const std::string& text = path.native();
  const auto parts = detail::components(text);
  const fs::path home_path = home_or_current(home);  // the components point into it
  const auto base = detail::components(home_path.native());
  // A path with fewer components than the home cannot lie under it; returning here also keeps
  // parts[i] in range below.
  if (base.size() > parts.size()) return path_text(path);
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Whole components have to match, so a home of "/home/al" does not claim "/home/alice/x".
    if (parts[i].kind != base[i].kind || parts[i].text != base[i].text) return path_text(path);
  }
  if (base.size() == parts.size()) return "~";
  // The rest as it stands in the path, from its first remaining name to its last.
  const std::size_t begin = parts[base.size()].begin;
  const std::size_t end = parts.back().end;
  // Inner separators stay as written and trailing ones are cut: with home "/h", "/h/a//b/" shows
  // as "~/a//b".
  return "~/" + lossy_utf8(std::string_view(text).substr(begin, end - begin));
}

std::string display_path(const fs::path& path) {
  return display_path(path, home_folder());
}

std::optional<fs::path> resource_folder() {
  auto prefix = running_install_prefix();
  if (!prefix || prefix->empty()) return std::nullopt;
  return prefix.value() / "share" / "pellora-light";
}

fs::path build_time_resource_folder() {
  return fs::path(PELLORA_APP_SOURCE_DIR) / "..";
}

std::string installed_hook_path(const std::optional<fs::path>& resource_folder) {
  const fs::path root = resource_folder ? *resource_folder : build_time_resource_folder();
  return join_path_text(join_path_text(path_text(root), kHookFolder), kHookName);
}

std::vector<std::string> hook_path_candidates(std::string_view hook_path) {
  std::vector<std::string> out{
      std::string(hook_path),
      join_path_text(join_path_text(kMacResourceFolder, kHookFolder), kHookName),
      std::string(kWindowsHookPath),
  };
  // unique only drops equal neighbours, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<fs::path> legacy_hook_roots(std::string_view hook_path) {
  std::vector<std::string> roots{std::string(kMacResourceFolder),
                                 std::string(kWindowsResourceFolder)};
  std::string_view parent, grandparent;
  // Two cuts drop the last two components: "/r/hooks/h.js" yields "/r". A bare "h.js" has an empty
  // parent, the second cut fails, and no root is added.
  if (detail::parent_text(hook_path, parent) && detail::parent_text(parent, grandparent)) {
    roots.emplace_back(grandparent);
  }
  // Sorting by components rather than raw bytes puts spellings such as "/r" and "/r/" side by
  // side, where unique can merge them.
  std::sort(roots.begin(), roots.end(),
            [](const std::string& a, const std::string& b) { return compare_paths(a, b) < 0; });
  roots.erase(
      std::unique(roots.begin(), roots.end(),
                  [](const std::string& a, const std::string& b) { return same_path(a, b); }),
      roots.end());
  return {roots.begin(), roots.end()};
}

}  // namespace pellora::integrations
