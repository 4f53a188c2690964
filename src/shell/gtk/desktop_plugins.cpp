// The plugin groups only the desktop shell answers. A new group: one module
// in this folder, its declaration in desktop_plugins.hpp and one line here.
#include "shell/gtk/desktop_plugins.hpp"

#include "shell/gtk/menu_plugin.hpp"
#include "shell/gtk/tray_plugin.hpp"
#include "shell/plugin_args.hpp"

namespace kw::gtk {

Result<WebWindow*> target_window(shell::PluginCall& call, DesktopWindows& windows, const char* not_found) {
  auto label = KW_TRY(shell::label_arg(call.args(), call.window()));
  WebWindow* window = windows.find_window(label);
  if (!window) return fail(fill(not_found, label));
  return window;
}

void register_desktop_plugins(shell::PluginRoute& route, DesktopWindows& windows) {
  // windows, webviews
  register_window_plugin(route, windows);
  register_webview_plugin(route, windows);

  // menus, tray
  auto menus = register_menu_plugin(route, windows);
  register_tray_plugin(route, menus);
}

}  // namespace kw::gtk
