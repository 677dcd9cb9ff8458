#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace pellora::hook {

// The answer's status code, or a description of why there was none.
using PostOutcome = std::variant<unsigned, std::string>;

// One POST of a JSON body over plain HTTP; no retry, no proxy, the answer's body is never read.
// The deadline covers connecting, sending and receiving the status line and headers.
PostOutcome post_json(std::string_view url, std::string body,
                      std::chrono::steady_clock::duration deadline);

}  // namespace pellora::hook
