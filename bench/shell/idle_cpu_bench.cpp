// What the app costs while nothing happens, against floor A (one GTK 3 window with one WebKitGTK
// view on a blank page, hosted as the app hosts its page) measured the same way in the same run:
// each program starts with a fresh HOME under its own session bus on one private Xvfb display,
// no light attached, settles, then idles with its window shown and again after its window was
// closed (both hide it: the app to its tray). CPU time is read from /proc/<pid>/stat of the
// program and of each process it started (WebKit's web and network processes), so threads that
// end meanwhile still count; the app's threads are shown apart, from /proc/<pid>/task/*/stat.
//   PELLORA_BENCH_IDLE_SECONDS (each reading, default 30), PELLORA_BENCH_SETTLE_MS (default 10000)

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "../../tests/shell/watcher.hpp"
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
};

struct Result {
  std::optional<Idle> shown, unmapped;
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

Result run_once(const Subject& subject, Display* x, std::chrono::seconds span,
                std::chrono::milliseconds settle) {
  Result r;
  pellora::testing::TempDir home("pellora-idle-bench");
  SessionBus bus;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  pellora::testing::Watcher watcher;  // on the new bus, as a panel would be
  const std::vector<std::string> env = fresh_start_environment(home.path().string(), bus.address);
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
  if (window != 0) {
    std::this_thread::sleep_until(start + settle);
    r.shown = idle_over(pid, span);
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

std::string goal(const std::optional<Idle>& app, const std::optional<Idle>& floor) {
  if (!app || !floor) return "not measured";
  double main = app->main - floor->main, tree = app->tree - floor->tree;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%+.2f (program), %+.2f (tree): %s", main, tree,
                main <= 0.5 && tree <= 0.5 ? "met" : "NOT MET");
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
  };
  std::vector<Result> results;
  for (const auto& subject : subjects) results.push_back(run_once(subject, x, span, settle));
  XCloseDisplay(x);

  std::printf("idle CPU, %% of one core over %lld s, %lld ms after start: program, tree\n",
              static_cast<long long>(span.count()), static_cast<long long>(settle.count()));
  std::printf("%-34s %18s %18s\n", "", "window shown", "window closed");
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    std::printf("%-34s %18s %18s\n", subjects[i].name.c_str(), cell(results[i].shown).c_str(),
                cell(results[i].unmapped).c_str());
  }
  std::printf("app's busiest threads, shown: %s\n", threads_text(results[1].shown).c_str());
  std::printf("app's busiest threads, closed: %s\n", threads_text(results[1].unmapped).c_str());
  std::printf("goal, app within 0.5 of floor A, shown:  %s\n",
              goal(results[1].shown, results[0].shown).c_str());
  std::printf("goal, app within 0.5 of floor A, closed: %s\n",
              goal(results[1].unmapped, results[0].unmapped).c_str());
  return 0;
}
