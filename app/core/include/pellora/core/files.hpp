#pragma once
// File helpers shared by every writer of files the user must not lose.

#include <filesystem>
#include <string>
#include <string_view>

#include "pellora/core/result.hpp"

namespace pellora {

// Replaces the file at `path` with `content` the safe way: a temporary file in the same folder,
// flushed, then renamed over the target. When `path` is a symbolic link the file it points to is
// replaced and the link stays. An existing file keeps its permission bits; a new one gets 0666
// before the umask. Errors read "{} (os error {})".
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Creates the folder and its missing ancestors (0777 before the umask); an existing one is fine.
Result<void> create_folders(const std::filesystem::path& folder);

// The whole file as bytes; errors read "{} (os error {})".
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace pellora

namespace pellora {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace pellora
