#include "shell/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kw::shell {

namespace {

// Feeds the loader in chunks of this size, so an image found too large from
// its header stops there, before its rows are decoded.
constexpr std::size_t kFeedChunk = 4096;

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> signature) {
  return bytes.size() >= signature.size() && std::equal(signature.begin(), signature.end(), bytes.begin());
}

// The GdkPixbuf loader for the bytes' format; only the three formats pages may use.
const char* loader_type(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return "png";
  if (starts_with(bytes, {0xff, 0xd8, 0xff})) return "jpeg";
  if (starts_with(bytes, {0x00, 0x00, 0x01, 0x00})) return "ico";
  return nullptr;
}

std::string error_text(const GError* error, const char* otherwise) {
  return error && error->message ? error->message : otherwise;
}

void on_size_prepared(GdkPixbufLoader*, int width, int height, gpointer too_large) {
  if (width > int(kMaxImageSide) || height > int(kMaxImageSide)) *static_cast<bool*>(too_large) = true;
}

Image to_rgba(GdkPixbuf* pixbuf) {
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);  // a copy, 8-bit RGBA
  auto width = std::uint32_t(gdk_pixbuf_get_width(with_alpha));
  auto height = std::uint32_t(gdk_pixbuf_get_height(with_alpha));
  auto stride = std::size_t(gdk_pixbuf_get_rowstride(with_alpha));
  const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha);
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (std::uint32_t row = 0; row < height; ++row)
    std::memcpy(rgba.data() + std::size_t(row) * width * 4, pixels + row * stride, std::size_t(width) * 4);
  g_object_unref(with_alpha);
  return Image(width, height, std::move(rgba));
}

}  // namespace

Result<Image> decode_image(std::span<const std::uint8_t> bytes) {
  const char* type = loader_type(bytes);
  if (!type) return fail(kUnknownImageFormat);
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
  for (std::size_t at = 0; written && !too_large && at < bytes.size(); at += kFeedChunk)
    written = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(kFeedChunk, bytes.size() - at), &error);
  GError* close_error = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader, &close_error);  // always closed, once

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

Result<Image> read_image_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(fill(kImageReadFailed, ec.message()));
  if (size > kMaxImageFileBytes) return fail(kImageFileTooLarge);
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fill(kImageReadFailed, std::strerror(errno)));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > kMaxImageFileBytes) return fail(kImageFileTooLarge);
  return decode_image(bytes);
}

Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) return fail(kImageEmpty);
  std::size_t expected = std::size_t(width) * height * 4;
  if (rgba.size() != expected) return fail(fill(kImageRgbaSize, std::to_string(expected)));
  return Image(width, height, std::move(rgba));
}

}  // namespace kw::shell
