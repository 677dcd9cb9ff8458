#pragma once
// Blocking HTTPS GET, made by curl(1) in a child process. Only https is spoken
// (redirects included); the peer's certificate and host name are always verified.
//
// curl is the system's own (/usr/bin/curl or /bin/curl), run with an environment of its own
// that holds nothing but the proxy settings: a curl earlier on PATH, CURL_CA_BUNDLE or
// SSLKEYLOGFILE in the app's environment change nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pellora/core/result.hpp"

namespace pellora::platform {

struct HttpsOptions {
  std::optional<std::filesystem::path> ca_file;  // replaces the system's trusted authorities
  std::string user_agent;
  // Each limit fails the transfer with its own text; 0 turns it off.
  std::uint64_t max_body = 0;             // bytes of the body, whatever the headers say
  std::chrono::milliseconds deadline{0};  // the whole transfer, connection included
  std::uint64_t min_speed = 1;            // bytes a second, averaged over speed_window
  std::chrono::seconds speed_window{60};
};

struct HttpsHandlers {
  // Once, when the body begins (or the transfer ends without one); the total length when known.
  std::function<void(std::optional<std::uint64_t>)> on_start;
  std::function<void(std::string_view)> on_chunk;
};

bool is_https_url(std::string_view url);

// Fails on transport errors and on any answer outside 2xx.
Result<void> https_get(const std::string& url, const HttpsOptions& options,
                       const HttpsHandlers& handlers);

}  // namespace pellora::platform
