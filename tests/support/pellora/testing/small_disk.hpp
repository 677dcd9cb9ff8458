#pragma once
// Real file systems for full-disk cases: a tmpfs of a given size (or a ramfs, which has no
// fallocate) mounted over a folder in a mount namespace of a child process's own, so nothing of it
// is seen outside the case and it goes away with the child. Root mounts it directly; another user
// does it inside a user namespace.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "pellora/testing/in_child.hpp"

namespace pellora::testing {

namespace small_disk_detail {

inline bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of this process's own; false when the system allows none.
inline bool own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return false;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_proc("/proc/self/setgroups", "deny");
    if (!write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace small_disk_detail

// Fills the file system that holds `folder` to the last byte with a file named `name` in it.
inline bool fill_up(const std::filesystem::path& folder, const std::string& name = "filler") {
  const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  for (std::size_t size = block.size(); size > 0;) {
    const ssize_t n = ::write(fd, block.data(), size);
    if (n < 0 && errno == ENOSPC) {
      size /= 2;  // the last partial page
      continue;
    }
    if (n <= 0) break;
  }
  ::close(fd);
  return true;
}

// Why a child of this process can have no mount namespace of its own, or nothing when it can. Root
// always can. A user needs a user namespace, which a system may forbid and which the kernel gives
// no process of more than one thread: a thread sanitizer build's children each run a thread of the
// sanitizer's.
inline std::optional<std::string> no_mount_namespace() {
  const std::string seen = text_from_child([] {
    return small_disk_detail::own_mount_namespace() ? std::string() : std::strerror(errno);
  });
  if (seen.empty()) return std::nullopt;
  std::string why = "no mount namespace of its own for the small disk: " + seen;
  if (seen == std::strerror(EINVAL)) {
    why +=
        " (a user namespace is refused to a process of more than one thread, as a thread "
        "sanitizer build's children are: run it as root)";
  }
  return why;
}

// Runs `body` in a child whose `folder` (an existing, empty folder) is a fresh file system of
// `type` ("tmpfs", "ramfs") mounted with `options`, and returns the text it returned; a child that
// could not mount, threw or died answers with a text that says so, which no test expects.
inline std::string on_file_system(const std::filesystem::path& folder, const std::string& type,
                                  const std::string& options,
                                  const std::function<std::string()>& body) {
  return text_from_child([&]() -> std::string {
    if (!small_disk_detail::own_mount_namespace()) {
      return std::string("<no mount namespace: ") + std::strerror(errno) + ">";
    }
    if (::mount(type.c_str(), folder.c_str(), type.c_str(), 0, options.c_str()) != 0) {
      return "<could not mount a " + type + ": " + std::strerror(errno) + ">";
    }
    return body();
  });
}

// The same with a tmpfs of `bytes`.
inline std::string on_small_disk(const std::filesystem::path& folder, std::size_t bytes,
                                 const std::function<std::string()>& body) {
  return on_file_system(folder, "tmpfs", "size=" + std::to_string(bytes) + ",mode=0777", body);
}

}  // namespace pellora::testing
