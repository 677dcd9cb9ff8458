#pragma once
// The three ways the agents' files quote a path inside a command.

#include <string>
#include <string_view>

namespace pellora::integrations::detail {

inline std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (std::size_t hit; (hit = text.find(from, i)) != std::string_view::npos;
       i = hit + from.size()) {
    out.append(text.substr(i, hit - i));
    out.append(to);
  }
  out.append(text.substr(i));
  return out;
}

// ' becomes '\'' (a single quote inside a single-quoted shell word).
inline std::string single_quote_escape(std::string_view s) {
  return replace_all(s, "'", "'\\''");
}
// " becomes \".
inline std::string double_quote_escape(std::string_view s) {
  return replace_all(s, "\"", "\\\"");
}
// \ becomes \\.
inline std::string double_backslashes(std::string_view s) {
  return replace_all(s, "\\", "\\\\");
}

}  // namespace pellora::integrations::detail
