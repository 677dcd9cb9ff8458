#pragma once
// A test case run in a child process, for what must not touch the test's own process (dropped
// privileges, a mount namespace): the child's answer comes back as text.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace pellora::testing {

// Runs `body` in a forked child and returns the text it returned. A child that threw or died
// answers with a text that says so, which no test expects.
inline std::string text_from_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid < 0) return "<no fork>";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (...) {
      out = "<the case threw>";
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<the case died>";
  return out;
}

}  // namespace pellora::testing
