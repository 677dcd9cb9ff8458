#include "pellora/platform/opener.hpp"

namespace pellora::platform {

OpenerScope default_opener_scope() {
  return OpenerScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point: the last "*" seen.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_in_scope(const OpenerScope& scope, std::string_view url) {
  for (const auto& d : scope.deny)
    if (glob_match(d, url)) return false;
  for (const auto& a : scope.allow)
    if (glob_match(a, url)) return true;
  return false;
}

}  // namespace pellora::platform
