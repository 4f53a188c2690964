// Image decoding: PNG, ICO and JPEG made by GdkPixbuf's own encoders decode to
// the right size and pixels; other formats, corrupt or oversized data and
// mismatched raw pixels are refused with clear errors.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "shell/image.hpp"
#include "support/temp_home.hpp"

namespace kw::shell {
namespace {

// A width × height image whose pixel (x, y) is (x, y, 200, 255 or 128).
GdkPixbuf* pattern(int width, int height, bool half_alpha) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      guint8* p = pixels + y * stride + x * 4;
      p[0] = guint8(x), p[1] = guint8(y), p[2] = 200, p[3] = half_alpha ? 128 : 255;
    }
  return pixbuf;
}

std::vector<std::uint8_t> encode(GdkPixbuf* pixbuf, const char* type) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, nullptr);
  EXPECT_TRUE(saved) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  g_free(buffer);
  return bytes;
}

std::vector<std::uint8_t> encoded(const char* type, int width, int height, bool half_alpha = false) {
  GdkPixbuf* pixbuf = pattern(width, height, half_alpha);
  auto bytes = encode(pixbuf, type);
  g_object_unref(pixbuf);
  return bytes;
}

TEST(ImageDecoding, PngIcoAndJpegDecodeToTheirSizeAndPixels) {
  struct Case {
    const char* type;
    int width, height;
    bool exact;  // JPEG is lossy and has no alpha
  };
  for (const Case& c : {Case{"png", 37, 21, true}, Case{"ico", 32, 32, true}, Case{"jpeg", 40, 24, false}}) {
    auto image = decode_image(encoded(c.type, c.width, c.height, c.exact));
    ASSERT_TRUE(image) << c.type << ": " << image.error();
    EXPECT_EQ(image->width, std::uint32_t(c.width)) << c.type;
    EXPECT_EQ(image->height, std::uint32_t(c.height)) << c.type;
    ASSERT_EQ(image->rgba.size(), std::size_t(c.width) * c.height * 4) << c.type;
    std::size_t at = (std::size_t(5) * c.width + 9) * 4;  // pixel (9, 5)
    if (c.exact) {
      EXPECT_EQ(image->rgba[at], 9) << c.type;
      EXPECT_EQ(image->rgba[at + 1], 5) << c.type;
      EXPECT_EQ(image->rgba[at + 2], 200) << c.type;
      EXPECT_EQ(image->rgba[at + 3], 128) << c.type;
    } else {
      EXPECT_NEAR(image->rgba[at + 2], 200, 12) << c.type;
      EXPECT_EQ(image->rgba[at + 3], 255) << c.type << " has no alpha, so every pixel is opaque";
    }
  }
}

TEST(ImageDecoding, OtherFormatsAndBrokenDataAreRefused) {
  EXPECT_EQ(decode_image(encoded("bmp", 4, 4)).error(), kUnknownImageFormat);
  EXPECT_EQ(decode_image(std::vector<std::uint8_t>{}).error(), kUnknownImageFormat);
  const char* text = "GIF89a not really";
  EXPECT_EQ(decode_image(std::vector<std::uint8_t>(text, text + std::strlen(text))).error(), kUnknownImageFormat);

  auto png = encoded("png", 16, 16);
  std::vector<std::uint8_t> cut(png.begin(), png.begin() + 40);
  auto truncated = decode_image(cut);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().starts_with("cannot decode image: ")) << truncated.error();

  auto corrupt = png;
  for (std::size_t i = 16; i < corrupt.size(); ++i) corrupt[i] ^= 0x5a;
  auto broken = decode_image(corrupt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("cannot decode image: ")) << broken.error();
}

// The CRC-32 of PNG chunks.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(ImageDecoding, AnImageLargerThanTheLimitIsRefusedFromItsHeader) {
  for (std::uint32_t side : {8193u, 65536u}) {
    auto png = encoded("png", 1, 1);
    // The IHDR chunk: length at 8, type at 12, width at 16, height at 20, CRC at 29.
    for (int i = 0; i < 4; ++i) png[16 + i] = std::uint8_t(side >> (24 - 8 * i));
    std::uint32_t crc = crc32(png.data() + 12, 17);
    for (int i = 0; i < 4; ++i) png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
    EXPECT_EQ(decode_image(png).error(), kImageTooLarge) << side;
  }
  EXPECT_TRUE(decode_image(encoded("png", 8192, 1))) << "the limit itself is allowed";
}

TEST(ImageDecoding, RawPixelsMustMatchTheirSize) {
  auto image = image_from_rgba(std::vector<std::uint8_t>(2 * 3 * 4, 7), 2, 3);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image_from_rgba(std::vector<std::uint8_t>(23, 7), 2, 3).error(),
            "rgba must hold width × height × 4 bytes (24 expected)");
  EXPECT_EQ(image_from_rgba({}, 0, 3).error(), kImageEmpty);
  EXPECT_EQ(image_from_rgba({}, 8193, 1).error(), kImageEmpty);
}

TEST(ImageDecoding, FilesAreReadWhole) {
  test::TempHome home;
  auto path = home.path() / "icon.png";
  auto png = encoded("png", 12, 7);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  auto image = read_image_file(path);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->height, 7u);
  auto missing = read_image_file(home.path() / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot read image file: ")) << missing.error();
}

}  // namespace
}  // namespace kw::shell
