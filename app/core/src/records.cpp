/*
 * Turns enum values and system error codes into text, reads board names back, and builds the
 * default light animations. The enum texts sit in tables indexed by enum value, so writing is a
 * lookup and parsing is a search of the same table. Nothing here keeps mutable state.
 */
#include "pellora/core/records.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include "pellora/core/result.hpp"

namespace pellora {
namespace {

// Entry i is the text of enum value i: "esp32" at index 1 parses to value 1. Reordering either
// side alone changes the meaning.
constexpr std::array<std::string_view, 4> kBoardTexts{"esp8266", "esp32", "esp32c3", "unknown"};
constexpr std::array<std::string_view, 3> kIntegrationTexts{"configured", "needsSetup", "unknown"};

}  // namespace

std::string os_error_text(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string_view wire_string(BoardType board) {
  // `at` throws std::out_of_range for a value outside the table.
  return kBoardTexts.at(static_cast<int>(board));
}

std::optional<BoardType> parse_board_type(std::string_view text) {
  for (std::size_t i = 0; i < kBoardTexts.size(); ++i) {
    if (kBoardTexts[i] == text) return static_cast<BoardType>(i);
  }
  // The match is exact and case-sensitive, so "ESP32" ends here, while "unknown" is a real value.
  return std::nullopt;
}

std::string_view wire_string(IntegrationStatusKind kind) {
  return kIntegrationTexts.at(static_cast<int>(kind));
}

DeviceAnimationConfig DeviceAnimationConfig::defaults() {
  constexpr LightFrame kRed{1, 0, 0};
  constexpr LightFrame kYellow{0, 1, 0};
  constexpr LightFrame kGreen{0, 0, 1};
  DeviceAnimationConfig config;
  config.protocol_version = 1;
  config.animations = {
      {"idle", CycleAnimation{500, {kRed, kYellow, kGreen}}},
      {"working", PulseAnimation{1200, kRed}},
      {"waiting", SolidAnimation{kYellow}},
      {"completed", SolidAnimation{kGreen}},
      {"error", SolidAnimation{kRed}},
      // Offline shows yellow like waiting, not all lamps off.
      {"offline", SolidAnimation{kYellow}},
  };
  return config;
}

}  // namespace pellora
