#pragma once

#include <string>
#include <string_view>

// UTF-8 handling for the forwarder's arguments, standard input and environment.
namespace pellora::hook {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence with U+FFFD, the way most decoders do.
std::string to_utf8_lossy(std::string_view bytes);

// Both expect valid UTF-8 and strip Unicode White_Space code points.
std::string_view trim_start(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace pellora::hook
