// Latency and rate of hook posts against GET /health, over loopback with keep-alive clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pellora/core/config_file.hpp"
#include "pellora/intake/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the desktop layer: it receives the serialised status, as the real one does.
class CountingApp : public pellora::AppHandle {
 public:
  // Relaxed order is enough for a plain sum, as no other data is published through it.
  void emit(std::string_view, const std::string& payload) override {
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  }
  std::atomic<std::size_t> bytes{0};
};

// A blocking client that keeps one connection open across requests. It has no locking, so each
// thread in run() creates its own.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Turns off Nagle's delay, which could hold back a small write and show up as server latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Connection() { ::close(fd_); }

  // One request, one whole response; returns the status code.
  int round_trip(const std::string& request) {
    // The request must go out in one send; a partial write counts as failure. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the process.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send failed");
    }
    // Looks at the buffer before reading, so recv is called only while the response is incomplete.
    for (;;) {
      auto head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // The length must be in the head in exactly this spelling. A match beyond head_end would
        // be body text and is refused.
        auto cl = buffer_.find("Content-Length: ");
        if (cl == std::string::npos || cl > head_end) throw std::runtime_error("no length");
        // 16 is the length of "Content-Length: ", and strtoul stops at the line's end. With the
        // head ending at 80 and a length of 15, the whole response is 80 + 4 + 15 = 99 bytes.
        std::size_t length = std::strtoul(buffer_.c_str() + cl + 16, nullptr, 10);
        std::size_t total = head_end + 4 + length;
        if (buffer_.size() >= total) {
          // "HTTP/1.1 " takes nine characters, so the status code starts at offset 9. Only this
          // response is erased, and any bytes after it stay for the next call.
          int status = std::atoi(buffer_.c_str() + 9);
          buffer_.erase(0, total);
          return status;
        }
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("connection lost");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

struct Figures {
  double p50_us, p99_us, rate;
  std::size_t count;
};

// Each client sends its next request only after the previous answer, so at most `clients` requests
// are in flight and slower answers also lower the rate.
Figures run(std::uint16_t port, const std::string& request, int clients,
            std::chrono::milliseconds duration) {
  // One list per client lets the threads record without a lock. They are merged only after the
  // joins.
  std::vector<std::vector<double>> samples(clients);
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // The index is copied because the loop variable moves on. The rest is borrowed and outlives
    // the threads, which are joined below.
    threads.emplace_back([&, i] {
      Connection conn(port);
      conn.round_trip(request);  // warm the connection
      go.wait(false);
      auto& mine = samples[i];
      // Room for 65536 samples up front keeps most reallocation out of the loop.
      mine.reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        // An exception leaving a thread ends the whole process, so a status other than 200 never
        // enters the figures.
        if (conn.round_trip(request) != 200) throw std::runtime_error("unexpected status");
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  // Gives the clients time to connect and send their warm-up request. A late one does not block,
  // since wait(false) returns at once when go is already true.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  go = true;
  go.notify_all();
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins because requests in flight at the stop are still completed and counted.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // The clamp keeps the index inside the list: of 1000 samples, p99 is index 990, and a p of 1
  // would give 999. At least one sample is needed.
  auto pct = [&](double p) { return all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
  return Figures{pct(0.50), pct(0.99), all.size() / seconds, all.size()};
}

// Only POST gets a content type and a length, counted in bytes. A body given with another method
// would be sent without a length.
std::string request_text(std::string_view method, std::string_view target, std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:3218\r\n");
  if (method == "POST") {
    text.append("Content-Type: application/json\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string home = (fs::temp_directory_path() / "pellora-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);

  // HOME is already the temporary directory when config_path() is called.
  auto runtime =
      pellora::AppRuntime::start(pellora::config_path(), pellora::ServiceConfig::defaults());
  auto app = std::make_shared<CountingApp>();
  // Port 0 lets the system pick a free port, which the clients learn from server->port().
  auto bound = pellora::LocalHttpServer::bind("127.0.0.1:0", runtime, app, nullptr);
  if (!bound) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error().message.c_str());
    return 1;
  }
  auto server = std::move(*bound);
  std::thread serving([&] {
    pthread_setname_np(pthread_self(), "http-server");
    server->run();
  });

  // A realistic Claude Code tool hook (about 500 bytes).
  const std::string hook = request_text(
      "POST", "/hooks/claude-code",
      R"({"session_id":"abc123","transcript_path":"/home/u/.claude/projects/p/00893aaf.jsonl",)"
      R"("cwd":"/home/u/p","permission_mode":"default","hook_event_name":"PreToolUse",)"
      R"("tool_name":"Bash","tool_input":{"command":"ls -la src","description":"List files"},)"
      R"("tool_use_id":"toolu_01ABCDEFGHIJKLMNOPQRSTUV"})");
  const std::string health = request_text("GET", "/health", "");

  std::printf("HTTP on loopback, keep-alive clients, %u hardware threads\n",
              std::thread::hardware_concurrency());
  std::printf("%-26s %8s %10s %10s %12s\n", "route", "clients", "p50 (us)", "p99 (us)",
              "rate (req/s)");
  // Six measurements of 1.5 s, each with a 0.1 s start, take about 9.6 s. The pairs hold pointers
  // so the request texts are not copied.
  for (int clients : {1, 8, 64}) {
    for (auto [name, req] :
         {std::pair{"POST /hooks/claude-code", &hook}, std::pair{"GET /health", &health}}) {
      Figures f = run(server->port(), *req, clients, std::chrono::milliseconds(1500));
      std::printf("%-26s %8d %10.1f %10.1f %12.0f\n", name, clients, f.p50_us, f.p99_us, f.rate);
    }
  }
  std::printf("goal: POST p99 < 1000 us at 8 clients; >= 20000 posts/s\n");

  // The serving thread is joined only after stop(), and the directory is removed once it has
  // ended.
  server->stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
