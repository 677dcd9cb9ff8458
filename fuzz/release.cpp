// The release description fetched by the updater, and the versions it names.

#include "pellora/platform/updater/release.hpp"

#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "pellora/platform/updater/semver.hpp"

// Gives the same bytes to the version parser and to the release parser: an accepted version must
// compare equal to itself, and an accepted release must carry a version text that parses to its
// stored semver.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto version = parse_semver(text)) FUZZ_CHECK(compare_semver(*version, *version) == 0);
  auto release = parse_release(text);
  if (!release) return 0;
  auto version = parse_semver(release->version);
  FUZZ_CHECK(version.ok());
  FUZZ_CHECK(compare_semver(*version, release->semver) == 0);
  return 0;
}
