#include "pellora/core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace pellora {
namespace fs = std::filesystem;
namespace {

Error os_error(int err) {
  return make_error(os_error_text(err));
}

// The file that a write to `path` must replace: links are followed to their final target so
// that a link (from a dotfile manager, say) stays a link.
Result<fs::path> resolve_links(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return os_error(ec.value());
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return os_error(ELOOP);
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Extended attribute names of an open file (ACLs are the system.posix_acl_* ones); none where
// the file system keeps none.
std::optional<std::vector<std::string>> xattr_names(int fd) {
  for (;;) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return std::nullopt;
    }
    std::string buffer(static_cast<std::size_t>(size), '\0');
    ssize_t got = ::flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;  // grew in between
    if (got < 0) return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      std::string name(buffer.c_str() + at);
      at += name.size() + 1;
      if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
  }
}

// Gives the new file what the old one has beyond its text: owner, extended attributes (ACLs
// among them), mode. False when any of it cannot be carried over.
bool carry_over(const fs::path& from, int to, const struct stat& original) {
  struct stat fresh {};
  if (::fstat(to, &fresh) != 0) return false;
  if ((fresh.st_uid != original.st_uid || fresh.st_gid != original.st_gid) &&
      ::fchown(to, original.st_uid, original.st_gid) != 0) {
    return false;
  }
  int source = ::open(from.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (source < 0) return false;
  auto names = xattr_names(source);
  auto inherited = xattr_names(to);  // a default ACL of the folder, say
  bool ok = names && inherited;
  if (ok) {
    std::set<std::string> keep(names->begin(), names->end());
    for (const auto& name : *inherited) {
      if (!keep.count(name) && ::fremovexattr(to, name.c_str()) != 0) ok = false;
    }
    for (const auto& name : *names) {
      if (!ok) break;
      ssize_t size = ::fgetxattr(source, name.c_str(), nullptr, 0);
      std::string value(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
      if (size < 0 || ::fgetxattr(source, name.c_str(), value.data(), value.size()) != size ||
          ::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
        ok = false;
      }
    }
  }
  ::close(source);
  // Last: changing the owner clears set-id bits, and the mode is the ACL's mask.
  return ok && ::fchmod(to, original.st_mode & 07777) == 0;
}

// The temporary files are named .NAME.tmp-PID-N; one whose writer died between create and rename
// is removed by the next write. Those of live processes (this one included) are in use.
void remove_stale_temporaries(const fs::path& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = "." + name + ".tmp-";
  while (dirent* entry = ::readdir(dir)) {
    std::string_view entry_name(entry->d_name);
    if (!entry_name.starts_with(prefix)) continue;
    std::string_view rest = entry_name.substr(prefix.size());
    long pid = 0;
    auto [dash, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || pid <= 0 || dash == rest.data() + rest.size() || *dash != '-')
      continue;
    std::string_view count(dash + 1, rest.data() + rest.size() - (dash + 1));
    unsigned long n = 0;
    auto [end, ec2] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (ec2 != std::errc() || end != count.data() + count.size()) continue;
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const fs::path stale = folder / std::string(entry_name);
    struct stat st {};
    if (::lstat(stale.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::unlink(stale.c_str());
  }
  ::closedir(dir);
}

bool write_all_at(int fd, std::string_view content, off_t offset) {
  while (!content.empty()) {
    ssize_t n = ::pwrite(fd, content.data(), content.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// The plain write: the file keeps its inode, links, owner and attributes. The space for the new
// text is claimed before the first old byte is touched, so a full disk or a size limit refuses
// the write and leaves the old text whole; only a crash midway can leave it mixed.
Result<void> write_in_place(const fs::path& target, std::string_view content) {
  int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  auto fail = [fd](int err) {
    ::close(fd);
    return os_error(err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) {
    // A device or a pipe has no length to claim or cut: the text goes to it as it is.
    if (!write_all(fd, content)) return fail(errno);
    if (::close(fd) != 0) return os_error(errno);
    return {};
  }
  const off_t old_size = st.st_size;
  const off_t new_size = static_cast<off_t>(content.size());
  std::size_t head = content.size();
  // A claim that keeps the size is not held to the file size limit; the writes after it are, over
  // old bytes as much as past the end, so the limit is asked first, whatever the old size.
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(new_size) > limit.rlim_cur) {
    return fail(EFBIG);
  }
  // Every block of the new length, holes of a sparse old file included, without changing the
  // size yet.
  if (new_size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, new_size) != 0) {
    const int err = errno;
    if (err != EOPNOTSUPP && err != ENOSYS) {
      (void)!::ftruncate(fd, old_size);  // frees what a partial claim took past the end
      return fail(err);
    }
    // Without fallocate: the part past the old end goes first, so a refusal there cuts only
    // what was added.
    if (new_size > old_size) {
      head = static_cast<std::size_t>(old_size);
      if (!write_all_at(fd, content.substr(head), old_size) || ::fsync(fd) != 0) {
        const int write_err = errno;
        if (::ftruncate(fd, old_size) != 0) return fail(errno);
        return fail(write_err);
      }
    }
  }
  if (!write_all_at(fd, content.substr(0, head), 0)) return fail(errno);
  if (new_size < old_size && ::ftruncate(fd, new_size) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

bool refused_by_folder(int err) {
  return err == EACCES || err == EPERM;
}

}  // namespace

namespace {

using StillCurrent = std::function<bool()>;

// False: `still_current` said the file changed, and it was left as it is.
Result<bool> write_file(const fs::path& path, std::string_view content,
                        const StillCurrent& still_current) {
  auto resolved = resolve_links(path);
  if (!resolved) return resolved.error();
  const fs::path target = *resolved;

  auto in_place = [&]() -> Result<bool> {
    if (still_current && !still_current()) return false;
    if (auto written = write_in_place(target, content); !written) return written.error();
    return true;
  };

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  remove_stale_temporaries(folder, target.filename().string());

  if (exists) {
    // The kernel's own answer for this user (root included: an immutable file, a read-only
    // mount); renaming over a file the user may not write would bypass it.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return os_error(errno);
    // A new inode would split the file from its other names.
    if (existing.st_nlink > 1) return in_place();
  }

  static std::atomic<unsigned> counter{0};
  const fs::path temp = folder / ("." + target.filename().string() + ".tmp-" +
                                  std::to_string(::getpid()) + "-" + std::to_string(counter++));

  // 0666 before the umask for a new file, like any ordinary file the user creates.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    if (exists && refused_by_folder(err)) return in_place();
    return os_error(err);
  }
  auto discard = [&] {
    ::close(fd);
    ::unlink(temp.c_str());
  };
  if (exists && !carry_over(target, fd, existing)) {
    discard();
    return in_place();
  }
  if (!write_all(fd, content) || ::fsync(fd) != 0) {
    int err = errno;
    discard();
    return os_error(err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_error(err);
  }
  // As late as it can be asked: another writer's save in the moment before is not lost.
  if (still_current && !still_current()) {
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    // A sticky folder, for one, lets the user write the file but not replace it.
    if (exists && refused_by_folder(err)) return in_place();
    return os_error(err);
  }
  return true;
}

}  // namespace

Result<void> write_file_atomically(const fs::path& path, std::string_view content) {
  auto written = write_file(path, content, nullptr);
  if (!written) return written.error();
  return {};
}

Result<bool> write_file_if_unchanged(const fs::path& path, std::string_view content,
                                     const std::function<bool()>& still_current) {
  return write_file(path, content, still_current);
}

Result<void> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value());
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000))
      return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace pellora
