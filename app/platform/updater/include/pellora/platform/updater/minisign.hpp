#pragma once
// Minisign public keys and signatures (Ed25519), and the check that an archive was signed by the
// configured key. Both the prehashed form ("ED": the signature covers the BLAKE2b-512 hash of the
// data) and the legacy form ("Ed": it covers the data itself) verify; the trusted comment must
// carry a valid global signature too, so it cannot be swapped.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pellora/core/result.hpp"

namespace pellora::platform {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; an error on anything else.
Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// The two-line public-key text: an untrusted comment line, then the Base64 key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The four-line signature text: untrusted comment, signature, trusted comment, global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

Result<void> verify_minisign(std::string_view data, const MinisignSignature& signature,
                             const MinisignPublicKey& key);

}  // namespace pellora::platform
