/*
 * Plays the far end of an HTTP exchange: the constructor opens a loopback socket and starts a
 * thread that accepts a connection, reads one request, stores it, runs the hook and answers in the
 * configured mode. Test and server threads share the request list, the hook and the stop flag
 * under one mutex; the behaviour and port are set before the thread starts and only read
 * afterwards. A connection carries a single request and is closed afterwards. The destructor cuts
 * short a timed stall and joins the thread.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellora::testing {

// A small HTTP/1.1 server on an ephemeral loopback port, one connection at a time, on its own
// thread. It records every request and answers as told, including too late or not at all.
class LocalServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  enum class Mode {
    answer,         // status line, headers and body
    stall,          // say nothing for `stall_for`
    stall_headers,  // the status line at once, the rest after `stall_for`
    stall_body,     // status line and headers at once, the body after `stall_for`
    trickle,        // the status line and headers one byte every 100 ms
    garbage,        // not HTTP at all
  };

  struct Behaviour {
    Mode mode = Mode::answer;
    int status = 200;
    std::chrono::milliseconds stall_for{3000};
  };

  // port 0: an ephemeral one.
  LocalServer() : LocalServer(Behaviour{}) {}
  // The thread starts last, once the socket listens and `port_` is known, because it uses both
  // without a lock. Connections made while another is being handled wait in the listen backlog.
  explicit LocalServer(Behaviour behaviour, int port = 0) : behaviour_(behaviour) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      ::close(listener_);
      throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
    // With port 0 the kernel picks the number at bind, so it has to be read back from the socket
    // before `url()` can name it.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  // The thread holds `this`, so the object must stay at one address for its whole life.
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The order matters: the flag is set under the mutex so a waiter in `pause` cannot miss it, and
  // the listener is closed only after the join because the thread still polls it. A request being
  // read is not interrupted, so the join can take as long as that read's two seconds.
  ~LocalServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Runs on the server thread when a whole request has arrived, before the answer.
  void on_request(std::function<void(const Request&)> hook) {
    std::lock_guard lock(mutex_);
    on_request_ = std::move(hook);
  }

  // Returns a copy, in order of arrival, so the caller can go through it while the server thread
  // keeps appending.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopped()) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms limit is how long an idle server can take to notice the stop flag; a blocking
      // accept would never look at it.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Waits for `duration` unless the server is stopping; false when it is.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // `wait_for` returns the predicate's value, so a full wait gives true after the negation and a
    // stop gives false at once, even when the flag was set before the call.
    return !wake_.wait_for(lock, duration, [this] { return stopping_; });
  }

  // Reads until the whole request is in, giving up after two seconds.
  bool read_request(int client, Request& request) {
    std::string data;
    // One deadline covers the whole request, so a client sending a byte at a time cannot extend
    // it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t header_end = std::string::npos;
    std::size_t body_length = 0;
    for (;;) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          parse_head(data.substr(0, header_end), request);
          const auto it = request.headers.find("content-length");
          body_length = it == request.headers.end() ? 0 : std::stoul(it->second);
        }
      }
      // For "POST /a HTTP/1.1", "Content-Length: 2" and body "hi", the blank line is found at 16 +
      // 2 + 17 = 35, so the request is whole at 35 + 4 + 2 = 41 bytes. Without a content-length
      // the body counts as empty, and bytes past the declared length are dropped.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length) {
        request.body = data.substr(header_end + 4, body_length);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      data.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static void parse_head(const std::string& head, Request& request) {
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto space1 = first.find(' ');
    const auto space2 = first.find(' ', space1 + 1);
    request.method = first.substr(0, space1);
    // In "GET /v1 HTTP/1.1" the spaces are at 3 and 7, so the target is the 3 characters from
    // index 4, "/v1".
    request.target = first.substr(space1 + 1, space2 - space1 - 1);
    // `head` ends before the blank line, so its last line has no line break: `line_end` becomes
    // npos there, `substr` clips to the end and the loop stops. A line without a colon is skipped,
    // and a repeated header keeps its last value.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[name] = value;
    }
  }

  // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process with
  // SIGPIPE.
  static void send_text(int client, const std::string& text) {
    ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void handle(int client) {
    Request request;
    // An incomplete request is neither recorded nor answered; the caller just closes the
    // connection.
    if (!read_request(client, request)) return;
    // The hook is copied out and called without the lock, so it may itself call `requests()`,
    // which already includes this request.
    std::function<void(const Request&)> hook;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      hook = on_request_;
    }
    if (hook) hook(request);

    const std::string body = R"({"ok":true})";
    const std::string status_line =
        "HTTP/1.1 " + std::to_string(behaviour_.status) + " Whatever\r\n";
    const std::string headers =
        "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
        "\r\nconnection: close\r\n\r\n";
    switch (behaviour_.mode) {
      case Mode::answer:
        send_text(client, status_line + headers + body);
        break;
      case Mode::stall:
        // When the server is stopping, `pause` returns false and the rest of the answer is left
        // out. The same holds for the other stalls.
        if (pause(behaviour_.stall_for)) send_text(client, status_line + headers + body);
        break;
      case Mode::stall_headers:
        send_text(client, status_line);
        if (pause(behaviour_.stall_for)) send_text(client, headers + body);
        break;
      case Mode::stall_body:
        send_text(client, status_line + headers);
        if (pause(behaviour_.stall_for)) send_text(client, body);
        break;
      case Mode::trickle:
        // Ends without the body, although the headers announce 11 bytes of it. The inner break
        // leaves only this loop, on a failed send or a stop.
        for (const char c : status_line + headers) {
          if (::send(client, &c, 1, MSG_NOSIGNAL) != 1 || !pause(std::chrono::milliseconds(100)))
            break;
        }
        break;
      case Mode::garbage:
        send_text(client, "this is not http\r\n\r\n");
        break;
    }
  }

  Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by `mutex_`, like `requests_` and `on_request_`; once true it stays true.
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::function<void(const Request&)> on_request_;
  std::thread thread_;
};

}  // namespace pellora::testing
