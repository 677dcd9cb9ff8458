#pragma once
// Serving app pages from the asset table through the app's URL scheme (pellora://localhost/).

#include <optional>
#include <string>
#include <string_view>

#include "pellora/manifest/assets.hpp"

namespace pellora::desktop {

inline constexpr std::string_view kAppScheme = "pellora";
inline constexpr std::string_view kAppOrigin = "pellora://localhost";

struct ServedAsset {
  std::string key;  // the table key that answered
  std::string bytes;
  std::string content_type;
};

// Content type by file extension; JavaScript for .js/.mjs (the page script is a module).
std::string content_type_for(std::string_view path);

// Decodes one Brotli stream; none when it does not decode.
std::optional<std::string> brotli_decode(std::string_view packed);

// Drops one leading "/", empty means "index.html"; then tries the key, key + ".html",
// key + "/index.html", "index.html". An entry that fails to decode counts as missing.
std::optional<ServedAsset> serve_asset(const manifest::AssetTable& table, std::string_view path);

}  // namespace pellora::desktop
