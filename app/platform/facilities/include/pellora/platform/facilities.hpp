#pragma once
// The four facilities the shell registers, in this order: launch at login, opener, process,
// updater. Each is a small interface with a real layer and a test fake. Methods may block; the
// shell calls the updater's off the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "pellora/core/result.hpp"

namespace pellora::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Only addresses within the opener URL scope are opened; others fail and open nothing.
  virtual Result<void> open_url(const std::string& url, const std::optional<std::string>& with) = 0;
  virtual Result<void> reveal_item_in_dir(const std::filesystem::path& path) = 0;
};

class Process {
 public:
  virtual ~Process() = default;
  [[noreturn]] virtual void exit(int code) = 0;
  // Returns only when the restart failed.
  virtual Result<void> restart() = 0;
};

struct UpdateInfo {
  std::string version;          // the release's version
  std::string current_version;  // the running version
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  std::string url;                  // archive for this platform
  std::string signature;            // minisign signature text of the archive
};

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};

class Updater {
 public:
  virtual ~Updater() = default;
  // None when no newer release exists.
  virtual Result<std::optional<UpdateInfo>> check() = 0;
  // Downloads, verifies the signature, installs; calls on_event from the calling thread.
  virtual Result<void> download_and_install(
      const UpdateInfo& update, const std::function<void(const DownloadEvent&)>& on_event) = 0;
};

}  // namespace pellora::platform
