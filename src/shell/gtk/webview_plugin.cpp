// The webviews: each window holds one, labelled as its window. Position
// (within its window) and size are physical pixels.
//   "plugin:webview|get_all_webviews" → [{label, windowLabel}]
//   "plugin:webview|webview_position" {label?} → {x, y}
//   "plugin:webview|webview_size"     {label?} → {width, height}
//   "plugin:webview|toggle_devtools"  {label?} → null; only where developer extras are on
#include "shell/gtk/desktop_plugins.hpp"
#include "shell/plugin_args.hpp"

namespace kw::gtk {

namespace {

using commands::CommandResult;
using shell::PluginCall;

// The placeholder takes the label that was asked for, so a caller sees the name it passed even
// though the lookup is really of a window.
constexpr const char* kWebviewNotFound = "webview `{}` not found";
constexpr const char* kNoDevtools = "developer tools are not enabled";

// A webview is found through its window: each window holds exactly one view, and the view shares
// the window's label.
Result<WebWindow*> target(PluginCall& call, DesktopWindows& windows) {
  return target_window(call, windows, kWebviewNotFound);
}

// The view's scale factor turns GTK's logical pixels into the physical pixels these commands
// report.
int scale(WebWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window->view())); }

}  // namespace

void register_webview_plugin(shell::PluginRoute& route, DesktopWindows& windows) {
  route.add_sync("plugin:webview|get_all_webviews", [&windows](PluginCall&) -> CommandResult {
    json views = json::array();
    for (WebWindow* window : windows.all_windows())
      views.push_back({{"label", window->label()}, {"windowLabel", window->label()}});
    return views;
  });
  route.add_sync("plugin:webview|webview_position", [&windows](PluginCall& call) -> CommandResult {
    WebWindow* window = KW_TRY(target(call, windows));
    int x = 0, y = 0;
    // The view's top-left corner, mapped into the toplevel's coordinates. It comes out nonzero
    // once a menu bar is packed above the view: a 24-pixel bar at scale 2 gives {x: 0, y: 48}.
    gtk_widget_translate_coordinates(GTK_WIDGET(window->view()), GTK_WIDGET(window->gtk_window()), 0, 0, &x, &y);
    return json{{"x", x * scale(window)}, {"y", y * scale(window)}};
  });
  route.add_sync("plugin:webview|webview_size", [&windows](PluginCall& call) -> CommandResult {
    WebWindow* window = KW_TRY(target(call, windows));
    GtkWidget* view = GTK_WIDGET(window->view());
    return json{{"width", gtk_widget_get_allocated_width(view) * scale(window)},
                {"height", gtk_widget_get_allocated_height(view) * scale(window)}};
  });
  route.add_sync("plugin:webview|toggle_devtools", [&windows](PluginCall& call) -> CommandResult {
    WebWindow* window = KW_TRY(target(call, windows));
    // build() switches developer extras off for each window, and in that state the command fails
    // with kNoDevtools.
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(window->view())))
      return fail(kNoDevtools);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window->view());
    // An inspector that already has its own web view is treated as open and is closed; otherwise
    // it is shown, so repeated calls alternate.
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return json(nullptr);
  });
}

}  // namespace kw::gtk
