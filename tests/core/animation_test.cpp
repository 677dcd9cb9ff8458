/*
 * Pins down which animation configs pass validation, which message a rejected one gets, and what
 * the factory set holds. The messages are compared in full, so rewording one breaks these tests.
 * Configs with two faults at once show which check comes first.
 */
#include <gtest/gtest.h>

#include "pellora/core.hpp"

namespace pellora {
namespace {

// Builds a config with a single animation. The passing cases rely on a default-constructed config
// already carrying protocol version 1.
DeviceAnimationConfig with(std::string key, DeviceAnimation animation) {
  DeviceAnimationConfig config;
  config.animations.emplace(std::move(key), std::move(animation));
  return config;
}

TEST(AnimationValidation, MessagesAndPrecedence) {
  constexpr LightFrame kRed{1, 0, 0};
  // Only the third value is out of range, so a check that looked at the first lamp alone would
  // miss it.
  constexpr LightFrame kBad{0, 0, 2};
  // Repeats one frame n times; n = 0 gives the empty list for the frame count check.
  auto cycle = [](std::uint64_t ms, std::size_t n, LightFrame f) {
    return CycleAnimation{ms, std::vector<LightFrame>(n, f)};
  };
  DeviceAnimationConfig wrong_version = DeviceAnimationConfig::defaults();
  wrong_version.protocol_version = 2;
  DeviceAnimationConfig wrong_version_bad_lamp = with("idle", SolidAnimation{kBad});
  wrong_version_bad_lamp.protocol_version = 2;

  struct Case {
    const char* name;
    DeviceAnimationConfig config;
    const char* error;  // nullptr: passes
  };
  // The rows with two faults fix the order of the checks: version before lamps, key before
  // interval, interval before frame count, and count before lamps. For example, cycle(50, 0, kRed)
  // breaks both the interval and the count, and must report the interval. The bounds are
  // inclusive, so 100 and 60000 pass while 99 and 60001 fail.
  const Case cases[] = {
      {"factory set", DeviceAnimationConfig::defaults(), nullptr},
      {"empty map", DeviceAnimationConfig{1, {}}, nullptr},
      {"version 2", wrong_version, "protocolVersion must be 1"},
      {"version before lamps", wrong_version_bad_lamp, "protocolVersion must be 1"},
      {"pulse 100", with("working", PulseAnimation{100, kRed}), nullptr},
      {"pulse 60000", with("working", PulseAnimation{60000, kRed}), nullptr},
      {"pulse 99", with("working", PulseAnimation{99, kRed}),
       "interval must be between 100 and 60000 ms"},
      {"pulse 60001", with("working", PulseAnimation{60001, kRed}),
       "interval must be between 100 and 60000 ms"},
      {"pulse interval before lamps", with("working", PulseAnimation{5, kBad}),
       "interval must be between 100 and 60000 ms"},
      {"pulse lamp", with("working", PulseAnimation{500, kBad}), "light values must be 0 or 1"},
      {"cycle 8 frames", with("idle", cycle(500, 8, kRed)), nullptr},
      {"cycle 0 frames", with("idle", cycle(500, 0, kRed)),
       "cycle frames must contain 1 to 8 entries"},
      {"cycle 9 bad frames", with("idle", cycle(500, 9, kBad)),
       "cycle frames must contain 1 to 8 entries"},
      {"cycle interval before count", with("idle", cycle(50, 0, kRed)),
       "interval must be between 100 and 60000 ms"},
      {"cycle lamp", with("idle", cycle(500, 2, kBad)), "light values must be 0 or 1"},
      {"solid lamp", with("completed", SolidAnimation{kBad}), "light values must be 0 or 1"},
      {"capital key", with("Idle", SolidAnimation{kRed}), "unknown state: Idle"},
      {"key before interval", with("busy", PulseAnimation{5, kRed}), "unknown state: busy"},
  };
  for (const auto& c : cases) {
    auto result = validate_animation_config(c.config);
    if (c.error) {
      // ASSERT leaves the test here, so error() is not read from a successful result on the next
      // line.
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
    } else {
      EXPECT_TRUE(result.ok()) << c.name << ": " << (result.ok() ? "" : result.error().message);
    }
  }
}

TEST(AnimationDefaults, FactorySet) {
  const auto config = DeviceAnimationConfig::defaults();
  EXPECT_EQ(config.protocol_version, 1);
  // A wrong size stops the test before the lookups by key.
  ASSERT_EQ(config.animations.size(), 6u);
  EXPECT_EQ(config.animations.at("idle"),
            DeviceAnimation(CycleAnimation{500, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}));
  EXPECT_EQ(config.animations.at("working"), DeviceAnimation(PulseAnimation{1200, {1, 0, 0}}));
  EXPECT_EQ(config.animations.at("offline"), DeviceAnimation(SolidAnimation{{0, 1, 0}}));
  EXPECT_EQ(config.animations.at("error"), DeviceAnimation(SolidAnimation{{1, 0, 0}}));
}

}  // namespace
}  // namespace pellora
