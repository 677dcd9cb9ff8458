#pragma once
// The local HTTP interface (plain HTTP on loopback, port 3218).
//
// Threading: one thread runs the server's event loop; it reads requests from every connection
// asynchronously and runs the handlers one at a time, in the order the requests became complete.
// A half-sent request or an idle keep-alive connection never holds back another connection, but a
// slow handler (the USB scan) holds back every later request. Shared state is reached only
// through AppRuntime. The "status" event of each change that applied is handed, after the
// runtime lock is released, to a sender thread of the server's own that sends the events in
// order, so that serialising them never holds back the next request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pellora/core/records.hpp"
#include "pellora/core/result.hpp"
#include "pellora/core/runtime.hpp"
#include "pellora/intake/device_routes.hpp"

namespace pellora {

// Bodies larger than this are answered 413 "payload_too_large" and the connection is closed.
inline constexpr std::uint64_t kMaxRequestBodyBytes = 64ull * 1024 * 1024;

// What the server grants one client. A connection waiting on its client is closed when its time
// is up; past the connection cap, each new connection closes the oldest one that waits on its
// client (idle ones first), so stalled clients cannot take every descriptor.
struct HttpServerLimits {
  // From a request's first byte to its last, and again for writing the reply.
  std::chrono::milliseconds request_time{std::chrono::seconds(30)};
  // An open connection before its first request and between keep-alive requests.
  std::chrono::milliseconds idle_time{std::chrono::seconds(30)};
  // 0: derived from the process's descriptor limit (default_max_connections).
  std::size_t max_connections = 0;
};

// A quarter of the soft descriptor limit, at least 16 and at most 1024, so the rest of the app
// (the web view, the serial ports, the session-log watcher) keeps descriptors for itself.
std::size_t default_max_connections();

class LocalHttpServer {
 public:
  // Resolves `address` ("host:port"; port 0 picks a free one) and listens there. `devices` may be
  // null: the device routes that need it (POST /serial-devices/config, GET /devices/usb,
  // GET /device/v1/control) then answer 404 "not_found".
  static Result<std::unique_ptr<LocalHttpServer>> bind(const std::string& address,
                                                       AppRuntime runtime,
                                                       std::shared_ptr<AppHandle> app,
                                                       std::shared_ptr<DeviceRoutes> devices,
                                                       HttpServerLimits limits = {});
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t port() const;

  // Serves on the calling thread until stop().
  void run();
  // Safe from any thread; run() returns soon after.
  void stop();
  // Returns once every "status" event of the requests handled so far has been sent.
  void flush_events();
  // Connections open now. Any thread.
  std::size_t open_connections() const;

 private:
  struct Impl;
  explicit LocalHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the server on 127.0.0.1:3218 on a detached background thread and returns at once. When
// the address cannot be bound the thread writes "traffic-light http server failed: {}" to
// standard error and ends; the app runs on without a local interface.
void start_http_server(AppRuntime runtime, std::shared_ptr<AppHandle> app,
                       std::shared_ptr<DeviceRoutes> devices = nullptr);

// The same on another address ("host:port"), for tests that must not take the app's port.
void start_http_server_at(std::string address, AppRuntime runtime, std::shared_ptr<AppHandle> app,
                          std::shared_ptr<DeviceRoutes> devices = nullptr);

}  // namespace pellora
