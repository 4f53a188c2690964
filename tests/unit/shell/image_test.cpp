// Image decoding: PNG, ICO and JPEG made by GdkPixbuf's own encoders decode to
// the right size and pixels, and so does the application's own icon (PNG-stored
// icon images); other formats, corrupt or oversized data and mismatched raw
// pixels are refused with clear errors; images over the pixel limit are refused
// from their headers, and one page's images share a memory cap.
#include "shell/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/answer_bytes.hpp"
#include "support/temp_home.hpp"

namespace kw::shell {
namespace {

// A width × height image whose pixel (x, y) is (x, y, 200, 255 or 128).
GdkPixbuf* pattern(int width, int height, bool half_alpha) {
  // Each pixel takes four bytes, RGBA at 8 bits per channel, and rows are reached through the
  // rowstride because GdkPixbuf may pad a row beyond width × 4.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      guint8* p = pixels + y * stride + x * 4;
      // guint8(x) keeps only the low byte, so red wraps on images wider than 256; the tests read
      // pixel (9, 5), where red is 9 and green 5.
      p[0] = guint8(x), p[1] = guint8(y), p[2] = 200, p[3] = half_alpha ? 128 : 255;
    }
  return pixbuf;
}

// Saves with GdkPixbuf's encoder for the named type and no options, since the option list ends at
// the first nullptr. It copies the bytes into a vector and frees GLib's buffer, and a failed save
// is reported as a test failure and gives an empty vector.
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

// Builds the pattern, encodes it and drops the pixbuf at once, so callers only ever hold plain
// bytes.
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
  // exact doubles as half_alpha: PNG and ICO carry the 128 alpha, while JPEG is made opaque
  // because it cannot store alpha.
  for (const Case& c : {Case{"png", 37, 21, true}, Case{"ico", 32, 32, true}, Case{"jpeg", 40, 24, false}}) {
    auto image = decode_image(encoded(c.type, c.width, c.height, c.exact));
    ASSERT_TRUE(image) << c.type << ": " << image.error();
    EXPECT_EQ(image->width, std::uint32_t(c.width)) << c.type;
    EXPECT_EQ(image->height, std::uint32_t(c.height)) << c.type;
    ASSERT_EQ(image->rgba.size(), std::size_t(c.width) * c.height * 4) << c.type;
    // For the 37-wide PNG this is (5 × 37 + 9) × 4 = 776, the red byte of that pixel.
    std::size_t at = (std::size_t(5) * c.width + 9) * 4;  // pixel (9, 5)
    if (c.exact) {
      EXPECT_EQ(image->rgba[at], 9) << c.type;
      EXPECT_EQ(image->rgba[at + 1], 5) << c.type;
      EXPECT_EQ(image->rgba[at + 2], 200) << c.type;
      EXPECT_EQ(image->rgba[at + 3], 128) << c.type;
    } else {
      // Only blue is compared, within 12 of 200, to allow for JPEG's loss.
      EXPECT_NEAR(image->rgba[at + 2], 200, 12) << c.type;
      EXPECT_EQ(image->rgba[at + 3], 255) << c.type << " has no alpha, so every pixel is opaque";
    }
  }
}

TEST(ImageDecoding, OtherFormatsAndBrokenDataAreRefused) {
  // BMP, empty input and a GIF-like text are all formats the decoder does not take, so they get
  // kUnknownImageFormat rather than a decode error.
  EXPECT_EQ(decode_image(encoded("bmp", 4, 4)).error(), kUnknownImageFormat);
  EXPECT_EQ(decode_image(std::vector<std::uint8_t>{}).error(), kUnknownImageFormat);
  const char* text = "GIF89a not really";
  EXPECT_EQ(decode_image(std::vector<std::uint8_t>(text, text + std::strlen(text))).error(), kUnknownImageFormat);

  auto png = encoded("png", 16, 16);
  // 40 bytes keep the 8-byte signature and the whole 25-byte IHDR chunk but cut off what follows,
  // so the format is known and only decoding fails.
  std::vector<std::uint8_t> cut(png.begin(), png.begin() + 40);
  auto truncated = decode_image(cut);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().starts_with("cannot decode image: ")) << truncated.error();

  auto corrupt = png;
  // Flipping bits from byte 16 on leaves the signature and the IHDR length and type intact, so the
  // data is still taken for PNG and fails only while decoding.
  for (std::size_t i = 16; i < corrupt.size(); ++i) corrupt[i] ^= 0x5a;
  auto broken = decode_image(corrupt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("cannot decode image: ")) << broken.error();
}

// The CRC-32 of PNG chunks.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  // Bitwise CRC-32: start at all ones, shift each bit out, mix in the polynomial when the dropped
  // bit was set, and invert at the end; 0u - (crc & 1u) is all ones or zero, so it selects the
  // polynomial without a branch.
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(ImageDecoding, AnImageLargerThanTheLimitIsRefusedFromItsHeader) {
  // Both sides are set to the same value, so 8193 is one over the per-side limit and 65536 far
  // over it; the 8192 × 1 case below shows the limit itself passes.
  for (std::uint32_t side : {8193u, 65536u}) {
    auto png = encoded("png", 1, 1);
    // The IHDR chunk: length at 8, type at 12, width at 16, height at 20, CRC at 29.
    for (int i = 0; i < 4; ++i) png[16 + i] = std::uint8_t(side >> (24 - 8 * i));
    // The CRC covers the chunk type and its 13 data bytes, 17 bytes from offset 12. Rewriting it
    // keeps the header valid, so the refusal must come from the size and not from a bad CRC.
    std::uint32_t crc = crc32(png.data() + 12, 17);
    for (int i = 0; i < 4; ++i) png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
    EXPECT_EQ(decode_image(png).error(), kImageTooLarge) << side;
  }
  EXPECT_TRUE(decode_image(encoded("png", 8192, 1))) << "the limit itself is allowed";
}

// A 1 × 1 PNG whose header claims width × height (rows missing, CRC right).
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
  // Uses the same IHDR rewrite with both sides set. The image data stays that of a 1 × 1 image, so
  // only a check made on the header can answer before the rows turn out too short.
  auto png = encoded("png", 1, 1);
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = std::uint8_t(width >> (24 - 8 * i));
    png[20 + i] = std::uint8_t(height >> (24 - 8 * i));
  }
  std::uint32_t crc = crc32(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
  return png;
}

TEST(ImageDecoding, AnImageOverThePixelLimitIsRefusedWhateverItsSides) {
  // 8192 × 8192 would take 256 MiB as RGBA: refused from its header, before any row.
  for (auto [width, height] : {std::pair{8192u, 8192u}, std::pair{4097u, 4096u}, std::pair{8192u, 2049u}}) {
    EXPECT_EQ(decode_image(png_claiming(width, height)).error(), kImageTooLarge) << width << " × " << height;
    // image_size reads only the header and applies the same pixel limit as decode_image.
    EXPECT_EQ(image_size(png_claiming(width, height)).error(), kImageTooLarge) << width << " × " << height;
  }
  auto at_the_limit = image_size(png_claiming(8192, 2048));
  ASSERT_TRUE(at_the_limit) << at_the_limit.error();
  // 16,777,216 pixels × 4 bytes = 64 MiB, the largest RGBA buffer allowed.
  EXPECT_EQ(at_the_limit->rgba_bytes(), std::size_t(64) * 1024 * 1024);
  // Raw pixels are held to the same limit before their size is compared.
  EXPECT_EQ(image_from_rgba({}, 8192, 4096).error(), kImageTooLarge);
}

TEST(ImageDecoding, SizesAreReadFromTheHeaders) {
  struct Case {
    const char* type;
    int width, height;
  };
  for (const Case& c : {Case{"png", 37, 21}, Case{"jpeg", 40, 24}, Case{"ico", 48, 48}}) {
    // Each size comes from the header alone; widths and heights differ, so a swapped pair would
    // fail.
    auto size = image_size(encoded(c.type, c.width, c.height));
    ASSERT_TRUE(size) << c.type << ": " << size.error();
    EXPECT_EQ(size->width, std::uint32_t(c.width)) << c.type;
    EXPECT_EQ(size->height, std::uint32_t(c.height)) << c.type;
  }
  auto jpeg = encoded("jpeg", 40, 24);
  // The first 20 bytes of the JPEG do not reach the header that holds its size, and the expected
  // error names that.
  EXPECT_EQ(image_size(std::span(jpeg).first(20)).error(), "cannot decode image: no image header");
}

std::vector<std::uint8_t> app_icon() {
  // Reads the icon kept in the repository, found through KW_REPO_DIR; a file that cannot be opened
  // gives an empty vector, which the test then sees refused.
  std::ifstream in(std::filesystem::path(KW_REPO_DIR) / "icons" / "icon.ico", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An ICO file of the given images (PNG bytes or bitmap images from GdkPixbuf's
// ICO encoder), each listed as `side` pixels square.
std::vector<std::uint8_t> ico_of(const std::vector<std::pair<unsigned, std::vector<std::uint8_t>>>& images) {
  // The header is two reserved zero bytes, type 1 in little-endian and the image count. A 16-byte
  // directory entry follows for each image, and the image data comes after all of them.
  std::vector<std::uint8_t> file{0, 0, 1, 0, std::uint8_t(images.size()), 0};
  // For two images the data starts at 6 + 16 × 2 = 38; each entry records its byte size and this
  // offset, which then moves on by that size.
  std::size_t offset = 6 + 16 * images.size();
  for (const auto& [side, bytes] : images) {
    // The width and height bytes hold side, then colour count and reserved are zero, with one
    // plane and 32 bits per pixel; a side of 256 or more would not fit the byte.
    std::uint8_t entry[16] = {std::uint8_t(side), std::uint8_t(side), 0, 0, 1, 0, 32, 0};
    for (int i = 0; i < 4; ++i) {
      entry[8 + i] = std::uint8_t(bytes.size() >> (8 * i));
      entry[12 + i] = std::uint8_t(offset >> (8 * i));
    }
    file.insert(file.end(), std::begin(entry), std::end(entry));
    offset += bytes.size();
  }
  for (const auto& image : images) file.insert(file.end(), image.second.begin(), image.second.end());
  return file;
}

// The bitmap image inside a one-image ICO file from GdkPixbuf's encoder.
std::vector<std::uint8_t> bitmap_of(int side) {
  // A one-image ICO is 6 header bytes plus one 16-byte entry, so the image data starts at byte 22.
  auto ico = encoded("ico", side, side, true);
  return {ico.begin() + 22, ico.end()};
}

TEST(ImageDecoding, IconFilesGiveTheirLargestImageWhetherPngOrBitmap) {
  auto own = decode_image(app_icon());
  ASSERT_TRUE(own) << own.error();
  // 256 × 256 means the decoder chose the largest image in the file.
  EXPECT_EQ(own->width, 256u);
  EXPECT_EQ(own->height, 256u);

  struct Case {
    const char* what;
    std::vector<std::pair<unsigned, std::vector<std::uint8_t>>> images;
    std::uint32_t side;
  };
  // In each case the larger image comes second and is stored the other way, so neither the first
  // entry nor one storage kind wins by default.
  const Case cases[] = {
      {"a PNG image larger than a bitmap", {{16, bitmap_of(16)}, {48, encoded("png", 48, 48, true)}}, 48},
      {"a bitmap larger than a PNG image", {{16, encoded("png", 16, 16, true)}, {32, bitmap_of(32)}}, 32},
  };
  for (const Case& c : cases) {
    auto image = decode_image(ico_of(c.images));
    ASSERT_TRUE(image) << c.what << ": " << image.error();
    EXPECT_EQ(image->width, c.side) << c.what;
    ASSERT_EQ(image->rgba.size(), std::size_t(c.side) * c.side * 4) << c.what;
    std::size_t at = (std::size_t(5) * c.side + 9) * 4;  // pixel (9, 5) of the pattern
    EXPECT_EQ(image->rgba[at], 9) << c.what;
    EXPECT_EQ(image->rgba[at + 1], 5) << c.what;
    // Alpha 128 survives in both storage kinds, since both images were made with half alpha.
    EXPECT_EQ(image->rgba[at + 3], 128) << c.what;
  }
}

TEST(ImageMemoryCap, APageHoldsImagesUpToItsCapAndGetsTheirShareBackWhenTheyGo) {
  // Each page gets a cap of 1000 of its own.
  auto memory = std::make_shared<ImageMemory>(1000);
  auto first = memory->reserve("main", 600);
  ASSERT_TRUE(first);
  // 600 + 401 = 1001 is one over the cap, so the reservation is refused.
  EXPECT_EQ(memory->reserve("main", 401).error(), kPageImageMemoryFull);
  auto other = memory->reserve("other", 1000);
  EXPECT_TRUE(other) << "each page has a cap of its own";
  // 600 + 400 = 1000 fills the cap exactly, which is allowed.
  auto second = memory->reserve("main", 400);
  ASSERT_TRUE(second);
  EXPECT_EQ(memory->held("main"), 1000u);
  // Resetting the first reservation's handle gives its 600 back.
  first->reset();
  EXPECT_EQ(memory->held("main"), 400u);
  // The returned reservation is a temporary dropped at the end of this statement, so its 600 is
  // released at once.
  EXPECT_TRUE(memory->reserve("main", 600)) << "an image that went gave its share back";
  EXPECT_EQ(memory->held("main"), 400u) << "a charge let go at once counts no more";
}

TEST(AnswerBytes, BinaryValuesBecomeArraysOfNumbersForTextTransports) {
  // Binary values sit at the top level and inside an array, one of them empty, next to values that
  // must pass unchanged.
  json answer{{"pixels", json::binary({1, 2, 255})}, {"list", {json::binary({}), 7}}, {"name", "x"}};
  EXPECT_TRUE(holds_bytes(answer));
  EXPECT_FALSE(holds_bytes(json{{"list", {1, 2}}, {"name", "x"}}));
  // Each binary becomes an array of its byte values, the empty one [], and every other value keeps
  // its place.
  EXPECT_EQ(bytes_as_numbers(answer).dump(), R"({"list":[[],7],"name":"x","pixels":[1,2,255]})");
}

TEST(ImageDecoding, RawPixelsMustMatchTheirSize) {
  // 2 × 3 × 4 = 24 bytes fit a 2 × 3 image; 23 is one short, and the error names the 24 expected.
  auto image = image_from_rgba(std::vector<std::uint8_t>(2 * 3 * 4, 7), 2, 3);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image_from_rgba(std::vector<std::uint8_t>(23, 7), 2, 3).error(),
            "rgba must hold width × height × 4 bytes (24 expected)");
  // A zero side is refused as an empty image before the byte count is looked at.
  EXPECT_EQ(image_from_rgba({}, 0, 3).error(), kImageEmpty);
  EXPECT_EQ(image_from_rgba({}, 8193, 1).error(), kImageEmpty);
}

TEST(ImageDecoding, FilesAreReadWhole) {
  // TempHome gives the test a directory of its own to write into.
  test::TempHome home;
  auto path = home.path() / "icon.png";
  auto png = encoded("png", 12, 7);
  // The stream is a temporary closed at the end of this statement, so the file is complete before
  // it is read.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  auto image = read_image_file(path);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->height, 7u);
  // A missing file fails while reading, before any decoding, with a read error.
  auto missing = read_image_file(home.path() / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot read image file: ")) << missing.error();
}

}  // namespace
}  // namespace kw::shell
