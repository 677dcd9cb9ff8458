// A flood of hook posts against the whole app with its window shown: the resident memory of the
// app and of its web process before, during and 10 s after 500,000 posts, and how late the page
// runs the statuses meanwhile. Then what the app keeps of each status it tells the page: its
// anonymous memory over 12,000 state changes at 100 a second after a warm-up, each one delivered,
// beside the same app idle for as long. The app runs in this process (the shell over the real GTK layer),
// so a probe in its page can time each status; the page itself is the real one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pellora/core/fatal.hpp"
#include "pellora/manifest/app_assets.hpp"
#include "pellora/platform/desktop/testing.hpp"
#include "pellora/shell/shell.hpp"
#include "pellora/testing/processes.hpp"
#include "wiring.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace desktop = pellora::desktop;

// Divides evenly by kClients: each client sends 62,500 posts, so the printed total matches the
// shares.
constexpr int kPosts = 500000;
constexpr int kClients = 8;

// Resident memory in KiB. The line "VmRSS:   123456 kB" gives 123456: 6 skips the label and strtol
// passes over the blanks. A process that is gone, or a pid of -1, has no file to read and gives
// -1.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}


// Like rss_kib, but without file-backed and shared pages, so that mapped libraries coming and
// going do not blur a growth of a few bytes per status.
long rss_anon_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// Raised by all client threads and never reset. It is printed before the paced posts begin, so
// those do not count in it.
std::atomic<long> slowest_post_us{0};

// Keep-alive hook posts on one connection; each flips the state, so each one is a change. With a
// gap, the posts start that far apart; `answered` runs after each answer, with the post's number.
void flood(int posts, std::chrono::microseconds gap = {},
           const std::function<bool(int)>& answered = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Turns Nagle's algorithm off below, so that a request leaves at once and its measured time
  // holds no delay in sending.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3218);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    ::close(fd);
    return;
  }
  auto post = [](const char* event) {
    std::string body = std::string(R"({"hook_event_name":")") + event + R"(","tool_name":"Bash"})";
    return "POST /hooks/claude-code HTTP/1.1\r\nHost: 127.0.0.1:3218\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Built once, outside the timed loop. Even posts send the first and odd posts the second, which
  // is what makes neighbouring posts differ.
  const std::string requests[2] = {post("PreToolUse"), post("Stop")};
  std::string buffer;
  char chunk[65536];
  const auto begin = Clock::now();
  for (int i = 0; i < posts; ++i) {
    const std::string& r = requests[i % 2];
    // Due times count from begin, not from the previous post: with a 10 ms gap, post 300 is due at
    // 3 s. After a slow answer sleep_until returns at once until the schedule is caught up.
    if (gap.count() > 0) std::this_thread::sleep_until(begin + i * gap);
    auto sent = Clock::now();
    // MSG_NOSIGNAL turns a closed connection into an error here; SIGPIPE would end the process,
    // and the app under test with it. A partial send also ends this client.
    if (::send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) break;
    // Reads until one whole answer is in the buffer, however recv splits it. With the blank line
    // found at 90 and a Content-Length of 2, the answer is 90 + 4 + 2 = 96 bytes. This relies on
    // the server spelling the header exactly so; 16 is the length of that text.
    for (;;) {
      auto head = buffer.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto cl = buffer.find("Content-Length: ");
        std::size_t total = head + 4 + std::strtoul(buffer.c_str() + cl + 16, nullptr, 10);
        if (buffer.size() >= total) {
          buffer.erase(0, total);
          // Taken before `answered` runs, so a wait for the page never counts as time the server
          // took.
          long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent)
                        .count();
          // A failed exchange reloads `seen`, so the loop ends once this value is stored or a
          // larger one is there. With 900 seen and 1200 measured, another thread storing 1500
          // first ends it without a write.
          long seen = slowest_post_us.load();
          while (us > seen && !slowest_post_us.compare_exchange_weak(seen, us)) {
          }
          if (answered && !answered(i)) {
            ::close(fd);
            return;
          }
          break;
        }
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Zero is the server closing the connection and a negative value an error; either way the
      // rest of this client's posts are dropped.
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
}

// In the page: for each status, how long after the previous snapshot's update it ran (the worst
// wait of any post made since then) and how old its own snapshot was.
const char* kProbe = R"JS((() => {
  const b = window.__PELLORA_BRIDGE__;
  const s = window.__flood = { waits: [], ages: [], prev: null, beat: performance.now(), gap: 0 };
  // The page's own event loop: its longest pause tells a stalled page from a late delivery.
  setInterval(() => {
    const t = performance.now();
    s.gap = Math.max(s.gap, t - s.beat);
    s.beat = t;
  }, 50);
  const when = (t) => {
    const m = /^(.*T\d\d:\d\d:\d\d)(\.\d{1,3})?\d*(.*)$/.exec(t);
    return Date.parse(m[1] + (m[2] || '') + m[3]);
  };
  b.listen('status', (e) => {
    const now = Date.now(), u = when(e.payload.updatedAt);
    // A status that no post made (the light's connection changed) keeps the last update's time.
    // Compared whole: two posts a page's acknowledgement apart fall in one millisecond often
    // enough, and the second one, taken for a repeat, was never acknowledged.
    if (e.payload.updatedAt === s.prevText) return;
    s.prevText = e.payload.updatedAt;
    // Only updates the flood made: the status the page is told on listening is older.
    if (!(u >= s.since)) return;
    if (s.first === undefined) s.first = now;
    if (s.prev !== null) {
      s.waits.push(now - s.prev);
      if (now - s.prev > (s.worst || 0)) { s.worst = now - s.prev; s.worstAt = now - s.first; }
    }
    s.ages.push(now - u);
    s.prev = u;
    if (s.ack) b.invoke('flood_report', { name: 'seen' });
  }).then(() => b.invoke('flood_report', { name: 'listening' }));
})())JS";

// Sends the figures back as one report. pct sorts a copy and takes index floor(p * n), capped at
// the last: of 200 values, 0.99 takes index 198 and 1 takes index 199, the maximum. An empty list
// gives -1.
const char* kCollect = R"JS((() => {
  const s = window.__flood;
  const pct = (a, p) => { const v = [...a].sort((x, y) => x - y); return v.length ? v[Math.min(v.length - 1, Math.floor(p * v.length))] : -1; };
  window.__PELLORA_BRIDGE__.invoke('flood_report', { name: 'stats', value: {
    deliveries: s.ages.length, wait_p50: pct(s.waits, 0.5), wait_p99: pct(s.waits, 0.99),
    wait_max: pct(s.waits, 1), worst_at: s.worstAt, page_pause: Math.round(s.gap), age_p50: pct(s.ages, 0.5), age_max: pct(s.ages, 1) } });
})())JS";

// The shell's framework with two additions: the probe's command, and the flood once the page
// listens.
class FloodFramework : public desktop::Framework {
 public:
  explicit FloodFramework(std::unique_ptr<desktop::Framework> real) : real_(std::move(real)) {}

  void register_autostart(std::shared_ptr<pellora::platform::Autostart> p) override {
    real_->register_autostart(std::move(p));
  }
  void register_opener(std::shared_ptr<pellora::platform::Opener> p) override {
    real_->register_opener(std::move(p));
  }
  void register_process(std::shared_ptr<pellora::platform::Process> p) override {
    real_->register_process(std::move(p));
  }
  void register_updater(std::shared_ptr<pellora::platform::Updater> p) override {
    real_->register_updater(std::move(p));
  }
  void manage(std::any state) override { real_->manage(std::move(state)); }
  void on_window_event(desktop::WindowEventFn fn) override { real_->on_window_event(std::move(fn)); }
  void on_menu_event(desktop::MenuEventFn fn) override { real_->on_menu_event(std::move(fn)); }
  void invoke_handler(desktop::InvokeFn fn) override {
    // Answers flood_report itself and passes every other command to the shell's handler. With no
    // handler set it returns false, as for an unknown name.
    real_->invoke_handler([this, fn = std::move(fn)](desktop::App& app, desktop::CommandCall& call) {
      if (call.name != "flood_report") return fn && fn(app, call);
      if (call.args.value("name", "") == "seen") {
        {
          // The count is atomic, yet it changes under the mutex: otherwise it could change between
          // a waiter's test and its sleep, and the notification would be lost.
          std::lock_guard lock(seen_mutex_);
          ++seen_;
        }
        seen_changed_.notify_all();
        call.reply->resolve("null");
        return true;
      }
      std::lock_guard lock(mutex_);
      // A second report of the same name replaces the first, and one without a value is stored as
      // null, so its arrival still shows.
      reports_[call.args.value("name", "")] = call.args.value("value", json());
      call.reply->resolve("null");
      return true;
    });
  }
  void setup(desktop::SetupFn fn) override {
    real_->setup([this, fn = std::move(fn)](desktop::App& app) -> pellora::Result<void> {
      // The shell's own setup goes first, so the tray, window and server steps have run before the
      // flood is queued.
      auto done = fn(app);
      app_ = &app;
      // Queued rather than called, because drive() needs the event loop and setup has not returned
      // yet. G_SOURCE_REMOVE makes it run once. The raw pointer holds because main keeps this
      // object alive until run() returns.
      g_idle_add(
          [](gpointer self) -> gboolean {
            static_cast<FloodFramework*>(self)->drive();
            return G_SOURCE_REMOVE;
          },
          this);
      return done;
    });
  }
  pellora::Result<int> run(const pellora::manifest::Manifest& manifest) override {
    return real_->run(manifest);
  }

 private:
  bool wait_report(const std::string& name, std::chrono::seconds bound) {
    // Spins the event loop instead of blocking, since the report arrives as a command that this
    // same loop has to handle. The lock is held for the test alone, so the handler can take it in
    // between.
    return desktop::testing::spin_until(
        [&] {
          std::lock_guard lock(mutex_);
          return reports_.count(name) > 0;
        },
        bound);
  }
  void settle(std::chrono::milliseconds time) {
    // The condition is never true, so the loop runs for the full time.
    desktop::testing::spin_until([] { return false; }, time);
  }

  // Main thread: the loop spins here while the flood runs on other threads.
  void drive() {
    // The order of the steps carries the measurement: the probe listens, the idle memory is read,
    // the page notes the starting time, and only then does the first post leave.
    desktop::Window* window = app_->get_window("main");
    settle(std::chrono::seconds(4));  // the page loads and reads everything once
    desktop::testing::run_script(*window, kProbe);
    if (!wait_report("listening", std::chrono::seconds(30))) {
      std::printf("the page never listened; no figures\n");
      return app_->exit(1);
    }
    settle(std::chrono::seconds(3));
    auto webs = ::pellora::testing::child_processes("WebKitWebProces");
    // Without such a child the pid is -1, and rss_kib then answers -1 for every web figure.
    pid_t web = webs.empty() ? -1 : webs.front();
    const pid_t self = ::getpid();
    long app_idle = rss_kib(self), web_idle = rss_kib(web);
    // Until `since` is set, the probe's comparison with it is false and it records nothing.
    // Waiting for the report makes sure that the mark is in place before the first post.
    desktop::testing::run_script(*window, "window.__flood.since = Date.now(); "
                                          "window.__PELLORA_BRIDGE__.invoke('flood_report', "
                                          "{ name: 'armed' })");
    if (!wait_report("armed", std::chrono::seconds(30))) {
      std::printf("the page never said when the flood began; no figures\n");
      return app_->exit(1);
    }

    std::atomic<bool> done{false};
    std::atomic<long> app_peak{0}, web_peak{0};
    auto start = Clock::now();
    // The only writer of both peaks, so a load followed by a store loses nothing. A peak shorter
    // than the 100 ms between samples can be missed.
    std::thread sampler([&] {
      while (!done) {
        app_peak = std::max(app_peak.load(), rss_kib(self));
        web_peak = std::max(web_peak.load(), rss_kib(web));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back([] { flood(kPosts / kClients); });
    std::atomic<int> finished{0};
    // The joins happen on a thread of their own because this one must keep the event loop turning;
    // blocked here, it would deliver no status and the page would seem stalled.
    std::thread joiner([&] {
      for (auto& c : clients) c.join();
      finished = 1;
    });
    // After ten minutes the spin gives up, and the join below waits for the remaining clients
    // without running the loop.
    desktop::testing::spin_until([&] { return finished.load() == 1; }, std::chrono::minutes(10));
    joiner.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long app_end = rss_kib(self), web_end = rss_kib(web);
    // The sampler runs on through these 10 s, so a peak reached while a backlog drains still
    // counts as the peak.
    settle(std::chrono::seconds(10));
    done = true;
    sampler.join();
    long app_after = rss_kib(self), web_after = rss_kib(web);
    desktop::testing::run_script(*window, kCollect);
    bool answered = wait_report("stats", std::chrono::seconds(30));
    // Stays an empty object when the page gave no usable answer; each figure below then prints as
    // null instead of throwing.
    json stats = json::object();
    {
      std::lock_guard lock(mutex_);
      if (answered && reports_["stats"].is_object()) stats = reports_["stats"];
    }

    std::printf("%d hook posts in %.1f s (%.0f/s) on %d keep-alive connections, window shown\n",
                kPosts, seconds, kPosts / seconds, kClients);
    std::printf("%-14s %10s %12s %12s %14s\n", "RSS (MiB)", "idle", "peak during", "at the end",
                "10 s after");
    std::printf("%-14s %10.0f %12.0f %12.0f %14.0f\n", "app", app_idle / 1024.0,
                app_peak / 1024.0, app_end / 1024.0, app_after / 1024.0);
    std::printf("%-14s %10.0f %12.0f %12.0f %14.0f\n", "web process", web_idle / 1024.0,
                web_peak / 1024.0, web_end / 1024.0, web_after / 1024.0);
    if (!answered) std::printf("page: did not answer within 30 s of being asked\n");
    std::printf("page: %s statuses run; a post waited for the page p50 %s ms, p99 %s ms, max %s ms "
                "(snapshot age p50 %s ms, max %s ms)\n",
                stats.value("deliveries", json()).dump().c_str(),
                stats.value("wait_p50", json()).dump().c_str(),
                stats.value("wait_p99", json()).dump().c_str(),
                stats.value("wait_max", json()).dump().c_str(),
                stats.value("age_p50", json()).dump().c_str(),
                stats.value("age_max", json()).dump().c_str());
    std::printf("page: the longest wait ended %s ms after the first status of the flood; the "
                "page's own event loop paused for %s ms at most\n",
                stats.value("worst_at", json()).dump().c_str(),
                stats.value("page_pause", json()).dump().c_str());
    std::printf("server: the slowest hook post took %.0f ms to be answered\n",
                slowest_post_us.load() / 1000.0);
    // In KiB: 200,000 idle and a peak of 290,000 differ by 90,000, within 102,400, and print as
    // met (+88 MiB).
    std::printf("goal: web process peak within 100 MiB of idle: %s (%+.0f MiB)\n",
                web_peak - web_idle <= 100 * 1024 ? "met" : "NOT MET",
                (web_peak - web_idle) / 1024.0);
    // These figures go out before the paced part, which takes over four minutes by its own
    // schedule: 20 s of warm-up, 122 s idle and 120 s of posts.
    std::fflush(stdout);
    paced_deliveries(*window);
    // A goal that is not met leaves the exit status at 0; 1 is for the two early returns above.
    app_->exit(0);
  }

  // How many statuses the page has run, or -1 when it did not say.
  long page_count(desktop::Window& window) {
    static int asked = 0;
    // A new name for each question (count1, count2), since an earlier answer stays in reports_ and
    // would satisfy the wait at once.
    const std::string name = "count" + std::to_string(++asked);
    desktop::testing::run_script(window, "window.__PELLORA_BRIDGE__.invoke('flood_report', { name: '" +
                                             name + "', value: window.__flood.ages.length })");
    if (!wait_report(name, std::chrono::seconds(30))) return -1;
    // Locked only after wait_report, which takes the same mutex and would deadlock if it were
    // already held.
    std::lock_guard lock(mutex_);
    return reports_[name].is_number() ? reports_[name].get<long>() : -1;
  }

  // Posts on one connection while the loop spins, at most 100 a second and each only once the
  // page has run the status of the one before, so that each post is a status delivered. The
  // page's acknowledgement is a command, so the replies are measured with the deliveries.
  void paced(int posts) {
    std::atomic<bool> finished{false};
    // seen_ keeps counting across runs, so each run measures from its own start: with a base of
    // 2000, post 0 is done at 2001 and post 5 at 2006.
    const long base = seen_.load();
    std::thread poster([&] {
      flood(posts, std::chrono::milliseconds(10), [&](int i) {
        std::unique_lock lock(seen_mutex_);
        // With no acknowledgement in 30 s this returns false, which ends the flood early; the
        // shortfall shows in the delivered count.
        return seen_changed_.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return seen_.load() > base + i; });
      });
      // Set however flood ended, so a refused connection or a silent page also releases the spin
      // below.
      finished = true;
    });
    desktop::testing::spin_until([&] { return finished.load(); }, std::chrono::minutes(10));
    poster.join();
    settle(std::chrono::seconds(2));
  }

  void paced_deliveries(desktop::Window& window) {
    constexpr int kWarmUp = 2000;
    constexpr int kDeliveries = 12000;
    const pid_t self = ::getpid();
    // Switched on only now, so the big flood ran without a command coming back for each status.
    desktop::testing::run_script(window, "window.__flood.ack = true");
    // One-time allocations of the first statuses land here, before any reading that counts.
    paced(kWarmUp);
    long idle_from = rss_anon_kib(self);
    // 12,000 * 10 + 2000 = 122,000 ms: as long as paced() takes on schedule, its closing 2 s
    // included, so both growths cover the same time.
    const auto span = std::chrono::milliseconds(kDeliveries * 10 + 2000);
    settle(span);
    long idle_to = rss_anon_kib(self);
    // Both questions to the page stay outside the two memory readings, so their own cost is not
    // counted as growth.
    long count_from = page_count(window);
    long from = rss_anon_kib(self);
    paced(kDeliveries);
    long to = rss_anon_kib(self);
    // If the second count is -1 this is zero or less: the bytes per delivery print as 0 and the
    // goal is not met.
    long delivered = page_count(window) - count_from;
    std::printf("\n%d state changes, at most 100/s and each once the page ran the one before, "
                "after %d to warm up (the page ran %ld of them):\n",
                kDeliveries, kWarmUp, delivered);
    std::printf("  app anonymous memory grew by %+ld KiB (%.0f bytes a delivery); idle for as "
                "long (floor): %+ld KiB\n",
                to - from, delivered > 0 ? (to - from) * 1024.0 / delivered : 0.0,
                idle_to - idle_from);
    // Both parts must hold: growth below 1024 KiB, and at least 11,880 of the 12,000 statuses run,
    // as little growth proves nothing if few arrived.
    std::printf("goal: growth over %d deliveries under 1 MiB: %s\n", kDeliveries,
                to - from < 1024 && delivered >= kDeliveries * 99 / 100 ? "met" : "NOT MET");
    std::fflush(stdout);
  }

  std::unique_ptr<desktop::Framework> real_;
  // Null until setup has run; drive() is queued only after it is set.
  desktop::App* app_ = nullptr;
  // Guards reports_. The acknowledgements have their own mutex below, paired with the condition
  // variable the posting thread sleeps on.
  std::mutex mutex_;
  std::map<std::string, json> reports_;
  std::mutex seen_mutex_;
  std::condition_variable seen_changed_;
  std::atomic<long> seen_{0};  // statuses the page said it ran, once asked to
};

}  // namespace

int main(int, char** argv) {
  // The program runs twice. The first pass replaces itself with the program PELLORA_WITH_DISPLAY
  // names, giving its own path as the argument; the second finds the variable set and does the
  // measuring. Without the variable it would start itself again without end.
  if (!std::getenv("PELLORA_BENCH_INNER")) {
    // Its own network namespace where it may have one, so the app's fixed port is its own.
    if (::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") != 0) return 1;
    setenv("PELLORA_BENCH_INNER", "1", 1);
    std::vector<char*> args = {const_cast<char*>(PELLORA_WITH_DISPLAY), argv[0]};
    args.push_back(nullptr);
    execv(PELLORA_WITH_DISPLAY, args.data());
    // Reached only when execv fails, since it does not return otherwise.
    std::perror("execv");
    return 1;
  }
  namespace fs = std::filesystem;
  std::string home = (fs::temp_directory_path() / "pellora-flood-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `home` is the real folder from here
  // on. HOME points to it before the shell is built, which keeps the user's own files out of the
  // run.
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);
  // The page opens without its first-run guide when Claude Code already calls the forwarder.
  fs::create_directories(fs::path(home) / ".claude");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // app can read it.
  std::ofstream(fs::path(home) / ".claude/settings.json")
      << R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"pellora-hook claude-code"}]}]}})";

  int code = pellora::run_main_thread([] {
    FloodFramework framework(desktop::make_gtk_framework());
    pellora::shell::ShellOptions options;
    options.build_time_folder = PELLORA_BUILD_TIME_FOLDER;
    options.facilities = pellora::shell::linked_facilities();
    options.subsystems = pellora::shell::linked_subsystems();
    options.build_manifest = [] {
      return pellora::manifest::build_on_large_stack(pellora::manifest::app_asset_table());
    };
    return pellora::shell::run(framework, std::move(options));
  });
  std::error_code ec;
  // The error code overload does not throw, and a folder that cannot be removed leaves the result
  // as it is.
  fs::remove_all(home, ec);
  // _Exit does not flush stdio, so the figures would be lost without this when the output is a
  // pipe or a file.
  std::fflush(stdout);
  std::_Exit(code);
}
