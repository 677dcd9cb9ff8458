// One watcher pass over 10,000 session logs of which 10 grew, against `find` over the same tree.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pellora/core/config_file.hpp"
#include "pellora/intake/rollout_watcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts the watcher's events instead of passing them on, so a pass is timed without a receiver's
// work.
class NullApp : public pellora::AppHandle {
 public:
  void emit(std::string_view, const std::string&) override { ++events; }
  std::size_t events = 0;
};

// Times find from before the fork until it has been reaped. Printing %s makes find look up each
// file's size, which makes its work comparable to a pass that checks lengths.
double run_find(const fs::path& root) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Output goes to /dev/null, so terminal speed does not enter the time.
    std::freopen("/dev/null", "w", stdout);
    ::execlp("find", "find", root.c_str(), "-name", "rollout-*.jsonl", "-printf", "%s\\n",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty; 15 rounds
// give index 7.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string home = (fs::temp_directory_path() / "pellora-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);
  // Asked for after HOME points to the new folder; the watcher and find both get this root.
  fs::path root = pellora::codex_sessions_root();

  // 100 day folders of 100 logs each, laid out as Codex does (YYYY/MM/DD), a few lines apiece.
  const std::string line =
      R"({"timestamp":"2026-05-01T10:00:00.123Z","type":"event_msg","payload":{"type":"token_count","info":null}})"
      "\n";
  std::vector<fs::path> files;
  for (int day = 0; day < 100; ++day) {
    char folder[32];
    // 28 days per month keeps each date valid: day 99 becomes 2026/04/16.
    std::snprintf(folder, sizeof folder, "2026/%02d/%02d", 1 + day / 28, 1 + day % 28);
    fs::create_directories(root / folder);
    for (int i = 0; i < 100; ++i) {
      char name[96];
      // day * 100 + i runs from 0 to 9999, so no two logs share a name.
      std::snprintf(name, sizeof name,
                    "rollout-2026-01-01T10-00-%02d-%08d-0000-4000-8000-%012d.jsonl", i % 60,
                    day * 100 + i, i);
      fs::path file = root / folder / name;
      std::ofstream(file) << line << line << line;
      files.push_back(file);
    }
  }

  auto runtime =
      pellora::AppRuntime::start(pellora::config_path(), pellora::ServiceConfig::defaults());
  auto app = std::make_shared<NullApp>();
  pellora::CodexRolloutWatcher watcher(root, runtime, app);
  watcher.run_pass();  // the first pass learns every file's length
  run_find(root);      // warm the caches for both sides

  const int rounds = 15;
  std::vector<double> pass_ms, find_ms;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 10; ++k) {
      // The step of 61 spreads the grown files over the folders. The index reaches at most 149 *
      // 61 = 9089, so no file is picked twice. Each stream closes within the statement, before the
      // clock starts.
      std::ofstream(files[(round * 10 + k) * 61 % files.size()], std::ios::app) << line;
    }
    auto t0 = Clock::now();
    watcher.run_pass();
    pass_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Run right after the pass, over the same tree and with warm caches, so both medians come from
    // like conditions.
    find_ms.push_back(run_find(root));
  }
  double pass = median(pass_ms), find = median(find_ms);
  std::printf("watcher pass over %zu rollout files, 10 grown (median of %d)\n", files.size(),
              rounds);
  std::printf("  one pass:       %8.2f ms\n", pass);
  std::printf("  find -printf:   %8.2f ms (process start included)\n", find);
  std::printf("  ratio:          %8.2f (goal <= 1.5)\n", pass / find);

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
