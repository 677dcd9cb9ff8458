/*
 * Runs a TLS server on one thread, which accepts a connection, reads the request up to the blank
 * line and hands the connection to the test's script. The script, the stop flag and the active
 * descriptor are shared with the test's thread under one mutex. Stopping has to reach the thread
 * wherever it waits: a socket shutdown ends blocked TLS calls, a pipe ends a pause, and a short
 * poll limit ends the wait for clients.
 */
#include "scripted_https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "test_support.hpp"

namespace pellora::test {

bool ScriptedHttpsServer::Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // SSL_write takes an int length, so a larger view goes out in pieces of at most 1 MiB.
    int n = SSL_write(ssl_, bytes.data(),
                      static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ScriptedHttpsServer::Connection::pause(std::chrono::milliseconds how_long) {
  // The client sends nothing after its request: anything readable is its goodbye.
  pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {server_.wake_[0], POLLIN, 0}};
  const auto until = std::chrono::steady_clock::now() + how_long;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // A signal may cut the poll short; the loop then waits only for the time still left, so the
    // pause keeps its full length.
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n > 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

ScriptedHttpsServer::ScriptedHttpsServer(const std::filesystem::path& cert,
                                         const std::filesystem::path& key) {
  // A client that goes away mid-answer must fail the write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load the server certificate");
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

ScriptedHttpsServer::~ScriptedHttpsServer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // Makes a blocked read or write in the serving thread return. The byte written to the pipe
    // next is never read back, so every later pause also returns false at once.
    if (active_ >= 0) ::shutdown(active_, SHUT_RDWR);
  }
  (void)!::write(wake_[1], "x", 1);
  // The thread uses the listener, the pipe and ctx_, so they are released only after it has ended.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  SSL_CTX_free(ctx_);
}

void ScriptedHttpsServer::serve(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::string ScriptedHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void ScriptedHttpsServer::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ++connections_;
    {
      std::lock_guard lock(mutex_);
      active_ = conn;
      // The destructor may have set stop_ while active_ was still -1 and so had nothing to shut
      // down; this catches that connection.
      if (stop_) ::shutdown(conn, SHUT_RDWR);
    }
    handle(conn);
    {
      std::lock_guard lock(mutex_);
      // Cleared before the close, so the destructor cannot shut down a descriptor number that has
      // since been reused.
      active_ = -1;
    }
    ::close(conn);
  }
}

void ScriptedHttpsServer::handle(int conn) {
  timeval limit{10, 0};  // a client that never sends its request
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, conn);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    Script script;
    {
      std::lock_guard lock(mutex_);
      // The script runs on a copy with the mutex free. Otherwise serve() and the destructor would
      // wait for a script that may never end by itself.
      script = script_;
    }
    if (request.find("\r\n\r\n") != std::string::npos && script) {
      Connection c(*this, ssl, conn);
      script(c);
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
}

}  // namespace pellora::test
