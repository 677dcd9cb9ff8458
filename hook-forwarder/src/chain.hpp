#pragma once

#include <string>
#include <vector>

namespace pellora::hook {

// Runs the notify command that Codex had before the forwarder took its place: words[0] looked up on
// PATH, then the other words, then the payload. Standard streams and environment are inherited.
// Blocks until the child ends; whether it could start and how it ended do not matter to the caller.
// restore_sigpipe: the forwarder ignores SIGPIPE for itself; the child gets the default back when
// that is what the forwarder was started with.
void run_chained_command(const std::vector<std::string>& words, const std::string& payload,
                         bool restore_sigpipe);

}  // namespace pellora::hook
