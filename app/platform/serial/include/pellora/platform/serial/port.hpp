#pragma once
// What the device link needs of a serial-port layer. Implementations may be used from several
// threads at once; one open port belongs to the thread that opened it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellora/core/result.hpp"

namespace pellora::platform {

enum class PortKind : std::uint8_t { Usb, Pci, Bluetooth, Unknown };

struct UsbPortInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  bool operator==(const UsbPortInfo&) const = default;
};

struct SerialPortInfo {
  std::string path;
  PortKind kind = PortKind::Unknown;
  std::optional<UsbPortInfo> usb;  // set exactly when kind is Usb
  bool operator==(const SerialPortInfo&) const = default;
};

// An open port. Closing is destruction.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Up to buffer.size() bytes; 0 is possible. Nothing within the time-out is an error.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // The whole buffer; each wait for the port to take more lasts at most the time-out.
  virtual Result<void> write_all(std::string_view data) = 0;
  // Whether `path` still leads to this port: it names the very device that was opened, and the
  // port has not been hung up. A path re-pointed to another device (a link made anew, a board
  // back under the same name) or a device gone while its name lingers makes it false.
  virtual bool still_at(const std::string& path) = 0;
};

class SerialPorts {
 public:
  virtual ~SerialPorts() = default;
  virtual Result<std::vector<SerialPortInfo>> list_ports() = 0;
  // 8 data bits, no parity, two stop bits, no flow control, DTR untouched, shared access.
  virtual Result<std::unique_ptr<SerialPort>> open(const std::string& path, std::uint32_t baud,
                                                   std::chrono::milliseconds timeout) = 0;
};

}  // namespace pellora::platform
