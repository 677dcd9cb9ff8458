/*
 * Starts one child process from a word list with the payload as its last argument, then waits for
 * it. A failed start returns at once, with nothing reported.
 */
#include "chain.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace pellora::hook {

void run_chained_command(const std::vector<std::string>& words, const std::string& payload,
                         bool restore_sigpipe) {
  if (words.empty()) return;

  // These pointers borrow from words and payload, which stay alive throughout the call.
  std::vector<char*> argv;
  argv.reserve(words.size() + 2);
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(payload.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  // An ignored signal stays ignored across exec, so the default must be asked for explicitly.
  if (restore_sigpipe) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace pellora::hook
