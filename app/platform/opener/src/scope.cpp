/*
 * Decides by glob whether an address may be opened: a deny match wins over an allow match, and an
 * address matching neither list is refused.
 */
#include "pellora/platform/opener.hpp"

namespace pellora::platform {

OpenerScope default_opener_scope() {
  return OpenerScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
}

bool url_in_scope(const OpenerScope& scope, std::string_view url) {
  for (const auto& d : scope.deny)
    if (glob_match(d, url)) return false;
  for (const auto& a : scope.allow)
    if (glob_match(a, url)) return true;
  return false;
}

}  // namespace pellora::platform
