// Every JSON record reader, from text and from a generic value, and the round trip through each
// writer: what a reader accepts, written out and read again, is the same record.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "pellora/core/animation.hpp"
#include "pellora/core/json.hpp"

namespace {

using namespace pellora;

template <class T>
void round_trip(const Json& value) {
  auto record = from_value<T>(value);
  if (!record) return;
  const Json written = to_value(*record);
  auto again = from_value<T>(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *record);
  FUZZ_CHECK(parse_json(dump_compact(written)) == written);
  FUZZ_CHECK(parse_json(to_compact(*record)) == to_sorted(to_ordered_json(*record)));
}

// The records that have text writers of their own must agree with the tree writers.
template <class T>
void text_writers_agree(const Json& value) {
  auto record = from_value<T>(value);
  if (!record) return;
  FUZZ_CHECK(to_sorted_compact(*record) == dump_compact(to_value(*record)));
  FUZZ_CHECK(to_compact(*record) == dump_compact(to_ordered_json(*record)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto config = read_service_config(text)) {
    (void)validate_animation_config(config->device_animation_config);
    for (const std::string& written : {to_pretty(*config), to_compact(*config)}) {
      auto again = read_service_config(written);
      FUZZ_CHECK(again.ok());
      FUZZ_CHECK(*again == *config);
    }
  }

  const Json value = parse_json(text);
  if (value.is_discarded()) return 0;
  // Whatever parsed is written without throwing and reads back the same.
  FUZZ_CHECK(parse_json(dump_compact(value)) == value);
  round_trip<AgentId>(value);
  round_trip<AgentState>(value);
  round_trip<BoardType>(value);
  round_trip<LightFrame>(value);
  round_trip<DeviceAnimation>(value);
  round_trip<DeviceAnimationConfig>(value);
  round_trip<SerialDeviceMetadata>(value);
  round_trip<SerialDevicesConfig>(value);
  round_trip<ServiceConfig>(value);
  text_writers_agree<DeviceAnimationConfig>(value);
  text_writers_agree<SerialDevicesConfig>(value);
  text_writers_agree<ServiceConfig>(value);
  (void)from_value<std::string>(value);
  return 0;
}
