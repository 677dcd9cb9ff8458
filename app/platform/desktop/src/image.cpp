/*
 * Loads picture files through gdk-pixbuf into tightly packed 8-bit RGBA, and repaints such a
 * picture in one colour while leaving its alpha alone.
 */
#include "pellora/platform/desktop/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace pellora::desktop {

Result<Image> Image::from_path(const std::filesystem::path& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    std::string message = error ? error->message : "cannot read image " + path.string();
    if (error) g_error_free(error);
    return make_error(message);
  }
  // Either branch yields a reference of its own, so pixbuf can be released right after and rgba is
  // released once at the end.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  Image image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    // Rows may be padded in the pixbuf: a row of width 3 copies 12 bytes even if the stride is
    // larger.
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + image.width * 4);
  }
  g_object_unref(rgba);
  return image;
}

Image as_template(const Image& image, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image out = image;
  for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    out.rgba[i] = r;
    out.rgba[i + 1] = g;
    out.rgba[i + 2] = b;
  }
  return out;
}

}  // namespace pellora::desktop
