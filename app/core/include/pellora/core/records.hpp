/*
 * Defines the data that the configuration file, the live status and the JSON writers share, as
 * aggregates with defaulted equality. They nest: a ServiceConfig holds the animation set and the
 * serial devices, and an AppStatus carries a whole ServiceConfig beside the SerialStatus. The
 * types themselves check no ranges; validate_animation_config applies the lamp, interval and
 * frame-count limits, so a value can exist here that it would refuse.
 */
#pragma once
// The records that cross subsystems and leave the process. Plain values; copies are deep.
// Field order is declaration order, which is the order every writer keeps.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellora/core/agent.hpp"

namespace pellora {

// Each lamp has a whole byte, but validation accepts just 0 and 1: a 2 can be stored here and is
// refused later.
struct LightFrame {
  std::uint8_t red = 0;
  std::uint8_t yellow = 0;
  std::uint8_t green = 0;
  bool operator==(const LightFrame&) const = default;
};

struct SolidAnimation {
  LightFrame lights;
  bool operator==(const SolidAnimation&) const = default;
};
struct PulseAnimation {
  // The default of 0 lies below the accepted minimum of 100, so a pulse fails validation until its
  // interval is set.
  std::uint64_t interval_ms = 0;
  LightFrame lights;
  bool operator==(const PulseAnimation&) const = default;
};
struct CycleAnimation {
  std::uint64_t interval_ms = 0;
  // Validation wants 1 to 8 frames, so the empty default list does not pass either.
  std::vector<LightFrame> frames;
  bool operator==(const CycleAnimation&) const = default;
};
// Tagged by `type` in JSON: "solid", "pulse", "cycle".
using DeviceAnimation = std::variant<SolidAnimation, PulseAnimation, CycleAnimation>;

struct DeviceAnimationConfig {
  std::uint8_t protocol_version = 1;
  // Keyed by state wire string; any key is read, validation rejects the unknown ones.
  std::map<std::string, DeviceAnimation> animations;
  bool operator==(const DeviceAnimationConfig&) const = default;

  // The factory set, built anew on each call.
  static DeviceAnimationConfig defaults();
};

enum class BoardType : std::uint8_t { Esp8266 = 0, Esp32 = 1, Esp32c3 = 2, Unknown = 3 };
std::string_view wire_string(BoardType board);  // "esp8266", "esp32", "esp32c3", "unknown"
std::optional<BoardType> parse_board_type(std::string_view text);

struct SerialDeviceMetadata {
  std::string hardware_id;
  std::optional<std::string> display_name;
  // Absent and BoardType::Unknown are different values here and compare unequal.
  std::optional<BoardType> board_type;
  std::optional<std::string> firmware_version;
  std::optional<std::string> last_seen_at;
  bool operator==(const SerialDeviceMetadata&) const = default;
};

struct SerialDevicesConfig {
  std::vector<std::string> allow_list;
  std::optional<std::string> active_device_id;
  std::map<std::string, SerialDeviceMetadata> devices;
  bool operator==(const SerialDevicesConfig&) const = default;
};

struct ServiceConfig {
  AgentId active_agent = AgentId::ClaudeCode;
  // A ServiceConfig built without its own set starts with the factory animations, not with the
  // empty map that a plain DeviceAnimationConfig has.
  DeviceAnimationConfig device_animation_config = DeviceAnimationConfig::defaults();
  SerialDevicesConfig serial_devices;
  bool operator==(const ServiceConfig&) const = default;

  // Relies wholly on the member initializers above, so changing one of them also changes what
  // read_config falls back to.
  static ServiceConfig defaults() { return ServiceConfig{}; }
};

struct SerialStatus {
  bool connected = false;
  std::optional<std::string> path;
  std::optional<std::string> device_id;
  std::optional<BoardType> board_type;
  std::optional<std::string> firmware_version;
  std::optional<std::string> error;
  bool operator==(const SerialStatus&) const = default;
};

inline constexpr std::uint16_t kServicePort = 3218;
// Spells the port out as text, so a change to kServicePort has to be repeated here.
inline constexpr std::string_view kServiceUrl = "http://127.0.0.1:3218";

struct AppStatus {
  std::uint32_t version = 1;
  AgentId active_agent = AgentId::ClaudeCode;
  AgentState state = AgentState::Idle;
  std::string message;
  std::string updated_at;
  // Braces are needed because std::string converts from a string_view only explicitly; `=
  // kServiceUrl` would not compile.
  std::string service_url{kServiceUrl};
  SerialStatus serial;
  ServiceConfig config;
  bool operator==(const AppStatus&) const = default;
};

struct UsbDeviceInfo {
  std::string path;
  std::optional<std::string> manufacturer;
  std::optional<std::string> vendor_id;
  std::optional<std::string> product_id;
  BoardType board_type = BoardType::Unknown;
  bool compatible = false;
  bool installed = false;
  bool allowed = false;
  std::optional<std::string> hardware_id;
  std::optional<std::string> display_name;
  std::optional<std::string> firmware_version;
  bool operator==(const UsbDeviceInfo&) const = default;
};

enum class IntegrationStatusKind : std::uint8_t { Configured = 0, NeedsSetup = 1, Unknown = 2 };
std::string_view wire_string(IntegrationStatusKind kind);  // "configured", "needsSetup", "unknown"

struct RuntimeIntegrationStatus {
  AgentId agent = AgentId::ClaudeCode;
  bool configured = false;
  IntegrationStatusKind status = IntegrationStatusKind::Unknown;
  std::string config_path;
  std::string hook_path;
  std::string message;
  bool operator==(const RuntimeIntegrationStatus&) const = default;
};

}  // namespace pellora
