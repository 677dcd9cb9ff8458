/*
 * Reads, saves and sets aside the service configuration. A read passes the bytes through the
 * UTF-8, JSON and animation checks in turn, and the first failure keeps the defaults and records
 * the reason. A save renders the record as text and leaves links, replacement and the callback's
 * timing to the shared file writer. Setting aside works on raw bytes, so it also serves a file
 * those checks refuse. Nothing is remembered between calls.
 */
#include "pellora/core/config_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "pellora/core/animation.hpp"
#include "pellora/core/files.hpp"
#include "pellora/core/json.hpp"

namespace pellora {
namespace fs = std::filesystem;

std::optional<fs::path> home_folder() {
  // An empty HOME counts as unset; used as it is, it would make the data folder relative to the
  // current directory.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are tested. The strings in `pw`
  // live in `buffer`, and the path copies the text before that goes away.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::path data_folder(const std::optional<fs::path>& home) {
  return home ? *home / ".pellora-light" : fs::path(".") / ".pellora-light";
}

fs::path data_folder() {
  return data_folder(home_folder());
}

fs::path config_path() {
  return data_folder() / "config.json";
}

LoadedConfig read_config(const fs::path& path) {
  LoadedConfig loaded{ServiceConfig::defaults(), std::nullopt};
  auto unreadable = [&](std::string why) {
    loaded.unreadable = std::move(why);
    return loaded;
  };
  struct stat st {};
  // stat follows links, so a dangling link also counts as a missing file.
  if (::stat(path.c_str(), &st) != 0) {
    // No file to lose: the path or a folder on it names nothing.
    if (errno == ENOENT || errno == ENOTDIR) return loaded;
    return unreadable(os_error_text(errno));
  }
  auto text = read_file(path);
  if (!text) return unreadable(text.error().message);
  if (!is_valid_utf8(*text)) return unreadable("stream did not contain valid UTF-8");
  auto config = read_service_config(*text);
  if (!config) return unreadable(config.error().message);
  if (auto valid = validate_animation_config(config->device_animation_config); !valid) {
    return unreadable(valid.error().message);
  }
  // Assigned only after every check, so each earlier return still carries the defaults.
  loaded.config = std::move(config).value();
  return loaded;
}

ServiceConfig load_config(const fs::path& path) {
  return read_config(path).config;
}

namespace {

// 20261219T162416Z: sorts by time and needs no quoting anywhere.
std::string compact_utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

bool write_whole(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part: 4 of 10 bytes leaves 6 for the next round.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::optional<fs::path>> keep_unreadable_config(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<fs::path>{};
    return make_error(os_error_text(errno));
  }
  auto text = read_file(path);
  if (!text) return text.error();
  // A save can still fail after the copy (a full disk): the next start's save finds the copy it
  // made, rather than adding one more of the same bytes.
  const std::string prefix = path.filename().string() + ".unreadable-";
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    // is_regular_file looks through links, hence the second test. An error here skips just this
    // entry, since increment resets `ec` before the loop condition reads it.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // Comparing sizes first spares reading copies that cannot match.
    if (it->file_size(ec) != text->size() || ec) continue;
    if (auto kept = read_file(it->path()); kept && *kept == *text) {
      return std::optional<fs::path>{it->path()};
    }
  }
  // Beside the file the user knows by that name, also when it is a link to elsewhere.
  const std::string base = prefix + compact_utc_now();
  for (int n = 1;; ++n) {
    const fs::path kept = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // O_EXCL makes the name check and the creation one step, so an existing copy is never opened.
    // The mask drops execute and set-id bits: 0755 asks for 0644, which the umask may narrow.
    const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          st.st_mode & 0666);
    if (fd < 0) {
      // Names run from the bare time to "-1000"; if that is taken too, EEXIST is returned.
      if (errno == EEXIST && n < 1000) continue;
      return make_error(os_error_text(errno));
    }
    if (!write_whole(fd, *text) || ::fsync(fd) != 0) {
      // Saved first, as close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(kept.c_str());
      return make_error(os_error_text(err));
    }
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(kept.c_str());
      return make_error(os_error_text(err));
    }
    return std::optional<fs::path>{kept};
  }
}

Result<bool> write_config(const fs::path& path, const ServiceConfig& config,
                          const std::function<bool()>& before_replace) {
  // A bare file name has no folder to create.
  if (path.has_parent_path()) {
    if (auto made = create_folders(path.parent_path()); !made) return made.error();
  }
  std::string text = to_pretty(config);
  text += '\n';
  return write_file_if_unchanged(path, text, before_replace);
}

Result<void> write_config(const fs::path& path, const ServiceConfig& config) {
  // Without a callback the writer never answers false, so only the error matters.
  auto written = write_config(path, config, nullptr);
  if (!written) return written.error();
  return {};
}

}  // namespace pellora
