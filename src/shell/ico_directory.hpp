// The directory of an ICO file: which images it holds and where. Both shells
// read it: the image plugin to decode icons, the desktop shell to pick the
// image itself (GdkPixbuf cannot read PNG-compressed icon images).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace kw::shell {

struct IcoImage {
  std::size_t entry = 0;  // where its directory entry lies in the file
  std::size_t offset = 0;
  std::size_t size = 0;
  unsigned pixels = 0;  // width; the images of an application icon are square
  bool png = false;     // PNG-compressed, else a device-independent bitmap
};

inline constexpr std::size_t kIcoHeaderBytes = 6;
inline constexpr std::size_t kIcoEntryBytes = 16;
inline constexpr const char* kNotAnIcon = "not an icon file";

namespace detail {
inline std::uint32_t little_endian(std::span<const unsigned char> bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint32_t(bytes[at + i]) << (8 * i);
  return value;
}
}  // namespace detail

// The images listed in `file`, each checked to lie inside it.
inline Result<std::vector<IcoImage>> ico_images(std::span<const unsigned char> file) {
  using detail::little_endian;
  if (file.size() < kIcoHeaderBytes || little_endian(file, 0, 2) != 0 || little_endian(file, 2, 2) != 1)
    return fail(kNotAnIcon);
  const std::size_t count = little_endian(file, 4, 2);
  if (count == 0 || file.size() < kIcoHeaderBytes + count * kIcoEntryBytes) return fail(kNotAnIcon);
  static constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<IcoImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kIcoHeaderBytes + i * kIcoEntryBytes;
    IcoImage image;
    image.entry = entry;
    image.pixels = file[entry] == 0 ? 256 : file[entry];  // 0 stands for 256
    image.size = little_endian(file, entry + 8, 4);
    image.offset = little_endian(file, entry + 12, 4);
    if (image.size == 0 || image.offset > file.size() || image.size > file.size() - image.offset)
      return fail(kNotAnIcon);
    image.png = image.size >= sizeof kPngSignature &&
                std::equal(std::begin(kPngSignature), std::end(kPngSignature), file.begin() + image.offset);
    images.push_back(image);
  }
  return images;
}

// The image to show at `pixels`: that size, else the smallest larger one
// (scaled down), else the largest (scaled up).
inline const IcoImage* best_ico_image(const std::vector<IcoImage>& images, unsigned pixels) {
  const IcoImage* best = nullptr;
  for (const IcoImage& image : images) {
    if (!best) {
      best = &image;
      continue;
    }
    const bool fits = image.pixels >= pixels, best_fits = best->pixels >= pixels;
    if (fits && (!best_fits || image.pixels < best->pixels)) best = &image;
    if (!fits && !best_fits && image.pixels > best->pixels) best = &image;
  }
  return best;
}

}  // namespace kw::shell
