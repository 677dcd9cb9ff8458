#pragma once

#include <chrono>
#include <string>

namespace pellora {

// RFC 3339 UTC: "2026-05-01T10:00:00.123+00:00"; the fraction (3, 6 or 9 digits, the fewest
// that show it exactly) only when not zero.
std::string format_rfc3339(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

}  // namespace pellora
