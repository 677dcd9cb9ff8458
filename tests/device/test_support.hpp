#pragma once
// Helpers for the device link tests: a temporary HOME, an event recorder, and a scripted serial
// facility for the selection logic that needs no real terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pellora/core/json.hpp"
#include "pellora/core/runtime.hpp"
#include "pellora/fake_light/fake_light.hpp"
#include "pellora/testing/slowdown.hpp"
#include "pellora/testing/temp_dir.hpp"
#include "pellora/platform/serial/port.hpp"
#include "pellora/platform/serial/posix_port.hpp"

namespace pellora::testing {

using namespace std::chrono_literals;

// Points HOME at a fresh folder for the life of the object.
class TempHome {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path data() const { return path() / ".pellora-light"; }
  std::filesystem::path config() const { return data() / "config.json"; }

 private:
  TempDir dir_{"pellora-device"};
  ScopedHome home_{dir_.path()};
};

inline AppRuntime make_runtime(const TempHome& home, ServiceConfig config = {}) {
  return AppRuntime::start(home.config(), std::move(config));
}

// Records every event; waits are bounded.
class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), OrderedJson::parse(payload_json)});
    }
    changed_.notify_all();
  }
  struct Event {
    std::string name;
    OrderedJson payload;  // keys in the order they were sent
  };
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred,
                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, scaled(timeout), [&] { return pred(events_); });
  }
  // Waits for a "status" event whose serial part satisfies `pred`, looking from `from` on.
  bool wait_for_serial(const std::function<bool(const OrderedJson&)>& pred,
                       std::chrono::milliseconds timeout, std::size_t from = 0) const {
    return wait_until(
        [&](const std::vector<Event>& events) {
          for (std::size_t k = from; k < events.size(); ++k) {
            if (events[k].name == "status" && pred(events[k].payload["serial"])) return true;
          }
          return false;
        },
        timeout);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// A serial facility whose ports answer HELLO from a script: each read returns the next chunk of
// the port's reply, and once the chunks run out it waits out the time-out like a silent line.
class ScriptedPorts : public platform::SerialPorts {
 public:
  struct Script {
    std::vector<std::string> chunks;
    std::optional<std::string> open_error;
  };

  std::vector<platform::SerialPortInfo> listing;
  std::optional<std::string> list_error;
  std::map<std::string, Script> scripts;

  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  Result<std::vector<platform::SerialPortInfo>> list_ports() override {
    if (list_error) return make_error(*list_error);
    return listing;
  }

  Result<std::unique_ptr<platform::SerialPort>> open(const std::string& path, std::uint32_t,
                                                     std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(path);
    }
    auto it = scripts.find(path);
    if (it == scripts.end()) return make_error("No such file or directory (os error 2)");
    if (it->second.open_error) return make_error(*it->second.open_error);
    return std::unique_ptr<platform::SerialPort>(new Port(it->second.chunks, timeout));
  }

 private:
  class Port : public platform::SerialPort {
   public:
    Port(std::vector<std::string> chunks, std::chrono::milliseconds timeout)
        : chunks_(std::move(chunks)), timeout_(timeout) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
      if (!hello_ || next_ >= chunks_.size()) {
        std::this_thread::sleep_for(timeout_);
        return make_error("Operation timed out");
      }
      const std::string& chunk = chunks_[next_++];
      std::size_t n = std::min(chunk.size(), buffer.size());
      std::copy_n(chunk.begin(), n, buffer.begin());
      return n;
    }
    Result<void> write_all(std::string_view data) override {
      if (data == "HELLO\n") hello_ = true;
      return {};
    }
    bool still_at(const std::string&) override { return true; }  // a script never goes away

   private:
    std::vector<std::string> chunks_;
    std::chrono::milliseconds timeout_;
    std::size_t next_ = 0;
    bool hello_ = false;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// The real terminal layer behind a listing the test controls, so that whatever serial hardware
// the machine has stays out of the test.
class PtyPorts : public platform::SerialPorts {
 public:
  explicit PtyPorts(std::vector<std::string> paths = {}) : paths_(std::move(paths)) {}
  void set_paths(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    paths_ = std::move(paths);
  }
  Result<std::vector<platform::SerialPortInfo>> list_ports() override {
    std::lock_guard lock(mutex_);
    std::vector<platform::SerialPortInfo> ports;
    for (const auto& p : paths_) ports.push_back({p, platform::PortKind::Unknown, std::nullopt});
    return ports;
  }
  Result<std::unique_ptr<platform::SerialPort>> open(const std::string& path, std::uint32_t baud,
                                                     std::chrono::milliseconds timeout) override {
    auto port = platform::open_posix_port(path, baud, timeout);
    if (!port) return port;
    return std::unique_ptr<platform::SerialPort>(new TimedPort(std::move(*port), *this));
  }

  // Each write as the writer made it, timed when the call began. Pacing is the writer's affair:
  // the light's reader may be scheduled late and see two lines close together.
  struct Write {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Write> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  class TimedPort : public platform::SerialPort {
   public:
    TimedPort(std::unique_ptr<platform::SerialPort> inner, PtyPorts& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
      return inner_->read(buffer);
    }
    Result<void> write_all(std::string_view data) override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.writes_.push_back({std::string(data), std::chrono::steady_clock::now()});
      }
      return inner_->write_all(data);
    }
    bool still_at(const std::string& path) override { return inner_->still_at(path); }

   private:
    std::unique_ptr<platform::SerialPort> inner_;
    PtyPorts& owner_;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<Write> writes_;
};

inline platform::SerialPortInfo plain_port(std::string path) {
  return {std::move(path), platform::PortKind::Unknown, std::nullopt};
}

inline platform::SerialPortInfo usb_port(std::string path, std::uint16_t vendor,
                                         std::uint16_t product,
                                         std::optional<std::string> manufacturer = std::nullopt) {
  return {
      std::move(path), platform::PortKind::Usb,
      platform::UsbPortInfo{vendor, product, std::move(manufacturer), std::nullopt, std::nullopt}};
}

inline fake_light::Options light_answering(std::optional<std::string> reply,
                                           std::optional<std::filesystem::path> link = {}) {
  fake_light::Options options;
  options.reply = std::move(reply);
  options.link = std::move(link);
  return options;
}

}  // namespace pellora::testing
