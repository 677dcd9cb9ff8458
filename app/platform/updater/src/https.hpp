#pragma once
// Blocking HTTPS GET, made by curl(1) in a child process. Only https is spoken
// (redirects included); the peer's certificate and host name are always verified.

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
