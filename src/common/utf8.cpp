/*
 * Checks a byte string one UTF-8 sequence at a time. The lead byte fixes the sequence length, and
 * the second byte is range-checked to refuse overlong forms, surrogates and code points above
 * U+10FFFF. The walk reports the offset of the first byte that starts no valid sequence.
 */
#include "common/utf8.hpp"

namespace kw {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid sequence starting at `at`, or 0.
std::size_t sequence_length(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
  const std::size_t left = bytes.size() - at;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 are refused because they could only spell values below 0x80, which one
  // byte already covers.
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(byte(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !continuation(byte(1)) || !continuation(byte(2))) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(byte(1)) || !continuation(byte(2)) || !continuation(byte(3))) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::optional<std::size_t> invalid_utf8_offset(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = sequence_length(bytes, at);
    // A sequence cut off by the end of the input also gives 0, so the offset of its lead byte is
    // reported.
    if (length == 0) return at;
    at += length;
  }
  return std::nullopt;
}

std::string invalid_utf8_text(std::size_t offset) { return "invalid UTF-8 sequence at byte " + std::to_string(offset); }

}  // namespace kw
