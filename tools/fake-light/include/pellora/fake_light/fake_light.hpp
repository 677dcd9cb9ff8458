#pragma once
// A fake light device: the far end of a pseudo-terminal that logs every line it receives and
// answers HELLO the way it is told (a given reply line, late, after garbage, or not at all).
//
// One thread of its own reads the pseudo-terminal and sends replies; every public method may be
// called from any thread.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellora::fake_light {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kDefaultReply =
    "OK PROTOCOL 2 CONFIG 1 DEVICE esp32-fake01 FW 1.0.0";

struct Options {
  std::optional<std::string> reply{std::string(kDefaultReply)};  // none: stays silent
  std::chrono::milliseconds reply_delay{0};
  std::string garbage;            // sent before the reply
  std::string line_end = "\r\n";  // ends the reply line
  // A symbolic link to the terminal, made at start (re-pointed when it led to another light) and
  // removed at the end while it still leads here.
  std::optional<std::filesystem::path> link;
};

struct ReceivedLine {
  Clock::time_point at;
  std::chrono::system_clock::time_point wall;
  std::string text;
};

class FakeLight {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be made.
  explicit FakeLight(Options options = {});
  ~FakeLight();
  FakeLight(const FakeLight&) = delete;
  FakeLight& operator=(const FakeLight&) = delete;

  // The terminal device the app opens (/dev/pts/N).
  const std::string& terminal_path() const { return terminal_path_; }
  // The link when one was asked for, else the terminal.
  std::string path() const;

  void set_reply(std::optional<std::string> reply);
  void set_reply_delay(std::chrono::milliseconds delay);

  std::vector<ReceivedLine> lines() const;
  std::vector<std::string> texts() const;
  void clear_lines();
  // Waits until `pred(lines)` holds; false when `timeout` passed first. `pred` runs with the
  // light's lock held: it must look at its argument, not call back into the light.
  bool wait_until(const std::function<bool(const std::vector<ReceivedLine>&)>& pred,
                  std::chrono::milliseconds timeout) const;
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout) const;

  // Stops the terminal's output, so the app's writes can no longer complete, and starts it again.
  void stop_taking_data();
  void resume_taking_data();

  // Drops what was sent to the app and not read yet (earlier answers waiting in the terminal).
  void discard_unread();

  // Sends bytes to the app at once.
  void send(const std::string& bytes);

  // Called on the reader thread for each line, after it is logged.
  void on_line(std::function<void(const ReceivedLine&)> callback);

 private:
  void run();
  void handle_line(std::string text);

  Options options_;
  int master_ = -1;
  int slave_ = -1;  // held open so the terminal never hangs up between the app's opens
  std::string terminal_path_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedLine> lines_;
  std::vector<std::pair<Clock::time_point, std::string>> pending_;  // replies due
  std::function<void(const ReceivedLine&)> on_line_;
  std::string partial_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pellora::fake_light
