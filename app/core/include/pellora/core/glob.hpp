#pragma once

#include <string_view>

namespace pellora {

// Glob over the whole text: "*" matches any run of characters ("/" included), "?" any one.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace pellora
