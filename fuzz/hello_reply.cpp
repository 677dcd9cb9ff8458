// A device's bytes in reply to HELLO: decoded, split into lines and put to the reply test. A
// device the test accepts must be one the app can save in its device list.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "pellora/core/files.hpp"
#include "pellora/core/json.hpp"
#include "pellora/device/protocol.hpp"
#include "pellora/device/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora;
  const std::string text =
      decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(is_valid_utf8(text));
  for (std::string_view line : split_reply_lines(text)) {
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    auto info = parse_hello_reply(line);
    if (!info) continue;
    FUZZ_CHECK(validate_device_id(info->device_id).ok());
    // The record the first connection writes, saved and read back.
    SerialDevicesConfig devices;
    devices.allow_list = {info->device_id};
    devices.active_device_id = info->device_id;
    devices.devices[info->device_id] =
        SerialDeviceMetadata{info->device_id, default_device_display_name(info->device_id),
                             info->board, info->firmware_version, std::nullopt};
    auto back = from_value<SerialDevicesConfig>(parse_json(to_compact(devices)));
    FUZZ_CHECK(back.ok() && *back == devices);
  }
  return 0;
}
