/*
 * Loads a window icon at a requested square size from an ICO file. The whole file is read into
 * memory, its directory parsed by shell::ico_images, and the entry best suited to the size chosen.
 * PNG entries are decoded from their own bytes, bitmap entries through GdkPixbuf's file loader.
 * Any result that is not exactly the requested square is rescaled. The caller owns the returned
 * pixbuf and must unref it.
 */
#include "shell/gtk/icon_loader.hpp"

#include <fstream>
#include <iterator>
#include <vector>

#include "shell/ico_directory.hpp"

namespace kw::gtk {

namespace {

// The loader owns the pixbuf it builds, so it is referenced before the loader is unreferenced; the
// caller gets that reference. On a failed write the loader is still closed to end the load.
GdkPixbuf* decode_png(const unsigned char* bytes, std::size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* image = nullptr;
  if (gdk_pixbuf_loader_write(loader, bytes, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    image = gdk_pixbuf_loader_get_pixbuf(loader);
    if (image) g_object_ref(image);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return image;
}

}  // namespace

GdkPixbuf* load_icon(const std::filesystem::path& ico, unsigned pixels) {
  std::ifstream in(ico, std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto images = shell::ico_images(file);
  if (!images) return nullptr;
  const shell::IcoImage* chosen = shell::best_ico_image(*images, pixels);
  const int side = static_cast<int>(pixels);
  // Bitmap images are read by GdkPixbuf's own icon loader; PNG images it refuses.
  GdkPixbuf* image = chosen->png ? decode_png(file.data() + chosen->offset, chosen->size)
                                 : gdk_pixbuf_new_from_file_at_size(ico.c_str(), side, side, nullptr);
  if (!image) return nullptr;
  // The file loader keeps the aspect ratio, and a PNG is decoded at its own size, so a 64×32
  // bitmap asked at 48 arrives as 48×24 and is stretched to 48×48 here.
  if (gdk_pixbuf_get_width(image) == side && gdk_pixbuf_get_height(image) == side) return image;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, side, side, GDK_INTERP_HYPER);
  g_object_unref(image);
  return scaled;
}

}  // namespace kw::gtk
