// Images the pages hand to the shell (for menus, tray icons or reading back):
// decoded once to 8-bit RGBA and held as a page resource.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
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
  std::vector<std::uint8_t> rgba;      // width × height × 4 bytes, rows top to bottom, not premultiplied
  std::shared_ptr<const void> charge;  // the page's share of image memory this image takes, if counted
};

// Limits on what a page may hand over.
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImagePixels = 4096 * 4096;         // 64 MiB of RGBA
inline constexpr std::size_t kMaxPageImageBytes = 128 * 1024 * 1024;  // every image one page holds
inline constexpr std::size_t kMaxImageFileBytes = 32 * 1024 * 1024;

// Error texts of image decoding.
inline constexpr const char* kUnknownImageFormat = "unknown image format: expected PNG, ICO or JPEG";
inline constexpr const char* kImageDecodeFailed = "cannot decode image: {}";
inline constexpr const char* kImageTooLarge =
    "image too large: at most 16777216 pixels (4096 × 4096) and 8192 pixels a side";
inline constexpr const char* kImageFileTooLarge = "image file too large: at most 32 MiB";
inline constexpr const char* kImageReadFailed = "cannot read image file: {}";
inline constexpr const char* kImageRgbaSize = "rgba must hold width × height × 4 bytes ({} expected)";
inline constexpr const char* kImageEmpty = "width and height must be from 1 to 8192";
inline constexpr const char* kPageImageMemoryFull =
    "too much image memory: a page holds at most 128 MiB of images; close the images it no longer needs";

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t rgba_bytes() const { return std::size_t(width) * height * 4; }
};

// The size of the image in PNG, ICO (its best image) or JPEG bytes, read from
// their headers without decoding; refuses an image over the limits.
Result<ImageSize> image_size(std::span<const std::uint8_t> bytes);
// Decodes PNG, ICO (its best image) or JPEG bytes; the format is told by its signature.
Result<Image> decode_image(std::span<const std::uint8_t> bytes);
// Reads an image file's bytes.
Result<std::vector<std::uint8_t>> read_image_bytes(const std::filesystem::path& path);
// Reads and decodes an image file.
Result<Image> read_image_file(const std::filesystem::path& path);
// An image from raw RGBA pixels.
Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The image memory each page holds, against a cap per page. Thread-safe.
class ImageMemory : public std::enable_shared_from_this<ImageMemory> {
 public:
  explicit ImageMemory(std::size_t per_page = kMaxPageImageBytes) : per_page_(per_page) {}
  // Counts `bytes` for `page` until the answered charge is released; refuses
  // when the page would hold more than its cap.
  Result<std::shared_ptr<const void>> reserve(const std::string& page, std::size_t bytes);
  std::size_t held(const std::string& page) const;

 private:
  struct Charge;
  void release(const std::string& page, std::size_t bytes);

  const std::size_t per_page_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> held_;
};

}  // namespace kw::shell
