// Window queries on the browser shell's virtual windows, answered from what
// each window was opened with: position (0, 0), its configured size at scale
// 1, its title and flags; the latest open window has the focus, and the
// maximize toggle flips a flag. Monitors and the cursor have no meaning for
// a page in a browser and are not answered.
#include <algorithm>

#include "shell/browser/browser_plugins.hpp"
#include "shell/plugin_args.hpp"

namespace kw::browser {

namespace {

using commands::CommandResult;
using shell::PluginCall;

// Filled with the window's label when toggle_maximize is called on a window opened as not
// resizable.
constexpr const char* kNotMaximizable = "window `{}` cannot be maximized";

using Query = std::function<Result<json>(VirtualWindow&, bool focused)>;

// The label comes from the call's args, falling back to the calling window. The answer starts as
// the not-found error and is replaced only if with_window finds the window, so a window closed
// between the two lookups still gets that error. focused is true only when the label was opened
// last. The query runs under the windows' lock, so it must not call back into BrowserWindows.
void add_query(shell::PluginRoute& route, BrowserWindows& windows, std::string_view name, Query query) {
  // windows is captured by reference, so it must outlive the route.
  route.add_sync(name, [&windows, query = std::move(query)](PluginCall& call) -> CommandResult {
    auto label = KW_TRY(shell::label_arg(call.args(), call.window()));
    auto open = windows.labels_by_opening();
    bool focused = !open.empty() && open.back() == label;
    Result<json> answer = fail(fill(kWindowNotFound, label));
    windows.with_window(label, [&](VirtualWindow& window) { answer = query(window, focused); });
    return answer;
  });
}

// For answers that depend only on the opening options; each one is returned as a JSON boolean.
void add_flag(shell::PluginRoute& route, BrowserWindows& windows, std::string_view name,
              std::function<bool(const WindowOptions&)> flag) {
  add_query(route, windows, name, [flag = std::move(flag)](VirtualWindow& window, bool) -> Result<json> {
    return json(flag(window.options));
  });
}

}  // namespace

void register_window_plugin(shell::PluginRoute& route, BrowserWindows& windows) {
  route.add_sync("plugin:window|get_all_windows", [&windows](PluginCall&) -> CommandResult {
    auto labels = windows.labels_by_opening();
    // Labels come back sorted by name, for example ["away-overlay", "main"], not in opening order.
    std::sort(labels.begin(), labels.end());
    return json(labels);
  });
  auto origin = [](VirtualWindow&, bool) -> Result<json> { return json{{"x", 0}, {"y", 0}}; };
  auto size = [](VirtualWindow& window, bool) -> Result<json> {
    return json{{"width", window.options.width}, {"height", window.options.height}};
  };
  // At scale 1, physical and logical sizes are the same numbers.
  add_query(route, windows, "plugin:window|scale_factor", [](VirtualWindow&, bool) -> Result<json> { return 1.0; });
  add_query(route, windows, "plugin:window|inner_position", origin);
  add_query(route, windows, "plugin:window|outer_position", origin);
  add_query(route, windows, "plugin:window|inner_size", size);
  add_query(route, windows, "plugin:window|outer_size", size);
  add_query(route, windows, "plugin:window|title",
            [](VirtualWindow& window, bool) -> Result<json> { return json(window.options.title); });
  add_query(route, windows, "plugin:window|theme", [](VirtualWindow&, bool) -> Result<json> { return "light"; });
  add_query(route, windows, "plugin:window|is_focused",
            [](VirtualWindow&, bool focused) -> Result<json> { return json(focused); });
  add_query(route, windows, "plugin:window|is_maximized",
            [](VirtualWindow& window, bool) -> Result<json> { return json(window.maximized); });
  add_flag(route, windows, "plugin:window|is_fullscreen", [](const WindowOptions& o) { return o.fullscreen; });
  // Not minimised, visible and enabled are fixed answers, whatever the options hold.
  add_flag(route, windows, "plugin:window|is_minimized", [](const WindowOptions&) { return false; });
  add_flag(route, windows, "plugin:window|is_decorated", [](const WindowOptions& o) { return o.decorations; });
  add_flag(route, windows, "plugin:window|is_resizable", [](const WindowOptions& o) { return o.resizable; });
  // Maximizable follows resizable, the same test toggle_maximize makes before flipping.
  add_flag(route, windows, "plugin:window|is_maximizable", [](const WindowOptions& o) { return o.resizable; });
  add_flag(route, windows, "plugin:window|is_minimizable", [](const WindowOptions& o) { return o.minimizable; });
  add_flag(route, windows, "plugin:window|is_closable", [](const WindowOptions& o) { return o.closable; });
  add_flag(route, windows, "plugin:window|is_visible", [](const WindowOptions&) { return true; });
  add_flag(route, windows, "plugin:window|is_enabled", [](const WindowOptions&) { return true; });
  add_flag(route, windows, "plugin:window|is_always_on_top", [](const WindowOptions& o) { return o.always_on_top; });
  // The one query that changes state: it flips the flag under the windows' lock and answers null,
  // and is_maximized then reports the new value.
  add_query(route, windows, "plugin:window|toggle_maximize", [](VirtualWindow& window, bool) -> Result<json> {
    if (!window.options.resizable) return fail(fill(kNotMaximizable, window.options.label));
    window.maximized = !window.maximized;
    return json(nullptr);
  });
}

}  // namespace kw::browser
