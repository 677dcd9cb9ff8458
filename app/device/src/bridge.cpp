/*
 * Runs a two-state loop that looks for a light device and, once a port is open, keeps the device
 * in step with the runtime status. Whether port_ is set decides which kind of pass runs. A
 * connected pass takes one snapshot, checks that the port and the active device still match, and
 * writes only the config or state text that differs from what was last sent. Link changes are
 * stored in the runtime first and then sent out as a status event. A failed write drops the port,
 * so the next pass searches again.
 */
#include "pellora/device/bridge.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pellora/core/config_file.hpp"
#include "pellora/core/fatal.hpp"
#include "pellora/core/files.hpp"
#include "pellora/core/time.hpp"
#include "pellora/device/discovery.hpp"
#include "pellora/device/records.hpp"
#include "pellora/platform/serial/system_serial_ports.hpp"

namespace pellora {

OrderedJson to_ordered_json(const BridgeStatusFile& v) {
  OrderedJson out = OrderedJson::object();
  out["path"] = v.path;
  out["hardwareId"] = v.hardware_id;
  out["boardType"] = to_ordered_json(v.board_type);
  // The key is written even without a version, so the object has the same five keys for every
  // device.
  out["firmwareVersion"] = v.firmware_version ? OrderedJson(*v.firmware_version) : OrderedJson();
  out["updatedAt"] = v.updated_at;
  return out;
}

std::filesystem::path bridge_status_path() {
  return data_folder() / kBridgeStatusFileName;
}

Result<void> write_bridge_status(const std::string& path, const DeviceInfo& device) {
  BridgeStatusFile record{path, device.device_id, device.board, device.firmware_version,
                          now_rfc3339()};
  std::filesystem::path file = bridge_status_path();
  // The folder has to exist before the atomic write can place a file in it.
  if (auto made = create_folders(file.parent_path()); !made) return made.error();
  return write_file_atomically(file, to_pretty(record) + "\n");
}

SerialBridge::SerialBridge(AppRuntime runtime, std::shared_ptr<AppHandle> app,
                           std::shared_ptr<platform::SerialPorts> ports)
    : runtime_(std::move(runtime)),
      app_(std::move(app)),
      ports_(std::move(ports)),
      status_file_time_(Clock::now()) {}

void SerialBridge::run(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  while (!stop.stop_requested()) {
    auto pause = run_pass();
    // Zero follows a fresh connection; going round at once sends the config and state without a
    // 500 ms delay.
    if (pause.count() == 0) continue;
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so spurious wake-ups do not shorten the pause; only the
    // timeout or a stop request ends it.
    woken.wait_for(lock, stop, pause, [] { return false; });
  }
}

std::chrono::milliseconds SerialBridge::run_pass() {
  return port_ ? connected_pass() : not_connected_pass();
}

void SerialBridge::report(SerialStatus status) {
  AppStatus snapshot = set_serial_status(runtime_, std::move(status));
  emit_status(*app_, snapshot);
}

std::chrono::milliseconds SerialBridge::not_connected_pass() {
  AppStatus snapshot = runtime_.snapshot();
  auto selection = select_serial_device(*ports_, snapshot.config.serial_devices.active_device_id);
  if (!selection) {
    report(SerialStatus{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        selection.error().message});
    return kBridgePassPause;
  }
  // Stored before the open, so a failed open can still report which path was tried. The next
  // search overwrites it.
  current_path_ = selection->path;
  device_ = selection->device;

  auto opened = ports_->open(*current_path_, kSerialBaud, kBridgePortTimeout);
  if (!opened) {
    report(SerialStatus{false, current_path_, std::nullopt, std::nullopt, std::nullopt,
                        opened.error().message});
    return kBridgePassPause;
  }
  std::unique_ptr<platform::SerialPort> port = std::move(*opened);
  (void)port->write_all(kHelloLine);
  (void)write_bridge_status(*current_path_, *device_);
  status_file_time_ = Clock::now();

  // Two tests are needed: the first that the operation succeeded, the second that it made this
  // device active. When another device was already active there is no new status to send. This
  // runs before the first connected pass, which compares the active id with this device.
  if (auto activated = activate_connected_device(runtime_, *device_); activated && *activated) {
    emit_status(*app_, **activated);
  }
  report(SerialStatus{true, current_path_, device_->device_id, device_->board,
                      device_->firmware_version, std::nullopt});
  // From here on run_pass chooses the connected pass, which relies on current_path_ and device_
  // being set already.
  port_ = std::move(port);
  // Empty texts make the first connected pass send both config and state, whatever an earlier
  // connection had sent.
  last_config_text_.clear();
  last_state_line_.clear();
  return std::chrono::milliseconds::zero();
}

// Leaves current_path_ alone, so a caller can still name the lost port in its report; callers that
// want it gone reset it themselves.
void SerialBridge::disconnect() {
  port_.reset();
  device_.reset();
  last_config_text_.clear();
  last_state_line_.clear();
}

void SerialBridge::refresh_status_file() {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - status_file_time_);
  // Elapsed time is cut to whole seconds: 1,999 ms counts as 1 and returns, 2,000 ms counts as 2
  // and writes.
  if (since < kBridgeStatusRefresh) return;
  (void)write_bridge_status(*current_path_, *device_);
  // Moves on even when the write failed, so a failing file is retried after two seconds and not on
  // every pass.
  status_file_time_ = Clock::now();
}

std::chrono::milliseconds SerialBridge::connected_pass() {
  AppStatus snapshot = runtime_.snapshot();

  // The path still existing is not enough: within one pass it can come to name another device (a
  // link re-pointed, a board back at once under the same name), which a bridge that writes only
  // what changed would leave blank.
  if (current_path_ && !is_windows_com_port(*current_path_)) {
    if (!port_->still_at(*current_path_)) {
      // Copied because current_path_ is reset before the report that names the port.
      std::string old_path = *current_path_;
      disconnect();
      current_path_.reset();
      report(SerialStatus{false, old_path, std::nullopt, std::nullopt, std::nullopt,
                          "serial device disconnected"});
      return kBridgePassPause;
    }
  }

  const auto& active = snapshot.config.serial_devices.active_device_id;
  if (!active || *active != device_->device_id) {
    // Has to come before disconnect, which closes the port these lines are written to.
    write_serial_deactivate(*port_);
    disconnect();
    current_path_.reset();
    report(SerialStatus{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        "active device changed; reconnecting"});
    return kBridgePassPause;
  }

  refresh_status_file();

  std::optional<Error> failure;
  auto commands = serial_animation_config_commands(snapshot.config.device_animation_config);
  std::string config_text = encoded_config_text(commands);
  // Compares the whole push as one text, so a change in a single command sends all of them again.
  if (config_text != last_config_text_) {
    for (const auto& command : commands) {
      auto written = write_command(*port_, command);
      if (!written) {
        failure = written.error();
        break;
      }
      std::this_thread::sleep_for(kLinePause);
    }
    if (!failure) {
      // Remembered only after every command was written; a push that broke off is never taken as
      // sent.
      last_config_text_ = std::move(config_text);
      // Forces the STATE line out again after a new config, even if the state itself is unchanged.
      last_state_line_.clear();
    }
  }

  if (!failure) {
    std::string state_line = state_command(snapshot.state);
    if (state_line != last_state_line_) {
      if (auto written = write_command(*port_, state_line); written) {
        last_state_line_ = std::move(state_line);
      } else {
        failure = written.error();
      }
    }
  }

  if (failure) {
    disconnect();
    // Unlike the two disconnects above, this one keeps the path, so the status shows where the
    // write failed.
    report(SerialStatus{false, current_path_, std::nullopt, std::nullopt, std::nullopt,
                        failure->message});
  }
  return kBridgePassPause;
}

void start_serial_bridge(AppRuntime runtime, std::shared_ptr<AppHandle> app,
                         std::shared_ptr<platform::SerialPorts> ports) {
  // The lambda is mutable so that it can move its captures into the bridge, which lives on this
  // thread's stack.
  spawn_background_thread("<unnamed>", [runtime = std::move(runtime), app = std::move(app),
                                        ports = std::move(ports)]() mutable {
    name_this_thread("pl-serial");
    SerialBridge bridge(std::move(runtime), std::move(app), std::move(ports));
    // A default stop_token can never be asked to stop, so this call does not return.
    bridge.run(std::stop_token{});
  });
}

void start_serial_bridge(AppRuntime runtime, std::shared_ptr<AppHandle> app) {
  start_serial_bridge(std::move(runtime), std::move(app), platform::system_serial_ports());
}

}  // namespace pellora
