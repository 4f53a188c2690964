// The Windows virtual-key codes that the away-mode keyboard filter tells
// apart; a shell translates its own key events to these.
#pragma once

#include <cstdint>

namespace kw {

inline constexpr std::uint32_t kVkBackspace = 0x08;
inline constexpr std::uint32_t kVkEnter = 0x0D;
inline constexpr std::uint32_t kVkDigitFirst = 0x30;
inline constexpr std::uint32_t kVkDigitLast = 0x39;
inline constexpr std::uint32_t kVkKeypadDigitFirst = 0x60;
inline constexpr std::uint32_t kVkKeypadDigitLast = 0x69;
inline constexpr std::uint32_t kVkCodeMask = 0xFFFF;

}  // namespace kw
