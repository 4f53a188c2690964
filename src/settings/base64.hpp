// Strict standard Base64 (RFC 4648, "+" and "/"): padding required and
// canonical, no leftover bits in the last symbol, no whitespace.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kw::settings {

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace kw::settings
