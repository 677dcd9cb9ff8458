// Hostile connections against the local HTTP interface: hook-post latency while thousands of
// stalled connections are held, and the server's resident memory before and after a burst of
// connections that it closes. The server runs in a child process with a desktop's common soft
// descriptor limit (1024), as the app would; this process raises its own limit for the clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pellora/core/config_file.hpp"
#include "pellora/intake/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Drops the events the server emits, so the measured latency contains no work by a receiver.
class NullApp : public pellora::AppHandle {
 public:
  void emit(std::string_view, const std::string&) override {}
};

// Returns a connected socket that the caller must close, or -1. The callers that open thousands
// skip a -1 and carry on with fewer connections.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Without TCP_NODELAY a small write could be held back by Nagle's algorithm and distort the
  // latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bounds each blocking send and receive to 5 s, which is how hook_post gets out of a recv that
  // never gets a reply.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes a single send and ignores its result: the server may already have closed the connection.
// hook_post notices a lost request by the missing reply.
void send_all(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// The JSON is 26 bytes and the three trailing spaces bring the body to the declared 29. Change one
// and the other must follow, or the server would wait for more or be left with extra bytes.
const std::string kHook =
    "POST /hooks/claude-code HTTP/1.1\r\nHost: 127.0.0.1:3218\r\nContent-Type: application/json\r\n"
    "Content-Length: 29\r\n\r\n{\"hook_event_name\":\"Stop\"}   ";

// One hook post on a fresh connection, as the forwarder makes it; microseconds, or -1 when no
// reply came within 5 s.
double hook_post(std::uint16_t port) {
  // The clock starts before the connect, so connection set-up and any wait to be accepted are part
  // of the figure.
  auto t0 = Clock::now();
  int fd = connect_to(port);
  if (fd < 0) return -1;
  send_all(fd, kHook);
  std::string got;
  char buf[4096];
  bool ok = false;
  // The request does not ask the server to close, so the loop stops as soon as the headers and the
  // ok field have arrived. Waiting for end of stream could add up to 5 s to the figure.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.find("\"ok\":true") != std::string::npos) {
      ok = got.starts_with("HTTP/1.1 200");
      break;
    }
  }
  ::close(fd);
  if (!ok) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The times stay 0 when no post succeeded, so read them together with failed.
struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  int failed = 0;
};

// Posts go one after another. Failed ones are only counted, so the percentiles describe the
// successful posts alone.
Latency measure(std::uint16_t port, int posts) {
  std::vector<double> samples;
  Latency out;
  for (int i = 0; i < posts; ++i) {
    double us = hook_post(port);
    if (us < 0) {
      // A server that lets posts time out would make this run for many minutes.
      if (++out.failed == 10) break;
    } else {
      samples.push_back(us);
    }
  }
  if (samples.empty()) return out;
  std::sort(samples.begin(), samples.end());
  // With 300 samples p50 is index 150, p99 index 297 and the maximum index 299.
  out.p50 = samples[samples.size() / 2];
  out.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  out.max = samples.back();
  return out;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Counts the entries of /proc/<pid>/fd. A folder that cannot be opened counts as 0, which
// wait_descriptors takes as everything closed.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Waits until the server holds no more than `at_most` descriptors (its connections closed).
bool wait_descriptors(pid_t pid, std::size_t at_most, std::chrono::seconds bound) {
  auto deadline = Clock::now() + bound;
  while (open_descriptors(pid) > at_most) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void print(const char* what, const Latency& l) {
  std::printf("%-44s p50 %8.0f us  p99 %8.0f us  max %8.0f us  failed %d%s\n", what, l.p50, l.p99,
              l.max, l.failed, l.failed >= 10 ? " (stopped)" : "");
}

}  // namespace

// Forks the server, then measures in order: quiet posts, posts with stalled connections held,
// memory around the burst, and posts after it. The later ratios use the quiet phase as their base,
// so it has to come first.
int main() {
  namespace fs = std::filesystem;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  // A skipped run returns 0, so a machine with a low hard limit does not count as a failure.
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 || raised.rlim_cur < 8000) {
    std::printf("needs a descriptor limit of 8000 (hard limit %llu); skipped\n",
                static_cast<unsigned long long>(limit.rlim_max));
    return 0;
  }

  std::string home = (fs::temp_directory_path() / "pellora-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  // The child binds port 0 and the kernel picks a free port; this pipe carries the number back to
  // the parent.
  int ports[2];
  if (::pipe(ports) != 0) return 1;
  pid_t server = ::fork();
  if (server == 0) {
    ::close(ports[0]);
    // The child inherits the raised limit from the fork, so it has to lower its soft limit before
    // the server starts.
    rlimit desktop{1024, limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &desktop);
    ::setenv("HOME", home.c_str(), 1);
    // Started after the fork, so whatever it allocates belongs to the process whose memory is
    // read.
    auto runtime =
        pellora::AppRuntime::start(pellora::config_path(), pellora::ServiceConfig::defaults());
    auto bound = pellora::LocalHttpServer::bind("127.0.0.1:0", runtime,
                                                std::make_shared<NullApp>(), nullptr);
    // _exit leaves the parent's copied stdio buffers and exit handlers alone.
    if (!bound) _exit(1);
    std::uint16_t port = (*bound)->port();
    if (::write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    ::close(ports[1]);
    (*bound)->run();
    _exit(0);
  }
  ::close(ports[1]);
  std::uint16_t port = 0;
  // Blocks until the server is bound. The parent has closed its own write end, so a child that
  // exits early gives end of file here instead of an endless wait.
  if (::read(ports[0], &port, sizeof port) != sizeof port) return 1;
  ::close(ports[0]);

  // The cap is worked out here, not asked of the server: 1024 / 4 = 256, which lies within 16 to
  // 1024.
  std::printf("server: a child with a soft limit of 1024 descriptors (connection cap %zu)\n",
              std::clamp<std::size_t>(1024 / 4, 16, 1024));
  Latency quiet = measure(port, 300);
  print("hook post, nothing else open", quiet);
  // Read after the first 300 posts, so memory that the server takes on first use is already in the
  // base.
  long rss_start = rss_kib(server);
  std::size_t fds_start = open_descriptors(server);

  // 5,000 stalled connections: half sent nothing, half sent half a header.
  std::vector<int> stalled;
  for (int i = 0; i < 5000; ++i) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    // Odd connections stop in the middle of a header name, so the request never becomes complete;
    // even ones stay silent.
    if (i % 2) send_all(fd, "POST /hooks/claude-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
    stalled.push_back(fd);
  }
  Latency held = measure(port, 300);
  print("hook post, 5,000 stalled connections held", held);
  std::printf("server descriptors with them held: %zu (at rest %zu)\n", open_descriptors(server),
              fds_start);
  for (int fd : stalled) ::close(fd);
  // Lets the server drop the stalled connections first, so they do not weigh on the memory read
  // before the burst.
  wait_descriptors(server, fds_start, std::chrono::seconds(30));

  // 20,000 connections in rounds of 2,000: a request whose body the server does not read
  // (closed with a drain), half a request, or nothing; then the clients go.
  long rss_before = rss_kib(server);
  for (int round = 0; round < 10; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 2000; ++i) {
      int fd = connect_to(port);
      if (fd < 0) continue;
      // Each round of 2,000 splits into 667, 667 and 666 connections of the three kinds.
      switch (i % 3) {
        case 0:
          // Declares 4096 body bytes but sends 1024, so the body is still incomplete when the
          // server answers.
          send_all(fd, "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n" +
                           std::string(1024, 'x'));
          break;
        case 1:
          send_all(fd, "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: ");
          break;
        default:
          break;
      }
      fds.push_back(fd);
    }
    // Closing per round keeps this process at about 2,000 sockets at a time, well within its own
    // limit.
    for (int fd : fds) ::close(fd);
  }
  // Read without waiting, so the server may still hold connections from the last round.
  long rss_peak = rss_kib(server);
  bool settled = wait_descriptors(server, fds_start, std::chrono::seconds(30));
  // The trim runs a moment after the last connection of the burst went.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rss_after = rss_kib(server);
  Latency after = measure(port, 300);

  std::printf("server resident memory (KiB): at start %ld, before the burst %ld, right after it %ld, "
              "%s %ld\n",
              rss_start, rss_before, rss_peak, settled ? "once closed" : "NOT ALL CLOSED", rss_after);
  print("hook post after the burst", after);
  // A quiet p99 of 0 means that no quiet post succeeded, and it would also be the divisor.
  if (held.failed == 0 && quiet.p99 > 0) {
    std::printf("ratio: p99 with stalled connections held / quiet p99 = %.2f (goal < 5)\n",
                held.p99 / quiet.p99);
  } else {
    std::printf("goal NOT MET: hook posts failed while stalled connections were held\n");
  }
  std::printf("ratio: resident after / at start = %.2f (goal < 1.5)\n",
              rss_start > 0 ? static_cast<double>(rss_after) / static_cast<double>(rss_start) : 0);

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
