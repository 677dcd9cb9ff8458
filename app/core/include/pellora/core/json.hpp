#pragma once
// JSON forms of the shared records.
//
// Three writers: compact and pretty keep the declared field order (the "status" event, command
// results, the files in .pellora-light); the generic value (`Json`) sorts the keys of every object
// in byte order (the HTTP replies). Readers accept objects, the array form of records, the
// one-key-null form of enumerations, and report errors in the reader's fixed wording.
//
// Another subsystem adds a record of its own by declaring `OrderedJson to_ordered_json(const T&)`
// in namespace pellora; the three writers then work for it too.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pellora/core/records.hpp"
#include "pellora/core/result.hpp"

namespace pellora {

using Json = nlohmann::json;                 // keys sorted by byte order
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order

OrderedJson to_ordered_json(AgentId v);
OrderedJson to_ordered_json(AgentState v);
OrderedJson to_ordered_json(BoardType v);
OrderedJson to_ordered_json(IntegrationStatusKind v);
OrderedJson to_ordered_json(const LightFrame& v);
OrderedJson to_ordered_json(const DeviceAnimation& v);
OrderedJson to_ordered_json(const DeviceAnimationConfig& v);
OrderedJson to_ordered_json(const SerialDeviceMetadata& v);
OrderedJson to_ordered_json(const SerialDevicesConfig& v);
OrderedJson to_ordered_json(const ServiceConfig& v);
OrderedJson to_ordered_json(const SerialStatus& v);
OrderedJson to_ordered_json(const AppStatus& v);
OrderedJson to_ordered_json(const UsbDeviceInfo& v);
OrderedJson to_ordered_json(const RuntimeIntegrationStatus& v);
template <class T>
OrderedJson to_ordered_json(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_ordered_json(item));
  return out;
}

// Compact text without whitespace. Invalid UTF-8 in a text is written as U+FFFD, never thrown.
std::string dump_compact(const OrderedJson& value);
std::string dump_compact(const Json& value);
// Two-space pretty text without the final newline.
std::string dump_pretty(const OrderedJson& value);
// The same value with every object's keys sorted.
Json to_sorted(const OrderedJson& value);

template <class T>
std::string to_compact(const T& v) {
  return dump_compact(to_ordered_json(v));
}
// The compact text with every object's keys sorted: the same text as dump_compact(to_value(v)).
template <class T>
std::string to_sorted_compact(const T& v) {
  return dump_compact(to_value(v));
}

// The records that travel often are written as text directly, without a tree in between.
#define PELLORA_DECLARE_TEXT_WRITERS(T) \
  std::string to_compact(const T& v);   \
  std::string to_sorted_compact(const T& v);
PELLORA_DECLARE_TEXT_WRITERS(DeviceAnimationConfig)
PELLORA_DECLARE_TEXT_WRITERS(SerialDevicesConfig)
PELLORA_DECLARE_TEXT_WRITERS(ServiceConfig)
PELLORA_DECLARE_TEXT_WRITERS(SerialStatus)
PELLORA_DECLARE_TEXT_WRITERS(AppStatus)
PELLORA_DECLARE_TEXT_WRITERS(UsbDeviceInfo)
PELLORA_DECLARE_TEXT_WRITERS(RuntimeIntegrationStatus)
PELLORA_DECLARE_TEXT_WRITERS(std::vector<UsbDeviceInfo>)
PELLORA_DECLARE_TEXT_WRITERS(std::vector<RuntimeIntegrationStatus>)
#undef PELLORA_DECLARE_TEXT_WRITERS
template <class T>
std::string to_pretty(const T& v) {
  return dump_pretty(to_ordered_json(v));
}
template <class T>
Json to_value(const T& v) {
  return to_sorted(to_ordered_json(v));
}

// How deeply a JSON text may nest its arrays and objects. The records nest six levels at most;
// the cap keeps every walk over a parsed value (copying, comparing, writing, reading a record)
// within a small, fixed part of any thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// A JSON text may not begin with a byte-order mark, though the JSON library would skip one.
bool starts_with_byte_order_mark(std::string_view text);

// The JSON library takes a NUL byte for the end of the text and accepts whatever follows it. No
// JSON text holds a raw NUL (inside a string it must be escaped), so such a text is refused.
inline bool holds_nul_byte(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The text with each lone UTF-16 surrogate escape inside a string ("\ud83d" with no low half
// after it, or a low half alone) written as "\ufffd", or nothing when it has none. Agents'
// payloads carry them (a string cut inside an emoji); RFC 8259 allows them, the JSON library
// refuses them. The replacement is as long as what it replaces, so positions in the text stay.
// For agents' texts only: what the app's own records are read from stays strict.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

// One JSON value with only white space around it, nested at most kMaxJsonDepth deep. Anything
// else, a text that begins with a byte-order mark included, gives a discarded value.
Json parse_json(std::string_view text);

// Readers from a generic value. The error texts carry no line and column. A value nested deeper
// than kMaxJsonDepth is refused.
template <class T>
Result<T> from_value(const Json& value);
template <>
Result<std::string> from_value<std::string>(const Json& value);
template <>
Result<AgentId> from_value<AgentId>(const Json& value);
template <>
Result<AgentState> from_value<AgentState>(const Json& value);
template <>
Result<BoardType> from_value<BoardType>(const Json& value);
template <>
Result<LightFrame> from_value<LightFrame>(const Json& value);
template <>
Result<DeviceAnimation> from_value<DeviceAnimation>(const Json& value);
template <>
Result<DeviceAnimationConfig> from_value<DeviceAnimationConfig>(const Json& value);
template <>
Result<SerialDeviceMetadata> from_value<SerialDeviceMetadata>(const Json& value);
template <>
Result<SerialDevicesConfig> from_value<SerialDevicesConfig>(const Json& value);
template <>
Result<ServiceConfig> from_value<ServiceConfig>(const Json& value);

// Reads one `ServiceConfig` from text: one JSON value with only whitespace around it, read as
// parse_json reads. A record field given twice in one object is an error here (a map entry given
// twice: the later wins).
Result<ServiceConfig> read_service_config(std::string_view text);

}  // namespace pellora
