#pragma once
// The rules every stored animation set passes (the factory set is DeviceAnimationConfig::defaults).

#include "pellora/core/records.hpp"
#include "pellora/core/result.hpp"

namespace pellora {

inline constexpr std::uint64_t kMinIntervalMs = 100;
inline constexpr std::uint64_t kMaxIntervalMs = 60000;
inline constexpr std::size_t kMaxCycleFrames = 8;

// Stops at the first fault; the messages are user-visible and fixed.
Result<void> validate_animation_config(const DeviceAnimationConfig& config);

}  // namespace pellora
