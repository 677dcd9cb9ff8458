#include "pellora/intake/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include "pellora/core/fatal.hpp"
#include "routes.hpp"

namespace pellora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using intake_detail::BodyNeed;
using intake_detail::Reply;
using intake_detail::Routes;

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

class Session;

// The open connections, each in the group of what it waits for, oldest first. Server thread only.
class Connections {
 public:
  // Closing: draining after the last reply. Idle: served, waiting for its next request. Waiting:
  // everything else, new connections and requests under way, in the order they came.
  enum Group : std::uint8_t { Closing, Idle, Waiting, kGroups, None = kGroups };
  using List = std::list<Session*>;

  void place(Session* session, Group group, List::iterator& where, Group& current) {
    if (current != None) {
      lists_[current].erase(where);
    } else {
      count_.fetch_add(1, std::memory_order_relaxed);
    }
    lists_[group].push_back(session);
    where = std::prev(lists_[group].end());
    current = group;
  }
  void remove(List::iterator where, Group& current) {
    if (current == None) return;
    lists_[current].erase(where);
    current = None;
    count_.fetch_sub(1, std::memory_order_relaxed);
    if (size() <= kLowWater && peak_ > kBurst) {
      peak_ = 0;
      if (on_burst_over) on_burst_over();
    }
  }
  void opened() { peak_ = std::max(peak_, size() + 1); }
  // Any thread.
  std::size_t size() const { return count_.load(std::memory_order_relaxed); }
  // The connection to give up first: one already closing, then the longest idle, then the one
  // that came first, so a new client is the last to go.
  Session* oldest() const {
    for (const auto& list : lists_) {
      if (!list.empty()) return list.front();
    }
    return nullptr;
  }

  // Called once the connections of a burst are nearly all gone.
  std::function<void()> on_burst_over;

 private:
  static constexpr std::size_t kBurst = 64;
  static constexpr std::size_t kLowWater = 8;
  std::array<List, kGroups> lists_;
  std::atomic<std::size_t> count_{0};
  std::size_t peak_ = 0;
};

struct ServerContext {
  Routes& routes;
  Connections& connections;
  const HttpServerLimits& limits;
};

// One client connection. Lives as long as an operation of its own is pending; every handler
// runs on the server thread, so the routes are never entered twice at once.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerContext context)
      : socket_(std::move(socket)), context_(context), deadline_(socket_.get_executor()) {}
  ~Session() { context_.connections.remove(where_, group_); }

  void start() { wait_for_request(); }

  // Closes at once, without a last drain: the server needs the descriptor.
  void evict() {
    closing_ = true;
    finish();
  }

 private:
  // Holds no buffer while nothing comes: the first byte starts the request's clock.
  void wait_for_request() {
    if (buffer_.size() > 0) return read_header();  // pipelined: the next request is here
    buffer_.shrink_to_fit();
    // A new connection keeps its place among the waiting ones, in the order they came; one that
    // has been served waits as idle until its next request.
    context_.connections.place(this, served_ ? Connections::Idle : Connections::Waiting, where_,
                               group_);
    arm(context_.limits.idle_time);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      self->read_header();
    });
  }

  void read_header() {
    if (group_ != Connections::Waiting || served_) {
      context_.connections.place(this, Connections::Waiting, where_, group_);
    }
    arm(context_.limits.request_time);
    parser_.emplace();
    parser_->body_limit(kMaxRequestBodyBytes);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  static bool peer_ended(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  void on_header(beast::error_code ec) {
    if (peer_ended(ec)) return finish();
    // A length field past the limit trips it here, with the header complete.
    if (ec && ec != http::error::body_limit) return close();
    const auto& req = parser_->get();
    std::string_view method = req.method_string();
    std::string_view target = req.target();
    head_ = req.method() == http::verb::head;
    version_ = req.version();
    keep_alive_ = req.keep_alive();

    auto host = req.find(http::field::host);
    bool host_present = host != req.end();
    bool origin_present = req.find(http::field::origin) != req.end();
    if (Routes::refused(host_present ? std::string_view(host->value()) : std::string_view{},
                        host_present, origin_present)) {
      return send(Routes::error_reply(403, "forbidden"));
    }
    if (ec) return send_too_large();

    if (context_.routes.body_need(method, target) == BodyNeed::None) {
      return send(context_.routes.answer_without_body(method, target));
    }
    target_ = std::string(target);
    if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      http::async_write(socket_, *cont,
                        [self = shared_from_this(), cont](beast::error_code, std::size_t) {
                          // A failed interim reply is ignored; the body read reports a dead peer.
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    if (closing_) return;
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return send_too_large();
    if (peer_ended(ec)) return finish();
    if (ec) return close();
    std::string body = std::move(parser_->get().body());
    send(context_.routes.answer_with_body(target_, body));
  }

  void send_too_large() {
    // The header is complete when the limit trips, whether on its length field or mid-body.
    head_ = parser_->get().method() == http::verb::head;
    version_ = parser_->get().version();
    keep_alive_ = false;
    parser_.reset();
    send(Routes::error_reply(
        413, "payload_too_large",
        "request body exceeds " + std::to_string(kMaxRequestBodyBytes) + " bytes"));
  }

  void send(Reply reply) {
    if (closing_) return;
    // A body left unread would be taken for the next request; close instead.
    if (parser_ && !parser_->is_done()) keep_alive_ = false;
    parser_.reset();
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version_ ? version_ : 11);
    res->set(http::field::content_type, "application/json");
    res->keep_alive(keep_alive_);
    std::size_t length = reply.body.size();
    if (!head_) res->body() = std::move(reply.body);
    res->content_length(length);
    arm(context_.limits.request_time);
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !self->keep_alive_) return self->close();
                        self->served_ = true;
                        self->wait_for_request();
                      });
  }

  // Ends the connection after the last reply. What the client still sends (a body that was not
  // read) is read and dropped until its end of file, for a moment at most: closing with unread
  // bytes would reset the connection, and the client could lose the reply it has not read yet.
  void close() {
    if (closing_) return;
    closing_ = true;
    context_.connections.place(this, Connections::Closing, where_, group_);
    buffer_ = {};
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.non_blocking(true, ignored);
    arm(kDrainTime);
    drain();
  }

  // Waits for bytes without a buffer of its own and reads them into the stack.
  void drain() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      char sink[4096];
      for (;;) {
        std::size_t n = self->socket_.read_some(asio::buffer(sink), ec);
        if (ec == asio::error::would_block) return self->drain();
        if (ec || n == 0) return self->finish();
      }
    });
  }

  void finish() {
    closing_ = true;
    context_.connections.remove(where_, group_);
    beast::error_code ignored;
    deadline_.cancel();
    socket_.close(ignored);
  }

  // One clock per connection, for whatever it waits on now; re-arming replaces the last one.
  void arm(std::chrono::milliseconds bound) {
    std::uint64_t turn = ++turn_;
    deadline_.expires_after(bound);
    deadline_.async_wait([weak = weak_from_this(), turn](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->turn_ != turn) return;
      self->closing_ = true;
      self->finish();
    });
  }

  static constexpr auto kDrainTime = std::chrono::seconds(2);

  tcp::socket socket_;
  ServerContext context_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string target_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool closing_ = false;
  bool served_ = false;
  asio::steady_timer deadline_;
  std::uint64_t turn_ = 0;
  Connections::List::iterator where_;
  Connections::Group group_ = Connections::None;
};

}  // namespace

std::size_t default_max_connections() {
  rlimit limit{};
  rlim_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    soft = limit.rlim_cur;
  }
  return std::clamp<std::size_t>(static_cast<std::size_t>(soft / 4), 16, 1024);
}

struct LocalHttpServer::Impl {
  Impl(AppRuntime runtime, std::shared_ptr<AppHandle> app, std::shared_ptr<DeviceRoutes> devices,
       HttpServerLimits server_limits)
      : events(std::move(app)),
        limits(server_limits),
        routes(std::move(runtime), events, std::move(devices)),
        acceptor(io),
        retry_timer(io),
        trim_timer(io) {
    if (limits.max_connections == 0) limits.max_connections = default_max_connections();
    // What a burst of connections took, freed now, goes back to the system.
    connections.on_burst_over = [this] {
      trim_timer.expires_after(std::chrono::milliseconds(200));
      trim_timer.async_wait([](beast::error_code ec) {
        if (!ec) ::malloc_trim(0);
      });
    };
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::no_descriptors) {
          if (Session* oldest = connections.oldest()) {
            oldest->evict();
            return accept();
          }
        }
        // Out of descriptors with nothing to give up, and the like: wait rather than spin.
        retry_timer.expires_after(std::chrono::milliseconds(50));
        retry_timer.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      while (connections.size() >= limits.max_connections) {
        Session* oldest = connections.oldest();
        if (!oldest) break;
        oldest->evict();
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      connections.opened();
      std::make_shared<Session>(std::move(socket), ServerContext{routes, connections, limits})
          ->start();
      accept();
    });
  }

  ~Impl() { connections.on_burst_over = nullptr; }

  intake_detail::EventSender events;
  HttpServerLimits limits;
  Connections connections;  // outlives the sessions that io still holds
  asio::io_context io{1};
  Routes routes;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  asio::steady_timer trim_timer;
};

LocalHttpServer::LocalHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalHttpServer::~LocalHttpServer() = default;

Result<std::unique_ptr<LocalHttpServer>> LocalHttpServer::bind(
    const std::string& address, AppRuntime runtime, std::shared_ptr<AppHandle> app,
    std::shared_ptr<DeviceRoutes> devices, HttpServerLimits limits) {
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(std::move(runtime), std::move(app), std::move(devices), limits);
  } catch (const std::system_error&) {
    return make_error("failed to spawn thread");
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return make_error("invalid socket address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);

  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return make_error(error_text(ec));
  if (endpoints.empty()) return make_error("could not resolve to any addresses");
  tcp::endpoint endpoint = endpoints.begin()->endpoint();

  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error(error_text(ec));
  impl->accept();
  return std::unique_ptr<LocalHttpServer>(new LocalHttpServer(std::move(impl)));
}

std::uint16_t LocalHttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void LocalHttpServer::run() {
  impl_->io.run();
}

void LocalHttpServer::stop() {
  impl_->io.stop();
}

void LocalHttpServer::flush_events() {
  impl_->events.flush();
}

std::size_t LocalHttpServer::open_connections() const {
  return impl_->connections.size();
}

void start_http_server(AppRuntime runtime, std::shared_ptr<AppHandle> app,
                       std::shared_ptr<DeviceRoutes> devices) {
  start_http_server_at("127.0.0.1:" + std::to_string(kServicePort), std::move(runtime),
                       std::move(app), std::move(devices));
}

void start_http_server_at(std::string address, AppRuntime runtime, std::shared_ptr<AppHandle> app,
                          std::shared_ptr<DeviceRoutes> devices) {
  spawn_background_thread(
      "http-server", [address = std::move(address), runtime = std::move(runtime),
                      app = std::move(app), devices = std::move(devices)]() mutable {
        name_this_thread("pl-http");
        auto server =
            LocalHttpServer::bind(address, std::move(runtime), std::move(app), std::move(devices));
        if (!server) {
          std::fprintf(stderr, "traffic-light http server failed: %s\n",
                       server.error().message.c_str());
          return;
        }
        (*server)->run();
      });
}

}  // namespace pellora
