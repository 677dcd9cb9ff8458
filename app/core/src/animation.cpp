/*
 * Checks an animation set: the protocol version first, then each map entry against the rules for
 * its kind of animation. The first fault found becomes the result.
 */
#include "pellora/core/animation.hpp"

#include <array>

namespace pellora {
namespace {

bool lamps_valid(const LightFrame& frame) {
  return frame.red <= 1 && frame.yellow <= 1 && frame.green <= 1;
}

bool interval_valid(std::uint64_t ms) {
  return ms >= kMinIntervalMs && ms <= kMaxIntervalMs;
}

constexpr std::string_view kBadLamps = "light values must be 0 or 1";
constexpr std::string_view kBadInterval = "interval must be between 100 and 60000 ms";

}  // namespace

Result<void> validate_animation_config(const DeviceAnimationConfig& config) {
  if (config.protocol_version != 1) return make_error("protocolVersion must be 1");
  // The map is walked in byte order of its keys, which decides the fault reported when there are
  // several: a bad "error" entry comes before a bad "idle" one. An empty map passes, and a state
  // without an entry is not reported.
  for (const auto& [key, animation] : config.animations) {
    if (!parse_agent_state(key)) return make_error("unknown state: " + key);
    if (const auto* solid = std::get_if<SolidAnimation>(&animation)) {
      if (!lamps_valid(solid->lights)) return make_error(std::string(kBadLamps));
    } else if (const auto* pulse = std::get_if<PulseAnimation>(&animation)) {
      if (!interval_valid(pulse->interval_ms)) return make_error(std::string(kBadInterval));
      if (!lamps_valid(pulse->lights)) return make_error(std::string(kBadLamps));
    } else if (const auto* cycle = std::get_if<CycleAnimation>(&animation)) {
      if (!interval_valid(cycle->interval_ms)) return make_error(std::string(kBadInterval));
      // The message below spells out the limit held in kMaxCycleFrames, so the two must change
      // together.
      if (cycle->frames.empty() || cycle->frames.size() > kMaxCycleFrames) {
        return make_error("cycle frames must contain 1 to 8 entries");
      }
      for (const auto& frame : cycle->frames) {
        if (!lamps_valid(frame)) return make_error(std::string(kBadLamps));
      }
    }
  }
  return {};
}

}  // namespace pellora
