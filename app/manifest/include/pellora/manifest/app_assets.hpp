#pragma once
// The shipped settings page, packed from the web build (target pellora::app_assets).

#include "pellora/manifest/assets.hpp"

namespace pellora::manifest {
const AssetTable& app_asset_table();
}
