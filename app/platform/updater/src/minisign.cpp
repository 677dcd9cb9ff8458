/*
 * Reads minisign public keys and signatures and verifies data against them with libsodium. The two
 * parsers split a text into lines, decode the Base64 ones and copy fixed byte ranges into the
 * result. They check form only; verify_minisign does the cryptography, first over the data and
 * then over the trusted comment. Decoding and verifying both make sure libsodium is initialised
 * before they use it.
 */
#include "pellora/platform/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pellora::platform {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so any non-negative result
  // counts as ready. The static runs it once, and a failure is remembered too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines without their endings; a final line ending is optional and "\r\n" counts as one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. Empty lines count: "a\n\n" gives "a" and
  // "", so one extra blank line at the end is enough for the parsers' exact line counts to fail.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return make_error("unable to initialise libsodium");
  // libsodium reads every byte from 0x80 up as "/"; only the alphabet and padding are Base64.
  const bool alphabet = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
  if (!alphabet) return make_error("invalid Base64 text");
  // Room for every full group of four characters plus one more group. The 56 characters of a
  // public key give 14 * 3 + 3 = 45 bytes for 42 decoded ones; the resize below trims the rest.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop early and still report success, so `end` must also
  // have reached the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return make_error("invalid Base64 text");
  out.resize(len);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // The length from libsodium includes a terminating NUL: three bytes need 5, of which 4 are kept.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto bad = [] { return make_error("invalid minisign public key"); };
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return bad();
  auto raw = decode_base64(lines[1]);
  // 42 bytes are the 2-byte algorithm tag, the 8-byte key id and the 32-byte Ed25519 key, hence
  // the offsets 2 and 10 below. A decoding failure gives the same error as a wrong size or tag.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return bad();
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto bad = [] { return make_error("invalid minisign signature"); };
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return bad();
  auto raw = decode_base64(lines[1]);
  // Tag, key id and a 64-byte signature: 2 + 8 + 64 = 74.
  if (!raw || raw->size() != 74) return bad();
  MinisignSignature sig;
  // The tags differ only in case: "ED" signs a hash of the data, "Ed" the data itself. Mixing them
  // up would make valid signatures fail.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return bad();
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Copied without its prefix, since the global signature covers only the text after it. Until
  // verify_minisign succeeds this comment is unproven input.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return bad();
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<void> verify_minisign(std::string_view data, const MinisignSignature& signature,
                             const MinisignPublicKey& key) {
  if (!sodium_ready()) return make_error("unable to initialise libsodium");
  // The key id only picks a clearer error for a mismatched key; matching ids prove nothing, and
  // the checks below decide.
  if (signature.key_id != key.key_id)
    return make_error("the update is signed with a different key than the configured public key");

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  bool valid;
  if (signature.prehashed) {
    // Prehashed signatures cover the full 64-byte BLAKE2b digest, so the length passed must be the
    // maximum and no key is given.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                        key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(),
                                        key.key.data()) == 0;
  }
  if (!valid) return make_error("the update's signature does not match its content");

  // The global signature covers the 64 raw signature bytes followed by the comment, which ties the
  // comment to this one signature. The length is given explicitly because those bytes may contain
  // NUL.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), 64);
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0)
    return make_error("the update signature's trusted comment is not signed by the key");
  return {};
}

}  // namespace pellora::platform
