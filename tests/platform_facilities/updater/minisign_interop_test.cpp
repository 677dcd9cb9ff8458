// Keys and signatures made by Debian's minisign tool, checked by the updater's verifier.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>

#include <cstdio>

#include "pellora/platform/updater/minisign.hpp"
#include "test_support.hpp"

namespace pellora::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kComment = "timestamp:1766000000\tfile:pellora-light-linux-x86_64.tar.gz";

void minisign(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"minisign"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test::run_program(argv, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

// The n-th line of a text, without its newline.
std::string line(const std::string& text, int n) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Two password-less key pairs made by the tool for the whole suite.
class RealMinisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    for (const char* name : {"a", "b"})
      minisign({"-G", "-W", "-p", (dir_->path() / (std::string(name) + ".pub")).string(), "-s",
                (dir_->path() / (std::string(name) + ".key")).string()});
  }
  static void TearDownTestSuite() { delete dir_; }

  static MinisignPublicKey key(const std::string& name) {
    auto parsed = parse_minisign_public_key(test::read_file(dir_->path() / (name + ".pub")));
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed ? *parsed : MinisignPublicKey{};
  }

  // The signature text that `minisign -S` writes for `data`.
  std::string sign(const std::string& key_name, const std::string& data, bool legacy,
                   const std::string& trusted_comment = kComment) {
    static int n = 0;
    fs::path file = dir_->path() / ("data" + std::to_string(++n));
    test::write_file(file, data);
    std::vector<std::string> args{
        "-S", "-s",           (dir_->path() / (key_name + ".key")).string(), "-m", file.string(),
        "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    minisign(args);
    return test::read_file(file.string() + ".minisig");
  }

  // True when the text parses and verifies over the data with the key.
  static bool accepted(const std::string& data, const std::string& text,
                       const MinisignPublicKey& k) {
    auto sig = parse_minisign_signature(text);
    return sig && verify_minisign(data, *sig, k);
  }

  static test::TempDir* dir_;
  const std::string archive_ = [] {
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>((i * 7919) % 251));
    return bytes;
  }();
};

test::TempDir* RealMinisign::dir_ = nullptr;

TEST_F(RealMinisign, ToolKeyIsTheManifestsKeyForm) {
  std::string text = test::read_file(dir_->path() / "a.pub");
  std::string manifest_key = encode_base64(text);
  // 152 characters, 148 for a key id with a leading zero byte (written without it).
  EXPECT_TRUE(manifest_key.size() == 152u || manifest_key.size() == 148u) << manifest_key.size();
  auto decoded = decode_base64(manifest_key);
  ASSERT_TRUE(decoded);
  auto parsed = parse_minisign_public_key(*decoded);
  ASSERT_TRUE(parsed);
  // The tool names the key id in the comment, as the hex of its little-endian number, without
  // leading zeros.
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | parsed->key_id[static_cast<std::size_t>(i)];
  char hex[17];
  std::snprintf(hex, sizeof hex, "%" PRIX64, id);
  EXPECT_EQ(line(text, 0), std::string("untrusted comment: minisign public key ") + hex);
}

TEST_F(RealMinisign, BothFormsVerifyWithTheirTrustedComment) {
  for (bool legacy : {false, true}) {
    auto sig = parse_minisign_signature(sign("a", archive_, legacy));
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, kComment);
    EXPECT_TRUE(verify_minisign(archive_, *sig, key("a"))) << "legacy " << legacy;
  }
}

TEST_F(RealMinisign, RefusesTamperedArchivesCommentsAndOtherKeys) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string text = sign("a", archive_, legacy);
    ASSERT_TRUE(accepted(archive_, text, key("a")));

    for (std::size_t at : {std::size_t{0}, archive_.size() / 2, archive_.size() - 1}) {
      std::string changed = archive_;
      changed[at] ^= 0x20;
      EXPECT_FALSE(accepted(changed, text, key("a"))) << "byte " << at;
    }
    EXPECT_FALSE(accepted(archive_ + "x", text, key("a")));

    // The trusted comment is covered by the global signature.
    std::string recommented = line(text, 0) + "\n" + line(text, 1) + "\n" +
                              "trusted comment: timestamp:1766000001\tfile:other.tar.gz\n" +
                              line(text, 3) + "\n";
    ASSERT_TRUE(parse_minisign_signature(recommented));
    EXPECT_FALSE(accepted(archive_, recommented, key("a")));

    // Signed by the other key: refused under its own id, and under a key that claims the id.
    const std::string by_b = sign("b", archive_, legacy);
    EXPECT_FALSE(accepted(archive_, by_b, key("a")));
    auto claimed = key("a");
    claimed.key_id = key("b").key_id;
    EXPECT_FALSE(accepted(archive_, by_b, claimed));
    EXPECT_TRUE(accepted(archive_, by_b, key("b")));
  }
}

TEST_F(RealMinisign, RefusesTruncatedSignatureTexts) {
  const std::string text = sign("a", archive_, false);
  ASSERT_TRUE(accepted(archive_, text, key("a")));
  const std::size_t global_line = text.find(line(text, 3));
  const std::size_t signature_line = text.find(line(text, 1));
  const std::size_t cuts[] = {
      global_line + line(text, 3).size() - 4,  // within the global signature's padding
      global_line + 20,                        // within the global signature
      global_line,                             // no global signature
      text.find("trusted comment: ") + 30,     // within the trusted comment
      signature_line + line(text, 1).size() / 2,
      signature_line,
      0,
  };
  for (std::size_t cut : cuts) {
    std::string truncated = text.substr(0, cut);
    EXPECT_FALSE(accepted(archive_, truncated, key("a"))) << truncated;
    EXPECT_FALSE(accepted(archive_, truncated + "\n", key("a"))) << truncated;
  }
}

}  // namespace
}  // namespace pellora::platform
