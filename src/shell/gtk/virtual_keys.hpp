// Translation of X key symbols to the Windows virtual-key codes that the
// keyboard filter judges. The filter only tells digits, Backspace and Enter
// apart from everything else, so every other key maps to a code outside the
// digit ranges (its usual virtual-key code where it has a common one).
#pragma once

#include <X11/keysym.h>

#include <cstdint>

#include "host/virtual_keys.hpp"

namespace kw::gtk {

inline constexpr std::uint32_t kVkDigit0 = kVkDigitFirst;
inline constexpr std::uint32_t kVkNumpad0 = kVkKeypadDigitFirst;
inline constexpr std::uint32_t kVkUnmapped = 0xFF;  // no virtual-key code of its own

namespace detail {

constexpr bool in_range(std::uint32_t value, std::uint32_t first, std::uint32_t last) {
  return value >= first && value <= last;
}

// Keys other than digits, Backspace and Enter, by their unshifted symbol.
constexpr std::uint32_t other_key(std::uint32_t keysym) {
  if (in_range(keysym, XK_a, XK_z)) return 0x41 + (keysym - XK_a);
  if (in_range(keysym, XK_A, XK_Z)) return 0x41 + (keysym - XK_A);
  if (in_range(keysym, XK_F1, XK_F24)) return 0x70 + (keysym - XK_F1);
  switch (keysym) {
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return 0x09;
    case XK_Escape:
      return 0x1B;
    case XK_space:
      return 0x20;
    case XK_Prior:
      return 0x21;
    case XK_Next:
      return 0x22;
    case XK_End:
      return 0x23;
    case XK_Home:
      return 0x24;
    case XK_Left:
      return 0x25;
    case XK_Up:
      return 0x26;
    case XK_Right:
      return 0x27;
    case XK_Down:
      return 0x28;
    case XK_Print:
      return 0x2C;
    case XK_Insert:
      return 0x2D;
    case XK_Delete:
      return 0x2E;
    case XK_Shift_L:
      return 0xA0;
    case XK_Shift_R:
      return 0xA1;
    case XK_Control_L:
      return 0xA2;
    case XK_Control_R:
      return 0xA3;
    case XK_Alt_L:
      return 0xA4;
    case XK_Alt_R:
    case XK_ISO_Level3_Shift:
      return 0xA5;
    case XK_Super_L:
      return 0x5B;
    case XK_Super_R:
      return 0x5C;
    case XK_Menu:
      return 0x5D;
    case XK_Caps_Lock:
      return 0x14;
    case XK_Num_Lock:
      return 0x90;
    case XK_Scroll_Lock:
      return 0x91;
    case XK_Pause:
      return 0x13;
    default:
      return kVkUnmapped;
  }
}

}  // namespace detail

// `keysym` is the event's symbol; `unshifted` the symbol of the same physical
// key without modifiers, so that Shift+1 is still the key "1", as Windows sees it.
constexpr std::uint32_t virtual_key_code(std::uint32_t keysym, std::uint32_t unshifted) {
  using detail::in_range;
  if (keysym == XK_BackSpace) return kVkBackspace;
  if (keysym == XK_Return || keysym == XK_KP_Enter || keysym == XK_ISO_Enter) return kVkEnter;
  if (in_range(keysym, XK_KP_0, XK_KP_9)) return kVkNumpad0 + (keysym - XK_KP_0);
  if (in_range(keysym, XK_0, XK_9)) return kVkDigit0 + (keysym - XK_0);
  // Keypad keys without Num Lock (KP_End, KP_Down...) are navigation keys, not digits.
  if (in_range(keysym, XK_KP_Space, XK_KP_Equal)) return detail::other_key(keysym);
  if (in_range(unshifted, XK_0, XK_9)) return kVkDigit0 + (unshifted - XK_0);
  return detail::other_key(unshifted ? unshifted : keysym);
}

}  // namespace kw::gtk
