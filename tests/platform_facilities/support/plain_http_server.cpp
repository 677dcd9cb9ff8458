/*
 * Accepts connections one after another on its own thread and sends each the same stored bytes,
 * whatever was asked. The listener is opened before the thread starts, so the port is known and
 * clients can connect once the constructor returns.
 */
#include "plain_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "test_support.hpp"

namespace pellora::test {

PlainHttpServer::PlainHttpServer(std::string response) : response_(std::move(response)) {
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

PlainHttpServer::~PlainHttpServer() {
  stop_ = true;
  // The thread polls listener_, so it has to end before the descriptor is closed.
  thread_.join();
  ::close(listener_);
}

std::string PlainHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void PlainHttpServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit is what lets the loop notice stop_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ++connections_;
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 2000) <= 0) break;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::write(conn, response_.data(), response_.size());
    ::close(conn);
  }
}

}  // namespace pellora::test
