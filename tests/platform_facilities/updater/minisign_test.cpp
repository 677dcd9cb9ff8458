#include "pellora/platform/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "minisign_signer.hpp"

// The test signer makes what the minisign tool cannot: malformed texts. Real signatures are
// checked in minisign_interop_test.cpp.

namespace pellora::platform {
namespace {

using test::MinisignTestKey;

const std::string kData = "the archive's bytes\n\x01\x02\x03";

TEST(Minisign, RefusesMalformedTexts) {
  auto k = MinisignTestKey::generate();
  std::string pub = k.public_key_text();
  std::string sig = k.sign(kData);
  EXPECT_TRUE(parse_minisign_public_key(pub));
  EXPECT_TRUE(parse_minisign_signature(sig));

  auto line = [](const std::string& text, int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  };
  // Keys: no comment line, a key line that is not Base64, a key line of the wrong length.
  EXPECT_FALSE(parse_minisign_public_key(line(pub, 1) + "\n"));
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nnot base64!\n"));
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\n" + test::base64("Ed123") + "\n"));
  // Bytes outside the Base64 alphabet, those from 0x80 up included, are refused wherever they
  // stand, even where a decoder could read them as "/".
  const std::string key_line = line(pub, 1);
  ASSERT_TRUE(decode_base64(key_line));
  for (char bad : {'\x80', '\xAF', '\xFF', '-', '_', ' ', '\0'}) {
    for (std::size_t at : {std::size_t{0}, key_line.size() / 2, key_line.size() - 1}) {
      std::string text = key_line;
      text[at] = bad;
      EXPECT_FALSE(decode_base64(text)) << int(static_cast<unsigned char>(bad)) << " at " << at;
      EXPECT_FALSE(parse_minisign_public_key(line(pub, 0) + "\n" + text + "\n"));
    }
  }
  // Signatures: missing lines, an unknown algorithm tag, a short global signature.
  EXPECT_FALSE(parse_minisign_signature(line(sig, 0) + "\n" + line(sig, 1) + "\n"));
  std::string raw = *decode_base64(line(sig, 1));
  raw[1] = 'X';
  EXPECT_FALSE(parse_minisign_signature(line(sig, 0) + "\n" + test::base64(raw) + "\n" +
                                        line(sig, 2) + "\n" + line(sig, 3) + "\n"));
  EXPECT_FALSE(parse_minisign_signature(line(sig, 0) + "\n" + line(sig, 1) + "\n" + line(sig, 2) +
                                        "\n" + test::base64("short") + "\n"));
}

}  // namespace
}  // namespace pellora::platform
