#include "shell/gtk/web_window.hpp"

#include <gdk/gdkwayland.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/warning.hpp"
#include "shell/gtk/asset_scheme.hpp"
#include "shell/gtk/icon_loader.hpp"
#include "shell/gtk/keyboard_grab.hpp"
#include "shell/gtk/script_bridge.hpp"
#include "shell/gtk/virtual_keys.hpp"

namespace kw::gtk {

namespace {

constexpr unsigned kBaseDpi = 96;
// Measurement switch: every window shows an empty page instead of its own, so
// that a benchmark can weigh the page against WebKit's own cost.
constexpr const char* kBenchBlankVariable = "KESTRELWAY_AI_BENCH_BLANK";
constexpr const char* kBlankPage = "about:blank";
// WebKit paints with Skia on the CPU when this is "1" in its web processes' environment.
constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
constexpr const char* kRenderNodeDir = "/dev/dri";
constexpr const char* kRenderNodePrefix = "renderD";
constexpr const char* kLockPageEnded = "Warning: the away overlay's page ended with its web process; loading it again";
constexpr gint64 kLeastReloadGapUs = 1'000'000;

// Set once by choose_web_painting: GL on this machine is drawn in software.
bool software_gl = false;

// For pages painted without compositing. Each frame of an endless animation
// then costs a repaint on the CPU: animations step at some 15 frames a second
// (12 steps per keyframe interval; the spinner takes 0.8 s a turn) rather than
// at every frame, and the slow pulses of the status dots at 8 (6 steps of
// opacity per half pulse). A backdrop filter is drawn by the compositor alone:
// the confirm dialog's blur of what lies behind it becomes a blur of the
// page's other parts while the dialog is open.
constexpr const char* kUncompositedStyle = R"css(
*, ::before, ::after { animation-timing-function: steps(12) !important; }
.pulsing, .proxy-dot.starting { animation-timing-function: steps(6) !important; }
.confirm-overlay { backdrop-filter: none !important; }
body:has(> .confirm-overlay) > :not(.confirm-overlay) { filter: blur(4px); }
)css";

}  // namespace

// Without a GPU render node, GL is drawn in software (llvmpipe), and WebKit's GPU
// rasterisation then only adds texture copies and shader state to the web process
// (some 75 MiB for the main page) without saving any work. Such machines paint on
// the CPU; the page looks the same. A value the user set is kept.
void choose_web_painting() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kRenderNodeDir, error))
    if (entry.path().filename().string().starts_with(kRenderNodePrefix)) return;
  software_gl = true;
  setenv(kCpuPaintingVariable, "1", 0);
}

std::unique_ptr<WebWindow> WebWindow::create(const WindowOptions& options, const WebViewSetup& setup,
                                             WindowEvents events) {
  std::unique_ptr<WebWindow> window(new WebWindow(options, std::move(events)));
  window->build(setup);
  return window;
}

void WebWindow::build(const WebViewSetup& setup) {
  content_ = webkit_user_content_manager_new();
  const char* own_pages[] = {"kestrelway://localhost/*", nullptr};
  WebKitUserScript* api = webkit_user_script_new(setup.api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(content_, api);
  webkit_user_script_unref(api);
  if (software_gl) {
    WebKitUserStyleSheet* style = webkit_user_style_sheet_new(kUncompositedStyle, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, own_pages, nullptr);
    webkit_user_content_manager_add_style_sheet(content_, style);
    webkit_user_style_sheet_unref(style);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageChannel, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kMessageChannel;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context, "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, setup.console_to_stdout);
  // With software GL, WebKit's compositor redraws and composites every layer at
  // each frame while any CSS animation runs: more than a core for the setup
  // spinner. Painted without compositing, a frame repaints only what moved.
  if (software_gl)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  if (options_.width > 0 && options_.height > 0) gtk_window_set_default_size(window_, options_.width, options_.height);
  // GTK 3 hands geometry hints to a Wayland compositor less the shadow around its
  // own title bar (800 x 600 asked came out as 748 x 548); a size request on the
  // content is counted with the title bar and shadow there.
  const bool wayland = GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_)));
  if (!wayland && (options_.min_width > 0 || options_.min_height > 0)) {
    GdkGeometry limits{};
    limits.min_width = options_.min_width;
    limits.min_height = options_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window_, options_.decorations);
  gtk_window_set_keep_above(window_, options_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, options_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, options_.skip_taskbar);
  gtk_window_set_resizable(window_, options_.resizable);
  gtk_window_set_deletable(window_, options_.closable);
  gtk_window_set_focus_on_map(window_, options_.focused);
  // A full-screen window always on top that cannot be minimized is the lock over the desktop.
  if (options_.fullscreen && options_.always_on_top && !options_.minimizable) {
    lock_ = ScreenLock::around(window_);
    // A group of its own: a GTK grab held by a menu or popover of another
    // window then cannot take the keys sent to the lock.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, window_);
    g_object_unref(group);  // the window holds it
    // The lock's page comes back when its web process ends (a crash, the
    // kernel's out-of-memory killer); the keyboard stays held meanwhile.
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
  } else if (options_.fullscreen) {
    gtk_window_fullscreen(window_);
  }

  column_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (wayland && (options_.min_width > 0 || options_.min_height > 0))
    gtk_widget_set_size_request(column_, options_.min_width > 0 ? options_.min_width : -1,
                                options_.min_height > 0 ? options_.min_height : -1);
  gtk_box_pack_end(GTK_BOX(column_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), column_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmap), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(on_key), this);

  const char* blank = std::getenv(kBenchBlankVariable);
  if (blank && std::string_view(blank) == "1") {
    webkit_web_view_load_uri(view_, kBlankPage);
  } else {
    webkit_web_view_load_uri(view_, app_url(options_.page).c_str());
  }
}

WebWindow::~WebWindow() {
  if (reload_) g_source_remove(reload_);
  release_keyboard();
  g_signal_handlers_disconnect_by_data(content_, this);
  if (!destroyed_) {
    destroyed_ = true;
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  g_object_unref(content_);
  if (small_icon_) g_object_unref(small_icon_);
  if (big_icon_) g_object_unref(big_icon_);
}

void WebWindow::show() {
  if (withheld_) {
    show_asked_ = true;
    return;
  }
  gtk_widget_show_all(GTK_WIDGET(window_));
  if (options_.focused) gtk_window_present(window_);
}

void WebWindow::present() {
  if (withheld_) {
    present_asked_ = true;
    return;
  }
  gtk_window_present(window_);
}

void WebWindow::withhold() {
  if (withheld_) return;
  withheld_ = true;
  show_asked_ = present_asked_ = false;
  placement_ = {};
  GtkWidget* widget = GTK_WIDGET(window_);
  if (!gtk_widget_get_visible(widget)) return;
  placement_.shown = true;
  gtk_window_get_position(window_, &placement_.x, &placement_.y);
  gtk_window_get_size(window_, &placement_.width, &placement_.height);
  if (GdkWindow* surface = gtk_widget_get_window(widget)) placement_.state = gdk_window_get_state(surface);
  placement_.active = gtk_window_is_active(window_);
  gtk_widget_hide(widget);
}

void WebWindow::give_back() {
  if (!withheld_) return;
  withheld_ = false;
  if (!placement_.shown) {
    if (show_asked_) show();
    if (present_asked_) present();
    return;
  }
  const GdkWindowState state = placement_.state;
  // The window manager places a window mapped anew as it likes; a maximized or
  // full-screen one keeps the size GTK remembers for it when it is restored.
  if (!(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
    gtk_window_move(window_, placement_.x, placement_.y);
    gtk_window_resize(window_, placement_.width, placement_.height);
  }
  (state & GDK_WINDOW_STATE_MAXIMIZED) ? gtk_window_maximize(window_) : gtk_window_unmaximize(window_);
  (state & GDK_WINDOW_STATE_FULLSCREEN) ? gtk_window_fullscreen(window_) : gtk_window_unfullscreen(window_);
  (state & GDK_WINDOW_STATE_ICONIFIED) ? gtk_window_iconify(window_) : gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  if (placement_.active || present_asked_) gtk_window_present(window_);
}

void WebWindow::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebWindow::set_menu_bar(GtkWidget* bar) {
  if (menu_bar_) gtk_widget_destroy(std::exchange(menu_bar_, nullptr));
  if (!bar) return;
  menu_bar_ = bar;
  gtk_box_pack_start(GTK_BOX(column_), bar, FALSE, FALSE, 0);
  g_signal_connect(bar, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer self) {
                     auto* window = static_cast<WebWindow*>(self);
                     if (window->menu_bar_ == gone) window->menu_bar_ = nullptr;
                   }),
                   this);
  gtk_widget_show_all(bar);
}

Status WebWindow::grab_keyboard(KeyFilter filter, std::function<void(const std::string&)> deferred_failure) {
  key_filter_ = filter;
  deferred_failure_ = std::move(deferred_failure);
  if (lock_) {
    lock_->hold_keyboard();  // held until released, whatever the window manager or another client does
    return {};
  }
  // GTK counts a window as shown as soon as it asks for it; the X server (or a
  // window manager) maps it later, and a grab before that is refused.
  if (!on_screen_) {
    grab_pending_ = true;  // taken by on_map
    return {};
  }
  return take_grab();
}

Status WebWindow::take_grab() {
  grab_pending_ = false;
  if (auto grabbed = grab_whole_keyboard(gtk_widget_get_window(GTK_WIDGET(window_))); !grabbed) {
    key_filter_ = nullptr;
    return grabbed;
  }
  grabbed_ = true;
  return {};
}

void WebWindow::release_keyboard() {
  key_filter_ = nullptr;
  grab_pending_ = false;
  deferred_failure_ = nullptr;
  if (lock_) lock_->release_keyboard();
  if (grabbed_) {
    release_whole_keyboard(gtk_widget_get_display(GTK_WIDGET(window_)));
    grabbed_ = false;
  }
}

unsigned WebWindow::dpi() { return kBaseDpi * static_cast<unsigned>(gtk_widget_get_scale_factor(GTK_WIDGET(window_))); }

bool WebWindow::set_icon_from_file(const std::filesystem::path& ico, unsigned pixels, IconSize which) {
  GdkPixbuf* icon = load_icon(ico, pixels);
  if (!icon) return false;
  GdkPixbuf*& slot = which == IconSize::Small ? small_icon_ : big_icon_;
  if (slot) g_object_unref(slot);
  slot = icon;
  GList* icons = nullptr;
  for (GdkPixbuf* each : {small_icon_, big_icon_})
    if (each) icons = g_list_append(icons, each);
  gtk_window_set_icon_list(window_, icons);
  g_list_free(icons);
  return true;
}

// X11 has no way to keep a window out of screen captures.
bool WebWindow::exclude_from_capture() { return false; }

Status WebWindow::ignore_cursor_events() {
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nothing);
  cairo_region_destroy(nothing);
  return {};
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->options_.closable && window->events_.close_requested) window->events_.close_requested(*window);
  return TRUE;  // the shell decides what closing means
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->destroyed_ = true;
  window->grabbed_ = false;  // a destroyed window's grab ends with it
  if (window->reload_) g_source_remove(std::exchange(window->reload_, 0));
  g_signal_handlers_disconnect_by_data(window->view_, window);
  g_signal_handlers_disconnect_by_data(window->window_, window);
  if (window->events_.destroyed) window->events_.destroyed(*window);  // may delete the window
}

void WebWindow::on_realize(GtkWidget* widget, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  int withheld = 0;
  if (!window->options_.minimizable) withheld |= GDK_FUNC_MINIMIZE;
  if (!window->options_.closable) withheld |= GDK_FUNC_CLOSE;
  if (!window->options_.resizable) withheld |= GDK_FUNC_RESIZE;
  // With GDK_FUNC_ALL set, the other bits name the functions taken away.
  if (withheld) gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(GDK_FUNC_ALL | withheld));
}

gboolean WebWindow::on_unmap(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->on_screen_ = false;
  return FALSE;
}

gboolean WebWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->on_screen_ = true;
  if (!window->grab_pending_) return FALSE;
  if (auto grabbed = window->take_grab(); !grabbed) {
    // The filter's owner already holds a handle: tell it the filter is gone.
    auto told = std::exchange(window->deferred_failure_, nullptr);
    if (told) told(grabbed.error());
  }
  return FALSE;
}

gboolean WebWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (!window->key_filter_) return FALSE;
  guint unshifted = 0;
  gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_window_get_display(event->window)),
                                      event->hardware_keycode, GdkModifierType(0), event->group, &unshifted, nullptr,
                                      nullptr, nullptr);
  return window->key_filter_(virtual_key_code(event->keyval, unshifted)) ? FALSE : TRUE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED && window->events_.page_committed) window->events_.page_committed(*window);
  if (event != WEBKIT_LOAD_FINISHED || window->loaded_once_) return;
  window->loaded_once_ = true;
  if (window->events_.first_load) window->events_.first_load(*window);
}

void WebWindow::on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || window->reload_) return;
  platform::write_warning(kLockPageEnded);
  // A page whose process ends again at once is loaded again a second later, not in a loop.
  const gint64 since = g_get_monotonic_time() - window->last_reload_us_;
  if (window->last_reload_us_ && since < kLeastReloadGapUs) {
    window->reload_ = g_timeout_add(guint((kLeastReloadGapUs - since) / 1000), on_reload, window);
  } else {
    window->reload_ = g_idle_add(on_reload, window);
  }
}

gboolean WebWindow::on_reload(gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->reload_ = 0;
  window->last_reload_us_ = g_get_monotonic_time();
  webkit_web_view_reload(window->view_);
  return G_SOURCE_REMOVE;
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  auto held = std::make_shared<PageReply>(message, reply);
  if (window->events_.page_call) {
    window->events_.page_call(*window, message, std::move(held));
  } else {
    held->answer(fail("no handler"));
  }
  return TRUE;
}

}  // namespace kw::gtk
