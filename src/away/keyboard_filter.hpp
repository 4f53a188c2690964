// The away-mode keyboard filter: while away mode is engaged only the digit
// keys of both rows, Backspace and Enter pass. Runs on every key event of the
// desktop, so it takes no lock, allocates nothing and does no I/O.
#pragma once

#include <cstdint>

#include "away/away_state.hpp"
#include "host/virtual_keys.hpp"

namespace kw::away {

// Whether a key event with this virtual-key code may pass.
constexpr bool away_key_passes(bool engaged, std::uint32_t virtual_key) noexcept {
  if (!engaged) return true;
  const std::uint32_t vk = virtual_key & kVkCodeMask;
  return vk == kVkBackspace || vk == kVkEnter || (vk >= kVkDigitFirst && vk <= kVkDigitLast) ||
         (vk >= kVkKeypadDigitFirst && vk <= kVkKeypadDigitLast);
}

// The filter the shell runs on each key event: reads the flag, then decides.
inline bool away_keyboard_hook(std::uint32_t virtual_key) noexcept {
  return away_key_passes(away_mode_active.load(), virtual_key);
}

}  // namespace kw::away
