#include "pellora/platform/process.hpp"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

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
    std::fflush(nullptr);
    // The new program must not inherit our sockets (the local server's port among them).
    // Marked close-on-exec rather than closed, so a failed exec leaves this process intact.
    ::close_range(3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(executable_.c_str(), argv.data());
    return make_error(std::string(kRestartFailed) + ": " + executable_.string() + ": " +
                      os_error_text(errno));
  }

 private:
  std::filesystem::path executable_;
  int executable_error_ = 0;
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Process> make_process(ProcessConfig config) {
  return std::make_unique<LinuxProcess>(std::move(config));
}

}  // namespace pellora::platform
