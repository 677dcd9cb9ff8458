#pragma once

#include <cstring>
#include <string>

namespace pellora::platform {

// "{} (os error {})", the system's description of errno and its number.
inline std::string os_error_text_of(int err) {
  const char* desc = strerrordesc_np(err);
  return std::string(desc ? desc : "Unknown error") + " (os error " + std::to_string(err) + ")";
}

}  // namespace pellora::platform
