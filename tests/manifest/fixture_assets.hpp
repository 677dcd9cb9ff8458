#pragma once
#include "pellora/manifest/assets.hpp"

namespace pellora::testing {
// The packed fixture folder tests/manifest/fixture.
const manifest::AssetTable& fixture_assets();
}  // namespace pellora::testing
