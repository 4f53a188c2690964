/*
 * Checks the away-mode key filter. away_key_passes decides from the engaged flag and a key code's
 * low 16 bits, and away_keyboard_hook applies it using the global away_mode_active.
 */
#include "away/keyboard_filter.hpp"

#include <gtest/gtest.h>

namespace kw::away {
namespace {

struct Key {
  const char* name;
  std::uint32_t vk;
  bool passes_while_engaged;
};

// The failing cases include codes next to each passing range: '/' and ':' sit just below and above
// the digits, and keypad * sits just after keypad 9.
const Key kKeys[] = {
    {"Backspace", 0x08, true},
    {"Enter", 0x0D, true},
    {"0", 0x30, true},
    {"9", 0x39, true},
    {"keypad 0", 0x60, true},
    {"keypad 9", 0x69, true},
    {"A", 0x41, false},
    {"Z", 0x5A, false},
    {"F1", 0x70, false},
    {"F12", 0x7B, false},
    {"Escape", 0x1B, false},
    {"Tab", 0x09, false},
    {"left Windows", 0x5B, false},
    {"right Windows", 0x5C, false},
    {"Left", 0x25, false},
    {"Down", 0x28, false},
    {"Shift", 0x10, false},
    {"left Shift", 0xA0, false},
    {"Ctrl", 0x11, false},
    {"Alt", 0x12, false},
    {"left Alt", 0xA4, false},
    {"keypad *", 0x6A, false},
    {"/", 0x2F, false},
    {":", 0x3A, false},
    {"space", 0x20, false},
    {"unmapped", 0xFF, false},
    // Only the low 16 bits are the key code.
    {"digit with high bits", 0x10035, true},
    {"letter with high bits", 0x10041, false},
};

TEST(KeyboardFilter, WhileEngagedOnlyDigitsBackspaceAndEnterPass) {
  for (const Key& key : kKeys) {
    EXPECT_EQ(away_key_passes(true, key.vk), key.passes_while_engaged) << key.name;
    EXPECT_TRUE(away_key_passes(false, key.vk)) << key.name << " passes when not engaged";
  }
}

TEST(KeyboardFilter, TheHookFollowsTheFlag) {
  away_mode_active = true;
  EXPECT_FALSE(away_keyboard_hook(0x41));
  EXPECT_TRUE(away_keyboard_hook(0x31));
  // Leaves the global flag off, so later tests start unengaged.
  away_mode_active = false;
  EXPECT_TRUE(away_keyboard_hook(0x41));
}

// Evaluated at compile time, so away_key_passes must stay constexpr.
static_assert(away_key_passes(true, 0x0D) && !away_key_passes(true, 0x1B), "the filter is usable at compile time");

}  // namespace
}  // namespace kw::away
