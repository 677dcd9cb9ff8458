// What the app costs while nothing happens, against floor A (one GTK 3 window with one WebKitGTK
// view on a blank page, hosted as the app hosts its page) measured the same way in the same run:
// each program starts with a fresh HOME under its own session bus on one private Xvfb display,
// settles, then idles with its window shown and again after its window was closed (both hide it:
// the app to its tray). The app is measured idle on its first start (the guide shows, no light),
// and working: Claude Code already calls the forwarder (no guide), one PreToolUse hook goes
// through the forwarder, then nothing happens; once without a light, once with the fake light
// attached. CPU time is read from /proc/<pid>/stat of the program and of each process it started
// (WebKit's web and network processes), so threads that end meanwhile still count; the app's
// threads are shown apart, from /proc/<pid>/task/*/stat. With the window shown, the web process's
// anonymous memory is also read over a longer span, for the app with Claude Code set up, idle and
// working, after the CPU reading: the live preview's fade runs only while working.
//   PELLORA_BENCH_IDLE_SECONDS (each reading, default 30), PELLORA_BENCH_SETTLE_MS (default 10000),
//   PELLORA_BENCH_MEMORY_SECONDS (the memory span, default 300), PELLORA_BENCH_SMAPS_DIR (keeps the
//   web process's smaps at both ends of that span, to see where memory goes)

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "../../tests/shell/watcher.hpp"
#include "../../tests/support/pellora/testing/app_http.hpp"
#include "../../tests/support/pellora/testing/temp_dir.hpp"
#include "bench_support.hpp"

namespace {

using namespace pellora::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// utime + stime in clock ticks, from a stat line (fields 14 and 15, after the command name).
long long cpu_ticks(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

std::string comm_of(const std::string& stat) {
  auto open = stat.find('('), close = stat.rfind(')');
  return open == std::string::npos || close == std::string::npos
             ? std::string()
             : stat.substr(open + 1, close - open - 1);
}

struct CpuReading {
  std::map<pid_t, long long> processes;                        // each process of the tree
  std::map<std::pair<pid_t, std::string>, long long> threads;  // the program's, by id and name
};

CpuReading read_cpu(pid_t root) {
  CpuReading r;
  for (pid_t pid : descendants(root)) {
    r.processes[pid] = cpu_ticks(read_proc("/proc/" + std::to_string(pid) + "/stat"));
  }
  const std::string tasks = "/proc/" + std::to_string(root) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* e = readdir(dir)) {
      pid_t tid = std::atoi(e->d_name);
      if (tid <= 0) continue;
      const std::string stat = read_proc(tasks + "/" + e->d_name + "/stat");
      r.threads[{tid, comm_of(stat)}] = cpu_ticks(stat);
    }
    closedir(dir);
  }
  return r;
}

struct Idle {
  double main = 0, tree = 0;                            // % of one core
  std::vector<std::pair<double, std::string>> threads;  // the program's busiest, % of one core
};

Idle idle_over(pid_t root, std::chrono::seconds span) {
  const CpuReading before = read_cpu(root);
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const CpuReading after = read_cpu(root);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double per_tick = 100.0 / (static_cast<double>(sysconf(_SC_CLK_TCK)) * seconds);
  Idle out;
  for (const auto& [pid, ticks] : after.processes) {
    auto was = before.processes.find(pid);
    double used = (ticks - (was == before.processes.end() ? 0 : was->second)) * per_tick;
    out.tree += used;
    if (pid == root) out.main = used;
  }
  for (const auto& [key, ticks] : after.threads) {
    auto was = before.threads.find(key);
    double used = (ticks - (was == before.threads.end() ? 0 : was->second)) * per_tick;
    if (used > 0) out.threads.emplace_back(used, key.second);
  }
  std::sort(out.threads.rbegin(), out.threads.rend());
  if (out.threads.size() > 3) out.threads.resize(3);
  return out;
}

struct Subject {
  std::string name;
  std::vector<std::string> argv;
  bool working = false;  // Claude Code set up, one PreToolUse hook before the readings
  bool light = false;    // the fake light attached
  bool claude = false;   // Claude Code set up (always when working)
  bool memory = false;   // the web process's memory read over the memory span, window shown
};

struct Result {
  std::optional<Idle> shown, unmapped;
  std::optional<double> web_anon_growth_mib;  // over the memory span, window shown
  std::string note;                           // why a reading is missing
};

// The web process's anonymous resident memory in KiB; -1 when there is none. With
// PELLORA_BENCH_SMAPS_DIR its smaps are kept as <dir>/<label>.smaps, for a label.
long web_anon_kib(pid_t root, const std::string& label) {
  for (pid_t pid : descendants(root)) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (comm_of(read_proc(proc + "/stat")).rfind("WebKitWebProces", 0) != 0) continue;
    const char* keep = std::getenv("PELLORA_BENCH_SMAPS_DIR");
    if (keep && !label.empty()) {
      std::string file = label;
      for (char& c : file) {
        if (c == ' ' || c == '/' || c == ',' || c == ':') c = '_';
      }
      std::ofstream(std::string(keep) + "/" + file + ".smaps") << read_proc(proc + "/smaps");
    }
    std::istringstream status(read_proc(proc + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
    }
  }
  return -1;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename Test>
bool wait_until(Test test, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!test()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The app's answer to GET /state on its fixed port; "" when nothing answers.
std::string app_state() {
  return pellora::testing::app_exchange(
      "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

const std::filesystem::path kForwarder =
    std::filesystem::path(PELLORA_APP_BINARY).parent_path().parent_path() /
    "share/pellora-light/hooks/pellora-hook";

// Claude Code's settings calling the forwarder, so the app opens on its page without the guide.
void set_up_claude_code(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / ".claude");
  std::ofstream(home / ".claude/settings.json")
      << R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":")" << kForwarder.string()
      << R"( claude-code"}]}]}})";
}

// One PreToolUse hook as Claude Code runs it: the payload on the forwarder's standard input.
bool post_pre_tool_use(const std::filesystem::path& home, const std::vector<std::string>& env) {
  const auto payload = home / "pre-tool-use.json";
  std::ofstream(payload)
      << R"({"session_id":"bench","transcript_path":")" << (home / "t.jsonl").string()
      << R"(","cwd":")" << home.string()
      << R"(","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, payload.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = spawn({kForwarder.string(), "claude-code"}, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return false;
  waitpid(pid, nullptr, 0);
  return app_state().find("\"state\":\"working\"") != std::string::npos;
}

// The fake light on a pseudo-terminal behind a link named like a USB serial adapter; what the app
// sends it lands in `log`.
struct FakeLight {
  pid_t pid = -1;
  FakeLight(const std::filesystem::path& link, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid = spawn({PELLORA_FAKE_LIGHT, "--link", link.string()}, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~FakeLight() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The top-level window the program maps, or 0 when none came within the bound.
Window wait_map(Display* x, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    while (XPending(x)) {
      XEvent ev;
      XNextEvent(x, &ev);
      if (ev.type == MapNotify && !ev.xmap.override_redirect) return ev.xmap.window;
    }
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

bool wait_unmap(Display* x, Window window, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    while (XPending(x)) {
      XEvent ev;
      XNextEvent(x, &ev);
      if (ev.type == UnmapNotify && ev.xunmap.window == window) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// What a window manager sends when the user closes the window.
void close_window(Display* x, Window window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &ev);
  XFlush(x);
}

// How far the web process's anonymous memory rose over `span`, in MiB, read every 5 s: the page's
// collections swing it by megabytes either way, while what is kept only rises, so the lowest
// reading of the span's last minute is set against the lowest of its first.
std::optional<double> web_anon_growth(pid_t root, const std::string& name,
                                      std::chrono::seconds span) {
  const auto window = std::min<Clock::duration>(60s, span / 2);
  const auto began = Clock::now();
  long first = -1, last = -1;
  for (auto at = began;; at += 5s) {
    std::this_thread::sleep_until(at);
    const bool opening = at == began, closing = at + 5s > began + span;
    const long kib = web_anon_kib(root, opening ? name + " start" : closing ? name + " end" : "");
    if (kib < 0) return std::nullopt;
    if (at - began < window) first = first < 0 ? kib : std::min(first, kib);
    if (began + span - at <= window) last = last < 0 ? kib : std::min(last, kib);
    if (closing) break;
  }
  return (last - first) / 1024.0;
}

Result run_once(const Subject& subject, Display* x, std::chrono::seconds span,
                std::chrono::milliseconds settle, std::chrono::seconds memory_span) {
  Result r;
  pellora::testing::TempDir home("pellora-idle-bench");
  SessionBus bus;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  pellora::testing::Watcher watcher;  // on the new bus, as a panel would be
  std::vector<std::string> env = fresh_start_environment(home.path().string(), bus.address);
  if (subject.working || subject.claude) set_up_claude_code(home.path());
  const auto light_link = home.path() / "cu.usbserial-bench";
  const auto light_log = home.path() / "light.txt";
  std::optional<FakeLight> light;
  if (subject.light) {
    light.emplace(light_link, light_log);
    if (!wait_until([&] { return std::filesystem::exists(light_link); }, 10s)) {
      r.note = "the fake light did not start";
      return r;
    }
    env.push_back("PELLORA_LIGHT_EXTRA_PORTS=" + light_link.string());
  }
  while (XPending(x)) {
    XEvent ev;
    XNextEvent(x, &ev);
  }
  const auto start = Clock::now();
  pid_t pid = spawn(subject.argv, env);
  if (pid < 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  Window window = wait_map(x, start + 30s);
  bool ready = window != 0;
  if (!ready) r.note = "no window";
  if (ready && subject.working) {
    ready =
        wait_until([] { return !app_state().empty(); }, 20s) && post_pre_tool_use(home.path(), env);
    if (!ready) r.note = "the hook did not set the state working";
  }
  if (ready && subject.light) {
    ready = wait_until(
        [&] { return read_file(light_log).find("STATE working") != std::string::npos; }, 20s);
    if (!ready) r.note = "the light was not sent the state";
  }
  if (ready) {
    std::this_thread::sleep_until(start + settle);
    r.shown = idle_over(pid, span);
    if (subject.memory) {
      r.web_anon_growth_mib = web_anon_growth(pid, subject.name, memory_span);
      if (!r.web_anon_growth_mib) r.note = "no web process to read";
    }
    close_window(x, window);
    if (wait_unmap(x, window, Clock::now() + 10s)) {
      std::this_thread::sleep_for(3s);  // what the hide sets off is not idling
      r.unmapped = idle_over(pid, span);
    }
  }
  auto tree = descendants(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  for (pid_t child : tree) {
    if (child == pid) continue;
    auto gone = Clock::now() + 5s;
    while (kill(child, 0) == 0 && Clock::now() < gone) std::this_thread::sleep_for(5ms);
    if (kill(child, 0) == 0) kill(child, SIGKILL);
  }
  return r;
}

std::string cell(const std::optional<Idle>& idle) {
  if (!idle) return "      not measured";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%7.2f %9.2f", idle->main, idle->tree);
  return buf;
}

std::string threads_text(const std::optional<Idle>& idle) {
  std::string out;
  if (!idle) return out;
  for (const auto& [used, name] : idle->threads) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%s %.2f", out.empty() ? "" : ", ", name.c_str(), used);
    out += buf;
  }
  return out;
}

// The app's tree within `bound` of floor A's, and for `program_bound` its own process too.
std::string goal(const std::optional<Idle>& app, const std::optional<Idle>& floor, double bound,
                 std::optional<double> program_bound) {
  if (!app || !floor) return "not measured";
  double main = app->main - floor->main, tree = app->tree - floor->tree;
  bool met = tree <= bound && (!program_bound || main <= *program_bound);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%+.2f (program), %+.2f (tree): %s", main, tree,
                met ? "met" : "NOT MET");
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PELLORA_BENCH_INNER")) {
    setenv("PELLORA_BENCH_INNER", "1", 1);
    if (own_network_namespace()) setenv("PELLORA_BENCH_OWN_NETWORK", "1", 1);
    std::vector<char*> args = {const_cast<char*>(PELLORA_WITH_DISPLAY), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(PELLORA_WITH_DISPLAY, args.data());
    std::perror("execv");
    return 1;
  }
  std::chrono::seconds span(30);
  if (const char* s = std::getenv("PELLORA_BENCH_IDLE_SECONDS")) {
    span = std::chrono::seconds(std::max(1, std::atoi(s)));
  }
  std::chrono::seconds memory_span(300);
  if (const char* s = std::getenv("PELLORA_BENCH_MEMORY_SECONDS")) {
    memory_span = std::chrono::seconds(std::max(1, std::atoi(s)));
  }
  memory_span = std::max(memory_span, span);
  std::chrono::milliseconds settle(10000);
  if (const char* s = std::getenv("PELLORA_BENCH_SETTLE_MS")) {
    settle = std::chrono::milliseconds(std::max(1000, std::atoi(s)));
  }
  if (!std::getenv("PELLORA_BENCH_OWN_NETWORK")) {
    // Another program on the app's fixed port would leave the app without its server.
    std::printf("note: not in a network namespace of its own (run it as root)\n");
  }
  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
  XFlush(x);

  const std::vector<Subject> subjects = {
      {"A: window on a blank page", {PELLORA_FLOOR_WINDOW, "blank"}},
      {"pellora-light, no light attached", {PELLORA_APP_BINARY}},
      {"pellora-light working, no light", {PELLORA_APP_BINARY}, true, false, true, true},
      {"pellora-light working, light", {PELLORA_APP_BINARY}, true, true},
      {"pellora-light idle, Claude Code set", {PELLORA_APP_BINARY}, false, false, true, true},
  };
  std::vector<Result> results;
  for (const auto& subject : subjects) {
    results.push_back(run_once(subject, x, span, settle, memory_span));
  }
  XCloseDisplay(x);

  std::printf("idle CPU, %% of one core over %lld s, %lld ms after start: program, tree\n",
              static_cast<long long>(span.count()), static_cast<long long>(settle.count()));
  std::printf("%-34s %18s %18s\n", "", "window shown", "window closed");
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    std::printf("%-34s %18s %18s%s%s\n", subjects[i].name.c_str(), cell(results[i].shown).c_str(),
                cell(results[i].unmapped).c_str(), results[i].note.empty() ? "" : "  ",
                results[i].note.c_str());
  }
  for (std::size_t i = 1; i < subjects.size(); ++i) {
    std::printf("%s, busiest threads, shown: %s; closed: %s\n", subjects[i].name.c_str(),
                threads_text(results[i].shown).c_str(), threads_text(results[i].unmapped).c_str());
  }
  const auto growth = [](const Result& r) {
    if (!r.web_anon_growth_mib) return std::string("not measured");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+.1f MiB", *r.web_anon_growth_mib);
    return std::string(buf);
  };
  const Result& idle_set = results[4];
  const Result& working = results[2];
  std::printf("web process anonymous memory over %lld s, window shown: idle %s, working %s\n",
              static_cast<long long>(memory_span.count()), growth(idle_set).c_str(),
              growth(working).c_str());
  if (idle_set.web_anon_growth_mib && working.web_anon_growth_mib) {
    const double more = *working.web_anon_growth_mib - *idle_set.web_anon_growth_mib;
    std::printf("goal, working: web process grows at most 2 MiB more than idle, shown: %+.1f: %s\n",
                more, more <= 2.0 ? "met" : "NOT MET");
  } else {
    std::printf(
        "goal, working: web process grows at most 2 MiB more than idle, shown: not measured\n");
  }
  const Result& floor = results[0];
  std::printf("goal, idle app within 0.5 of floor A, shown:  %s\n",
              goal(results[1].shown, floor.shown, 0.5, 0.5).c_str());
  std::printf("goal, idle app within 0.5 of floor A, closed: %s\n",
              goal(results[1].unmapped, floor.unmapped, 0.5, 0.5).c_str());
  std::printf("goal, idle app, Claude Code set, within 0.5 of floor A, shown:  %s\n",
              goal(results[4].shown, floor.shown, 0.5, 0.5).c_str());
  for (std::size_t i = 2; i < 4; ++i) {
    std::printf("goal, %s: tree within 3 of floor A, shown: %s\n", subjects[i].name.c_str(),
                goal(results[i].shown, floor.shown, 3.0, std::nullopt).c_str());
    std::printf("goal, %s: within 0.5 of floor A, closed:   %s\n", subjects[i].name.c_str(),
                goal(results[i].unmapped, floor.unmapped, 0.5, 0.5).c_str());
  }
  return 0;
}
