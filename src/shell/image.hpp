// Images the pages hand to the shell (for menus, tray icons or reading back):
// decoded once to 8-bit RGBA and held as a page resource.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/resources.hpp"

namespace kw::shell {

struct Image : PageResource {
  static constexpr std::string_view kKind = "image";
  Image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba)
      : width(width), height(height), rgba(std::move(rgba)) {}
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom, not premultiplied
};

// Limits on what a page may hand over.
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::size_t kMaxImageFileBytes = 32 * 1024 * 1024;

// Error texts of image decoding.
inline constexpr const char* kUnknownImageFormat = "unknown image format: expected PNG, ICO or JPEG";
inline constexpr const char* kImageDecodeFailed = "cannot decode image: {}";
inline constexpr const char* kImageTooLarge = "image too large: at most 8192 × 8192 pixels";
inline constexpr const char* kImageFileTooLarge = "image file too large: at most 32 MiB";
inline constexpr const char* kImageReadFailed = "cannot read image file: {}";
inline constexpr const char* kImageRgbaSize = "rgba must hold width × height × 4 bytes ({} expected)";
inline constexpr const char* kImageEmpty = "width and height must be from 1 to 8192";

// Decodes PNG, ICO (its best image) or JPEG bytes; the format is told by its signature.
Result<Image> decode_image(std::span<const std::uint8_t> bytes);
// Reads and decodes an image file.
Result<Image> read_image_file(const std::filesystem::path& path);
// An image from raw RGBA pixels.
Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace kw::shell
