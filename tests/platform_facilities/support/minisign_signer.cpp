/*
 * Makes Ed25519 keys with libsodium and lays out keys and signatures as minisign text. Key
 * generation initialises the library, so it comes before signing. Each binary blob starts with a
 * two-letter algorithm tag and the key id, which lets a verifier pair a signature with its key,
 * and is then encoded as Base64.
 */
#include "minisign_signer.hpp"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>

namespace pellora::test {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The length sodium reports includes the terminating NUL: 3 bytes need 4 characters but give 5.
  // The NUL must not stay in the string.
  out.pop_back();
  return out;
}

namespace {

template <std::size_t N>
std::string_view as_text(const std::array<std::uint8_t, N>& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), N);
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  // Shown most significant byte first, the id being read as a little-endian number.
  std::string out;
  char buf[3];
  // Id bytes 01 02 03 04 05 06 07 08 come out as "0807060504030201".
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%02X", id[static_cast<std::size_t>(i)]);
    out += buf;
  }
  return out;
}

std::array<std::uint8_t, 64> detached(std::string_view message,
                                      const std::array<std::uint8_t, 64>& sk) {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk.data());
  return sig;
}

}  // namespace

MinisignTestKey MinisignTestKey::generate() {
  // Only a negative result is a failure; sodium_init returns 1 when the library was already
  // initialised, as on a second key.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  MinisignTestKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string MinisignTestKey::public_key_text() const {
  // 2 + 8 + 32 = 42 bytes, which Base64 turns into 56 characters without padding.
  std::string raw = "Ed";
  raw += as_text(key_id);
  raw += as_text(public_key);
  return "untrusted comment: minisign public key " + key_id_hex(key_id) + "\n" + base64(raw) + "\n";
}

std::string MinisignTestKey::public_key_base64() const {
  return base64(public_key_text());
}

std::string MinisignTestKey::sign(std::string_view data, bool prehashed,
                                  std::string_view trusted_comment) const {
  std::array<std::uint8_t, 64> sig{};
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    sig = detached(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()),
                   secret_key);
  } else {
    sig = detached(data, secret_key);
  }
  // The tag tells the verifier whether sig covers the 64-byte BLAKE2b hash or the data itself, so
  // it must follow the same flag as the branch above.
  std::string raw = prehashed ? "ED" : "Ed";
  raw += as_text(key_id);
  raw += as_text(sig);
  // The second signature covers the 64 raw signature bytes followed by the comment text, without
  // its "trusted comment: " label. Changing either the comment or the signature breaks it.
  std::string global_message(as_text(sig));
  global_message += trusted_comment;
  auto global = detached(global_message, secret_key);
  return "untrusted comment: signature from minisign secret key\n" + base64(raw) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(as_text(global)) +
         "\n";
}

std::string MinisignTestKey::sign_base64(std::string_view data, bool prehashed) const {
  return base64(sign(data, prehashed));
}

}  // namespace pellora::test
