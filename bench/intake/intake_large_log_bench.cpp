// The real pellora-light, fresh HOME, Codex active, and a 200 MB session log moved into
// ~/.codex/sessions at once (a restore from a backup, a sync tool): the app's resident size while
// the watcher reads it and after, beside the same app's idle size in the same run. Then logs that
// end in an unfinished line (their writer died half-way), one at a time: the app's CPU time over
// 10 s from when each is seen, beside the same app's CPU time idle over 10 s just before.
// PELLORA_BENCH_LOG_MB (default 200), PELLORA_BENCH_IMAGE_MB (the one long line, default 4),
// PELLORA_BENCH_SETTLE_MS (default 8000, before idle is read, and again after the read),
// PELLORA_BENCH_UNFINISHED_MB (the unfinished lines, default "30,64") and PELLORA_BENCH_CPU_MS
// (each CPU measurement, default 10000).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// spawn_app copies the bench's own environment from this null-terminated array.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// run() polls /state for this text. write_log puts a turn_aborted record last, so seeing it means
// the app has got through the whole log.
constexpr const char* kLastMessage = "Codex 回合已停止";

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
// not the fallback, because strtol then converts nothing.
long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

// One HTTP/1.1 exchange with the app; the whole answer, or empty.
std::string exchange(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is fixed, so a second listener in the same network namespace would collide with the
  // app; main tries to unshare the network for that reason.
  addr.sin_port = htons(3218);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A send that takes only part of the request counts as a failure, and the caller gets an empty
  // answer. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
  // end the bench.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[65536];
    ssize_t n;
    // Reads until the server closes, without parsing Content-Length. That is why get and post both
    // ask for Connection: close; on a kept-alive connection this loop would go on waiting.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string get(const std::string& target) {
  return exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::string post(const std::string& target, const std::string& body) {
  return exchange("POST " + target +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                  "application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A field of /proc/<pid>/status in KiB, or -1.
long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    // Callers include the colon in the name, so "VmRSS:" cannot match a longer field. strtol skips
    // the padding after it and stops at the unit.
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

double mib(long kib) {
  return kib / 1024.0;
}

// Lines shaped like Codex's own: messages, tool calls and their outputs, token counts, a task
// start and end every few hundred lines, one image (4 MiB: longer than a read piece), and a
// turn abort last, which the bench waits for.
std::uint64_t write_log(const fs::path& path, std::uint64_t bytes, std::size_t image_bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string text(1800, 'x');
  // Each 9-byte stretch becomes 15 bytes of UTF-8, so the text grows under the loop: 34
  // replacements, not 30, and 2004 bytes at the end. The backslash and n stay two characters, a
  // JSON escape, so the record remains on one line.
  for (std::size_t i = 0; i < text.size(); i += 60) text.replace(i, 9, "\\n汉字 é ✓");
  const std::string output(20000, 'o');
  const std::string message =
      R"({"timestamp":"2026-05-01T10:00:00.123Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
      text + R"("}]}})" + "\n";
  const std::string call =
      R"({"timestamp":"2026-05-01T10:00:01.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg -n foo\"]}","call_id":"call_1"}})"
      "\n";
  const std::string result =
      R"({"timestamp":"2026-05-01T10:00:02.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":")" +
      output + R"("}})" + "\n";
  const std::string tokens =
      R"({"timestamp":"2026-05-01T10:00:03.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1200,"output_tokens":300}}}})"
      "\n";
  const std::string started =
      R"({"timestamp":"2026-05-01T10:00:04.000Z","type":"event_msg","payload":{"type":"task_started","turn_id":"7"}})"
      "\n";
  const std::string complete =
      R"({"timestamp":"2026-05-01T10:00:05.000Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"7","last_agent_message":"Done"}})"
      "\n";
  const std::string image =
      R"({"timestamp":"2026-05-01T10:00:06.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,)" +
      std::string(image_bytes, 'A') + R"("}]}})" + "\n";
  const std::string aborted =
      R"({"timestamp":"2026-05-01T10:00:07.000Z","type":"event_msg","payload":{"type":"turn_aborted","reason":"interrupted"}})"
      "\n";

  std::uint64_t written = 0;
  // Counts bytes as they are handed to the stream, so the size is known without asking the file
  // system.
  auto put = [&](const std::string& line) {
    out << line;
    written += line.size();
  };
  // The size is tested only before a round, so the log can pass the requested size by up to one
  // round plus the image. A request of 0 bytes still gets the abort line.
  for (std::uint64_t i = 0; written + aborted.size() < bytes; ++i) {
    if (i % 300 == 0) put(started);
    put(message);
    put(call);
    put(result);
    put(tokens);
    // Starts fall on rounds 0, 300, 600 and ends on 299, 599. The loop may stop between the two,
    // which leaves a task open for the final abort.
    if (i % 300 == 299) put(complete);
    // A round is about 22.7 kB, so the image comes roughly 43 MiB into the log. A smaller
    // PELLORA_BENCH_LOG_MB ends before this round and has no long line.
    if (i == 2000 && image_bytes > 0) put(image);
  }
  put(aborted);
  return written;
}

// The process's user and system CPU time so far, in seconds; -1 when it cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return -1;
  // Fields from the third on: state, ppid, ..., utime is the 14th and stime the 15th.
  const char* p = stat.c_str() + after_name + 2;
  unsigned long long ticks[2] = {0, 0};
  for (int field = 3; field <= 15 && *p; ++field) {
    char* end = nullptr;
    if (field >= 14) {
      ticks[field - 14] = std::strtoull(p, &end, 10);
      p = end;
    } else {
      while (*p && *p != ' ') ++p;
    }
    while (*p == ' ') ++p;
  }
  return static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A log that ends in an unfinished line of `line_bytes`, after one complete event line.
void write_unfinished_log(const fs::path& path, const std::string& event, std::size_t line_bytes) {
  std::ofstream out(path, std::ios::binary);
  out << event << "\n";
  const std::string head =
      R"({"timestamp":"2026-05-01T11:00:00.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"call_9","output":")";
  out << head << std::string(line_bytes > head.size() ? line_bytes - head.size() : 0, 'o');
}

std::vector<long> numbers_in(const char* text) {
  std::vector<long> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p) {
      ++p;
      continue;
    }
    if (n > 0) out.push_back(n);
    p = end;
  }
  return out;
}

pid_t spawn_app(const fs::path& home) {
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                  "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                  "XDG_CONFIG_HOME=" + (home / ".config").string()};
  // The four folder variables are dropped from the inherited set, since the ones given above must
  // be the only entries with those names.
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_CACHE_HOME=", 0) == 0 ||
        v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  std::vector<char*> envp;
  // envp points into the strings of env, so env has to be complete first: a later push_back could
  // move them and leave dangling pointers.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(PELLORA_APP_BINARY), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&quiet);
  return pid;
}

int run() {
  const long log_mb = env_number("PELLORA_BENCH_LOG_MB", 200);
  const auto settle = std::chrono::milliseconds(env_number("PELLORA_BENCH_SETTLE_MS", 8000));

  std::string pattern = (fs::temp_directory_path() / "pellora-large-log-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path home = pattern;
  const fs::path sessions = home / ".codex/sessions";
  fs::create_directories(sessions);
  fs::create_directories(home / "staging");
  const fs::path staged = home / "staging/rollout-2026-05-01T10-00-00-restored.jsonl";
  const std::uint64_t log_bytes =
      write_log(staged, static_cast<std::uint64_t>(log_mb) << 20,
                static_cast<std::size_t>(env_number("PELLORA_BENCH_IMAGE_MB", 4)) << 20);

  // The watcher's first pass lists the (empty) sessions folder; a file moved in after it is read
  // from its beginning.
  const int listing = ::inotify_init1(IN_CLOEXEC);
  if (listing < 0 || ::inotify_add_watch(listing, sessions.c_str(), IN_CLOSE_NOWRITE) < 0) {
    std::perror("inotify");
    return 1;
  }
  const pid_t app = spawn_app(home);
  if (app < 0) {
    std::perror("posix_spawn");
    return 1;
  }
  int result = 1;
  [&] {
    pollfd ready{listing, POLLIN, 0};
    if (::poll(&ready, 1, 60000) != 1) {
      std::fprintf(stderr, "the watcher never listed the sessions folder\n");
      return;
    }
    const auto health_due = Clock::now() + 60s;
    while (get("/health").find("pellora-light") == std::string::npos) {
      if (Clock::now() > health_due) {
        std::fprintf(stderr, "the app never answered /health\n");
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (post("/config", R"({"activeAgent":"codex"})").find("200 OK") == std::string::npos) {
      std::fprintf(stderr, "POST /config failed\n");
      return;
    }
    std::this_thread::sleep_for(settle);
    const long idle = status_kib(app, "VmRSS:");

    // The peak from here on: the kernel's high-water mark, set back to the current size.
    std::ofstream clear_refs("/proc/" + std::to_string(app) + "/clear_refs");
    const bool hwm_reset = static_cast<bool>(clear_refs << "5" << std::flush);
    fs::create_directories(sessions / "2026/05/01");
    const auto moved = Clock::now();
    fs::rename(staged, sessions / "2026/05/01" / staged.filename());
    long sampled_peak = idle;
    const auto due = moved + 600s;
    for (;;) {
      sampled_peak = std::max(sampled_peak, status_kib(app, "VmRSS:"));
      if (get("/state").find(kLastMessage) != std::string::npos) break;
      if (Clock::now() > due) {
        std::fprintf(stderr, "the log's last line never reached the app\n");
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    const double read_s = std::chrono::duration<double>(Clock::now() - moved).count();
    const long at_end = status_kib(app, "VmRSS:");
    const long peak = hwm_reset ? std::max(status_kib(app, "VmHWM:"), sampled_peak) : sampled_peak;
    std::this_thread::sleep_for(settle);
    const long after = status_kib(app, "VmRSS:");

    std::printf("pellora-light reading a %.0f MiB session log moved into ~/.codex/sessions\n",
                log_bytes / 1048576.0);
    std::printf("  read in:            %8.2f s (to the last line's status)\n", read_s);
    std::printf("  RSS idle (floor):   %8.1f MiB\n", mib(idle));
    std::printf("  RSS peak reading:   %8.1f MiB  (+%.1f, %s)\n", mib(peak), mib(peak - idle),
                hwm_reset ? "VmHWM" : "sampled every 20 ms");
    std::printf("  RSS at the end:     %8.1f MiB  (+%.1f)\n", mib(at_end), mib(at_end - idle));
    std::printf("  RSS after %4.1f s:   %8.1f MiB  (+%.1f)\n",
                std::chrono::duration<double>(settle).count(), mib(after), mib(after - idle));
    std::printf("  goal: peak and after at most 32 MiB above idle: %s\n",
                peak - idle <= 32 * 1024 && after - idle <= 32 * 1024 ? "met" : "NOT met");

    // Logs whose last line's writer died: each is moved in whole, and is seen once the status
    // shows its complete line's event (the same pass reads on to its end).
    const auto window = std::chrono::milliseconds(env_number("PELLORA_BENCH_CPU_MS", 10000));
    const char* sizes_text = std::getenv("PELLORA_BENCH_UNFINISHED_MB");
    const std::vector<long> sizes = numbers_in(sizes_text && *sizes_text ? sizes_text : "30,64");
    auto cpu_over_window = [&] {
      const double before = cpu_seconds(app);
      std::this_thread::sleep_for(window);
      return cpu_seconds(app) - before;
    };
    const double cpu_floor = cpu_over_window();
    const long rss_before = status_kib(app, "VmRSS:");
    std::printf("pellora-light with a session log that ends in an unfinished line\n");
    std::printf("  CPU idle over %4.1f s (floor):       %6.3f s, RSS then %.1f MiB\n",
                std::chrono::duration<double>(window).count(), cpu_floor, mib(rss_before));
    bool goal_met = true;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Completed, as the app stood for the floor (a working state animates the light and the
      // tray), with a message that differs from the one before.
      const bool first = i % 2 == 0;
      const std::string event =
          first
              ? R"({"timestamp":"2026-05-01T11:00:00.000Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"9","last_agent_message":"Done"}})"
              : R"({"timestamp":"2026-05-01T11:00:00.000Z","type":"event_msg","payload":{"type":"turn_aborted","reason":"interrupted"}})";
      const char* message = first ? "Codex 已完成最新回复" : kLastMessage;
      const fs::path name = "rollout-2026-05-01T11-00-0" + std::to_string(i) + "-died.jsonl";
      write_unfinished_log(home / "staging" / name, event,
                           static_cast<std::size_t>(sizes[i]) << 20);
      fs::rename(home / "staging" / name, sessions / "2026/05/01" / name);
      const auto seen_due = Clock::now() + 120s;
      while (get("/state").find(message) == std::string::npos) {
        if (Clock::now() > seen_due) {
          std::fprintf(stderr, "the unfinished log's event never reached the app\n");
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
      const double used = cpu_over_window();
      goal_met = goal_met && used - cpu_floor < 0.1;
      const long rss = status_kib(app, "VmRSS:");
      std::printf("  CPU over %4.1f s, a %3ld MiB line:    %6.3f s  (+%.3f), RSS then %.1f MiB\n",
                  std::chrono::duration<double>(window).count(), sizes[i], used, used - cpu_floor,
                  mib(rss));
      fs::remove(sessions / "2026/05/01" / name);  // each size on its own
    }
    std::printf("  goal: under 0.1 s above the floor: %s\n", goal_met ? "met" : "NOT met");
    result = 0;
  }();
  ::kill(app, SIGTERM);
  int status = 0;
  ::waitpid(app, &status, 0);
  ::close(listing);
  std::error_code ec;
  fs::remove_all(home, ec);
  return result;
}

}  // namespace

// Passes through twice. Without PELLORA_BENCH_INNER it sets up the network, sets that variable and
// replaces itself with the display wrapper, which is given argv[0]; with it set, it goes to run().
// Failing to get a namespace is tolerated, but a new one whose loopback stays down is fatal, since
// the app is reached through loopback.
int main(int, char** argv) {
  if (!std::getenv("PELLORA_BENCH_INNER")) {
    // Its own network namespace where it may have one, so the app's fixed port is its own.
    if (::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") != 0) return 1;
    setenv("PELLORA_BENCH_INNER", "1", 1);
    std::vector<char*> args = {const_cast<char*>(PELLORA_WITH_DISPLAY), argv[0], nullptr};
    // The variable set above survives execv, which returns only on failure.
    execv(PELLORA_WITH_DISPLAY, args.data());
    std::perror("execv");
    return 1;
  }
  return run();
}
