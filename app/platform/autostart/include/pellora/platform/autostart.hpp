#pragma once
// The launch-at-login facility. On Linux it is the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<name>.desktop (~/.config when XDG_CONFIG_HOME is unset or not
// absolute), which starts the program by its canonical path with no arguments. The macOS form,
// a per-user launch agent ~/Library/LaunchAgents/<name>.plist, is written by the same layer;
// nothing here asks launchd to load it, which macOS does at the next login.
//
// Thread rule: any thread; each call reads or writes the entry file anew, nothing is cached.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellora/platform/facilities.hpp"

namespace pellora::platform {

struct AutostartConfig {
  std::string name = "pellora-light";               // file name and launch-agent label
  std::string display_name = "Pellora Light";       // the entry's Name
  std::optional<std::filesystem::path> executable;  // default: canonical /proc/self/exe
  std::vector<std::string> args;                    // none for the app
};

std::unique_ptr<Autostart> make_xdg_autostart(AutostartConfig config = {});
std::unique_ptr<Autostart> make_launch_agent_autostart(AutostartConfig config = {});

// Where the entries live for the current environment (HOME, XDG_CONFIG_HOME).
Result<std::filesystem::path> xdg_autostart_entry_path(const std::string& name);
Result<std::filesystem::path> launch_agent_path(const std::string& name);

// The entry texts. An error when the program path or an argument cannot be written in them.
Result<std::string> desktop_entry_text(const std::string& display_name,
                                       const std::filesystem::path& executable,
                                       const std::vector<std::string>& args);
std::string launch_agent_plist_text(const std::string& label,
                                    const std::filesystem::path& executable,
                                    const std::vector<std::string>& args);

// Whether a desktop entry text says that it is hidden (Hidden=true in [Desktop Entry]).
bool desktop_entry_hidden(const std::string& text);

}  // namespace pellora::platform
