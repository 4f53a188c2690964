// The plugin groups only the browser shell answers, each one module in this
// folder with its registration function declared here and called from
// browser_plugins.cpp. Granted commands no group answers here (menus, tray,
// developer tools) are "not available in the browser shell".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/plugin_route.hpp"

namespace kw::browser {

// A window of the browser shell: no real surface, only what it was opened with.
struct VirtualWindow {
  WindowOptions options;
  std::uint64_t opened = 0;  // order of opening; the latest open window has the focus
  bool maximized = false;
};

class BrowserWindows {
 public:
  virtual ~BrowserWindows() = default;
  // Runs `use` on the open window `label` under the windows' lock; false when none is open.
  virtual bool with_window(const std::string& label, const std::function<void(VirtualWindow&)>& use) = 0;
  // The labels of the open windows; the last one has the focus.
  virtual std::vector<std::string> labels_by_opening() = 0;
};

void register_browser_plugins(shell::PluginRoute& route, BrowserWindows& windows);

void register_window_plugin(shell::PluginRoute& route, BrowserWindows& windows);

}  // namespace kw::browser
