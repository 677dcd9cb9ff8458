/*
 * Spawns a child on three pipes, then feeds its input and drains both outputs from a single poll
 * loop until the outputs close or the deadline passes. After that it reaps the child, fills in the
 * result and, if asked, collects the input the child never read. The parent keeps its own read end
 * of the input pipe throughout.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellora/testing/slowdown.hpp"

namespace pellora::testing {

struct RunOptions {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  std::string stdin_text;
  bool close_stdout = false;  // the reader of standard output is gone before the child starts
  bool report_unread_stdin = false;
  std::chrono::milliseconds timeout{10000};  // stretched by the build's slowdown
};

// After a timeout `exit_code` stays -1 even if the child exited just before the kill, and `out`
// and `err` hold what had been read by then.
struct RunResult {
  int exit_code = -1;  // -1 when it ended by a signal or was killed
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string unread_stdin;  // what the child left in its standard input
  std::chrono::milliseconds elapsed{0};
};

// Runs a program as a child process with pipes for its standard streams, bounded by a timeout.
inline RunResult run_program(const std::string& path, const RunOptions& options) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // `dup2` clears close-on-exec on the copies, so of these pipes the child keeps only descriptors
  // 0, 1 and 2. That is why closing the parent's write end later gives it end of input.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // These pointers refer to strings in `path` and `options`, which outlive the spawn. Both arrays
  // must end in a null pointer.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // With no reader left, the child's first write to standard output fails or raises SIGPIPE. The
  // -1 keeps the loop below from polling it.
  if (options.close_stdout) {
    ::close(out[0]);
    out[0] = -1;
  }

  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's copies of the write ends must go, or the reads below would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");

  RunResult result;
  std::size_t written = 0;
  // Non-blocking, because a blocked write of a large input would stop the draining of output while
  // the child may itself be stuck on a full output pipe.
  int in_fd = in[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (options.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0];
  int err_fd = err[0];
  const auto deadline = started + scaled(options.timeout);

  while (out_fd >= 0 || err_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    std::vector<pollfd> fds;
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    // The input is polled only while bytes remain, and a partial write resumes at `written` on a
    // later round.
    const bool feeding = in_fd >= 0 && written < options.stdin_text.size();
    if (feeding) fds.push_back({in_fd, POLLOUT, 0});
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 50)));
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_fd) {
        const ssize_t n = ::write(in_fd, options.stdin_text.data() + written,
                                  options.stdin_text.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // EAGAIN means the pipe is full, so the write is tried again; another error gives up on
        // the input by marking it all as written.
        if (n < 0 && errno != EAGAIN) written = options.stdin_text.size();
        // Our own copy of the read end keeps whatever the child leaves unread.
        if (written == options.stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char chunk[65536];
      const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      std::string& sink = p.fd == out_fd ? result.out : result.err;
      // Zero bytes means the child's side is closed; setting the descriptor to -1 is what lets the
      // outer loop end.
      if (n > 0) {
        sink.append(chunk, static_cast<std::size_t>(n));
      } else {
        ::close(p.fd);
        (p.fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);

  if (in_fd >= 0) ::close(in_fd);
  // Done only after the child is reaped, since both share this pipe end and its flags. If 10 bytes
  // were written and the child read 4, the other 6 are collected here; text that never entered the
  // pipe is not included.
  if (options.report_unread_stdin) {
    ::fcntl(in[0], F_SETFL, O_NONBLOCK);
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(in[0], chunk, sizeof chunk)) > 0)
      result.unread_stdin.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(in[0]);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  return result;
}

}  // namespace pellora::testing
