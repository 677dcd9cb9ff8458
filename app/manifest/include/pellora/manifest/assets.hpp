#pragma once
// The asset table: the settings page's files keyed by URL path ("/index.html"), each held as one
// Brotli stream. Generated at build time (see pellora_add_asset_table); read-only.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::manifest {

struct AssetTable {
  // Compressed bytes live in the generated object's static storage.
  std::map<std::string, std::string_view, std::less<>> entries;

  std::optional<std::string_view> find(std::string_view key) const {
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace pellora::manifest
