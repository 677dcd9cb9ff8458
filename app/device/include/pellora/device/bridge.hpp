#pragma once
// The serial bridge: keeps at most one light device connected and makes it follow the status.
//
// SerialBridge is owned by the bridge thread alone: it holds the open port and what was last
// written to it, and touches shared state only through AppRuntime operations, never holding the
// runtime lock during port I/O, file writes, probes or sleeps. It never reads from the port.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "pellora/core/json.hpp"
#include "pellora/core/result.hpp"
#include "pellora/core/runtime.hpp"
#include "pellora/device/protocol.hpp"
#include "pellora/platform/serial/port.hpp"

namespace pellora {

inline constexpr std::chrono::milliseconds kBridgePassPause{500};
inline constexpr std::chrono::milliseconds kBridgePortTimeout{250};
inline constexpr std::chrono::seconds kBridgeStatusRefresh{2};
inline constexpr std::string_view kBridgeStatusFileName = "serial-bridge-status.json";

// The content of serial-bridge-status.json.
struct BridgeStatusFile {
  std::string path;
  std::string hardware_id;
  BoardType board_type = BoardType::Unknown;
  std::optional<std::string> firmware_version;
  std::string updated_at;
  bool operator==(const BridgeStatusFile&) const = default;
};
OrderedJson to_ordered_json(const BridgeStatusFile& v);

// serial-bridge-status.json in the data folder.
std::filesystem::path bridge_status_path();

// Writes the file for the connected device, with the current time.
Result<void> write_bridge_status(const std::string& path, const DeviceInfo& device);

class SerialBridge {
 public:
  SerialBridge(AppRuntime runtime, std::shared_ptr<AppHandle> app,
               std::shared_ptr<platform::SerialPorts> ports);

  // One pass; returns the pause that ends it (zero when a connected pass follows at once).
  std::chrono::milliseconds run_pass();

  // Passes until `stop` is requested (never, for the app's own bridge).
  void run(const std::stop_token& stop);

  bool connected() const { return port_ != nullptr; }

 private:
  using Clock = std::chrono::steady_clock;

  std::chrono::milliseconds not_connected_pass();
  std::chrono::milliseconds connected_pass();
  void disconnect();
  void report(SerialStatus status);
  void refresh_status_file();

  AppRuntime runtime_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<platform::SerialPorts> ports_;

  std::unique_ptr<platform::SerialPort> port_;
  std::optional<std::string> current_path_;
  std::optional<DeviceInfo> device_;
  std::string last_config_text_;
  std::string last_state_line_;
  Clock::time_point status_file_time_;
};

// Starts the bridge on a detached background thread and returns at once.
void start_serial_bridge(AppRuntime runtime, std::shared_ptr<AppHandle> app,
                         std::shared_ptr<platform::SerialPorts> ports);
// The same with the machine's serial ports.
void start_serial_bridge(AppRuntime runtime, std::shared_ptr<AppHandle> app);

}  // namespace pellora
