#pragma once
// Where the agents keep their hook configuration, where the app keeps its forwarder, and how a path
// is shown to the user. Pure computations over paths: nothing reads a file, nothing fails, nothing
// is cached (the home folder is looked up on every call). Any thread.
//
// Every function that depends on the home folder comes in two forms: one that takes the home
// folder (none meaning the platform has none), and one that asks core's home_folder(). Without a
// home folder the relative folder "." stands in for it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::integrations {

using Home = std::optional<std::filesystem::path>;

// The default install places of earlier and other builds. Plain texts: the Windows ones hold
// backslashes that are no separators here, so the Windows folder is a single path component.
inline constexpr std::string_view kMacResourceFolder =
    "/Applications/Pellora Light.app/Contents/Resources";
inline constexpr std::string_view kWindowsResourceFolder =
    "C:\\Program Files\\Pellora Light\\resources";
inline constexpr std::string_view kWindowsHookPath =
    "C:\\Program Files\\Pellora Light\\resources\\hooks\\pellora-hook.exe";

inline constexpr std::string_view kHookFolder = "hooks";
inline constexpr std::string_view kHookName = "pellora-hook";

// The home folder, or "." when there is none.
std::filesystem::path home_or_current(const Home& home);

std::filesystem::path claude_code_config_path(const Home& home);  // H/.claude/settings.json
std::filesystem::path codex_config_path(const Home& home);        // H/.codex/config.toml
std::filesystem::path codex_hooks_config_path(const Home& home);  // H/.codex/hooks.json
std::filesystem::path cursor_config_path(const Home& home);       // H/.cursor/hooks.json
std::filesystem::path claude_code_config_path();
std::filesystem::path codex_config_path();
std::filesystem::path codex_hooks_config_path();
std::filesystem::path cursor_config_path();

// "~" for the home folder itself, "~/rest" for a path inside it (whole components only), else the
// path's text unchanged.
std::string display_path(const std::filesystem::path& path, const Home& home);
std::string display_path(const std::filesystem::path& path);

// The app's resource folder: "share/pellora-light" in the parent of the executable's folder
// (build/share/pellora-light in the build tree, <prefix>/share/pellora-light installed). None when
// the executable's path cannot be read.
std::optional<std::filesystem::path> resource_folder();

// Stand-in for a resource folder that cannot be found: the app's source folder of the build, with
// ".." joined on and left unresolved.
std::filesystem::path build_time_resource_folder();

// The text of the forwarder's path: the resource folder (or the build-time stand-in) joined with
// "hooks" and "pellora-hook".
std::string installed_hook_path(const std::optional<std::filesystem::path>& resource_folder);

// The forwarder paths whose mention counts as a hook command: `hook_path`, the macOS default and
// the Windows default, sorted by bytes, duplicates removed (two or three entries).
std::vector<std::string> hook_path_candidates(std::string_view hook_path);

// The folders under which earlier installations kept hook scripts and the forwarder: the macOS and
// Windows default resource folders and the forwarder's grandparent, sorted component-wise,
// duplicates removed (two or three entries).
std::vector<std::filesystem::path> legacy_hook_roots(std::string_view hook_path);

}  // namespace pellora::integrations
