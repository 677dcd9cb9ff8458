#pragma once
// A minisign key pair made with libsodium, and signatures in the minisign text format, so tests
// sign their own archives.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellora::test {

struct MinisignTestKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  static MinisignTestKey generate();

  // The two-line public-key text, and its Base64 as the manifest carries it.
  std::string public_key_text() const;
  std::string public_key_base64() const;

  // The four-line signature text; prehashed ("ED") or legacy ("Ed").
  std::string sign(
      std::string_view data, bool prehashed = true,
      std::string_view trusted_comment = "timestamp:1766000000\tfile:update.tar.gz") const;
  std::string sign_base64(std::string_view data, bool prehashed = true) const;
};

std::string base64(std::string_view bytes);

}  // namespace pellora::test
