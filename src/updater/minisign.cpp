/*
 * Parses minisign public keys and .minisig files and verifies signatures with libsodium. Text is
 * split into lines, base64 lines are decoded with decode_base64, and their fixed-size fields are
 * copied into PublicKey and Signature after the sizes are checked. verify_signature checks the key
 * id, the Ed25519 signature over the message or its BLAKE2b-512 digest, and the global signature
 * over the signature and trusted comment. init_sodium runs before any libsodium call.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace kw::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kAlgLegacy = "Ed";
constexpr std::string_view kAlgPrehashed = "ED";
// Algorithm (2 bytes), key id (8) and Ed25519 key (32): 42 bytes.
constexpr std::size_t kKeyBlobSize = 2 + 8 + 32;
// Algorithm (2 bytes), key id (8) and signature (64): 74 bytes.
constexpr std::size_t kSignatureBlobSize = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureSize = 64;
constexpr std::size_t kPrehashSize = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

// call_once runs sodium_init a single time even with concurrent callers.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source or CPU support: nothing can be verified
  });
}

// Splits text into lines, dropping a "\r" before each "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives ["a", "b"]: a final newline adds no empty line, but empty lines inside are
  // kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  // Copies exactly N bytes; each caller passes a slice of a blob whose size was checked first.
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  init_sodium();
  // Three bytes per four characters plus slack: 8 characters give a 9-byte buffer.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No ignore set, so whitespace is rejected, and decoding must consume the whole text, so
  // trailing characters fail too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("not base64");
  out.resize(length);
  return out;
}

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Bytes are printed last to first: an id starting 01 02 with six zero bytes gives
  // "0000000000000201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    text += kHex[*it >> 4];
    text += kHex[*it & 0xF];
  }
  return text;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto invalid = [](std::string_view why) { return fail(fill(kInvalidPublicKeyText, why)); };
  auto lines = split_lines(text);
  // The comment line is optional, as in minisign's own -P form.
  std::string_view key_line;
  // With a comment line, any lines after the key line are ignored; "KEY\n" counts as one line and
  // is the key itself.
  if (lines.size() >= 2 && lines[0].starts_with(kUntrustedPrefix))
    key_line = lines[1];
  else if (lines.size() == 1)
    key_line = lines[0];
  else
    return invalid("expected a comment line and a key line");
  auto blob = decode_base64(key_line);
  if (!blob || blob->size() != kKeyBlobSize) return invalid("the key line is not a minisign key");
  // Only "Ed" keys are accepted.
  if (std::string_view(*blob).substr(0, 2) != kAlgLegacy) return invalid("unsupported key algorithm");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*blob).substr(2, 8));
  copy_into(key.key, std::string_view(*blob).substr(10, 32));
  return key;
}

// Two layers: the settings' base64 decodes to the key file's text, whose key line is base64 again.
Result<PublicKey> parse_public_key_base64(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return fail(fill(kInvalidPublicKeyText, "not base64"));
  return parse_public_key_file(*text);
}

Result<Signature> parse_signature_file(std::string_view text) {
  auto invalid = [](std::string_view why) { return fail(fill(kInvalidSignatureText, why)); };
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Exactly four lines once trailing empty lines are dropped.
  if (lines.size() != 4) return invalid("expected four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return invalid("missing the untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix)) return invalid("missing the trusted comment");
  auto blob = decode_base64(lines[1]);
  if (!blob || blob->size() != kSignatureBlobSize) return invalid("the signature line is not a minisign signature");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != kGlobalSignatureSize) return invalid("the global signature is malformed");

  Signature signature;
  std::string_view algorithm = std::string_view(*blob).substr(0, 2);
  if (algorithm == kAlgLegacy)
    signature.algorithm = SignatureAlgorithm::Legacy;
  else if (algorithm == kAlgPrehashed)
    signature.algorithm = SignatureAlgorithm::Prehashed;
  else
    return invalid("unsupported signature algorithm");
  copy_into(signature.key_id, std::string_view(*blob).substr(2, 8));
  copy_into(signature.signature, std::string_view(*blob).substr(10, 64));
  // Only the text after the prefix is kept; it is what the global signature covers.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(signature.global_signature, *global);
  return signature;
}

Status verify_signature(const PublicKey& key, const Signature& signature, std::string_view message) {
  init_sodium();
  // A different key id fails before any cryptography and names the signature's id.
  if (signature.key_id != key.key_id) return fail(fill(kKeyMismatchText, key_id_text(signature.key_id)));

  std::array<unsigned char, kPrehashSize> digest{};
  const auto* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t signed_size = message.size();
  // For "ED", the 64-byte unkeyed BLAKE2b digest is verified in place of the message itself.
  if (signature.algorithm == SignatureAlgorithm::Prehashed) {
    crypto_generichash(digest.data(), digest.size(), signed_bytes, signed_size, nullptr, 0);
    signed_bytes = digest.data();
    signed_size = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes, signed_size, key.key.data()) != 0)
    return fail(kBadSignatureText);

  // The 64 raw signature bytes followed by the trusted comment, so an altered comment fails even
  // when the package signature holds.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key.key.data()) != 0)
    return fail(kBadTrustedCommentText);
  return {};
}

}  // namespace kw::updater
