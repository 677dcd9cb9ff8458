#include "pellora/platform/process.hpp"

#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "pellora/core/fatal.hpp"

extern char** environ;

namespace pellora::platform {
namespace {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

class LinuxProcess final : public Process {
 public:
  explicit LinuxProcess(ProcessConfig config) {
    if (config.executable) {
      executable_ = *config.executable;
    } else {
      std::error_code ec;
      executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) executable_error_ = ec.value();
    }
    args_ = config.args ? *config.args : own_arguments();
    if (args_.empty()) args_.push_back(executable_.string());
    env_ = config.environment ? *config.environment : own_environment();
  }

  [[noreturn]] void exit(int code) override {
    std::fflush(nullptr);
    // Without running static destructors: detached threads may still be using those objects.
    std::_Exit(code);
  }

  Result<void> restart() override {
    if (executable_error_ != 0)
      return make_error(std::string(kRestartFailed) +
                        ": cannot find the running program: " + os_error_text(executable_error_));
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    // The new program must not inherit our sockets (the local server's port among them).
    // Marked close-on-exec rather than closed, so a failed exec leaves this process intact.
    ::close_range(3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(executable_.c_str(), argv.data(), envp.data());
    return make_error(std::string(kRestartFailed) + ": " + executable_.string() + ": " +
                      os_error_text(errno));
  }

 private:
  std::filesystem::path executable_;
  int executable_error_ = 0;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
};

}  // namespace

std::unique_ptr<Process> make_process(ProcessConfig config) {
  return std::make_unique<LinuxProcess>(std::move(config));
}

std::size_t reap_inherited_children() {
  // After an exec every child belongs to the one thread left, whose id is the process id.
  std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  std::size_t found = 0;
  pid_t pid = 0;
  while (in >> pid) {
    if (pid <= 0) continue;
    ++found;
    // One small thread for each: a long-lived child must not hold up the others' reaping.
    try {
      std::thread([pid] {
        name_this_thread("pl-reaper");
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread the child stays a zombie until the program ends; the program runs on.
    }
  }
  return found;
}

}  // namespace pellora::platform
