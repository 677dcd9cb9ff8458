#pragma once
// The serial-port facility: list the machine's serial ports and open one for shared use with the
// light device's line settings. `SerialPorts` is the interface the device link takes; the system
// layer is `system_serial_ports()`, tests pass fakes.

#include "pellora/platform/serial/port.hpp"
#include "pellora/platform/serial/posix_port.hpp"
#include "pellora/platform/serial/system_serial_ports.hpp"
