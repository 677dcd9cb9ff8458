#pragma once
// The light device link: the line protocol, port discovery and the HELLO probe, the serial bridge
// thread with its status file, the device-record operations, the USB device list and the device
// control view.

#include "pellora/device/bridge.hpp"
#include "pellora/device/discovery.hpp"
#include "pellora/device/protocol.hpp"
#include "pellora/device/records.hpp"
#include "pellora/device/views.hpp"
