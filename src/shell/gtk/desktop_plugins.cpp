// The plugin groups only the desktop shell answers. A new group: one module
// in this folder, its declaration in desktop_plugins.hpp and one line here.
#include "shell/gtk/desktop_plugins.hpp"

namespace kw::gtk {

void register_desktop_plugins(shell::PluginRoute& route, DesktopWindows& windows) {
  (void)route, (void)windows;
  // windows, webviews

  // menus, tray
}

}  // namespace kw::gtk
