// What the always-running app costs against two floors measured in the same run:
//   A: one GTK 3 window with one WebKitGTK view on a blank page,
//   B: the same window on the app's own built page from the same asset table, without the bridge,
//   and pellora-light itself (fresh HOME, so the onboarding shows).
// The floors host their view as the app does (the same web context and settings); a fourth
// subject, A0, is A with WebKit's defaults.
// Starts alternate A, B, app, each under its own session bus (with a tray watcher on it) on one
// private Xvfb display. For each start: time to the window being mapped (seen on the X root), for
// the app also to the first GET /health answer and to its tray registration; after a settle time
// the PSS and RSS of the process tree, the program and WebKit's web and network processes apart.
// Prints medians.
//   shell_startup_bench            the three, side by side, with the goals
//   shell_startup_bench --levers [set...]   A and B with WebKit's defaults, with each lever alone
//                                           and with what the app keeps (or with the given sets,
//                                           as floor_window takes them)
// PELLORA_BENCH_RUNS (starts of each, default 11) and PELLORA_BENCH_SETTLE_MS (default 8000);
// Run as root, it takes a network namespace of its own, where the app's port is free and a TLS
// server on 127.0.0.1:443 stands in for the update host: the page's update check at each start
// then makes a real TLS handshake (and refuses the server's self-signed certificate), so the
// memory read includes what an update check costs.
// PELLORA_BENCH_SMAPS_DIR keeps each process's smaps at the memory reading, to see where it goes.

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/shell/watcher.hpp"
#include "../../tests/support/pellora/testing/temp_dir.hpp"
#include "bench_support.hpp"

extern char** environ;

namespace {

using namespace pellora::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

bool port_answers(int port) {
  int fd = connect_loopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

bool health_answers() {
  int fd = connect_loopback(3218);
  if (fd < 0) return false;
  const char req[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  char buf[64];
  const bool ok = send(fd, req, sizeof req - 1, 0) > 0 && recv(fd, buf, sizeof buf, 0) > 0;
  close(fd);
  return ok;
}

struct Mem {
  double pss = 0, rss = 0, uss = 0;  // MB
  Mem& operator+=(const Mem& o) {
    pss += o.pss;
    rss += o.rss;
    uss += o.uss;
    return *this;
  }
};

Mem memory_of(pid_t pid) {
  std::istringstream in(read_proc("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  Mem m;
  std::string key;
  long kib = 0;
  std::string unit;
  while (in >> key) {
    if (key == "Rss:" || key == "Pss:" || key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> kib >> unit;
      if (key == "Rss:") m.rss = kib / 1024.0;
      if (key == "Pss:") m.pss = kib / 1024.0;
      if (key.rfind("Private", 0) == 0) m.uss += kib / 1024.0;
    } else {
      in.ignore(1 << 20, '\n');
    }
  }
  return m;
}

struct TreeMem {
  Mem main, web, network, total;
};
TreeMem tree_memory(pid_t root, const std::string& label) {
  auto all = processes();
  TreeMem t;
  static int reading = 0;
  ++reading;
  const char* keep = std::getenv("PELLORA_BENCH_SMAPS_DIR");
  for (pid_t pid : descendants(root)) {
    Mem m = memory_of(pid);
    const std::string& comm = all[pid].comm;
    if (keep) {
      std::string file = std::to_string(reading) + "-" + label + "-" + comm;
      for (char& c : file) {
        if (c == ' ' || c == '/' || c == '\'') c = '_';
      }
      const std::string name = std::string(keep) + "/" + file;
      const std::string smaps = read_proc("/proc/" + std::to_string(pid) + "/smaps");
      if (FILE* f = std::fopen(name.c_str(), "w")) {
        std::fwrite(smaps.data(), 1, smaps.size(), f);
        std::fclose(f);
      }
    }
    if (pid == root) {
      t.main += m;
    } else if (comm.rfind("WebKitWebProces", 0) == 0) {
      t.web += m;
    } else if (comm.rfind("WebKitNetworkPr", 0) == 0) {
      t.network += m;
    } else {
      t.main += m;  // anything else the program started counts as its own
    }
    t.total += m;
  }
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Subject {
  std::string name;
  std::vector<std::string> argv;
  bool is_app = false;
};

struct Sample {
  std::optional<double> shown_ms, health_ms, tray_ms;
  TreeMem mem;
};

struct Options {
  int runs = 11;
  std::chrono::milliseconds settle{8000};
};

Sample start_once(const Subject& subject, Display* x, const Options& options) {
  Sample s;
  pellora::testing::TempDir home("pellora-bench");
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
  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  const auto deadline = start + 20s;
  auto done = [&] { return s.shown_ms && (!subject.is_app || (s.health_ms && s.tray_ms)); };
  while (Clock::now() < deadline && !done()) {
    while (XPending(x)) {
      XEvent ev;
      XNextEvent(x, &ev);
      if (ev.type == MapNotify && !ev.xmap.override_redirect && !s.shown_ms) s.shown_ms = ms();
    }
    if (subject.is_app && !s.health_ms && health_answers()) s.health_ms = ms();
    if (subject.is_app && !s.tray_ms && !watcher.item().empty()) s.tray_ms = ms();
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_until(start + options.settle);
  s.mem = tree_memory(pid, subject.name.substr(0, subject.name.find(':')));

  auto tree = descendants(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // WebKit's helpers end with their program; a start must not overlap the next one.
  for (pid_t child : tree) {
    if (child == pid) continue;
    auto gone = Clock::now() + 5s;
    while (kill(child, 0) == 0 && Clock::now() < gone) std::this_thread::sleep_for(5ms);
    if (kill(child, 0) == 0) kill(child, SIGKILL);
  }
  return s;
}

struct Figures {
  double shown = -1, health = -1, tray = -1;
  TreeMem mem;
};

Figures medians(const std::vector<Sample>& samples) {
  Figures f;
  std::vector<double> shown, health, tray;
  std::vector<double> v[4][3];  // part x (pss, rss, uss)
  for (const auto& s : samples) {
    if (s.shown_ms) shown.push_back(*s.shown_ms);
    if (s.health_ms) health.push_back(*s.health_ms);
    if (s.tray_ms) tray.push_back(*s.tray_ms);
    const Mem* parts[4] = {&s.mem.main, &s.mem.web, &s.mem.network, &s.mem.total};
    for (int p = 0; p < 4; ++p) {
      v[p][0].push_back(parts[p]->pss);
      v[p][1].push_back(parts[p]->rss);
      v[p][2].push_back(parts[p]->uss);
    }
  }
  f.shown = median(shown);
  f.health = median(health);
  f.tray = median(tray);
  Mem* parts[4] = {&f.mem.main, &f.mem.web, &f.mem.network, &f.mem.total};
  for (int p = 0; p < 4; ++p) {
    parts[p]->pss = median(v[p][0]);
    parts[p]->rss = median(v[p][1]);
    parts[p]->uss = median(v[p][2]);
  }
  return f;
}

std::vector<Figures> measure(const std::vector<Subject>& subjects, Display* x,
                             const Options& options,
                             std::vector<std::vector<Sample>>* kept = nullptr) {
  std::vector<std::vector<Sample>> samples(subjects.size());
  for (int run = 0; run < options.runs; ++run) {
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      samples[i].push_back(start_once(subjects[i], x, options));
    }
    std::fprintf(stderr, "  round %d of %d done\n", run + 1, options.runs);
  }
  std::vector<Figures> out;
  for (const auto& s : samples) out.push_back(medians(s));
  if (kept) *kept = std::move(samples);
  return out;
}

// The median over rounds of one round's ratio: the starts of a round follow each other, so the
// ratio sees less of the machine's drift than a ratio of medians does.
double paired_median(const std::vector<Sample>& top, const std::vector<Sample>& bottom,
                     std::optional<double> Sample::*top_field,
                     std::optional<double> Sample::*bottom_field) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < top.size() && i < bottom.size(); ++i) {
    const auto& t = top[i].*top_field;
    const auto& b = bottom[i].*bottom_field;
    if (t && b && *b > 0) ratios.push_back(*t / *b);
  }
  return median(ratios);
}

// `openssl s_server` on 127.0.0.1:443 with a fresh self-signed certificate, for the length of
// the run.
class StandInUpdateHost {
 public:
  StandInUpdateHost() : dir_("pellora-bench-tls") {
    const std::string key = (dir_.path() / "key.pem").string();
    const std::string cert = (dir_.path() / "cert.pem").string();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t req = spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1", "-days",
                       "1", "-keyout", key, "-out", cert},
                      env, &quiet);
    int status = 1;
    if (req > 0) waitpid(req, &status, 0);
    if (req > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      pid_ = spawn({"/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:443",
                    "-cert", cert, "-key", key},
                   env, &quiet);
    }
    posix_spawn_file_actions_destroy(&quiet);
    const auto deadline = Clock::now() + 10s;
    while (pid_ > 0 && !port_answers(443) && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (pid_ <= 0 || !port_answers(443)) {
      std::fprintf(stderr, "no TLS server for the update check: it is refused, not measured\n");
    }
  }
  ~StandInUpdateHost() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pellora::testing::TempDir dir_;
  pid_t pid_ = -1;
};

std::string ms_text(double v) {
  if (v < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f ms", v);
  return buf;
}

void print_table(const std::vector<Subject>& subjects, const std::vector<Figures>& figures) {
  std::printf("%-34s %10s %10s %10s | %30s | %30s | %8s\n", "", "window", "/health", "tray",
              "PSS MB: tree (main web net)", "RSS MB: tree (main web net)", "USS MB");
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const auto& f = figures[i];
    const auto& m = f.mem;
    std::printf(
        "%-34s %10s %10s %10s | %6.0f (%5.0f %5.0f %5.0f)      | %6.0f (%5.0f %5.0f %5.0f)"
        "      | %8.0f\n",
        subjects[i].name.c_str(), ms_text(f.shown).c_str(), ms_text(f.health).c_str(),
        ms_text(f.tray).c_str(), m.total.pss, m.main.pss, m.web.pss, m.network.pss, m.total.rss,
        m.main.rss, m.web.rss, m.network.rss, m.total.uss);
  }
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
  const bool levers = argc > 1 && std::string(argv[1]) == "--levers";
  Options options;
  if (const char* r = std::getenv("PELLORA_BENCH_RUNS")) options.runs = std::max(1, std::atoi(r));
  if (const char* s = std::getenv("PELLORA_BENCH_SETTLE_MS")) {
    options.settle = std::chrono::milliseconds(std::max(1000, std::atoi(s)));
  }

  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
  XFlush(x);

  const std::string floor = PELLORA_FLOOR_WINDOW;
  if (levers) {
    std::vector<std::pair<std::string, std::string>> sets = {
        {"WebKit defaults", "none"},     {"document-viewer cache", "cache"},
        {"no page cache", "pagecache"},  {"no GL without a GPU", "gl"},
        {"memory pressure", "pressure"}, {"fixed malloc threshold", "malloc"},
        {"what the app keeps", "app"}};
    if (argc > 2) {
      sets.clear();
      for (int i = 2; i < argc; ++i) sets.emplace_back(argv[i], argv[i]);
    }
    std::vector<Subject> subjects;
    for (const auto& [label, set] : sets) {
      subjects.push_back({"A " + label, {floor, "blank", set}});
      subjects.push_back({"B " + label, {floor, "page", set}});
    }
    std::printf("floors with each lever alone, medians of %d starts, settled %lld ms:\n",
                options.runs, static_cast<long long>(options.settle.count()));
    auto figures = measure(subjects, x, options);
    print_table(subjects, figures);
    std::printf("\npage's own cost (B - A PSS) per lever set:\n");
    for (std::size_t i = 0; i + 1 < figures.size(); i += 2) {
      std::printf("  %-24s %6.0f MB\n", sets[i / 2].first.c_str(),
                  figures[i + 1].mem.total.pss - figures[i].mem.total.pss);
    }
    return 0;
  }

  // Another program on the fixed port would answer in the app's place.
  if (PELLORA_HAS_HTTP && health_answers()) {
    // Not measured rather than failed, so that the other benchmarks of `make bench` still run.
    std::printf(
        "port 3218 already answers: not measured; run it as root (it then takes a network "
        "namespace of its own) or in a network namespace of its own\n");
    return 0;
  }
  std::optional<StandInUpdateHost> update_host;
  if (std::getenv("PELLORA_BENCH_OWN_NETWORK")) update_host.emplace();
  // The floors host their view as the app does; A0 is A with WebKit's defaults, for reference.
  const std::vector<Subject> subjects = {
      {"A: window on a blank page", {floor, "blank"}},
      {"B: window on the app's page", {floor, "page"}},
      {"pellora-light", {PELLORA_APP_BINARY}, true},
      {"A0: A with WebKit's defaults", {floor, "blank", "none"}},
  };
  std::printf(
      "pellora-light against its floors, medians of %d starts each (alternating), "
      "memory %lld ms after start:\n",
      options.runs, static_cast<long long>(options.settle.count()));
  std::vector<std::vector<Sample>> samples;
  auto f = measure(subjects, x, options, &samples);
  print_table(subjects, f);
  const Figures& a = f[0];
  const Figures& b = f[1];
  const Figures& app = f[2];
  std::printf("\n");
  if (PELLORA_HAS_HTTP && app.health > 0 && a.shown > 0) {
    std::printf(
        "first /health answer / A's window shown: %.2fx (goal <= 1.10x); round by round %.2fx\n",
        app.health / a.shown,
        paired_median(samples[2], samples[0], &Sample::health_ms, &Sample::shown_ms));
  }
  std::printf("app's window shown / A's window shown:   %.2fx\n", app.shown / a.shown);
  std::printf("app tree PSS / B tree PSS:               %.2fx (goal <= 1.10x)\n",
              app.mem.total.pss / b.mem.total.pss);
  std::printf("page's own cost, B - A tree PSS:         %.0f MB (goal <= 52 MB, half of 104 MB)\n",
              b.mem.total.pss - a.mem.total.pss);
  std::printf("  the same in RSS: %.0f MB, in USS: %.0f MB\n", b.mem.total.rss - a.mem.total.rss,
              b.mem.total.uss - a.mem.total.uss);
  std::printf(
      "(PSS and USS depend on what else runs: a library page is split among, or private\n"
      " to, the processes on the machine that map it; RSS does not)\n");
  XCloseDisplay(x);
  return 0;
}
