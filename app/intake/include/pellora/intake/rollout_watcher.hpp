#pragma once
// The Codex session-log watcher: follows `rollout-*.jsonl` files below ~/.codex/sessions and
// turns their task events into Codex state updates.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pellora/core/agent.hpp"
#include "pellora/core/result.hpp"
#include "pellora/core/runtime.hpp"

namespace pellora {

// ~/.codex/sessions, or ./.codex/sessions without a home folder.
std::filesystem::path codex_sessions_root();

// Appends every session-log file found at any depth below `folder`, in path order. Links to
// folders are followed, but no folder (by device and inode) is entered twice in one call, so
// link cycles end. A folder that cannot be listed adds nothing; an entry that cannot be read is
// an error.
Result<void> collect_rollout_files(const std::filesystem::path& folder,
                                   std::vector<std::filesystem::path>& out);

// True for a file name that begins with "rollout-", ends with ".jsonl" and is valid UTF-8.
bool is_rollout_file_name(std::string_view name);

struct NewLines {
  std::vector<std::string> lines;  // without their "\n" or "\r\n"
  std::uint64_t offset = 0;        // just past the last newline, or the file's shorter length
};

// The complete lines after `offset`; an unfinished last line waits. A file now shorter than
// `offset` gives no lines and its length as the new offset.
// How much of a session log is read at a time.
inline constexpr std::size_t kSessionLogPieceBytes = std::size_t{1} << 20;

// Hands the complete lines after `offset` to `on_line` in file order (without their "\n" or
// "\r\n"), reading about `piece_bytes` at a time: more only to finish a line longer than that,
// which is handed over whole. `offset` moves past each piece's lines once they are handed over, so
// after an error it still marks what was consumed. A complete line that is not valid UTF-8 is
// consumed without being handed over; an unfinished last line waits. When the file is no longer
// than `offset`, `offset` becomes its length. Returns the number of bytes read.
Result<std::uint64_t> read_new_lines(const std::filesystem::path& path, std::uint64_t& offset,
                                     std::size_t piece_bytes,
                                     const std::function<void(std::string_view)>& on_line);

// Which file a path named when it was last read: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Where a log stands between reads: `offset` as above, how far the bytes after it were looked
// through without a newline (an unfinished last line; `offset` when there is none), and the file
// that search was made in (none before the first read).
struct LogPosition {
  std::uint64_t offset = 0;
  std::uint64_t searched = 0;
  std::optional<FileIdentity> file;
};

// The same, for a log read again and again: an unfinished last line seen before is not read again
// until bytes follow it; only those are searched for its newline, and once it is found the line is
// read and handed over whole as above. A file shorter than `searched`, or another file now under
// the path (one renamed over it), is searched from `offset` again. Returns the number of bytes
// read.
Result<std::uint64_t> read_new_lines(const std::filesystem::path& path, LogPosition& position,
                                     std::size_t piece_bytes,
                                     const std::function<void(std::string_view)>& on_line);

// The same lines collected, with the offset after them.
Result<NewLines> read_new_complete_lines(const std::filesystem::path& path, std::uint64_t offset);

// An `event_msg` line whose payload type is a task start, completion, abort or error.
std::optional<StateUpdate> map_codex_rollout_line(std::string_view line);

struct RolloutWatcherOptions {
  // What one read of a log takes at most, besides one unfinished line (smaller in tests).
  std::size_t piece_bytes = kSessionLogPieceBytes;
};

// One watcher's memory: the position table and the first-pass flag. Owned by one thread.
class CodexRolloutWatcher {
 public:
  CodexRolloutWatcher(std::filesystem::path root, AppRuntime runtime,
                      std::shared_ptr<AppHandle> app, RolloutWatcherOptions options = {});

  // One pass: collect, sort, read what is new, apply each mapped line for Codex and send the
  // "status" event after each update that applied.
  void run_pass();

  // The stored offset of a path as the search spelled it, if any (for tests and tools).
  std::optional<std::uint64_t> offset_of(const std::filesystem::path& path) const;

  // The bytes read from logs over all passes so far (for tests and tools).
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  std::filesystem::path root_;
  AppRuntime runtime_;
  std::shared_ptr<AppHandle> app_;
  RolloutWatcherOptions options_;
  std::unordered_map<std::string, LogPosition> offsets_;
  std::uint64_t bytes_read_ = 0;
  bool first_pass_done_ = false;
};

// Starts the watcher on codex_sessions_root() on a detached background thread: one pass, one
// second's sleep, for the life of the process.
void start_codex_rollout_watcher(AppRuntime runtime, std::shared_ptr<AppHandle> app);

}  // namespace pellora
