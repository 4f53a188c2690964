// The plugin groups only the desktop shell answers, each one module in this
// folder (src/shell/gtk/<group>_plugin.cpp) with its registration function
// declared here and called from desktop_plugins.cpp.
#pragma once

#include <string>
#include <vector>

#include "shell/gtk/web_window.hpp"
#include "shell/plugin_route.hpp"

namespace kw::gtk {

// The desktop shell's windows as its plugin groups see them. UI thread only.
class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // The open window labelled `label`, or null.
  virtual WebWindow* find_window(const std::string& label) = 0;
  // Every open window, in label order.
  virtual std::vector<WebWindow*> all_windows() = 0;
};

// The open window a query is about ({label}, else the calling window); an
// error filled with its label when none is open.
Result<WebWindow*> target_window(shell::PluginCall& call, DesktopWindows& windows, const char* not_found);

// Every desktop-only group, in the order of desktop_plugins.cpp.
void register_desktop_plugins(shell::PluginRoute& route, DesktopWindows& windows);

void register_window_plugin(shell::PluginRoute& route, DesktopWindows& windows);
void register_webview_plugin(shell::PluginRoute& route, DesktopWindows& windows);

}  // namespace kw::gtk
