#pragma once
// How long a test may wait. A sanitizer build runs the code under test several times slower, and
// CI runs it on a busy machine; the build states that factor once (PELLORA_TEST_SLOWDOWN) and
// every helper that waits for a child, a reply or an event stretches its deadline by it. Bounds a
// test asserts on the product's own timing stay as they are.

#include <chrono>
#include <cstddef>

#ifndef PELLORA_TEST_SLOWDOWN
#define PELLORA_TEST_SLOWDOWN 1
#endif

namespace pellora::testing {

inline constexpr int kSlowdown = PELLORA_TEST_SLOWDOWN;
static_assert(kSlowdown >= 1, "PELLORA_TEST_SLOWDOWN stretches deadlines, never shortens them");

// A deadline for something that must happen, as long as this build needs it to be.
template <class Rep, class Period>
constexpr std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(bound) * kSlowdown;
}

// The deepest nesting a test hands the code. A million levels overflow the stack of any recursive
// walk. A sanitizer build walks each level several times slower, so it gets fewer: still more than
// the 8 MiB stack of a thread holds at the few dozen bytes the leanest recursive call takes, and
// walked in seconds. The fuzzers go deeper.
inline constexpr std::size_t kDeepNesting = kSlowdown == 1 ? 1000000 : 300000;

}  // namespace pellora::testing
