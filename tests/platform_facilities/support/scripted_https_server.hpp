#pragma once
// A loopback HTTPS server (OpenSSL in a thread of the test) whose answer a test writes as the
// transfer goes: one that never ends, one that drips a few bytes a second, one whose headers
// promise more than any limit. One connection at a time; each runs the script set last.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace pellora::test {

class ScriptedHttpsServer {
 public:
  class Connection {
   public:
    // False once the client has gone or the server stops.
    bool send(std::string_view bytes);
    bool pause(std::chrono::milliseconds how_long);

   private:
    friend class ScriptedHttpsServer;
    Connection(ScriptedHttpsServer& server, SSL* ssl, int fd)
        : server_(server), ssl_(ssl), fd_(fd) {}
    ScriptedHttpsServer& server_;
    SSL* ssl_;
    int fd_;
  };
  // Runs after the request's headers have arrived; the connection closes when it returns.
  using Script = std::function<void(Connection&)>;

  ScriptedHttpsServer(const std::filesystem::path& cert, const std::filesystem::path& key);
  ~ScriptedHttpsServer();
  ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
  ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

  void serve(Script script);
  std::string url(const std::string& path) const;  // https://127.0.0.1:<port>/<path>
  int connections() const { return connections_; }

 private:
  void run();
  void handle(int conn);

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  int wake_[2] = {-1, -1};  // written once when the server stops
  bool stop_ = false;       // under mutex_
  int active_ = -1;         // the connection being served, under mutex_
  Script script_;           // under mutex_
  std::thread thread_;
};

}  // namespace pellora::test
