/*
 * Plays a serial device on the master side of a pseudo-terminal, while the app under test opens
 * the slave side by path or link. A background thread polls the master, cuts what arrives into
 * lines, records them and queues an answer to HELLO, which a later pass of the same loop writes
 * once it is due. Callers read the record, wait on it or change the reply from their own threads,
 * sharing mutex_ with that loop. The constructor starts the thread last and the destructor joins
 * it before closing the descriptors.
 */
#include "pellora/fake_light/fake_light.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pellora::fake_light {
namespace {

// Reads errno, so call it straight after the call that failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The master is non-blocking, so a write may take only part of the bytes or none. The loop resumes
// from done, and on EAGAIN waits up to 100 ms for room before trying again.
void write_fully(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 100);
    } else {
      return;  // the app side is gone; a real device would not notice either
    }
  }
}

}  // namespace

FakeLight::FakeLight(Options options) : options_(std::move(options)) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("unlockpt");
  const char* name = ::ptsname(master_);
  if (name == nullptr) fail("ptsname");
  terminal_path_ = name;
  // Held open for the object's lifetime: the flow and flush calls below need it, and the master
  // sees no hangup when the app closes its own end.
  slave_ = ::open(terminal_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) fail("open " + terminal_path_);
  // Raw from the start, so nothing the app sends is echoed back or rewritten.
  termios tio{};
  if (::tcgetattr(slave_, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
  }
  int flags = ::fcntl(master_, F_GETFL);
  ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  if (options_.link) {
    // Made beside it and renamed over it, so a link that led to another light is re-pointed
    // without a moment in which the name is missing, as udev re-points a device's link.
    std::filesystem::path made = options_.link->string() + ".new-" + std::to_string(::getpid()) +
                                 "-" + terminal_path_.substr(terminal_path_.rfind('/') + 1);
    std::error_code ec;
    std::filesystem::remove(made, ec);
    std::filesystem::create_symlink(terminal_path_, made, ec);
    if (!ec) std::filesystem::rename(made, *options_.link, ec);
    if (ec) {
      // Copied first, because the remove below reuses ec and would overwrite the reason.
      std::string why = ec.message();
      std::filesystem::remove(made, ec);
      throw std::runtime_error("symlink " + options_.link->string() + ": " + why);
    }
  }
  thread_ = std::thread([this] { run(); });
}

FakeLight::~FakeLight() {
  {
    // Released before the join: run() needs this mutex to see stopping_, so holding it here would
    // deadlock.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (options_.link) {
    // Only while it still leads here: a light that took the name over keeps it.
    std::error_code ec;
    if (std::filesystem::is_symlink(*options_.link, ec) &&
        std::filesystem::read_symlink(*options_.link, ec) == terminal_path_)
      std::filesystem::remove(*options_.link, ec);
  }
  ::close(slave_);
  ::close(master_);
}

std::string FakeLight::path() const {
  return options_.link ? options_.link->string() : terminal_path_;
}

// An empty optional silences the light. Replies already in pending_ keep their old text and due
// time.
void FakeLight::set_reply(std::optional<std::string> reply) {
  std::lock_guard lock(mutex_);
  options_.reply = std::move(reply);
}

void FakeLight::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  options_.reply_delay = delay;
}

std::vector<ReceivedLine> FakeLight::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> FakeLight::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(line.text);
  return out;
}

void FakeLight::clear_lines() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// The predicate runs with mutex_ held, so it should use the list it is given and not call lines().
// Lines recorded before the call count too.
bool FakeLight::wait_until(const std::function<bool(const std::vector<ReceivedLine>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // A deadline for the tests, stretched as every test helper's is in a sanitizer build.
  return changed_.wait_for(lock, timeout * PELLORA_TEST_SLOWDOWN, [&] { return pred(lines_); });
}

// Counts the whole record since the last clear_lines(): with two lines held, a count of 3 waits
// for one more.
bool FakeLight::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([count](const auto& lines) { return lines.size() >= count; }, timeout);
}

bool FakeLight::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&text](const auto& lines) {
        return std::any_of(lines.begin(), lines.end(),
                           [&text](const ReceivedLine& l) { return l.text == text; });
      },
      timeout);
}

// Suspends output on the slave, so what the app writes backs up until resume_taking_data().
void FakeLight::stop_taking_data() {
  ::tcflow(slave_, TCOOFF);
}
void FakeLight::resume_taking_data() {
  ::tcflow(slave_, TCOON);
}

// Drops bytes the light has sent that the app has not read yet.
void FakeLight::discard_unread() {
  ::tcflush(slave_, TCIFLUSH);
}

void FakeLight::send(const std::string& bytes) {
  write_fully(master_, bytes);
}

void FakeLight::on_line(std::function<void(const ReceivedLine&)> callback) {
  std::lock_guard lock(mutex_);
  on_line_ = std::move(callback);
}

void FakeLight::handle_line(std::string text) {
  // "HELLO\r\n" reaches here as "HELLO\r" and is recorded as "HELLO".
  if (!text.empty() && text.back() == '\r') text.pop_back();
  ReceivedLine line{Clock::now(), std::chrono::system_clock::now(), std::move(text)};
  std::function<void(const ReceivedLine&)> callback;
  {
    std::lock_guard lock(mutex_);
    if (line.text == "HELLO" && options_.reply) {
      pending_.emplace_back(line.at + options_.reply_delay,
                            options_.garbage + *options_.reply + options_.line_end);
    }
    lines_.push_back(line);
    // Copied under the lock but called after it is released, so the callback may use lines() or
    // set_reply(). It runs on the light's thread, and a slow one holds up reading and replies.
    callback = on_line_;
  }
  changed_.notify_all();
  if (callback) callback(line);
}

void FakeLight::run() {
  char buffer[512];
  for (;;) {
    std::vector<std::string> due;
    int wait_ms = 20;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      auto now = Clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->first <= now) {
          due.push_back(std::move(it->second));
          it = pending_.erase(it);
        } else {
          // Rounded up so the poll does not end early: 3.2 ms left gives a wait of 4, not 3.
          auto left = std::chrono::ceil<std::chrono::milliseconds>(it->first - now).count();
          wait_ms = std::min<int>(wait_ms, static_cast<int>(left));
          ++it;
        }
      }
    }
    // Written without the lock, so a full terminal does not block callers waiting for mutex_.
    for (const auto& bytes : due) write_fully(master_, bytes);

    pollfd pfd{master_, POLLIN, 0};
    int n = ::poll(&pfd, 1, std::max(wait_ms, 1));
    if (n <= 0 || (pfd.revents & POLLIN) == 0) continue;
    ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) continue;
    // Keeps an unfinished line between reads: "HEL" then "LO\nA\n" yields HELLO and A.
    partial_.append(buffer, static_cast<std::size_t>(got));
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      std::string text = partial_.substr(0, nl);
      partial_.erase(0, nl + 1);
      handle_line(std::move(text));
    }
  }
}

}  // namespace pellora::fake_light
