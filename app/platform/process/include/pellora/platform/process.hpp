#pragma once
// The process facility on Linux: exit with a status, and restart, which executes the program
// again with the arguments it was started with.
//
// The program is named by the path that /proc/self/exe showed when the facility was made, not by
// /proc/self/exe itself: after an update has renamed a new binary over that path, the link still
// leads to the old, replaced file, and a restart must start the new one.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellora/platform/facilities.hpp"

namespace pellora::platform {

struct ProcessConfig {
  std::optional<std::filesystem::path> executable;  // default: where /proc/self/exe points now
  std::optional<std::vector<std::string>> args;     // default: /proc/self/cmdline, argv[0] too
};

// The text that every failed restart contains.
inline constexpr std::string_view kRestartFailed = "Update restart failed";

std::unique_ptr<Process> make_process(ProcessConfig config = {});

}  // namespace pellora::platform
