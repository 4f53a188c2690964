// Window icons from the application's ICO file.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

namespace kw::gtk {

// The icon of `ico` at `pixels` square, or null when the file cannot be read.
GdkPixbuf* load_icon(const std::filesystem::path& ico, unsigned pixels);

}  // namespace kw::gtk
