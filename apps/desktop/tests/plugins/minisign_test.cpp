/*
 * Tests minisign key and signature handling with real key pairs that the fixtures create in a
 * temporary directory. MinisignTest makes a trusted pair, a second pair and a binary file with an
 * embedded NUL. Its check helper runs the full path: parse the configured public key, parse the
 * signature file text, then verify the bytes. The tests cover the prehashed and legacy forms;
 * refusal by key id, by signature and by trusted comment; malformed signature files and keys; and
 * how key ids are printed.
 */
#include "plugins/minisign.hpp"

#include <gtest/gtest.h>

#include <span>

#include "support/plugin_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::minisign {
namespace {

using testing::KeyPair;
using testing::TempDir;

// Views the string's bytes without copying, so NULs inside the string are part of the message.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class MinisignTest : public ::testing::Test {
 protected:
  // Both pairs live in the same temporary directory under different names. The artefact is written
  // once here and signed inside each test.
  void SetUp() override {
    key = testing::make_key_pair(dir.path(), "release");
    other = testing::make_key_pair(dir.path(), "other");
    file = dir.path() / "artefact.bin";
    testing::write_text(file, content);
  }

  // A configured key that fails to parse is recorded as a test failure. A signature that fails to
  // parse returns its parse error, so callers see parse failures and verify failures the same way.
  Result<void> check(const KeyPair& k, const std::string& sig_text, const std::string& message) {
    auto pk = parse_public_key_config(k.config());
    EXPECT_TRUE(pk.ok()) << pk.error().message;
    auto sig = parse_signature_file(sig_text);
    if (!sig.ok()) return std::move(sig).error();
    return verify(*pk, *sig, bytes_of(message));
  }

  TempDir dir;
  KeyPair key, other;
  std::filesystem::path file;
  // The literal is split so that the hex escape stops after 7f and does not take in the 'E'. The
  // explicit length 20 keeps the bytes after the embedded NUL, which a C-string constructor would
  // cut off.
  std::string content = std::string(
      "\x7f"
      "ELF binary\0with nul",
      20);
};

TEST_F(MinisignTest, ConfiguredKeyIsTheBase64OfTheKeyFile) {
  const std::string config = key.config();
  // The whole key file in base64; minisign writes the key id in its comment without leading
  // zeros, so the file is a few bytes shorter for some keys.
  EXPECT_EQ(config.size(), (key.pub_file_text.size() + 2) / 3 * 4);
  // 152 base64 characters hold at most 114 bytes of key file.
  EXPECT_LE(config.size(), 152u);
  auto pk = parse_public_key_config(config);
  ASSERT_TRUE(pk.ok()) << pk.error().message;
  // The key file names the key id in its comment, as minisign prints it.
  EXPECT_NE(key.pub_file_text.find(key_id_text(pk->key_id)), std::string::npos);
}

// sign_file's last argument chooses the legacy form. The parsed record must report prehashed
// exactly when the form is not legacy, and it must keep the trusted comment text.
TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerify) {
  for (bool legacy : {false, true}) {
    auto sig_text = testing::sign_file(key, file, "timestamp:1 file:artefact.bin", legacy);
    auto sig = parse_signature_file(sig_text);
    ASSERT_TRUE(sig.ok()) << sig.error().message;
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:artefact.bin");
    auto r = check(key, sig_text, content);
    EXPECT_TRUE(r.ok()) << (legacy ? "legacy: " : "prehashed: ") << r.error().message;
  }
}

// In each form, flipping the low bit of byte 5 and appending one byte must both fail verification.
TEST_F(MinisignTest, TamperedMessageIsRefusedInBothForms) {
  for (bool legacy : {false, true}) {
    auto sig_text = testing::sign_file(key, file, "c", legacy);
    std::string tampered = content;
    tampered[5] ^= 1;
    auto r = check(key, sig_text, tampered);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "the signature does not match the file");
    EXPECT_FALSE(check(key, sig_text, content + "x").ok());
  }
}

// The signature carries the other pair's key id, so the id check refuses it and the message
// mentions another key.
TEST_F(MinisignTest, SignatureByAnotherKeyIsRefusedByKeyId) {
  auto sig_text = testing::sign_file(other, file, "c");
  auto r = check(key, sig_text, content);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("another key"), std::string::npos) << r.error().message;
}

TEST_F(MinisignTest, ForgedKeyIdDoesNotHelpAnotherKey) {
  // Signed by `other` but claiming the trusted key's id: the signature itself must fail.
  auto sig = parse_signature_file(testing::sign_file(other, file, "c"));
  ASSERT_TRUE(sig.ok());
  auto pk = parse_public_key_config(key.config());
  ASSERT_TRUE(pk.ok());
  // Overwriting the id gets past the id check, so only the signature check remains to refuse it,
  // with the mismatch message.
  sig->key_id = pk->key_id;
  auto r = verify(*pk, *sig, bytes_of(content));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the signature does not match the file");
}

// The trusted comment is covered by the global signature. The replacement is 16 characters, the
// length of the version tag, so only the text changes.
TEST_F(MinisignTest, AlteredTrustedCommentIsRefused) {
  auto sig_text = testing::sign_file(key, file, "version:0.1.1069");
  auto pos = sig_text.find("version:0.1.1069");
  ASSERT_NE(pos, std::string::npos);
  sig_text.replace(pos, 16, "version:9.9.9999");
  auto r = check(key, sig_text, content);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("trusted comment"), std::string::npos) << r.error().message;
}

// Breaks a good signature file one part at a time. Its four lines are, in order, the untrusted
// comment, the signature record, the trusted comment and the global signature.
TEST_F(MinisignTest, MalformedSignatureFilesAreRefused) {
  const std::string good = testing::sign_file(key, file, "c");
  // Splits on line feeds only. The file ends in one, so no empty last piece is produced.
  auto lines = [&] {
    std::vector<std::string> out;
    std::string line;
    for (char ch : good) {
      if (ch == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line.push_back(ch);
      }
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::vector<std::string> ls) {
    std::string s;
    for (auto& l : ls) s += l + "\n";
    return s;
  };
  auto with = [&](std::size_t i, std::string replacement) {
    auto copy = lines;
    copy[i] = std::move(replacement);
    return join(copy);
  };
  // "Xx" as the algorithm tag, the rest of the record unchanged.
  std::string other_alg = [&] {
    // Decoding the record and encoding it again changes only its first two bytes, so the parser
    // must reject it by the tag alone.
    auto raw = decode_base64(lines[1]);
    EXPECT_TRUE(raw.ok());
    std::string r = *raw;
    r[0] = 'X';
    r[1] = 'x';
    return testing::to_base64(r);
  }();
  // Each case changes one thing. 63 bytes is one byte short of an Ed25519 signature, and 9000
  // extra bytes make the file too long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"three lines", join({lines[0], lines[1], lines[2]})},
      {"five lines", join({lines[0], lines[1], lines[2], lines[3], "extra"})},
      {"no untrusted prefix", with(0, "comment: x")},
      {"no trusted prefix", with(2, "trusted: c")},
      {"signature not base64", with(1, "!!!!" + lines[1].substr(4))},
      {"signature cut short", with(1, lines[1].substr(0, lines[1].size() - 4))},
      {"unknown algorithm", with(1, other_alg)},
      {"global signature not base64", with(3, lines[3].substr(1))},
      {"global signature short", with(3, testing::to_base64(std::string(63, 'a')))},
      {"too long", good + std::string(9000, 'x')},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_signature_file(text).ok()) << name;
  // Carriage returns before the line feeds are tolerated, as minisign does.
  std::string crlf;
  // The same four lines are joined with CRLF endings and run through the full verify, not only the
  // parse.
  for (auto& l : lines) crlf += l + "\r\n";
  EXPECT_TRUE(check(key, crlf, content).ok());
}

// Each key comes from the real files but is damaged: the key line without its comment line, a
// secret key file instead of a public one, or the file with its last six characters replaced by
// one newline.
TEST_F(MinisignTest, MalformedKeysAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not base64", std::string(152, '*')},
      {"key line only",
       testing::to_base64(key.pub_file_text.substr(key.pub_file_text.find('\n') + 1))},
      {"secret key file", testing::to_base64(testing::read_text(key.secret))},
      {"truncated record",
       testing::to_base64(key.pub_file_text.substr(0, key.pub_file_text.size() - 6) + "\n")},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_public_key_config(text).ok()) << name;
}

}  // namespace
}  // namespace velmora::minisign

// The most significant byte, 0x05, prints as a single digit, so the printed id has 15 digits
// instead of 16. An all-zero id still prints one digit.
TEST(MinisignKeyId, PrintedAsMinisignDoesWithoutLeadingZeros) {
  // Stored little-endian: the last byte is the most significant.
  const std::uint8_t small[8] = {0x6a, 0xfe, 0xa9, 0x22, 0x8c, 0x0d, 0x1a, 0x05};
  EXPECT_EQ(velmora::minisign::key_id_text(std::span<const std::uint8_t, 8>(small)),
            "51A0D8C22A9FE6A");
  const std::uint8_t zero[8] = {};
  EXPECT_EQ(velmora::minisign::key_id_text(std::span<const std::uint8_t, 8>(zero)), "0");
}
