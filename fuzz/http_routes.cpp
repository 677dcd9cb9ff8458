// Raw bytes sent to the real local HTTP server on a loopback socket, as any local process can:
// every reply must be whole JSON, every event valid JSON, and whenever config.json exists it must
// read back equal to the live configuration.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.hpp"
#include "pellora/core/config_file.hpp"
#include "pellora/core/json.hpp"
#include "pellora/intake/device_library_routes.hpp"
#include "pellora/intake/http_server.hpp"

namespace {

using namespace pellora;

class Events : public AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    FUZZ_CHECK(event == "status");
    FUZZ_CHECK(Json::accept(payload));
  }

 private:
  std::mutex mutex_;
};

// No serial ports: the device routes run their real code without touching hardware.
class NoPorts : public platform::SerialPorts {
 public:
  Result<std::vector<platform::SerialPortInfo>> list_ports() override {
    return std::vector<platform::SerialPortInfo>{};
  }
  Result<std::unique_ptr<platform::SerialPort>> open(const std::string&, std::uint32_t,
                                                     std::chrono::milliseconds) override {
    return make_error("no such port");
  }
};

struct Server {
  Server() {
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/pellora-fuzz-http-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    home = dir;
    config = home / ".pellora-light" / "config.json";
    runtime = AppRuntime::start(config, ServiceConfig::defaults());
    auto bound = LocalHttpServer::bind(
        "127.0.0.1:0", *runtime, std::make_shared<Events>(),
        std::make_shared<DeviceLibraryRoutes>(*runtime, std::make_shared<NoPorts>()));
    FUZZ_CHECK(bound.ok());
    server = std::move(*bound);
    port = server->port();
    std::thread([s = server.get()] { s->run(); }).detach();
  }

  std::filesystem::path home;
  std::filesystem::path config;
  std::optional<AppRuntime> runtime;
  std::unique_ptr<LocalHttpServer> server;
  std::uint16_t port = 0;
};

Server& server() {
  static Server* s = new Server();  // never destroyed: its thread runs until the process ends
  return *s;
}

std::string exchange(std::uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  timeval tv{10, 0};  // a reply that does not come in this time is a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closed with a reset once the server has closed its end: hundreds of connections a second
  // would otherwise use up the local ports in TIME_WAIT.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (connected != 0 && errno == EINTR) {
    // libFuzzer's own timer signal cut the wait short; the connection goes on being made.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    connected = (p.revents & POLLOUT) && error == 0 ? 0 : -1;
    if (connected != 0) errno = error != 0 ? error : ETIMEDOUT;
  }
  if (connected != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    FUZZ_CHECK(false);
  }
  while (!request.empty()) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's own timer signals
    if (n <= 0) break;                      // the server may close early (413, a bad header)
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string replies;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != ECONNRESET) std::fprintf(stderr, "recv: %s\n", std::strerror(errno));
      FUZZ_CHECK(errno == ECONNRESET);  // a time-out here means the server hung
      break;
    }
    replies.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return replies;
}

std::string_view header_value(std::string_view head, std::string_view name) {
  std::size_t at = head.find(std::string("\r\n") + std::string(name) + ": ");
  if (at == std::string_view::npos) return {};
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// Every reply: a whole header, JSON content and a body of one JSON value (none after HEAD).
void check_replies(std::string_view replies) {
  while (!replies.empty()) {
    const std::size_t end = replies.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    const std::string_view head = replies.substr(0, end + 2);
    FUZZ_CHECK(head.starts_with("HTTP/1."));
    replies.remove_prefix(end + 4);
    if (head.substr(9, 3) == "100") continue;
    FUZZ_CHECK(header_value(head, "Content-Type") == "application/json");
    const std::string length_text(header_value(head, "Content-Length"));
    FUZZ_CHECK(!length_text.empty());
    const std::size_t length = std::stoul(length_text);
    if (replies.empty() || replies.starts_with("HTTP/1.")) continue;  // the reply to a HEAD
    FUZZ_CHECK(replies.size() >= length);
    FUZZ_CHECK(Json::accept(replies.substr(0, length)));
    replies.remove_prefix(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& s = server();
  // Each input starts from the defaults, without a file.
  std::filesystem::remove(s.config);
  s.runtime->with_lock([](RuntimeInner& inner) {
    inner.config = ServiceConfig::defaults();
    inner.state = AgentState::Idle;
  });

  const std::string replies =
      exchange(s.port, std::string_view(reinterpret_cast<const char*>(data), size));
  s.server->flush_events();
  check_replies(replies);
  if (std::filesystem::exists(s.config)) {
    FUZZ_CHECK(load_config(s.config) == s.runtime->snapshot().config);
  }
  return 0;
}
