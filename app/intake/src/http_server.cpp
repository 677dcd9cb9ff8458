#include "pellora/intake/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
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

// One client connection. Lives as long as an operation of its own is pending; every handler
// runs on the server thread, so the routes are never entered twice at once.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Routes& routes)
      : socket_(std::move(socket)), routes_(routes), drain_timer_(socket_.get_executor()) {}

  void start() { read_header(); }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBodyBytes);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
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

    if (routes_.body_need(method, target) == BodyNeed::None) {
      return send(routes_.answer_without_body(method, target));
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
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return send_too_large();
    if (ec) return close();
    std::string body = std::move(parser_->get().body());
    send(routes_.answer_with_body(target_, body));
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
    // A body left unread would be taken for the next request; close instead.
    if (parser_ && !parser_->is_done()) keep_alive_ = false;
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version_ ? version_ : 11);
    res->set(http::field::content_type, "application/json");
    res->keep_alive(keep_alive_);
    std::size_t length = reply.body.size();
    if (!head_) res->body() = std::move(reply.body);
    res->content_length(length);
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !self->keep_alive_) return self->close();
                        self->read_header();
                      });
  }

  // Ends the connection after the last reply. What the client still sends (a body that was not
  // read) is read and dropped for a moment first: closing with unread bytes would reset the
  // connection, and the client could lose the reply it has not read yet.
  void close() {
    if (closing_) return;
    closing_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drain_timer_.expires_after(kDrainTime);
    drain_timer_.async_wait([self = shared_from_this()](beast::error_code) { self->finish(); });
    drain_buffer_ = std::make_unique<char[]>(kDrainChunk);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drain_buffer_.get(), kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->finish();
                              self->drain();
                            });
  }

  void finish() {
    beast::error_code ignored;
    drain_timer_.cancel();
    socket_.close(ignored);
  }

  static constexpr auto kDrainTime = std::chrono::seconds(2);
  static constexpr std::size_t kDrainChunk = 64 * 1024;

  tcp::socket socket_;
  Routes& routes_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string target_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool closing_ = false;
  asio::steady_timer drain_timer_;
  std::unique_ptr<char[]> drain_buffer_;
};

}  // namespace

struct LocalHttpServer::Impl {
  Impl(AppRuntime runtime, std::shared_ptr<AppHandle> app, std::shared_ptr<DeviceRoutes> devices)
      : events(std::move(app)),
        routes(std::move(runtime), events, std::move(devices)),
        acceptor(io),
        retry_timer(io) {}

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors and the like: wait a little rather than spin.
        retry_timer.expires_after(std::chrono::milliseconds(50));
        retry_timer.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), routes)->start();
      accept();
    });
  }

  intake_detail::EventSender events;
  asio::io_context io{1};
  Routes routes;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
};

LocalHttpServer::LocalHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalHttpServer::~LocalHttpServer() = default;

Result<std::unique_ptr<LocalHttpServer>> LocalHttpServer::bind(
    const std::string& address, AppRuntime runtime, std::shared_ptr<AppHandle> app,
    std::shared_ptr<DeviceRoutes> devices) {
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(std::move(runtime), std::move(app), std::move(devices));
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
