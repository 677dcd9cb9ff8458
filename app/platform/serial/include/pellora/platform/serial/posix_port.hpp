#pragma once
// A serial port opened through POSIX termios (any tty: USB adapters, UARTs, pseudo-terminals).

#include <memory>

#include "pellora/platform/serial/port.hpp"

namespace pellora::platform {

// Opens `path` without becoming its controlling terminal and without claiming it: no TIOCEXCL,
// only a shared flock taken without waiting, so another program's exclusive hold makes it fail
// while the app's own other opens of the same port do not. The modem lines (DTR, RTS) are never
// set or cleared, not even on close, because many ESP32 boards reset when they toggle.
Result<std::unique_ptr<SerialPort>> open_posix_port(const std::string& path, std::uint32_t baud,
                                                    std::chrono::milliseconds timeout);

}  // namespace pellora::platform
