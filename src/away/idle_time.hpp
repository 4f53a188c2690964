// Milliseconds since the user last touched the keyboard or mouse, from the X
// screensaver extension.
#pragma once

#include <cstdint>

namespace kw::away {

// 0 when there is no display or no extension (counted as no idle time);
// saturates at the largest 32-bit count.
std::uint32_t x_idle_milliseconds();

}  // namespace kw::away
