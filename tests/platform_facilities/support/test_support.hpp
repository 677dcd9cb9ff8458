#pragma once
// Small helpers shared by the facility tests: temporary folders, environment overrides, file
// reading and writing, bounded waits and child programs run with a deadline.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellora::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, unsets) one environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);

// A listening socket on 127.0.0.1 at a port the system picks, stored in `port`; throws when none.
int listen_on_loopback(int& port);
void write_file(const std::filesystem::path& path, const std::string& content, int mode = 0644);

// Polls until the predicate holds or the time is up; the predicate's last answer. This and
// run_program stretch their limits by the build's slowdown (pellora/testing/slowdown.hpp).
bool wait_until(const std::function<bool()>& predicate,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

struct RunResult {
  int exit_code = -1;  // -1 when killed (time-out or signal)
  bool timed_out = false;
  std::string output;  // standard output and error together
};

// Runs argv[0] (looked up on PATH) and collects its output; killed after the limit.
RunResult run_program(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(20),
                      const std::optional<std::filesystem::path>& cwd = std::nullopt);

// A program running beside the test, its output going to a file; killed when the object goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace pellora::test
