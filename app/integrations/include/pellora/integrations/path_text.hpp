#pragma once
// Paths as the integrations see them: byte strings split into components on "/", shown as UTF-8
// text. Pure functions; any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace pellora::integrations {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);

// The path's text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// `base` + "/" + `component`; no separator is added when `base` is empty or already ends in "/".
std::string join_path_text(std::string_view base, std::string_view component);

// Component-wise order: the root sorts before "." and "..", those before any name, names by their
// bytes; repeated and trailing separators and inner "." make no difference.
int compare_paths(std::string_view a, std::string_view b);
inline bool same_path(std::string_view a, std::string_view b) {
  return compare_paths(a, b) == 0;
}

}  // namespace pellora::integrations
