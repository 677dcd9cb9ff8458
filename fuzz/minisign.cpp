// The minisign public key and signature texts and their Base64: what is accepted is exactly the
// Base64 alphabet with padding, and decodes to what encodes back to the same text.

#include "pellora/platform/updater/minisign.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = decode_base64(text)) {
    for (char c : text) {
      FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/' || c == '=');
    }
    FUZZ_CHECK(encode_base64(*decoded) == text);
  }
  auto encoded_back = decode_base64(encode_base64(text));
  FUZZ_CHECK(encoded_back.ok() && *encoded_back == text);

  // The input as a key, as a signature, and split in two: a signature over the rest of it.
  auto key = parse_minisign_public_key(text);
  auto signature = parse_minisign_signature(text);
  const std::size_t cut = text.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::string_view first = text.substr(0, cut);
  const std::string_view rest = text.substr(cut + 1);
  if (!key) key = parse_minisign_public_key(first);
  if (!signature) signature = parse_minisign_signature(first);
  if (key && signature) (void)verify_minisign(rest, *signature, *key);
  return 0;
}
