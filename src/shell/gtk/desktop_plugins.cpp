// The plugin groups only the desktop shell answers. A new group: one module
// in this folder, its declaration in desktop_plugins.hpp and one line here.
#include "shell/gtk/desktop_plugins.hpp"

#include "shell/gtk/menu_plugin.hpp"
#include "shell/gtk/tray_plugin.hpp"

namespace kw::gtk {

void register_desktop_plugins(shell::PluginRoute& route, DesktopWindows& windows) {
  (void)route, (void)windows;
  // windows, webviews

  // menus, tray
  auto menus = register_menu_plugin(route, windows);
  register_tray_plugin(route, menus);
}

}  // namespace kw::gtk
