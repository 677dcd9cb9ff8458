#pragma once
// Finding the light device among the machine's serial ports: which ports count, how likely each
// is to be the light, the HELLO probe, and the choice of the one device to connect to.
// Stateless and blocking; safe on several threads at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellora/core/result.hpp"
#include "pellora/device/protocol.hpp"
#include "pellora/platform/serial/port.hpp"

namespace pellora {

inline constexpr std::uint32_t kSerialBaud = 115200;
inline constexpr std::chrono::milliseconds kProbeTimeout{100};
inline constexpr std::chrono::milliseconds kProbeWindow{1000};
inline constexpr std::chrono::milliseconds kSelectProbeExtra{500};
inline constexpr std::chrono::milliseconds kIdleReadPause{30};
inline constexpr std::size_t kProbeReadSize = 256;

bool is_display_serial_port(std::string_view path);
bool is_windows_com_port(std::string_view name);

// The 16-bit id as four lower-case hexadecimal digits.
std::string usb_id_text(std::uint16_t id);

std::uint8_t serial_port_score_from_usb_metadata(std::string_view path,
                                                 const std::optional<std::string>& manufacturer,
                                                 std::string_view vendor_id,
                                                 std::string_view product_id);
std::int32_t serial_port_score_from_info(const platform::SerialPortInfo& port);

// Opens the port, sends HELLO and waits up to 1 s plus `extra` for an acceptable reply.
std::optional<DeviceInfo> probe_device_info(platform::SerialPorts& ports, const std::string& path,
                                            std::chrono::milliseconds extra);

struct SerialSelection {
  std::string path;
  DeviceInfo device;
};

// The device to connect to: with an active id only that device, else the first that answers.
Result<SerialSelection> select_serial_device(platform::SerialPorts& ports,
                                             const std::optional<std::string>& active_device_id);

}  // namespace pellora
