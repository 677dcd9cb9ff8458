/*
 * Sends one HTTP request and reports either the status code or a text saying what failed. The URL
 * is first turned into endpoints, a Host value and a path; a URL that fails there never reaches
 * the network exchange. The exchange then runs as a chain of callbacks, each starting the next
 * step only on success, while the caller's thread drives the io_context until no work is left.
 */
#include "http_post.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <vector>

namespace pellora::hook {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

constexpr const char* kUserAgent = "pellora-hook/0.1.11";

// Filled only when resolve_target returns nullopt; after an error it may be partly set and must
// not be used.
struct Target {
  std::vector<tcp::endpoint> endpoints;
  std::string host_header;
  std::string path;
};

// Fills target, or returns why the URL cannot be used.
std::optional<std::string> resolve_target(std::string_view text, Target& target) {
  if (text.empty()) return "empty URL";
  const auto quoted = "\"" + std::string(text) + "\"";
  const auto parsed = urls::parse_uri(text);
  if (!parsed) return "invalid URL " + quoted + ": " + parsed.error().message();
  const urls::url_view& url = *parsed;
  if (url.scheme_id() != urls::scheme::http)
    return "unsupported URL scheme \"" + std::string(url.scheme()) + "\" (plain http only)";

  // Read by hand: port_number() wraps values above 65535 instead of refusing them.
  unsigned long port = 80;
  // Checking after each digit also keeps a very long number from overflowing: 70000 passes at 7000
  // and is refused at the last digit. An absent or empty port leaves 80.
  if (const auto digits = url.port(); !digits.empty()) {
    port = 0;
    for (const char c : digits) {
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return "invalid port in URL " + quoted;
    }
  }

  // Literal addresses become a single endpoint without a lookup; a name may give several, which
  // the connect step tries in turn.
  switch (url.host_type()) {
    case urls::host_type::ipv4:
      target.endpoints.emplace_back(asio::ip::address_v4(url.host_ipv4_address().to_uint()),
                                    static_cast<std::uint16_t>(port));
      break;
    case urls::host_type::ipv6:
      target.endpoints.emplace_back(asio::ip::address_v6(url.host_ipv6_address().to_bytes()),
                                    static_cast<std::uint16_t>(port));
      break;
    case urls::host_type::name: {
      const std::string name = url.host_name();
      if (name.empty()) return "URL " + quoted + " has no host";
      asio::io_context ioc;
      tcp::resolver resolver(ioc);
      boost::system::error_code ec;
      const auto results = resolver.resolve(name, std::to_string(port), ec);
      if (ec) return "cannot resolve host \"" + name + "\": " + ec.message();
      for (const auto& entry : results) target.endpoints.push_back(entry.endpoint());
      break;
    }
    default:
      return "URL " + quoted + " has no usable host";
  }

  target.host_header = url.encoded_host_and_port();
  target.path = url.encoded_target();
  // A request line needs a path that starts with a slash: an empty target becomes "/", and "?a=1"
  // becomes "/?a=1".
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  return std::nullopt;
}

// One exchange on a single-threaded io_context. The stream's deadline is set once, so connecting,
// writing and reading the header all share the same time budget.
class Exchange {
 public:
  Exchange(asio::io_context& ioc, std::string url, http::request<http::string_body> request)
      : stream_(ioc), url_(std::move(url)), request_(std::move(request)) {}

  // Only queues the connect; nothing proceeds until the io_context runs. The callbacks capture
  // this, and the stream works on the request and buffer held here, so the object must stay in
  // place until run() returns.
  void start(const std::vector<tcp::endpoint>& endpoints,
             std::chrono::steady_clock::time_point deadline) {
    stream_.expires_at(deadline);
    stream_.async_connect(endpoints, [this](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return fail("error connecting to", ec);
      http::async_write(stream_, request_, [this](beast::error_code ec, std::size_t) {
        if (ec) return fail("error sending request to", ec);
        // Stops after the header, so an answer with a body is still accepted and any status code,
        // 500 included, counts as an outcome.
        http::async_read_header(stream_, buffer_, parser_,
                                [this](beast::error_code ec, std::size_t) {
                                  if (ec) return fail("error reading answer from", ec);
                                  outcome_ = static_cast<unsigned>(parser_.get().result_int());
                                });
      });
    });
  }

  PostOutcome outcome() const { return outcome_; }

 private:
  void fail(const char* what, beast::error_code ec) {
    outcome_ = std::string(what) + " " + url_ + ": " + ec.message();
  }

  beast::tcp_stream stream_;
  std::string url_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  http::response_parser<http::empty_body> parser_;
  PostOutcome outcome_{std::string("no answer")};
};

}  // namespace

PostOutcome post_json(std::string_view url, std::string body,
                      std::chrono::steady_clock::duration deadline) {
  // Taken before the URL is resolved, so time spent on a name lookup comes out of the same budget.
  const auto due = std::chrono::steady_clock::now() + deadline;

  Target target;
  if (auto error = resolve_target(url, target)) return *error;

  http::request<http::string_body> request{http::verb::post, target.path, 11};
  request.set(http::field::host, target.host_header);
  request.set(http::field::user_agent, kUserAgent);
  request.set(http::field::accept, "*/*");
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it must follow the body assignment.
  request.prepare_payload();

  asio::io_context ioc{1};
  // Declared after the io_context so that it is destroyed first: its stream depends on that
  // context.
  Exchange exchange(ioc, std::string(url), std::move(request));
  exchange.start(target.endpoints, due);
  // Returns once no callback is pending, after the header has arrived or a step has failed, so the
  // outcome is final when read.
  ioc.run();
  return exchange.outcome();
}

}  // namespace pellora::hook
