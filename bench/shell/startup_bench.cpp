// Start-up time of pellora-light (to the first answer of GET /health, and to its tray on the
// session bus) and the resident size of the idle app process, without the web view's own
// processes. Runs itself under a private Xvfb and session bus.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "../../tests/support/pellora/testing/temp_dir.hpp"
#include "../../tests/shell/watcher.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool health_answers() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3218);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char req[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char buf[64];
    ok = send(fd, req, sizeof req - 1, 0) > 0 && recv(fd, buf, sizeof buf, 0) > 0;
  }
  close(fd);
  return ok;
}

// A field of /proc/<pid>/smaps_rollup in KiB ("Rss", "Pss", "Private_Dirty").
long memory_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PELLORA_BENCH_INNER")) {
    setenv("PELLORA_BENCH_INNER", "1", 1);
    std::vector<char*> args = {const_cast<char*>(PELLORA_WITH_DISPLAY), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(PELLORA_WITH_DISPLAY, args.data());
    std::perror("execv");
    return 1;
  }

  // Another program on the fixed port would answer in the app's place.
  const bool port_free = !health_answers();
  if (PELLORA_HAS_HTTP && !port_free) {
    std::printf("port 3218 already answers: the /health figure is not measured\n");
  }
  constexpr int kRuns = 5;
  std::vector<double> to_health, to_tray, rss, pss, private_dirty;
  bool health_seen = false;
  pellora::testing::Watcher watcher;
  for (int run = 0; run < kRuns; ++run) {
    pellora::testing::TempDir home;
    std::vector<std::string> env = {"HOME=" + home.path().string()};
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* app_argv[] = {const_cast<char*>(PELLORA_APP_BINARY), nullptr};
    std::string before = watcher.item();

    auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, PELLORA_APP_BINARY, nullptr, nullptr, app_argv, envp.data()) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    auto deadline = start + std::chrono::seconds(20);
    bool tray = false, health = false;
    while (Clock::now() < deadline && !(tray && (health || !PELLORA_HAS_HTTP || !port_free))) {
      auto now_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!tray && watcher.item() != before && !watcher.item().empty()) {
        tray = true;
        to_tray.push_back(now_ms);
      }
      if (PELLORA_HAS_HTTP && port_free && !health && health_answers()) {
        health = true;
        health_seen = true;
        to_health.push_back(now_ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Idle: the page has loaded and nothing happens.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rss.push_back(memory_kib(pid, "Rss") / 1024.0);
    pss.push_back(memory_kib(pid, "Pss") / 1024.0);
    private_dirty.push_back(memory_kib(pid, "Private_Dirty") / 1024.0);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  std::printf("pellora-light start-up, median of %d runs:\n", kRuns);
  if (health_seen) {
    std::printf("  to first GET /health answer: %.0f ms (goal < 400 ms)\n", median(to_health));
  } else {
    std::printf("  to first GET /health answer: not measured (no HTTP server in this build)\n");
  }
  std::printf("  to tray registered on the session bus: %.0f ms\n", median(to_tray));
  std::printf("  idle resident size of the app process: %.1f MB (goal < 40 MB)\n", median(rss));
  std::printf("    of which proportional share %.1f MB, private dirty %.1f MB\n", median(pss),
              median(private_dirty));
  return 0;
}
