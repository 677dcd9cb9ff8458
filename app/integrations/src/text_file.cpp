/*
 * Reads a file to its end through POSIX calls and accepts it only if the whole content is valid
 * UTF-8. Errors are returned as an outcome with a text, and the descriptor is closed on the way
 * out.
 */
#include "text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pellora/core/result.hpp"
#include "pellora/integrations/path_text.hpp"

namespace pellora::integrations::detail {

namespace {

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

TextRead failure(int err) {
  TextRead r;
  // Only ENOENT means missing, and it carries no error text.
  r.outcome = err == ENOENT ? TextRead::Outcome::Missing : TextRead::Outcome::Failed;
  if (r.outcome == TextRead::Outcome::Failed) r.error = os_error_text(err);
  return r;
}

}  // namespace

TextRead read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::string bytes;
  char buf[16384];
  for (;;) {
    // Opening a folder read-only can succeed; the failure then shows up here. An interrupted read
    // is simply tried again.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return failure(err);
    }
  }
  ::close(fd);
  // Starts out as Failed, so the invalid case only has to fill in the error.
  TextRead r;
  if (!is_valid_utf8(bytes)) {
    r.error = kInvalidUtf8;
    return r;
  }
  r.outcome = TextRead::Outcome::Text;
  r.text = std::move(bytes);
  return r;
}

}  // namespace pellora::integrations::detail
