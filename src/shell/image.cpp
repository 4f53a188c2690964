/*
 * Reads the size of PNG, JPEG and ICO images from their headers alone, then decodes them with
 * GdkPixbuf into tightly packed 8-bit RGBA. decode_image calls image_size first, so an image over
 * the side or pixel limits is refused before any decoder runs. The loader's size-prepared callback
 * then checks the limits again against what GdkPixbuf itself reads. An ICO file is reduced to its
 * largest image, and the same entry is both measured and decoded. ImageMemory keeps a byte count
 * per page that each reservation raises and that falls again when the last copy of its charge
 * handle goes.
 */
#include "shell/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>

#include "shell/ico_directory.hpp"

namespace kw::shell {

namespace {

// Feeds the loader in chunks of this size, so an image found too large from
// its header stops there, before its rows are decoded.
constexpr std::size_t kFeedChunk = 4096;

constexpr const char* kNoHeader = "no image header";
constexpr const char* kCorruptHeader = "corrupt image header";

using Bytes = std::span<const std::uint8_t>;

// False when the bytes are shorter than the signature, so an empty span matches no format.
bool starts_with(Bytes bytes, std::initializer_list<std::uint8_t> signature) {
  return bytes.size() >= signature.size() && std::equal(signature.begin(), signature.end(), bytes.begin());
}

enum class Format { Png, Jpeg, Ico };

// The format of the bytes; only the three formats pages may use.
Result<Format> format_of(Bytes bytes) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return Format::Png;
  if (starts_with(bytes, {0xff, 0xd8, 0xff})) return Format::Jpeg;
  // The ICO signature is a zero reserved field followed by type 1, the same two fields that
  // ico_images checks.
  if (starts_with(bytes, {0x00, 0x00, 0x01, 0x00})) return Format::Ico;
  return fail(kUnknownImageFormat);
}

// Reads `count` bytes from `at`, most significant first: the bytes 01 02 give 258. No bounds are
// checked, so callers check the span's size first.
std::uint32_t big_endian(Bytes bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
  return value;
}

// The CRC-32 that PNG chunks end with.
std::uint32_t png_crc(Bytes bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

Result<ImageSize> png_size(Bytes bytes) {
  // Signature, then the IHDR chunk: length, type, width, height, 5 more bytes, CRC.
  if (bytes.size() < 33 || !std::equal(bytes.begin() + 12, bytes.begin() + 16, "IHDR"))
    return fail(fill(kImageDecodeFailed, kNoHeader));
  // The CRC covers the chunk type and its 13 data bytes, which are 17 bytes from offset 12, and it
  // is stored in the 4 bytes at 29. So 33 bytes is the least this check can read.
  if (png_crc(bytes.subspan(12, 17)) != big_endian(bytes, 29, 4)) return fail(fill(kImageDecodeFailed, kCorruptHeader));
  return ImageSize{big_endian(bytes, 16, 4), big_endian(bytes, 20, 4)};
}

Result<ImageSize> jpeg_size(Bytes bytes) {
  // Markers from after SOI up to the first start-of-frame, which holds the size.
  std::size_t at = 2;
  // Each marker needs its 0xff, its code and a two-byte length, so four bytes must remain before
  // reading on.
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xff) break;
    const std::uint8_t marker = bytes[at + 1];
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
      at += 2;
      continue;
    }
    const std::size_t length = big_endian(bytes, at + 2, 2);
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      if (length < 7 || at + 9 > bytes.size()) break;
      // After the length come one precision byte, then the height at at+5 and the width at at+7,
      // so nine bytes from the marker must be present.
      return ImageSize{big_endian(bytes, at + 7, 2), big_endian(bytes, at + 5, 2)};
    }
    // A length under 2 would leave the walk on or behind the same marker, so it ends the walk with
    // no header.
    if (length < 2) break;
    at += 2 + length;
  }
  return fail(fill(kImageDecodeFailed, kNoHeader));
}

// An ICO file's best image (the largest) and where it lies.
Result<IcoImage> best_ico(Bytes bytes) {
  auto images = ico_images(bytes);
  if (!images) return fail(fill(kImageDecodeFailed, images.error()));
  // No ICO entry is UINT_MAX pixels wide, so best_ico_image picks the largest, keeping the first
  // of equal ones. ico_images refuses an empty directory, so the pointer is not null here.
  return *best_ico_image(*images, UINT_MAX);
}

Result<ImageSize> ico_size(Bytes bytes) {
  auto best = KW_TRY(best_ico(bytes));
  Bytes image = bytes.subspan(best.offset, best.size);
  if (best.png) return png_size(image);
  // A bitmap image: its info header's width, and its height counting the mask rows too.
  if (image.size() < 16) return fail(fill(kImageDecodeFailed, kNoHeader));
  const auto width = std::int32_t(detail::little_endian(image, 4, 4));
  const auto height = std::int32_t(detail::little_endian(image, 8, 4));
  if (width <= 0 || height == 0 || height == INT32_MIN) return fail(fill(kImageDecodeFailed, kNoHeader));
  // The height counts both the colour rows and the mask rows, so a header of 32 by 64 gives 32 by
  // 32. A negative height counts by its magnitude, and INT32_MIN is refused above because it
  // cannot be negated.
  return ImageSize{std::uint32_t(width), std::uint32_t(height < 0 ? -height : height) / 2};
}

bool within_limits(std::uint64_t width, std::uint64_t height) {
  // Each side is checked first, so the 64-bit product cannot overflow. 8192 by 2048 equals the
  // pixel cap and passes; 8192 by 2049 is refused.
  return width <= kMaxImageSide && height <= kMaxImageSide && width * height <= kMaxImagePixels;
}

std::string error_text(const GError* error, const char* otherwise) {
  return error && error->message ? error->message : otherwise;
}

void on_size_prepared(GdkPixbufLoader*, int width, int height, gpointer too_large) {
  // Runs during a write once the loader has read the header. Setting the flag ends the feeding
  // loop in decode_with before more data is written.
  if (width < 0 || height < 0 || !within_limits(std::uint64_t(width), std::uint64_t(height)))
    *static_cast<bool*>(too_large) = true;
}

Image to_rgba(GdkPixbuf* pixbuf) {
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);  // a copy, 8-bit RGBA
  auto width = std::uint32_t(gdk_pixbuf_get_width(with_alpha));
  auto height = std::uint32_t(gdk_pixbuf_get_height(with_alpha));
  auto stride = std::size_t(gdk_pixbuf_get_rowstride(with_alpha));
  const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha);
  // Rows are copied one at a time because a pixbuf row may be padded beyond width × 4 bytes; the
  // output has no padding.
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (std::uint32_t row = 0; row < height; ++row)
    std::memcpy(rgba.data() + std::size_t(row) * width * 4, pixels + row * stride, std::size_t(width) * 4);
  g_object_unref(with_alpha);
  return Image(width, height, std::move(rgba));
}

// Decodes bytes of one format with GdkPixbuf; refuses an image over the limits from its header.
Result<Image> decode_with(const char* type, Bytes bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) {
    std::string why = error_text(error, "no loader");
    if (error) g_error_free(error);
    return fail(fill(kImageDecodeFailed, why));
  }
  bool too_large = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &too_large);
  bool written = true;
  // Stops at the first failed write, or as soon as the size callback flags the image. A 10000-byte
  // input goes in as chunks of 4096, 4096 and 1808 bytes at most.
  for (std::size_t at = 0; written && !too_large && at < bytes.size(); at += kFeedChunk)
    written = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(kFeedChunk, bytes.size() - at), &error);
  GError* close_error = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader, &close_error);  // always closed, once

  // The result is built, with its error texts copied into strings and its pixels copied out,
  // before the GErrors and the loader are freed below.
  auto result = [&]() -> Result<Image> {
    if (too_large) return fail(kImageTooLarge);
    if (!written) return fail(fill(kImageDecodeFailed, error_text(error, "corrupt data")));
    if (!closed) return fail(fill(kImageDecodeFailed, error_text(close_error, "incomplete data")));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf) return fail(fill(kImageDecodeFailed, "no image in the data"));
    return to_rgba(pixbuf);
  }();
  if (error) g_error_free(error);
  if (close_error) g_error_free(close_error);
  g_object_unref(loader);
  return result;
}

// The best image of an ICO file. GdkPixbuf refuses PNG-stored icon images, so
// those are decoded as PNG; a bitmap image goes to GdkPixbuf as an icon file of
// that one image, so that it decodes the same image that was measured.
Result<Image> decode_ico(Bytes bytes) {
  auto best = KW_TRY(best_ico(bytes));
  Bytes image = bytes.subspan(best.offset, best.size);
  if (best.png) return decode_with("png", image);
  // The header is copied and its count, at bytes 4 and 5, set to 1 little-endian. The entry's
  // first 12 bytes, all but its offset, are kept, and the new offset is 6 + 16 = 22, written
  // little-endian, where the image data follows.
  std::vector<std::uint8_t> single(bytes.begin(), bytes.begin() + kIcoHeaderBytes);
  single[4] = 1, single[5] = 0;
  single.insert(single.end(), bytes.begin() + std::ptrdiff_t(best.entry),
                bytes.begin() + std::ptrdiff_t(best.entry + 12));
  for (std::uint32_t offset = kIcoHeaderBytes + kIcoEntryBytes, i = 0; i < 4; ++i)
    single.push_back(std::uint8_t(offset >> (8 * i)));
  single.insert(single.end(), image.begin(), image.end());
  return decode_with("ico", single);
}

}  // namespace

Result<ImageSize> image_size(Bytes bytes) {
  auto format = KW_TRY(format_of(bytes));
  auto size = KW_TRY(format == Format::Png    ? png_size(bytes)
                     : format == Format::Jpeg ? jpeg_size(bytes)
                                              : ico_size(bytes));
  // A zero side passes the header reads but gives no pixels, so it is treated as a decoding
  // failure rather than a size refusal.
  if (size.width == 0 || size.height == 0) return fail(fill(kImageDecodeFailed, kNoHeader));
  if (!within_limits(size.width, size.height)) return fail(kImageTooLarge);
  return size;
}

Result<Image> decode_image(Bytes bytes) {
  // The size check runs first so that no decoder sees an image over the limits. The format is read
  // again because image_size answers only the size.
  KW_TRY(image_size(bytes));
  switch (KW_TRY(format_of(bytes))) {
    case Format::Png:
      return decode_with("png", bytes);
    case Format::Jpeg:
      return decode_with("jpeg", bytes);
    case Format::Ico:
      return decode_ico(bytes);
  }
  return fail(kUnknownImageFormat);
}

Result<std::vector<std::uint8_t>> read_image_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(fill(kImageReadFailed, ec.message()));
  if (size > kMaxImageFileBytes) return fail(kImageFileTooLarge);
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fill(kImageReadFailed, std::strerror(errno)));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file can change after its size was taken, so the bytes actually read are checked against
  // the cap as well.
  if (bytes.size() > kMaxImageFileBytes) return fail(kImageFileTooLarge);
  return bytes;
}

Result<Image> read_image_file(const std::filesystem::path& path) {
  return decode_image(KW_TRY(read_image_bytes(path)));
}

Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // A zero side or a side over 8192 gets the range message. A pair within that range can still
  // exceed the pixel cap, as 8192 by 8192 does.
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) return fail(kImageEmpty);
  if (!within_limits(width, height)) return fail(kImageTooLarge);
  std::size_t expected = std::size_t(width) * height * 4;
  if (rgba.size() != expected) return fail(fill(kImageRgbaSize, std::to_string(expected)));
  return Image(width, height, std::move(rgba));
}

// One image's share of its page's image memory, given back when the image goes.
struct ImageMemory::Charge {
  // Holding the ImageMemory keeps it alive until every charge is gone, so release never runs on a
  // destroyed object.
  std::shared_ptr<ImageMemory> memory;
  std::string page;
  std::size_t bytes;
  ~Charge() { memory->release(page, bytes); }
};

Result<std::shared_ptr<const void>> ImageMemory::reserve(const std::string& page, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(page);
    const std::size_t held = it == held_.end() ? 0 : it->second;
    // This is written as a subtraction so that held + bytes cannot overflow, and held never
    // exceeds per_page_. With 128 MiB per page and 100 MiB held, 30 MiB is refused and 28 MiB
    // accepted.
    if (bytes > per_page_ - held) return fail(kPageImageMemoryFull);
    held_[page] = held + bytes;
  }
  // The lock is already released here. shared_from_this requires this ImageMemory to be owned by a
  // shared_ptr. Because Charge is hidden behind shared_ptr<const void>, the count drops when the
  // last copy goes.
  return std::shared_ptr<const void>(std::make_shared<const Charge>(shared_from_this(), page, bytes));
}

std::size_t ImageMemory::held(const std::string& page) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(page);
  return it == held_.end() ? 0 : it->second;
}

void ImageMemory::release(const std::string& page, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(page);
  if (it == held_.end()) return;
  // The subtraction is clamped at zero, and an entry that reaches zero is erased, so a page that
  // holds nothing has no entry.
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) held_.erase(it);
}

}  // namespace kw::shell
