#pragma once
// File helpers shared by every writer of files the user must not lose.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "pellora/core/result.hpp"

namespace pellora {

// Writes `content` to the file at `path` so that the file keeps what it had (docs/files.md):
// a temporary file in the same folder, given the old file's owner, extended attributes (ACLs
// among them) and mode, flushed, then renamed over it. The file is written in place instead when
// it has other hard links, when the folder refuses the temporary file or the rename, or when the
// owner or an attribute cannot be carried over; that write claims the new length first, so a full
// disk or a size limit refuses it with the old text whole. A file the user may not write is refused
// with the system's error; no temporary file is left behind, and one left by a writer that died is
// removed. A symbolic link is followed and stays a link. A new file gets 0666 before the umask.
// Errors read "{} (os error {})".
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The same write, for a file another program may save meanwhile: `still_current` is asked at the
// last moment before the file is replaced (the new text already flushed beside it) or written in
// place; when it answers false nothing changes and the answer is false.
Result<bool> write_file_if_unchanged(const std::filesystem::path& path, std::string_view content,
                                     const std::function<bool()>& still_current);

// Creates the folder and its missing ancestors (0777 before the umask); an existing one is fine.
Result<void> create_folders(const std::filesystem::path& folder);

// The whole file as bytes; errors read "{} (os error {})".
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace pellora

namespace pellora {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace pellora
