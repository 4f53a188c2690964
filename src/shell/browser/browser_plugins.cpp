// The plugin groups only the browser shell answers. A new group: one module
// in this folder, its declaration in browser_plugins.hpp and one line here.
#include "shell/browser/browser_plugins.hpp"

namespace kw::browser {

void register_browser_plugins(shell::PluginRoute& route, BrowserWindows& windows) {
  // windows (their queries; monitors and the cursor have no meaning here)
  register_window_plugin(route, windows);
}

}  // namespace kw::browser
