/*
 * Gives tests a recorder for emitted events, a throwaway home folder, and a raw-socket HTTP client
 * that turns bytes into parsed replies. A request passes from request_text through send_raw to the
 * socket, and read_reply then collects bytes in a buffer until one message is complete. Surplus
 * bytes stay in that buffer for the following read, so replies must be read in the order they
 * arrive. The recorder guards its list with one mutex and wakes waiting tests through a condition
 * variable.
 */
#pragma once
// Shared pieces of the intake tests: a temporary HOME, an event recorder and a small blocking
// HTTP client that speaks real HTTP/1.1 over a loopback socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pellora/core/runtime.hpp"
#include "pellora/testing/slowdown.hpp"
#include "pellora/testing/temp_dir.hpp"

namespace pellora::testing {

class TempHome {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  // Declared before home_, which is initialised from its path. Destruction runs the other way
  // round, so home_ ends while the folder object still exists.
  TempDir dir_{"pellora-intake"};
  ScopedHome home_{dir_.path()};
};

// Thread-safe: the server and watcher threads emit while the test reads.
class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    // The event name arrives as a view, so it is copied into an owned string that outlives the
    // caller's buffer.
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so a test can walk it while other threads go on emitting.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Counts events since construction, not since the call: with 2 already recorded, waiting for 3
  // needs one more and waiting for 2 returns at once. The result is false if the scaled bound
  // passes first.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, scaled(bound), [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

struct HttpReply {
  unsigned status = 0;
  // Empty when the reply has no Content-Type field.
  std::string content_type;
  std::string body;
  boost::beast::http::response<boost::beast::http::string_body> message;
};

// Blocking client on one connection; every read is bounded so no test can hang on the server.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port,
                      std::chrono::milliseconds bound = std::chrono::seconds(30))
      : port_(port) {
    bound = scaled(bound);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval tv{};
    // Splits the bound into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. It limits
    // each socket call, not a whole reply. It must be at least 1 ms, because a zero timeval means
    // no limit.
    tv.tv_sec = static_cast<time_t>(bound.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Without this, small pieces sent one after another could be held back and joined by the
    // kernel.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      // A constructor that throws gets no destructor call, so the socket is closed by hand just
      // before this.
      throw std::runtime_error("connect failed");
    }
  }
  ~HttpClient() { ::close(fd_); }
  // The object owns its descriptor; a copy would close the same one twice.
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::uint16_t port() const { return port_; }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take just part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
      // peer an error return, and so an exception, instead of a SIGPIPE that ends the test
      // process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response (an interim 100 Continue counts as one). `head`: the request was HEAD.
  HttpReply read_reply(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    // Eager parsing lets one put go on from the header into the body.
    parser.eager(true);
    parser.body_limit(1ull << 30);
    // A reply to HEAD may announce a Content-Length yet carries no body; without this the parser
    // would wait for bytes that do not come.
    if (head) parser.skip(true);
    boost::beast::error_code ec;
    bool got_any = false;
    for (;;) {
      if (!pending_.empty()) {
        got_any = true;
        std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        // Too few bytes is no failure here: what the parser did not use stays in pending_ and is
        // offered again with the next bytes.
        if (ec == http::error::need_more) ec = {};
        if (ec) throw std::runtime_error("bad response: " + ec.message());
        if (parser.is_done()) break;
        // Offers the leftovers again before blocking in recv, as the rest of the message may
        // already be here. When nothing was used, only new bytes can help.
        if (used > 0 && !pending_.empty()) continue;
      }
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) throw std::runtime_error("no response in time");
      if (n == 0) {
        if (!got_any) throw std::runtime_error("connection closed without a reply");
        // A body with neither a length nor chunking ends at the close, and put_eof completes it. A
        // body cut short of its length is an error.
        parser.put_eof(ec);
        if (ec || !parser.is_done()) throw std::runtime_error("connection closed early");
        break;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    HttpReply reply;
    reply.message = parser.release();
    reply.status = reply.message.result_int();
    reply.content_type = std::string(reply.message[http::field::content_type]);
    reply.body = reply.message.body();
    return reply;
  }

  // True when the server closed the connection (no further bytes within the bound).
  bool closed_by_server() {
    // Reads the socket without looking at pending_, and a byte that arrives is dropped, so use it
    // after the last reply. A timeout or a reset gives false.
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0;
  }

  // Each line in extra_headers must end in CRLF, since the text goes in as it stands, before the
  // blank line.
  HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::string extra_headers = {}) {
    send_raw(request_text(method, target, body, std::move(extra_headers)));
    return read_reply(method == "HEAD");
  }

  std::string request_text(std::string_view method, std::string_view target,
                           std::string_view body = {}, std::string extra_headers = {}) const {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    text.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
    text.append(extra_headers);
    // A POST with an empty body still sends "Content-Length: 0"; a GET without a body gets neither
    // field.
    if (method == "POST" || !body.empty()) {
      text.append("Content-Type: application/json\r\n");
      text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    text.append("\r\n").append(body);
    return text;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_;
  // Received but not yet parsed. After an interim 100 Continue it may already hold the start of
  // the final reply.
  std::string pending_;
};

}  // namespace pellora::testing
