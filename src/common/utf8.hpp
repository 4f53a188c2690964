// Strict UTF-8 checking: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

// The offset of the first byte that does not start a valid sequence, or none.
std::optional<std::size_t> invalid_utf8_offset(std::string_view bytes);

// "invalid UTF-8 sequence at byte {offset}"
std::string invalid_utf8_text(std::size_t offset);

inline bool valid_utf8(std::string_view bytes) { return !invalid_utf8_offset(bytes); }

}  // namespace kw
