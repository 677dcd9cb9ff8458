#pragma once
// A plain-HTTP server on 127.0.0.1 that answers every request with one fixed response and
// counts the connections it accepted, so a test can tell that nothing reached it.

#include <atomic>
#include <string>
#include <thread>

namespace pellora::test {

class PlainHttpServer {
 public:
  explicit PlainHttpServer(std::string response);
  ~PlainHttpServer();
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;

  std::string url(const std::string& path) const;
  int connections() const { return connections_; }

 private:
  void serve();

  std::string response_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace pellora::test
