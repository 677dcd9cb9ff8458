#pragma once
// Permission cases for tests that run as root (as CI does): the case runs in a child process that
// has dropped to an unprivileged user, so the kernel's permission checks bite as they do for a
// user.

#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "pellora/testing/in_child.hpp"

namespace pellora::testing {

// The user the child becomes when the tests run as root ("nobody" on Debian).
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// Hands `path` and everything below it to that user, so a child can reach the files a test laid
// out; does nothing when not root (the files are the user's already).
inline void give_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  (void)::lchown(path.c_str(), kUnprivilegedUid, kUnprivilegedGid);
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    (void)::lchown(it->path().c_str(), kUnprivilegedUid, kUnprivilegedGid);
  }
}

// Runs `body` in a child without root's privileges and returns the text it returned. A child that
// could not drop its privileges, threw or died answers with a text that says so, which no test
// expects.
inline std::string as_unprivileged(const std::function<std::string()>& body) {
  return text_from_child([&]() -> std::string {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 ||
         ::setresgid(kUnprivilegedGid, kUnprivilegedGid, kUnprivilegedGid) != 0 ||
         ::setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0 ||
         ::geteuid() == 0)) {
      return "<could not drop privileges>";
    }
    // A user who is not root may be here inside a user namespace of the test's own (for a mount),
    // where it holds every capability over its own files: a folder it locked would not stop it.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) return "<could not drop capabilities>";
    return body();
  });
}

}  // namespace pellora::testing
