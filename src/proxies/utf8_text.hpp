// UTF-8 validity of outside text (environment values, files, HTTP bodies).
#pragma once

#include <string_view>

namespace kw::proxies {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace kw::proxies
