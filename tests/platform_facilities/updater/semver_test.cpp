/*
 * Pins the order of parsed versions with a table of pairs, each compared in both directions, and
 * lists texts that the parser has to refuse.
 */
#include "pellora/platform/updater/semver.hpp"

#include <gtest/gtest.h>

namespace pellora::platform {
namespace {

struct Order {
  const char* a;
  const char* b;
  // The result of comparing a with b: -1 when a comes first, 0 when neither does. Build metadata
  // carries no weight, so +build.5 ties with +build.7.
  int expected;
};

constexpr Order kOrders[] = {
    {"0.1.11", "0.1.11", 0},
    {"0.1.12", "0.1.11", 1},
    {"0.1.9", "0.1.11", -1},  // numeric, not text, order
    {"0.2.0", "0.1.11", 1},
    {"1.0.0", "0.99.99", 1},
    {"0.1.11-beta.1", "0.1.11", -1},
    {"0.1.12-beta.1", "0.1.11", 1},
    {"1.0.0-alpha", "1.0.0-alpha.1", -1},
    {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
    {"1.0.0-alpha.beta", "1.0.0-beta", -1},
    {"1.0.0-beta.2", "1.0.0-beta.11", -1},
    {"1.0.0-beta.11", "1.0.0-rc.1", -1},
    {"1.0.0+build.5", "1.0.0+build.7", 0},
    {"10.0.0", "9.0.0", 1},
};

TEST(SemVer, PrecedenceOrder) {
  for (const auto& o : kOrders) {
    auto a = parse_semver(o.a);
    auto b = parse_semver(o.b);
    ASSERT_TRUE(a && b) << o.a << " " << o.b;
    EXPECT_EQ(compare_semver(*a, *b), o.expected) << o.a << " vs " << o.b;
    // Swapping the arguments must give the exact negative, so an order that depends on the side
    // fails.
    EXPECT_EQ(compare_semver(*b, *a), -o.expected) << o.b << " vs " << o.a;
  }
}

TEST(SemVer, RefusesMalformedVersions) {
  for (const char* bad : {"", "0.1", "0.1.11.2", "v0.1.11", "01.1.1", "0.1.x", "0.1.11-",
                          "0.1.11-01", "0.1.11-a..b", "0.1.11+", " 0.1.11", "-1.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace pellora::platform
