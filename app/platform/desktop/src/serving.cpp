/*
 * Turns a request path into an unpacked asset with a content type. serve_asset tries table keys in
 * a fixed order, unpacks a hit with brotli_decode and takes the type from the key that matched, so
 * "about" answered by "/about.html" is text/html. Nothing is cached: each call unpacks again.
 */
#include "pellora/platform/desktop/serving.hpp"

#include <brotli/decode.h>

#include <array>

namespace pellora::desktop {

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".md", "text/markdown"},
      {".txt", "text/plain"},
  }};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot counts only after the last slash: "/v1.2/readme" has no extension and gets the fallback
  // type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> brotli_decode(std::string_view packed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(packed.data());
  size_t avail_in = packed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<uint8_t, 16384> buf;
  // Each pass drains at most 16384 bytes. The input is given whole, so a request for more input
  // means a cut-off stream and ends the loop.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buf.data();
    size_t avail_out = buf.size();
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  }
  // A stream that ends early or has bytes after its end is not an entry.
  bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_asset(const manifest::AssetTable& table, std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";
  // An unknown path still ends at the start page, and an entry that does not unpack is passed over
  // like a missing one.
  const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    auto packed = table.find(key);
    if (!packed) continue;
    auto bytes = brotli_decode(*packed);
    if (!bytes) continue;
    return ServedAsset{key, std::move(*bytes), content_type_for(key)};
  }
  return std::nullopt;
}

}  // namespace pellora::desktop
