#include "pellora/intake/rollout_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "pellora/core/config_file.hpp"
#include "pellora/core/fatal.hpp"
#include "pellora/core/json.hpp"
#include "utf8.hpp"

namespace pellora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "rollout-";
constexpr std::string_view kSuffix = ".jsonl";

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FolderId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

struct FoundFile {
  std::string path;
  bool measured = false;  // the length and identity below could be read
  std::uint64_t length = 0;
  FileIdentity identity;
};

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Walks one folder given as an open descriptor (taken over). Each folder's entries are taken in
// byte order of their names, so the files come out in path order (component by component, each
// as bytes) without a sort of the whole list. Folders are opened relative to their parent and
// files measured relative to their folder, so no path is looked up from the root again.
Result<void> collect_from(int fd, const std::string& folder, std::set<FolderId>& seen, bool measure,
                          std::vector<FoundFile>& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return {};
  }
  if (!seen.insert(FolderId{st.st_dev, st.st_ino}).second) {
    ::close(fd);
    return {};
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return {};
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};

  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return make_error(os_error_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(name, entry->d_type);
  }
  std::sort(entries.begin(), entries.end());

  for (const auto& [name, type] : entries) {
    bool is_folder = type == DT_DIR;
    bool known = false;  // `target` holds the followed metadata
    struct stat target;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      // A link counts as a folder when it leads to one; a dangling link is a plain entry.
      if (::fstatat(fd, name.c_str(), &target, 0) == 0) {
        known = true;
        is_folder = S_ISDIR(target.st_mode);
      }
    }

    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);

    if (is_folder) {
      int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child < 0) continue;  // a folder that cannot be listed adds nothing
      if (auto r = collect_from(child, path, seen, measure, out); !r) return r;
    } else if (is_rollout_file_name(name)) {
      FoundFile file;
      file.path = std::move(path);
      if (measure && !known) known = ::fstatat(fd, name.c_str(), &target, 0) == 0;
      if (known) {
        file.measured = true;
        file.length = static_cast<std::uint64_t>(target.st_size);
        file.identity = identity_of(target);
      }
      out.push_back(std::move(file));
    }
  }
  return {};
}

Result<void> collect(const fs::path& folder, bool measure, std::vector<FoundFile>& out) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  std::set<FolderId> seen;
  return collect_from(fd, folder.native(), seen, measure, out);
}

// Unicode White_Space, as UTF-8 sequences.
std::size_t whitespace_length(std::string_view s, bool at_end) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char c = at_end ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view ws : kMultiByte) {
    if (at_end ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  while (std::size_t n = whitespace_length(s, false)) s.remove_prefix(n);
  while (std::size_t n = whitespace_length(s, true)) s.remove_suffix(n);
  return s;
}

struct RolloutRow {
  std::string_view type;
  AgentState state;
  std::string_view message;
};

constexpr RolloutRow kRolloutRows[] = {
    {"task_started", AgentState::Working, "Codex 正在思考"},
    {"task_complete", AgentState::Completed, "Codex 已完成最新回复"},
    {"turn_aborted", AgentState::Completed, "Codex 回合已停止"},
    {"stream_error", AgentState::Error, "Codex 报告错误"},
    {"error", AgentState::Error, "Codex 报告错误"},
};

// Keeps what the mapper reads of a line, the top-level `type` and the `type` of the top-level
// `payload` object, while checking that the line is one JSON value; nothing else of it (tool
// outputs, images: megabytes) is built in memory. A later duplicate member wins, as in a full
// parse.
class RolloutSummary : public nlohmann::json_sax<Json> {
 public:
  // The payload's type when the line is an "event_msg" object with a payload object that has one.
  const std::string* event_type() const {
    if (!is_object_ || !has_type_ || type_ != "event_msg" || !payload_is_object_) return nullptr;
    return has_payload_type_ ? &payload_type_ : nullptr;
  }

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(&text); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object_ = true;
    const bool payload = depth_ == 1 && top_key_ == TopKey::Payload;
    value(nullptr);
    if (payload) {
      payload_is_object_ = true;
      in_payload_ = true;
    }
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(nullptr);
    ++depth_;
    return true;
  }
  bool end_object() override { return closed(); }
  bool end_array() override { return closed(); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      top_key_ = name == "type"      ? TopKey::Type
                 : name == "payload" ? TopKey::Payload
                                     : TopKey::Other;
    } else if (depth_ == 2 && in_payload_) {
      payload_key_is_type_ = name == "type";
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class TopKey { Other, Type, Payload };

  // A member's value begins (or is a scalar, when `text` is null and it is not a container).
  bool value(string_t* text) {
    if (depth_ == 1 && top_key_ == TopKey::Type) {
      has_type_ = text != nullptr;
      if (text) type_ = std::move(*text);
    } else if (depth_ == 1 && top_key_ == TopKey::Payload) {
      payload_is_object_ = false;
      has_payload_type_ = false;
    } else if (depth_ == 2 && in_payload_ && payload_key_is_type_) {
      has_payload_type_ = text != nullptr;
      if (text) payload_type_ = std::move(*text);
    }
    return true;
  }
  bool closed() {
    if (--depth_ == 1) in_payload_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool is_object_ = false;
  TopKey top_key_ = TopKey::Other;
  bool has_type_ = false;  // the top-level `type` is a string
  std::string type_;
  bool payload_is_object_ = false;
  bool in_payload_ = false;  // inside the top-level payload object, at any depth below it
  bool payload_key_is_type_ = false;
  bool has_payload_type_ = false;
  std::string payload_type_;
};

// The bytes of a log not handed over yet. Grown with realloc: a large block is mapped on its own
// (the app fixes the threshold), and the system then moves its pages rather than copying them, so
// a long line never takes twice its length.
class PendingBytes {
 public:
  PendingBytes() = default;
  PendingBytes(const PendingBytes&) = delete;
  PendingBytes& operator=(const PendingBytes&) = delete;
  ~PendingBytes() { std::free(data_); }

  char* data() { return data_; }
  std::size_t size() const { return size_; }

  // Room for `more` bytes after the current ones; false when memory ran out.
  bool make_room(std::size_t more) {
    if (size_ + more <= capacity_) return true;
    // A quarter more at a time: few moves for a long line, little slack.
    const std::size_t capacity = size_ + std::max(more, size_ / 4);
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
  }
  void grow(std::size_t n) { size_ += n; }
  void drop_front(std::size_t n) {
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace

fs::path codex_sessions_root() {
  auto home = home_folder();
  fs::path base = home ? *home : fs::path();
  return base / ".codex" / "sessions";
}

bool is_rollout_file_name(std::string_view name) {
  return name.starts_with(kPrefix) && name.ends_with(kSuffix) && intake_detail::is_valid_utf8(name);
}

Result<void> collect_rollout_files(const fs::path& folder, std::vector<fs::path>& out) {
  std::vector<FoundFile> found;
  auto result = collect(folder, false, found);
  for (FoundFile& file : found) out.emplace_back(std::move(file.path));
  return result;
}

namespace {

// The length to read at `position` for a file `length` long: no more than that calls for (the few
// new bytes of a pass need no whole piece), at most a piece.
std::size_t read_size(std::uint64_t length, std::uint64_t position, std::size_t piece_bytes) {
  const std::uint64_t known = length > position ? length - position : 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(piece_bytes, std::max<std::uint64_t>(known, 4096)));
}

// Whether a newline follows `from`, reading to the end a piece at a time and keeping nothing;
// `from` ends where the search did.
Result<bool> newline_after(int fd, std::uint64_t& from, std::uint64_t length,
                           std::size_t piece_bytes, std::uint64_t& read_total) {
  std::vector<char> piece(read_size(length, from, piece_bytes));
  for (;;) {
    ssize_t n;
    do {
      n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(from));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return make_error(os_error_text(errno));
    if (n == 0) return false;
    read_total += static_cast<std::uint64_t>(n);
    if (std::memchr(piece.data(), '\n', static_cast<std::size_t>(n)) != nullptr) return true;
    from += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

Result<std::uint64_t> read_new_lines(const fs::path& path, LogPosition& position,
                                     std::size_t piece_bytes,
                                     const std::function<void(std::string_view)>& on_line) {
  std::uint64_t& offset = position.offset;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return make_error(os_error_text(errno));
  auto length = static_cast<std::uint64_t>(st.st_size);
  // A log renamed over the old one (by an editor, a sync tool) may hold other lines before where
  // the old one's last line was searched to.
  if (position.file && *position.file != identity_of(st)) position.searched = offset;
  position.file = identity_of(st);
  if (length <= offset) {
    offset = position.searched = length;
    return std::uint64_t{0};
  }

  piece_bytes = std::max<std::size_t>(piece_bytes, 1);
  std::uint64_t read_total = 0;
  // An unfinished line already looked through (its writer may have died half-way, leaving
  // megabytes): only what was added since is searched, until a newline finishes it. A file now
  // shorter than where the search stopped was rewritten; its line is looked at again whole.
  if (position.searched < offset || position.searched > length) position.searched = offset;
  if (position.searched > offset) {
    auto found = newline_after(fd, position.searched, length, piece_bytes, read_total);
    if (!found) return found.error();
    if (!*found) return read_total;
  }

  // The bytes from `offset` on that are not handed over yet: only ever an unfinished line and the
  // piece read after it. Read to the end, which may lie past the length taken above.
  PendingBytes pending;
  for (;;) {
    const std::size_t kept = pending.size();
    const std::uint64_t at = offset + kept;
    const std::size_t want = read_size(length, at, piece_bytes);
    if (!pending.make_room(want)) return make_error(os_error_text(ENOMEM));
    ssize_t n;
    do {
      n = ::pread(fd, pending.data() + kept, want, static_cast<off_t>(at));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return make_error(os_error_text(errno));
    if (n == 0) {
      position.searched = at;
      break;
    }
    pending.grow(static_cast<std::size_t>(n));
    read_total += static_cast<std::uint64_t>(n);

    // What was kept holds no newline; only the new bytes are searched.
    std::size_t start = 0;
    std::size_t search = kept;
    for (;;) {
      const auto* nl = static_cast<const char*>(
          std::memchr(pending.data() + search, '\n', pending.size() - search));
      if (nl == nullptr) break;
      const auto end = static_cast<std::size_t>(nl - pending.data());
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // A line that is no text is dropped alone; the lines around it still count.
      if (intake_detail::is_valid_utf8(line)) on_line(line);
      start = search = end + 1;
    }
    if (start > 0) {
      offset += start;
      pending.drop_front(start);
    }
  }
  return read_total;
}

Result<std::uint64_t> read_new_lines(const fs::path& path, std::uint64_t& offset,
                                     std::size_t piece_bytes,
                                     const std::function<void(std::string_view)>& on_line) {
  LogPosition position;
  position.offset = position.searched = offset;
  auto read = read_new_lines(path, position, piece_bytes, on_line);
  offset = position.offset;
  return read;
}

Result<NewLines> read_new_complete_lines(const fs::path& path, std::uint64_t offset) {
  NewLines result;
  result.offset = offset;
  auto read = read_new_lines(path, result.offset, kSessionLogPieceBytes,
                             [&](std::string_view line) { result.lines.emplace_back(line); });
  if (!read) return read.error();
  return result;
}

std::optional<StateUpdate> map_codex_rollout_line(std::string_view line) {
  std::string_view trimmed = trim_unicode_whitespace(line);
  // Only a few members are looked up and nothing walks the value's nesting, so it is read
  // without the depth cap. A lone surrogate escape reads as U+FFFD.
  if (starts_with_byte_order_mark(trimmed) || holds_nul_byte(trimmed)) return std::nullopt;
  // Only a line that spells "event_msg" can be one, as it stands or through \u escapes (no other
  // escape gives a letter); the rest, most of a log's bytes, need not be parsed at all.
  if (trimmed.find("event_msg") == std::string_view::npos &&
      trimmed.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<std::string> mended = replace_lone_surrogate_escapes(trimmed);
  RolloutSummary summary;
  if (!Json::sax_parse(mended ? std::string_view(*mended) : trimmed, &summary)) {
    return std::nullopt;
  }
  const std::string* name = summary.event_type();
  if (name == nullptr) return std::nullopt;
  for (const RolloutRow& row : kRolloutRows) {
    if (row.type == *name) {
      return StateUpdate{std::string(row.message), row.state,
                         row.state == AgentState::Working ? UpdateKind::SessionTaskStart
                                                          : UpdateKind::SessionTurnEnd};
    }
  }
  return std::nullopt;
}

CodexRolloutWatcher::CodexRolloutWatcher(fs::path root, AppRuntime runtime,
                                         std::shared_ptr<AppHandle> app,
                                         RolloutWatcherOptions options)
    : root_(std::move(root)),
      runtime_(std::move(runtime)),
      app_(std::move(app)),
      options_(options) {}

std::optional<std::uint64_t> CodexRolloutWatcher::offset_of(const fs::path& path) const {
  auto it = offsets_.find(path.native());
  if (it == offsets_.end()) return std::nullopt;
  return it->second.offset;
}

void CodexRolloutWatcher::run_pass() {
  // Already in path order; each file measured (links followed) as it was found.
  std::vector<FoundFile> files;
  if (!collect(root_, true, files)) files.clear();

  const auto apply = [this](std::string_view line) {
    auto update = map_codex_rollout_line(line);
    if (!update) return;
    StateChange change = runtime_.update_state_for_agent(AgentId::Codex, *update);
    if (change.changed) emit_status(*app_, change.status);
  };
  std::uint64_t read_total = 0;
  for (const FoundFile& file : files) {
    auto [it, added] = offsets_.try_emplace(file.path);
    // Files present at start-up are taken from their end; files that appear later from the start.
    LogPosition& position = it->second;
    if (added) {
      position.offset = position.searched = first_pass_done_ ? 0 : file.length;
      if (file.measured) position.file = file.identity;
    }
    // Another file under the path: what was searched was the old one's.
    if (file.measured && position.file && *position.file != file.identity) {
      position.searched = position.offset;
    }
    // Nothing new, or nothing since an unfinished line was looked through: reading would give no
    // lines and the same position, so skip the open.
    if (file.measured &&
        (file.length == position.offset ||
         (position.searched > position.offset && file.length == position.searched))) {
      continue;
    }

    // The offset follows each piece as its lines are applied, so a read that fails half-way
    // keeps what it applied and starts after it next time.
    auto read = read_new_lines(file.path, position, options_.piece_bytes, apply);
    if (read) read_total += *read;
  }
  bytes_read_ += read_total;
  // A large read (a log restored from a backup) leaves freed pages spread over the heap; give
  // them back rather than keep them for the rest of the day.
  if (read_total > options_.piece_bytes) ::malloc_trim(0);
  first_pass_done_ = true;
}

void start_codex_rollout_watcher(AppRuntime runtime, std::shared_ptr<AppHandle> app) {
  auto watcher = std::make_shared<CodexRolloutWatcher>(codex_sessions_root(), std::move(runtime),
                                                       std::move(app));
  spawn_background_thread("codex-rollout-watcher", [watcher] {
    name_this_thread("pl-watcher");
    for (;;) {
      watcher->run_pass();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
}

}  // namespace pellora
