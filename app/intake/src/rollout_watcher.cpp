#include "pellora/intake/rollout_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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
  bool measured = false;  // the length below could be read
  std::uint64_t length = 0;
};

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
      FoundFile file{std::move(path)};
      if (measure && !known) known = ::fstatat(fd, name.c_str(), &target, 0) == 0;
      if (known) {
        file.measured = true;
        file.length = static_cast<std::uint64_t>(target.st_size);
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

Result<NewLines> read_new_complete_lines(const fs::path& path, std::uint64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return make_error(os_error_text(errno));
  auto length = static_cast<std::uint64_t>(st.st_size);
  if (length <= offset) return NewLines{{}, length};

  // One read from the offset to the end; the file may have grown since the length was taken.
  std::string text;
  text.resize(static_cast<std::size_t>(length - offset));
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) text.resize(text.size() + 65536);
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (!intake_detail::is_valid_utf8(text)) {
    return make_error("stream did not contain valid UTF-8");
  }

  auto last = text.rfind('\n');
  if (last == std::string::npos) return NewLines{{}, offset};
  NewLines result;
  result.offset = offset + last + 1;
  std::string_view rest(text.data(), last);
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    result.lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return result;
}

std::optional<StateUpdate> map_codex_rollout_line(std::string_view line) {
  std::string_view trimmed = trim_unicode_whitespace(line);
  // Only a few members are looked up and nothing walks the value's nesting, so it is read
  // without the depth cap.
  if (starts_with_byte_order_mark(trimmed)) return std::nullopt;
  Json value = Json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string() || *type != "event_msg") return std::nullopt;
  auto payload = value.find("payload");
  if (payload == value.end() || !payload->is_object()) return std::nullopt;
  auto payload_type = payload->find("type");
  if (payload_type == payload->end() || !payload_type->is_string()) return std::nullopt;
  const auto& name = payload_type->get_ref<const std::string&>();
  for (const RolloutRow& row : kRolloutRows) {
    if (row.type == name) {
      return StateUpdate{std::string(row.message), row.state,
                         row.state == AgentState::Working ? UpdateKind::SessionTaskStart
                                                          : UpdateKind::SessionTurnEnd};
    }
  }
  return std::nullopt;
}

CodexRolloutWatcher::CodexRolloutWatcher(fs::path root, AppRuntime runtime,
                                         std::shared_ptr<AppHandle> app)
    : root_(std::move(root)), runtime_(std::move(runtime)), app_(std::move(app)) {}

std::optional<std::uint64_t> CodexRolloutWatcher::offset_of(const fs::path& path) const {
  auto it = offsets_.find(path.native());
  if (it == offsets_.end()) return std::nullopt;
  return it->second;
}

void CodexRolloutWatcher::run_pass() {
  // Already in path order; each file measured (links followed) as it was found.
  std::vector<FoundFile> files;
  if (!collect(root_, true, files)) files.clear();

  for (const FoundFile& file : files) {
    auto [it, added] = offsets_.try_emplace(file.path, 0);
    // Files present at start-up are taken from their end; files that appear later from the start.
    if (added) it->second = first_pass_done_ ? 0 : file.length;
    // Nothing new: reading would give no lines and the same offset, so skip the open.
    if (file.measured && file.length == it->second) continue;

    auto read = read_new_complete_lines(file.path, it->second);
    if (!read) continue;
    it->second = read->offset;
    for (const std::string& line : read->lines) {
      auto update = map_codex_rollout_line(line);
      if (!update) continue;
      StateChange change = runtime_.update_state_for_agent(AgentId::Codex, *update);
      if (change.changed) emit_status(*app_, change.status);
    }
  }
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
