// Minisign signatures, checked with libsodium.
//
// Public key: the key file's text ("untrusted comment: ..." then the base64 of
// "Ed" + key id (8 bytes) + Ed25519 public key (32 bytes)); our settings hold
// the standard base64 of that whole text.
// Signature file (.minisig), four lines:
//   untrusted comment: <free text>
//   base64 of: algorithm ("Ed" legacy: the file itself is signed; "ED": its
//              BLAKE2b-512 digest is signed) + key id (8 bytes) + signature (64 bytes)
//   trusted comment: <text>
//   base64 of: global signature (64 bytes) over the signature followed by the trusted comment's text
// Both signatures must verify with the key whose id the signature names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kw::updater {

// Error texts of the signature check.
inline constexpr const char* kInvalidPublicKeyText = "Invalid public key: {}";
inline constexpr const char* kInvalidSignatureText = "Invalid signature: {}";
inline constexpr const char* kKeyMismatchText = "The package was signed with another key ({})";
inline constexpr const char* kBadSignatureText =
    "Signature verification failed: the package does not match its signature";
inline constexpr const char* kBadTrustedCommentText =
    "Signature verification failed: the trusted comment does not match its signature";

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

enum class SignatureAlgorithm { Legacy, Prehashed };

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The key file's text.
Result<PublicKey> parse_public_key_file(std::string_view text);
// The standard base64 of the key file's text (the form our settings hold).
Result<PublicKey> parse_public_key_base64(std::string_view base64);
// The .minisig file's text.
Result<Signature> parse_signature_file(std::string_view text);

// The key id as minisign prints it: upper-case hex of the little-endian number.
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

// Checks the key id, the signature over `message` and the trusted comment's global signature.
Status verify_signature(const PublicKey& key, const Signature& signature, std::string_view message);

// Standard base64 decoding (no line breaks); none when the text is not base64.
Result<std::string> decode_base64(std::string_view text);

}  // namespace kw::updater
