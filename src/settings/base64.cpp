/*
 * Decodes strict standard Base64 into bytes. The length must be a multiple of four, and up to two
 * trailing "=" are counted off. Each remaining symbol adds six bits to an accumulator, which
 * releases a byte whenever it holds eight, and any bits left at the end must be zero. Empty text
 * decodes to no bytes.
 */
#include "settings/base64.hpp"

#include <string>

namespace kw::settings {

namespace {

constexpr std::size_t kQuantum = 4;
constexpr char kPad = '=';
constexpr int kNotSymbol = -1;

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return kNotSymbol;
}

std::string symbol_text(char c, std::size_t offset) {
  return std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(offset);
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % kQuantum != 0) return fail("invalid input length " + std::to_string(text.size()));
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == kPad) ++padding;
  // Three or more trailing "=" fail here; an "=" earlier in the text is not counted as padding and
  // fails in the loop as an invalid symbol.
  if (padding > 2) return fail("invalid padding");
  const std::size_t symbols = text.size() - padding;

  std::vector<std::uint8_t> out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    int value = symbol_value(text[i]);
    if (value == kNotSymbol) return fail("invalid symbol " + symbol_text(text[i], i));
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      // For "QQ==", "Q" is 16 twice: bits becomes 16, then 1040 with 12 bits held. 1040 >> 4
      // pushes 65, and masking leaves bits at 0, so the check below passes.
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // 2 or 4 bits are left over before 2 or 1 "=": they must be zero.
  if (bits != 0) return fail("invalid last symbol " + symbol_text(text[symbols - 1], symbols - 1));
  return out;
}

}  // namespace kw::settings
