// Window queries and the maximize toggle, on the calling window or the open
// window named by an optional {label}. Positions and sizes are physical pixels
// (logical × scale factor); nothing here moves, resizes, hides or closes a window.
//   "plugin:window|get_all_windows"  → [labels]
//   "plugin:window|scale_factor"     → number
//   "plugin:window|inner_position", "outer_position", "cursor_position" → {x, y}
//   "plugin:window|inner_size", "outer_size" → {width, height}
//   "plugin:window|is_<flag>"        → true/false   "plugin:window|title" → text
//   "plugin:window|theme"            → "light" or "dark"
//   "plugin:window|current_monitor", "primary_monitor", "monitor_from_point" {x, y} → monitor or null
//   "plugin:window|available_monitors" → [monitors]
//     monitor: {name, position: {x, y}, size: {width, height}, workArea: {position, size}, scaleFactor}
//   "plugin:window|toggle_maximize"  → null
#include <cctype>
#include <cstdlib>
#include <limits>

#include "shell/gtk/desktop_plugins.hpp"
#include "shell/plugin_args.hpp"

namespace kw::gtk {

namespace {

using commands::CommandResult;
using shell::PluginCall;

// Returned by surface() when the toplevel has no GdkWindow yet, i.e. before it is realized.
constexpr const char* kNotShown = "window `{}` is not shown";
constexpr const char* kNotMaximizable = "window `{}` cannot be maximized";
// Limits "x" and "y" of monitor_from_point to the 32-bit range either way. The later comparisons
// widen to 64 bits so that a coordinate times a scale factor cannot overflow.
constexpr std::int64_t kCoordinateLimit = std::numeric_limits<std::int32_t>::max();

Result<WebWindow*> target(PluginCall& call, DesktopWindows& windows) {
  return target_window(call, windows, kWindowNotFound);
}

// The toplevel GtkWindow as a widget; scale and surface are read from it, not from the view.
GtkWidget* widget(WebWindow* window) { return GTK_WIDGET(window->gtk_window()); }

// Every position and size below is multiplied by this, turning logical into physical pixels.
int scale(WebWindow* window) { return gtk_widget_get_scale_factor(widget(window)); }

// gtk_widget_get_window gives null until the toplevel is realized. Queries that need real geometry
// then fail with kNotShown instead of handing null to GDK.
Result<GdkWindow*> surface(WebWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(widget(window));
  if (!gdk) return fail(fill(kNotShown, window->label()));
  return gdk;
}

// Scales logical coordinates, e.g. (100, 50) at factor 2 gives {x: 200, y: 100}; extent does the
// same for sizes.
json point(int x, int y, int factor) { return json{{"x", x * factor}, {"y", y * factor}}; }
json extent(int width, int height, int factor) { return json{{"width", width * factor}, {"height", height * factor}}; }

// A null monitor becomes JSON null. Each monitor is scaled by its own factor, not the calling
// window's, so on mixed displays every rectangle is in that monitor's physical pixels.
json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  int factor = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  // The model string is the monitor's name; a monitor that reports none gets a null name.
  const char* model = gdk_monitor_get_model(monitor);
  return json{
      {"name", model ? json(model) : json(nullptr)},
      {"position", point(area.x, area.y, factor)},
      {"size", extent(area.width, area.height, factor)},
      {"workArea", {{"position", point(work.x, work.y, factor)}, {"size", extent(work.width, work.height, factor)}}},
      {"scaleFactor", factor}};
}

GdkDisplay* display_of(WebWindow* window) { return gtk_widget_get_display(widget(window)); }

// When the display has no monitor at all, index 0 gives null, and monitor_json turns that into
// JSON null.
GdkMonitor* primary_monitor(GdkDisplay* display) {
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // X servers without a RandR primary (Xvfb) name none: the first monitor stands for it.
  return primary ? primary : gdk_display_get_monitor(display, 0);
}

// Each char passes through unsigned char first, since std::tolower is undefined for negative
// values other than EOF.
std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Dark wins if any of three signals says so: the prefer-dark setting, the settings' theme name, or
// GTK_THEME. For instance "Adwaita-dark" lowers to "adwaita-dark", which ends in "-dark".
const char* theme(WebWindow* window) {
  GtkSettings* settings = gtk_widget_get_settings(widget(window));
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  // A missing theme name becomes empty and matches neither suffix.
  std::string theme_name = name ? lower(name) : "";
  g_free(name);
  // GTK_THEME ("Adwaita:dark", "Adwaita-dark") overrides the settings' theme
  // without changing them; WebKit's prefers-color-scheme follows it too.
  const char* forced = std::getenv("GTK_THEME");
  std::string forced_name = forced ? lower(forced) : "";
  // Only the endings are tested: "Adwaita:dark" and "Adwaita-dark" count as dark, while a name
  // merely containing "dark" elsewhere does not.
  auto dark_name = [](const std::string& theme) { return theme.ends_with("-dark") || theme.ends_with(":dark"); };
  bool dark = prefer_dark || dark_name(theme_name) || dark_name(forced_name);
  return dark ? "dark" : "light";
}

// A window without a GdkWindow reports false for every state rather than an error.
bool has_state(WebWindow* window, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(widget(window));
  return gdk && (gdk_window_get_state(gdk) & flag);
}

// A window that cannot be resized cannot be maximized either.
bool maximizable(WebWindow* window) { return gtk_window_get_resizable(window->gtk_window()); }

using Query = Result<json> (*)(PluginCall&, WebWindow*);

// The query is a plain function pointer, so each lambda passed here must capture nothing. The
// target window is resolved first, and a failed lookup returns before the query runs.
void add_query(shell::PluginRoute& route, DesktopWindows& windows, std::string_view name, Query query) {
  route.add_sync(name, [&windows, query](PluginCall& call) -> CommandResult {
    WebWindow* window = KW_TRY(target(call, windows));
    return query(call, window);
  });
}

// Same resolution as add_query for predicates that cannot fail; the bool is wrapped as JSON.
void add_flag(shell::PluginRoute& route, DesktopWindows& windows, std::string_view name, bool (*flag)(WebWindow*)) {
  route.add_sync(name, [&windows, flag](PluginCall& call) -> CommandResult {
    WebWindow* window = KW_TRY(target(call, windows));
    return json(flag(window));
  });
}

}  // namespace

void register_window_plugin(shell::PluginRoute& route, DesktopWindows& windows) {
  route.add_sync("plugin:window|get_all_windows", [&windows](PluginCall&) -> CommandResult {
    json labels = json::array();
    for (WebWindow* window : windows.all_windows()) labels.push_back(window->label());
    return labels;
  });
  add_query(route, windows, "plugin:window|scale_factor",
            [](PluginCall&, WebWindow* window) -> Result<json> { return json(double(scale(window))); });
  add_query(route, windows, "plugin:window|inner_position", [](PluginCall&, WebWindow* window) -> Result<json> {
    int x = 0, y = 0;
    // Origin of the client area in root coordinates, without the window manager's frame.
    gdk_window_get_origin(KW_TRY(surface(window)), &x, &y);
    return point(x, y, scale(window));
  });
  add_query(route, windows, "plugin:window|outer_position", [](PluginCall&, WebWindow* window) -> Result<json> {
    GdkRectangle frame;
    // The frame extents include the decorations the window manager draws, so this is the outer
    // corner.
    gdk_window_get_frame_extents(KW_TRY(surface(window)), &frame);
    return point(frame.x, frame.y, scale(window));
  });
  add_query(route, windows, "plugin:window|inner_size", [](PluginCall&, WebWindow* window) -> Result<json> {
    GdkWindow* gdk = KW_TRY(surface(window));
    return extent(gdk_window_get_width(gdk), gdk_window_get_height(gdk), scale(window));
  });
  add_query(route, windows, "plugin:window|outer_size", [](PluginCall&, WebWindow* window) -> Result<json> {
    GdkRectangle frame;
    gdk_window_get_frame_extents(KW_TRY(surface(window)), &frame);
    return extent(frame.width, frame.height, scale(window));
  });
  add_flag(route, windows, "plugin:window|is_fullscreen",
           [](WebWindow* window) { return has_state(window, GDK_WINDOW_STATE_FULLSCREEN); });
  add_flag(route, windows, "plugin:window|is_minimized",
           [](WebWindow* window) { return has_state(window, GDK_WINDOW_STATE_ICONIFIED); });
  add_flag(route, windows, "plugin:window|is_maximized",
           [](WebWindow* window) { return has_state(window, GDK_WINDOW_STATE_MAXIMIZED); });
  add_flag(route, windows, "plugin:window|is_focused",
           [](WebWindow* window) -> bool { return gtk_window_is_active(window->gtk_window()); });
  add_flag(route, windows, "plugin:window|is_decorated",
           [](WebWindow* window) -> bool { return gtk_window_get_decorated(window->gtk_window()); });
  add_flag(route, windows, "plugin:window|is_resizable",
           [](WebWindow* window) -> bool { return gtk_window_get_resizable(window->gtk_window()); });
  // Follows resizability, so a fixed-size window reports false here and toggle_maximize refuses
  // it.
  add_flag(route, windows, "plugin:window|is_maximizable", maximizable);
  add_flag(route, windows, "plugin:window|is_minimizable",
           [](WebWindow* window) { return window->options().minimizable; });
  add_flag(route, windows, "plugin:window|is_closable",
           [](WebWindow* window) -> bool { return gtk_window_get_deletable(window->gtk_window()); });
  add_flag(route, windows, "plugin:window|is_visible",
           [](WebWindow* window) -> bool { return gtk_widget_get_visible(widget(window)); });
  add_flag(route, windows, "plugin:window|is_enabled",
           [](WebWindow* window) -> bool { return gtk_widget_is_sensitive(widget(window)); });
  add_flag(route, windows, "plugin:window|is_always_on_top", [](WebWindow* window) {
    // True if it was created always on top or if the window manager reports it above others now.
    return window->options().always_on_top || has_state(window, GDK_WINDOW_STATE_ABOVE);
  });
  add_query(route, windows, "plugin:window|title", [](PluginCall&, WebWindow* window) -> Result<json> {
    const char* title = gtk_window_get_title(window->gtk_window());
    return json(title ? title : "");
  });
  add_query(route, windows, "plugin:window|theme",
            [](PluginCall&, WebWindow* window) -> Result<json> { return json(theme(window)); });
  add_query(route, windows, "plugin:window|current_monitor", [](PluginCall&, WebWindow* window) -> Result<json> {
    // Fails with kNotShown for an unrealized window; otherwise the monitor GDK considers the
    // window to be on.
    return monitor_json(gdk_display_get_monitor_at_window(display_of(window), KW_TRY(surface(window))));
  });
  add_query(route, windows, "plugin:window|primary_monitor", [](PluginCall&, WebWindow* window) -> Result<json> {
    return monitor_json(primary_monitor(display_of(window)));
  });
  add_query(route, windows, "plugin:window|available_monitors", [](PluginCall&, WebWindow* window) -> Result<json> {
    GdkDisplay* display = display_of(window);
    json monitors = json::array();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return monitors;
  });
  add_query(route, windows, "plugin:window|monitor_from_point",
            [](PluginCall& call, WebWindow* window) -> Result<json> {
              // Each argument is bounded to ±kCoordinateLimit; an argument outside that range
              // makes the call fail before any monitor is checked.
              auto x = KW_TRY(shell::int_arg(call.args(), "x", -kCoordinateLimit, kCoordinateLimit));
              auto y = KW_TRY(shell::int_arg(call.args(), "y", -kCoordinateLimit, kCoordinateLimit));
              GdkDisplay* display = display_of(window);
              for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
                GdkMonitor* monitor = gdk_display_get_monitor(display, i);
                int factor = gdk_monitor_get_scale_factor(monitor);
                GdkRectangle area;
                gdk_monitor_get_geometry(monitor, &area);
                // The physical point is tested against each monitor's rectangle scaled by that
                // monitor's factor, with the right and bottom edges excluded. A monitor at logical
                // x 1920, width 1280, factor 2 covers physical x 3840 to 6399; x 4000, y 100 lies
                // on it if y is inside too. The first match is returned.
                if (x >= std::int64_t(area.x) * factor && x < std::int64_t(area.x + area.width) * factor &&
                    y >= std::int64_t(area.y) * factor && y < std::int64_t(area.y + area.height) * factor)
                  return monitor_json(monitor);
              }
              // A point on no monitor yields JSON null, not an error.
              return json(nullptr);
            });
  add_query(route, windows, "plugin:window|cursor_position", [](PluginCall&, WebWindow* window) -> Result<json> {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display_of(window)));
    int x = 0, y = 0;
    // Cursor position in root coordinates, scaled by the calling window's factor rather than that
    // of the monitor under the cursor.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return point(x, y, scale(window));
  });
  add_query(route, windows, "plugin:window|toggle_maximize", [](PluginCall&, WebWindow* window) -> Result<json> {
    // Non-resizable windows fail here. Otherwise the current state decides: a window not yet
    // realized has no maximized state and is therefore maximized.
    if (!maximizable(window)) return fail(fill(kNotMaximizable, window->label()));
    if (has_state(window, GDK_WINDOW_STATE_MAXIMIZED)) {
      gtk_window_unmaximize(window->gtk_window());
    } else {
      gtk_window_maximize(window->gtk_window());
    }
    return json(nullptr);
  });
}

}  // namespace kw::gtk
