/*
 * Shared helpers for the tests: temporary folders, environment changes, file access, waiting,
 * child processes and loopback sockets. Folders, variables and background processes are tied to
 * objects whose destructors undo them, so a test that leaves early still cleans up. Time limits
 * for waiting and for running programs are stretched by the same scaling function, which keeps
 * slow builds from failing on time alone.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "pellora/testing/slowdown.hpp"

namespace pellora::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "pellora-facilities-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves symbolic links in the temporary path, so it compares equal to paths that a program
  // under test has resolved itself.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up so removal works as non-root too.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Links are skipped because changing permissions follows them and would alter a target outside
    // this folder. The iterator enters a folder only on the next increment, so the added rights
    // come in time.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, which tells the destructor to remove it again
  // instead of setting it to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_file(const fs::path& path) {
  // In blocks: a character at a time, a sanitizer build takes most of a minute over a program
  // file of a hundred megabytes.
  std::ifstream in(path, std::ios::binary);
  std::string content;
  char block[1 << 16];
  // The last block is usually short: read() then fails, but gcount() still tells how much arrived.
  // A file of 70000 bytes gives 65536, then 4464, then 0, which ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0)
    content.append(block, static_cast<std::size_t>(in.gcount()));
  return content;
}

void write_file(const fs::path& path, const std::string& content, int mode) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  {
    // The inner scope closes the stream, and so flushes it, before the mode is set. Setting the
    // mode last also makes it exact whatever the umask, and allows read-only files.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
}

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + ::pellora::testing::scaled(limit);
  while (true) {
    // Tested before the clock, so the predicate runs at least once even with a limit of zero.
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const std::optional<fs::path>& cwd) {
  int fds[2];
  // The close-on-exec flag keeps both pipe ends out of the new program; the copies dup2 makes on 1
  // and 2 do not carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // Exit status 126 stands for a folder that cannot be entered and 127 for a program that cannot
    // be started, close to what shells report.
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so read() reports the end once every process holding
  // the child's output has closed it. Reading while the child runs also keeps it from blocking on
  // a full pipe.
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + ::pellora::testing::scaled(limit);
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or a signal goes back to the top, where the remaining time is worked out again and
    // the deadline is enforced.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that timed out or died from a signal has no exit status, so exit_code keeps its
  // initial value.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const fs::path& log) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

// Waiting after the signal reaps the child, so it does not stay a zombie of the test program.
BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// sin_port stays 0, so the kernel picks a free port and getsockname reads it back into addr. The
// socket already listens on return, so clients can connect before the first accept; the caller
// owns the descriptor.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace pellora::test
