#pragma once
// A decoded picture (straight RGBA, rows from the top).

#include <cstdint>
#include <filesystem>
#include <vector>

#include "pellora/core/result.hpp"

namespace pellora::desktop {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  // Reads and decodes a PNG (any format gdk-pixbuf reads); needs no display.
  static Result<Image> from_path(const std::filesystem::path& path);
};

// The template form: every pixel in `rgb`, keeping only the picture's alpha, so the icon shows
// as a silhouette in the panel's own foreground colour.
Image as_template(const Image& image, std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace pellora::desktop
