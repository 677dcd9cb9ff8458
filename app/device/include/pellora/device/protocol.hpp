#pragma once
// The line protocol spoken to the light device: one command per line ending in a line feed,
// HELLO and the reply the app accepts, the CFG push, the STATE line and the deactivation pair.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellora/core/records.hpp"
#include "pellora/platform/serial/port.hpp"

namespace pellora {

// What a device says about itself in its reply to HELLO. Never written as JSON by itself.
struct DeviceInfo {
  std::string device_id;
  std::optional<std::string> firmware_version;
  BoardType board = BoardType::Unknown;
  bool operator==(const DeviceInfo&) const = default;
};

inline constexpr std::string_view kHelloLine = "HELLO\n";
inline constexpr std::chrono::milliseconds kLinePause{20};

// The token after the first token equal to `key`; tokens are split at Unicode white space.
std::optional<std::string> token_from_hello(std::string_view line, std::string_view key);

// The reply test: a DeviceInfo when the line is an acceptable answer to HELLO.
std::optional<DeviceInfo> parse_hello_reply(std::string_view line);

// The device's bytes as text: invalid UTF-8 becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Lines of received text: split at line feeds, one carriage return before each removed, the
// unterminated tail kept as a line.
std::vector<std::string_view> split_reply_lines(std::string_view text);

// The command texts of a config push, without line feeds.
std::vector<std::string> serial_animation_config_commands(const DeviceAnimationConfig& config);

// The push's lines joined with line feeds; what the bridge compares to decide whether to push.
std::string encoded_config_text(const std::vector<std::string>& commands);

// "STATE {}".
std::string state_command(AgentState state);

// Writes one command text followed by a line feed, as one whole-buffer write.
Result<void> write_command(platform::SerialPort& port, std::string_view text);

// "CFG offline SOLID 0 0 0", "STATE offline", 20 ms after each; write errors ignored.
void write_serial_deactivate(platform::SerialPort& port);

}  // namespace pellora
