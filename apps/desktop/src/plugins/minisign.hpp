// Verification of minisign signatures for update artefacts: the public key as the deployment
// writes it (base64 of the two-line key file), the four-line signature file, the prehashed
// ("ED", BLAKE2b-512) and legacy ("Ed") forms, and the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the message's BLAKE2b-512 digest was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict base64 (standard alphabet, padding required, no white space).
Result<std::string> decode_base64(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits, most significant first.
std::string key_id_text(std::span<const std::uint8_t, 8> key_id);

// The text of a key file: "untrusted comment: …" then the base64 key record, each line ending
// in an optional line feed.
Result<PublicKey> parse_public_key_file(std::string_view text);
// The configured form: the base64 of a whole key file.
Result<PublicKey> parse_public_key_config(std::string_view base64_text);

// The text of a ".minisig" file.
Result<Signature> parse_signature_file(std::string_view text);

// Checks, in minisign's order: the key id, the signature over the message (or its digest), then
// the global signature over the signature and the trusted comment.
Result<void> verify(const PublicKey& key, const Signature& sig,
                    std::span<const std::uint8_t> message);

}  // namespace velmora::minisign
