// Whole runs of pellora-hook (process start to exit) posting a 2 KB Claude Code payload to a live
// local server, against curl posting the same file to the same server, interleaved in one run.
// Goals: median wall time at most half of curl's; peak resident size under 4 MB.

#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local_server.hpp"

namespace {

// status is the exit code, or -1 when the program could not be spawned or was ended by a signal.
struct Sample {
  double ms;
  int status;
};

// The child gets exactly the variables in env and inherits none of ours. args[0] must be a path,
// because posix_spawn does not search PATH.
Sample run_once(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& stdin_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // These arrays only point into the strings of args and env, which must stay alive and unchanged
  // until the spawn. The null entry marks the end of each array.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The clock starts after the file actions and arrays are built, so the figure covers only spawn,
  // run and reaping.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {0, -1};
  int status = 0;
  // Tries again when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Returns kilobytes, or -1 if the process has no readable entry or no such line. The prefix is six
// characters long, and stol skips the blanks after it and stops at the unit: "VmHWM:    3412 kB"
// gives 3412.
long vm_hwm_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The peak resident size of the program itself. ru_maxrss cannot tell it: Linux folds the
// spawning process's own peak into the child's figure at exec. So the child is stopped at its
// exit, while its memory still exists, and its high-water mark read from /proc.
long peak_rss_kb(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& stdin_path) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The files are moved onto descriptors 0 to 2 before exec, which keeps them. Asking to be
    // traced makes the exec stop the child with SIGTRAP, which is the first stop the parent sees.
    // Exit code 127 is reached only if exec fails.
    const int in = ::open(stdin_path.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  long peak = -1;
  int status = 0;
  bool options_set = false;
  // Each pass handles one stop and then resumes the child. The usual order is the exec stop, the
  // exit stop, then the real end, which leaves the loop.
  while (::waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int pass_signal = 0;
    // Options can be set only while the child is stopped, so the first stop is used for it. Its
    // SIGTRAP is not passed on, as signal 0 resumes the child without delivering anything.
    if (!options_set) {
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
      options_set = true;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      // The exit event carries SIGTRAP in the low byte and the event number above it: 5 | 6 << 8 =
      // 1541. The child is held here until PTRACE_CONT, so its /proc entry still has the memory
      // figures.
      peak = vm_hwm_kb(pid);
    } else {
      // Any other stop is a signal meant for the program, so it is handed back on resume.
      // Otherwise tracing would swallow it.
      pass_signal = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass_signal)));
  }
  return peak;
}

// Tries each PATH entry in order. For "/usr/bin:/bin" the slices are 0 to 8 and 9 to 13, then
// start becomes 14 and the loop ends. min() turns a missing colon into the end of the string. If
// nothing matches, the bare name is returned and the trial run in main decides.
std::string which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return name;
}

struct Summary {
  double median_ms;
  double p90_ms;
  int failures;
};

// Times of failed runs stay in the figures and are counted separately. The list must not be empty.
// With 300 samples the median is index 150 and p90 is index 270.
Summary summarise(std::vector<Sample> samples) {
  Summary s{0, 0, 0};
  std::vector<double> times;
  for (const auto& x : samples) {
    times.push_back(x.ms);
    if (x.status != 0) ++s.failures;
  }
  std::sort(times.begin(), times.end());
  s.median_ms = times[times.size() / 2];
  s.p90_ms = times[times.size() * 9 / 10];
  return s;
}

// Builds exactly 2048 bytes of valid JSON. Whole code lines fill old_string while the tail still
// fits, then up to 41 spaces make up the rest, since a line is 42 bytes. The padding goes before
// the closing quote, so it is part of the string.
std::string claude_payload_2k() {
  std::string p =
      R"({"session_id":"3f2b8c1e-5d4a-4e7b-9c21-7a0d6e5f4b3c","transcript_path":"/home/u/.claude/)"
      R"(projects/-home-u-project/3f2b8c1e-5d4a-4e7b-9c21-7a0d6e5f4b3c.jsonl","cwd":"/home/u/)"
      R"(project","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Edit",)"
      R"("tool_use_id":"toolu_01ABCDEF","tool_input":{"file_path":"/home/u/project/src/main.cpp",)"
      R"("old_string":")";
  const std::string line = "    return compute_factorial(n - 1) * n;\\n";
  const std::string tail = R"(","new_string":"    return n <= 1 ? 1 : n * factorial(n - 1);"}})";
  while (p.size() + line.size() + tail.size() <= 2048) p += line;
  p += std::string(2048 - p.size() - tail.size(), ' ');
  return p + tail;
}

}  // namespace

int main() {
  constexpr int kWarmup = 10;
  constexpr int kRuns = 300;

  pellora::testing::LocalServer server;
  const auto dir =
      std::filesystem::temp_directory_path() / ("pellora-hook-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string payload_path = (dir / "payload.json").string();
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // child opens it.
  std::ofstream(payload_path, std::ios::binary) << claude_payload_2k();

  const std::string url = server.url("/hooks/claude-code");
  const std::vector<std::string> hook_args{PELLORA_HOOK_PATH, "claude-code"};
  const std::vector<std::string> hook_env{"CLAUDE_TRAFFIC_LIGHT_URL=" + url};
  const std::vector<std::string> curl_args{which("curl"),
                                           "-s",
                                           "-o",
                                           "/dev/null",
                                           "-X",
                                           "POST",
                                           "-H",
                                           "content-type: application/json",
                                           "--data-binary",
                                           "@" + payload_path,
                                           url};
  const char* path = std::getenv("PATH");
  const std::vector<std::string> curl_env{std::string("PATH=") + (path ? path : "/usr/bin:/bin")};

  // This trial run also sends one request, which appears in the served count at the end.
  if (run_once(curl_args, curl_env, "/dev/null").status != 0) {
    std::printf("curl is not available; nothing to compare against\n");
    std::filesystem::remove_all(dir);
    return 1;
  }

  std::vector<Sample> hook, curl;
  // Running the two programs back to back in each round spreads any drift in machine load over
  // both. The first ten rounds are run but thrown away.
  for (int i = 0; i < kWarmup + kRuns; ++i) {
    const Sample h = run_once(hook_args, hook_env, payload_path);
    const Sample c = run_once(curl_args, curl_env, "/dev/null");
    if (i < kWarmup) continue;
    hook.push_back(h);
    curl.push_back(c);
  }

  constexpr int kRssRuns = 20;
  // Memory is measured apart from the timed runs, because the tracing stops would lengthen them.
  // The figure stays -1 if no reading succeeds.
  long hook_rss = -1, curl_rss = -1;
  for (int i = 0; i < kRssRuns; ++i) {
    hook_rss = std::max(hook_rss, peak_rss_kb(hook_args, hook_env, payload_path));
    curl_rss = std::max(curl_rss, peak_rss_kb(curl_args, curl_env, "/dev/null"));
  }
  std::filesystem::remove_all(dir);

  const Summary h = summarise(hook);
  const Summary c = summarise(curl);
  const double time_ratio = h.median_ms / c.median_ms;
  const double rss_mb = static_cast<double>(hook_rss) / 1024.0;
  // If every post arrives and is recorded, the count is 1 + 2 * 310 + 2 * 20 = 661.
  std::printf("payload: %zu bytes, %d interleaved runs each, %zu requests served\n",
              claude_payload_2k().size(), kRuns, server.requests().size());
  std::printf("pellora-hook: median %.3f ms, p90 %.3f ms, peak RSS %.2f MB, failures %d\n",
              h.median_ms, h.p90_ms, rss_mb, h.failures);
  std::printf("curl:         median %.3f ms, p90 %.3f ms, peak RSS %.2f MB, failures %d\n",
              c.median_ms, c.p90_ms, static_cast<double>(curl_rss) / 1024.0, c.failures);
  if (hook_rss < 0) std::printf("peak RSS could not be read (ptrace refused?)\n");
  std::printf("median wall time ratio pellora-hook/curl: %.3f (goal <= 0.5): %s\n", time_ratio,
              time_ratio <= 0.5 ? "met" : "NOT met");
  // Without the test for a positive value, an unread peak of -1 would pass as under 4 MB.
  std::printf("peak RSS %.2f MB (goal < 4 MB): %s; ratio to curl's %.3f\n", rss_mb,
              hook_rss > 0 && rss_mb < 4.0 ? "met" : "NOT met",
              static_cast<double>(hook_rss) / static_cast<double>(curl_rss));
  // The exit code reflects failed runs only. A missed goal is printed but still gives 0.
  return h.failures == 0 && c.failures == 0 ? 0 : 1;
}
