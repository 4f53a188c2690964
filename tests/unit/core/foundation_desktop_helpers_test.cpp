// Pure helpers of the desktop shell: the key translation that the away-mode
// keyboard filter judges, and the choice of image in the application's ICO file.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "away/keyboard_filter.hpp"
#include "shell/gtk/virtual_keys.hpp"
#include "shell/ico_directory.hpp"

namespace kw::gtk {
namespace {

using shell::best_ico_image;
using shell::ico_images;
using shell::IcoImage;
using shell::kNotAnIcon;

// One row: the keysym pressed, the keysym of the same key without modifiers, and the virtual-key
// code expected.
struct KeyCase {
  std::uint32_t keysym;
  std::uint32_t unshifted;
  std::uint32_t virtual_key;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << "keysym 0x" << std::hex << c.keysym; }

class VirtualKeys : public ::testing::TestWithParam<KeyCase> {};

// virtual_key_code gets both symbols. The Shift+1 row shows the unshifted symbol decides digit
// keys, and A and a both give 0x41.
TEST_P(VirtualKeys, TranslateAsWindowsNamesTheKey) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(virtual_key_code(c.keysym, c.unshifted), c.virtual_key) << std::hex << "keysym 0x" << c.keysym;
}

// Keypad digits map to 0x60 plus the digit (KP_9 gives 0x69), but only when the keysym itself is
// KP_0 to KP_9. Left and right modifiers keep distinct codes, for example Shift_L 0xA0 and
// Control_R 0xA3. Minus and keysym 0 have no mapping.
INSTANTIATE_TEST_SUITE_P(
    Table, VirtualKeys,
    ::testing::Values(KeyCase{XK_BackSpace, XK_BackSpace, 0x08}, KeyCase{XK_Return, XK_Return, 0x0D},
                      KeyCase{XK_KP_Enter, XK_KP_Enter, 0x0D}, KeyCase{XK_0, XK_0, 0x30}, KeyCase{XK_9, XK_9, 0x39},
                      KeyCase{XK_exclam, XK_1, 0x31},  // Shift+1 is still the key 1
                      KeyCase{XK_KP_0, XK_KP_Insert, 0x60}, KeyCase{XK_KP_9, XK_KP_Prior, 0x69},
                      KeyCase{XK_KP_End, XK_KP_End, kVkUnmapped},  // keypad without Num Lock: not a digit
                      KeyCase{XK_a, XK_a, 0x41}, KeyCase{XK_A, XK_a, 0x41}, KeyCase{XK_f, XK_f, 0x46},
                      KeyCase{XK_z, XK_z, 0x5A}, KeyCase{XK_Escape, XK_Escape, 0x1B}, KeyCase{XK_Tab, XK_Tab, 0x09},
                      KeyCase{XK_space, XK_space, 0x20}, KeyCase{XK_F1, XK_F1, 0x70}, KeyCase{XK_F12, XK_F12, 0x7B},
                      KeyCase{XK_Left, XK_Left, 0x25}, KeyCase{XK_Shift_L, XK_Shift_L, 0xA0},
                      KeyCase{XK_Control_R, XK_Control_R, 0xA3}, KeyCase{XK_Alt_L, XK_Alt_L, 0xA4},
                      KeyCase{XK_Super_L, XK_Super_L, 0x5B}, KeyCase{XK_minus, XK_minus, kVkUnmapped},
                      KeyCase{0, 0, kVkUnmapped}));

// Letters whose X symbol falls inside the numeric keypad's virtual-key range
// (a = 0x61 ... i = 0x69) must never read as keypad digits.
TEST(VirtualKeysRanges, OnlyDigitsBackspaceAndEnterPassTheEngagedFilter) {
  // Asks the filter, with away mode engaged, whether a translated key code passes.
  auto allowed = [](std::uint32_t vk) { return away::away_key_passes(/*engaged=*/true, vk); };
  // Every printable ASCII keysym is passed as its own unshifted symbol, and only XK_0 through XK_9
  // may pass.
  for (std::uint32_t keysym = 0x20; keysym <= 0x7E; ++keysym) {
    const bool digit = keysym >= XK_0 && keysym <= XK_9;
    EXPECT_EQ(allowed(virtual_key_code(keysym, keysym)), digit) << std::hex << "keysym 0x" << keysym;
  }
  // The function and keypad block: only BackSpace, the three Enter keys and the keypad digits
  // pass. KP_End, for instance, translates to unmapped and is refused.
  for (std::uint32_t keysym = 0xFF00; keysym <= 0xFFFF; ++keysym) {
    const bool passes = keysym == XK_BackSpace || keysym == XK_Return || keysym == XK_KP_Enter ||
                        keysym == XK_ISO_Enter || (keysym >= XK_KP_0 && keysym <= XK_KP_9);
    EXPECT_EQ(allowed(virtual_key_code(keysym, keysym)), passes) << std::hex << "keysym 0x" << keysym;
  }
}

// Reads the repository's icon file as raw bytes. A missing file yields an empty vector, which
// ico_images refuses as it does in the empty case below.
std::vector<unsigned char> app_icon() {
  std::ifstream in(std::filesystem::path(KW_REPO_DIR) / "icons" / "icon.ico", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(IcoDirectory, ListsTheSevenPngImagesOfTheApplicationIcon) {
  auto images = ico_images(app_icon());
  ASSERT_TRUE(images) << images.error();
  std::vector<unsigned> sizes;
  for (const IcoImage& image : *images) {
    sizes.push_back(image.pixels);
    EXPECT_TRUE(image.png) << image.pixels;
  }
  // Sizes are listed in the order of the file's directory entries.
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(IcoDirectory, PicksTheExactSizeElseTheNextLargerElseTheLargest) {
  auto images = ico_images(app_icon());
  ASSERT_TRUE(images);
  struct Pick {
    unsigned wanted, chosen;
  };
  // Exact sizes come back as asked. 20 picks 24 and 40 picks 48, the next larger. 1 picks 16, and
  // 300 picks 256 because nothing is larger.
  for (Pick p : {Pick{16, 16}, Pick{32, 32}, Pick{20, 24}, Pick{40, 48}, Pick{1, 16}, Pick{100, 128}, Pick{256, 256},
                 Pick{300, 256}}) {
    const IcoImage* image = best_ico_image(*images, p.wanted);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->pixels, p.chosen) << "for " << p.wanted << " pixels";
  }
}

TEST(IcoDirectory, RefusesFilesThatAreNoIconOrPointOutsideThemselves) {
  auto icon = app_icon();
  // The ICO header is 6 bytes and each directory entry 16, so 22 bytes cover the header and the
  // first entry changed below.
  ASSERT_GT(icon.size(), 22u);
  std::vector<unsigned char> empty;
  std::vector<unsigned char> cursor = icon;
  // Byte 2 is the low byte of the header's type field, which is 1 for an icon.
  cursor[2] = 2;  // type 2: a cursor file
  // 40 bytes keep the header and the first two 16-byte entries, 38 bytes in all, but none of the
  // image data they point at.
  std::vector<unsigned char> truncated(icon.begin(), icon.begin() + 40);
  std::vector<unsigned char> beyond = icon;
  // An entry's 32-bit little-endian offset lies at its bytes 12 to 15. Setting the three low bytes
  // to 0xFF makes the offset at least 0xFFFFFF (16777215).
  beyond[6 + 12] = 0xFF, beyond[6 + 13] = 0xFF, beyond[6 + 14] = 0xFF;  // first image's offset far past the end
  for (const auto* bad : {&empty, &cursor, &truncated, &beyond}) {
    auto images = ico_images(*bad);
    EXPECT_FALSE(images);
    // error() is read only when the result is an error, so a wrongly accepted file reports through
    // the expectation above.
    if (!images) {
      EXPECT_EQ(images.error(), kNotAnIcon);
    }
  }
}

}  // namespace
}  // namespace kw::gtk
