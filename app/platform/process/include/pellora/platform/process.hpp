#pragma once
// The process facility on Linux: exit with a status, and restart, which executes the program
// again with the arguments it was started with.
//
// The program is named by the path that /proc/self/exe showed when the facility was made, not by
// /proc/self/exe itself: after an update has renamed a new binary over that path, the link still
// leads to the old, replaced file, and a restart must start the new one.
//
// The new program gets the environment the facility saw when it was made, so make it before the
// program sets variables for itself (the web processes' GLIBC_TUNABLES and
// WEBKIT_DISABLE_DMABUF_RENDERER): the new program would take those for the user's own choice.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellora/platform/facilities.hpp"

namespace pellora::platform {

struct ProcessConfig {
  std::optional<std::filesystem::path> executable;      // default: where /proc/self/exe points now
  std::optional<std::vector<std::string>> args;         // default: /proc/self/cmdline, argv[0] too
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; default: environ now
};

// The text that every failed restart contains.
inline constexpr std::string_view kRestartFailed = "Update restart failed";

std::unique_ptr<Process> make_process(ProcessConfig config = {});

// A restarted program inherits the old one's children: WebKit's web and network processes, which
// end once their connections to the old program close, and nobody would reap them. Waits for
// each child this process has now on a thread of its own, so call it first in main, before the
// program starts children of its own. Returns how many it found.
std::size_t reap_inherited_children();

}  // namespace pellora::platform
