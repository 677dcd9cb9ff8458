#pragma once
// Splitting a path text into components, keeping where each one stands in the text.

#include <cstddef>
#include <string_view>
#include <vector>

namespace pellora::integrations::detail {

struct Component {
  enum class Kind { Root = 0, CurDir = 1, ParentDir = 2, Normal = 3 };
  Kind kind = Kind::Normal;
  std::string_view text;
  std::size_t begin = 0;  // offsets into the split text
  std::size_t end = 0;
};

// The root "/" when the text begins with one, then every name between separators. Empty names and
// "." are dropped, except a "." that opens a relative path.
std::vector<Component> components(std::string_view path);

// The text without its last component, as it stands in `path` (trailing separators cut); false when
// there is nothing to cut (an empty path or the root alone).
bool parent_text(std::string_view path, std::string_view& parent);

}  // namespace pellora::integrations::detail
