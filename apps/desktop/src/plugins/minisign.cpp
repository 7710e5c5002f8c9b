/*
 * Parses minisign public-key and signature texts and verifies a message with libsodium. Texts are
 * split into lines, and base64 records are decoded strictly and must have an exact length. The
 * algorithm tag, key id and key or signature bytes are then copied into fixed arrays. verify
 * compares key ids, checks the Ed25519 signature over the message or its BLAKE2b-512 digest, then
 * checks the global signature over the signature bytes and the trusted comment.
 */
#include "plugins/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace velmora::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Texts longer than this are refused before they are split.
constexpr std::size_t kMaxFileBytes = 8192;
// Key record layout: a 2-byte algorithm tag, an 8-byte key id and a 32-byte key, 42 bytes in all.
constexpr std::size_t kKeyRecordBytes = 2 + 8 + 32;
// Signature record layout: the tag, the key id and a 64-byte signature, 74 bytes in all.
constexpr std::size_t kSigRecordBytes = 2 + 8 + 64;

// sodium_init runs once, on first use. A failure is remembered, so every later call fails too.
bool sodium_ready() {
  static const bool kReady = sodium_init() >= 0;
  return kReady;
}

// Lines separated by line feeds, a carriage return before one dropped; a final line feed (and
// trailing blank lines) end the text without adding lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The decoded size must match exactly: a 41-byte key record fails against the expected 42.
Result<std::string> decode_record(std::string_view b64, std::size_t size, std::string_view what) {
  auto bytes = decode_base64(b64);
  if (!bytes.ok()) return make_error(std::string(what) + " is not valid base64");
  if (bytes->size() != size) return make_error(std::string(what) + " has the wrong length");
  return bytes;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return make_error("the crypto library could not start");
  // Length must be a multiple of 4. The buffer holds three bytes per four characters (56
  // characters give 42 bytes), and padding shrinks out_len.
  if (text.size() % 4 != 0) return make_error("invalid base64 length");
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t out_len = 0;
  const char* end = nullptr;
  // The stop pointer must reach the end, so any trailing character the decoder stops at is
  // refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &out_len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return make_error("invalid base64");
  out.resize(out_len);
  return out;
}

std::string key_id_text(std::span<const std::uint8_t, 8> key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // minisign stores the id little-endian and prints it as a 64-bit number, without leading zeros.
  for (int i = 7; i >= 0; --i) {
    out.push_back(kHex[key_id[i] >> 4]);
    out.push_back(kHex[key_id[i] & 15]);
  }
  const auto first = out.find_first_not_of('0');
  // An all-zero id becomes "0" rather than an empty string.
  return first == std::string::npos ? std::string("0") : out.substr(first);
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  if (text.size() > kMaxFileBytes) return make_error("the update key is too long");
  auto lines = split_lines(text);
  // Exactly two lines must remain after trailing blank lines are dropped.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return make_error("the update key is not a minisign public key");
  auto record = decode_record(lines[1], kKeyRecordBytes, "the update key");
  if (!record.ok()) return std::move(record).error();
  // Keys accept only the "Ed" tag.
  if (record->compare(0, 2, "Ed") != 0)
    return make_error("the update key uses an unsupported algorithm");
  PublicKey key;
  // The key id follows the 2-byte tag; the key follows at offset 10.
  std::memcpy(key.key_id.data(), record->data() + 2, 8);
  std::memcpy(key.key.data(), record->data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key_config(std::string_view base64_text) {
  // The configured text is base64 of the whole key file, so it is decoded and then parsed as file
  // text.
  auto text = decode_base64(base64_text);
  if (!text.ok()) return make_error("the update key is not valid base64");
  return parse_public_key_file(*text);
}

Result<Signature> parse_signature_file(std::string_view text) {
  if (text.size() > kMaxFileBytes) return make_error("the signature is too long");
  auto lines = split_lines(text);
  // Line order: untrusted comment, record, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return make_error("the signature is not a minisign signature");
  auto record = decode_record(lines[1], kSigRecordBytes, "the signature");
  if (!record.ok()) return std::move(record).error();
  Signature sig;
  // "ED" marks a signed digest and "Ed" a signed message; any other tag is refused.
  if (record->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (record->compare(0, 2, "Ed") != 0)
    return make_error("the signature uses an unsupported algorithm");
  std::memcpy(sig.key_id.data(), record->data() + 2, 8);
  std::memcpy(sig.signature.data(), record->data() + 10, 64);
  // The comment is kept byte for byte after its prefix, because the global signature covers it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // The global signature is 64 raw bytes with no tag or key id.
  auto global = decode_record(lines[3], 64, "the global signature");
  if (!global.ok()) return std::move(global).error();
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<void> verify(const PublicKey& key, const Signature& sig,
                    std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return make_error("the crypto library could not start");
  // Mismatched ids are reported with both ids printed through key_id_text.
  if (sig.key_id != key.key_id)
    return make_error("the signature was made with another key (key id " + key_id_text(sig.key_id) +
                      ", expected " + key_id_text(key.key_id) + ")");
  int bad = 0;
  if (sig.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, so an unkeyed BLAKE2b-512 digest is what gets verified.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                      key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(),
                                      key.key.data());
  }
  if (bad != 0) return make_error("the signature does not match the file");
  // The global message is the 64 signature bytes followed by the trusted comment's bytes.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return make_error("the signature's trusted comment has been altered");
  return {};
}

}  // namespace velmora::minisign
