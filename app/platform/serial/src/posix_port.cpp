#include "pellora/platform/serial/posix_port.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace pellora::platform {
namespace {

using Clock = std::chrono::steady_clock;

Error errno_error() {
  return make_error(os_error_text(errno));
}

// The list from getgroups need not include the effective group, so that one is compared
// separately.
bool in_group(gid_t gid) {
  if (::getegid() == gid) return true;
  int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = ::getgroups(count, groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, gid) != groups.end();
}

// A refused open most often means the user is not in the port's group (dialout on Debian); the
// system's words alone do not say what to do about it.
Error open_error(const std::string& path, int err) {
  std::string text = os_error_text(err);
  struct stat st {};
  if (err != EACCES || ::stat(path.c_str(), &st) != 0) return make_error(text);
  constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
  // The advice to join the group is given only when it would help: with mode 0660 and a user
  // outside the group it is, with mode 0600 it is not.
  if ((st.st_mode & kGroupReadWrite) != kGroupReadWrite || in_group(st.st_gid))
    return make_error(text + ": " + path);
  std::string group = std::to_string(st.st_gid);
  if (const ::group* entry = ::getgrgid(st.st_gid); entry != nullptr && entry->gr_name != nullptr)
    group = entry->gr_name;
  return make_error(text + ": " + path + " belongs to the group " + group +
                    "; add your user to that group (sudo usermod -aG " + group +
                    " $USER), then log out and back in");
}

Error timeout_error() {
  return make_error("Operation timed out");
}

// termios takes speed constants rather than plain numbers; a rate outside this table is refused
// before the port is touched.
std::optional<speed_t> speed_constant(std::uint32_t baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return std::nullopt;
  }
}

// Waits for `events` on `fd` until `deadline`; false when the deadline passed first.
Result<bool> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left becomes a 1 ms poll instead of counting as expired. The time
    // is worked out again on each pass, so signals cannot stretch the wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, events, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n > 0) return true;  // ready, or an error/hang-up the next call reports
  }
}

// Two stats name one device: a device file by its device number, so that a second node or a link
// to the same device counts as the same; anything else by its inode.
bool same_device(const struct stat& a, const struct stat& b) {
  if (S_ISCHR(a.st_mode) || S_ISCHR(b.st_mode)) {
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
  }
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class PosixPort final : public SerialPort {
 public:
  PosixPort(int fd, std::chrono::milliseconds timeout, const struct stat& opened)
      : fd_(fd), timeout_(timeout), opened_(opened) {}
  ~PosixPort() override { ::close(fd_); }
  PosixPort(const PosixPort&) = delete;
  PosixPort& operator=(const PosixPort&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // Set once before the loop: a wake-up that brings no data does not restart the time-out.
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_error();
      auto ready = wait_for(fd_, POLLIN, deadline);
      if (!ready) return ready.error();
      if (!*ready) return timeout_error();
    }
  }

  Result<void> write_all(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n > 0) {
        // Drops what the port took: if 60 of 100 bytes were written, the next pass offers the
        // remaining 40. After an error or time-out, the part already written has gone out and the
        // caller is not told how much.
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno_error();
      auto ready = wait_for(fd_, POLLOUT, Clock::now() + timeout_);
      if (!ready) return ready.error();
      if (!*ready) return timeout_error();
    }
    return {};
  }

  bool still_at(const std::string& path) override {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || !same_device(named, opened_)) return false;
    // A tty whose device went away (or whose pseudo-terminal master closed) is hung up: poll
    // says so without being asked, and the device number alone may not, while the name lingers.
    pollfd pfd{fd_, 0, 0};
    int n = 0;
    do {
      n = ::poll(&pfd, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n <= 0 || (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
  }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
  struct stat opened_;
};

}  // namespace

Result<std::unique_ptr<SerialPort>> open_posix_port(const std::string& path, std::uint32_t baud,
                                                    std::chrono::milliseconds timeout) {
  auto speed = speed_constant(baud);
  if (!speed) return make_error("unsupported baud rate " + std::to_string(baud));

  // Non-blocking so that the open does not wait for a carrier and every wait goes through poll.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return open_error(path, errno);
  auto fail = [fd]() -> Result<std::unique_ptr<SerialPort>> {
    Error e = errno_error();
    ::close(fd);
    return e;
  };

  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return fail();

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail();
  ::cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS | HUPCL);
  tio.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
  // With MIN 1 an empty non-blocking read says EAGAIN (and we wait in poll) rather than 0.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0) return fail();
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail();
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail();

  return std::unique_ptr<SerialPort>(std::make_unique<PosixPort>(fd, timeout, opened));
}

}  // namespace pellora::platform
