// The away lock on a Wayland display (and any display that is not X11): see
// screen_lock.hpp. The compositor, not the client, decides a window's size,
// stacking and keyboard focus; the lock asks for what it needs and asks again
// when the compositor takes it away.
#include <gdk/gdkwayland.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "platform/warning.hpp"
#include "shell/gtk/keyboard_grab.hpp"
#include "shell/gtk/screen_lock.hpp"
#include "shell/gtk/shortcut_inhibitor.hpp"

namespace kw::gtk {

namespace {

constexpr const char* kMonitorKey = "kw-full-screen-monitor";
constexpr const char* kPendingKey = "kw-full-screen-restore";
constexpr const char* kDelayKey = "kw-full-screen-delay";
constexpr const char* kWatchedKey = "kw-full-screen-watched";
constexpr const char* kElsewhereKey = "kw-on-other-output";
// Long enough for the window to have answered the compositor's configure; a
// busy machine may answer late, so each further step of one way back waits
// twice as long.
constexpr guint kRestoreDelayMs = 50;
constexpr guint kLongestDelayMs = 800;
constexpr const char* kKeyboardRefused = "Warning: the keyboard filter cannot take the keyboard: {}";
// A lock without the keyboard focus is shown again at most this often: some
// compositors (mutter, KWin) raise the window a click went to above a full
// screen one, hand it the keyboard and give neither back on request; a window
// shown anew gets both.
constexpr gint64 kShowAgainEveryUs = 250'000;
// After being shown again, the time to wait for the compositor's focus before
// trying once more (the focus may be held back, by an overview, while it is up).
constexpr guint kFocusWaitMs = 1000;
// How often the lock's windows are checked for having been moved to another
// output (GNOME's Super+Shift+arrow, a KWin script): the toolkit tells of no
// such move.
constexpr guint kOutputCheckMs = 500;

int index_of(GdkDisplay* display, GdkMonitor* monitor) {
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  return -1;
}

GdkMonitor* monitor_of(GtkWindow* window) {
  return static_cast<GdkMonitor*>(g_object_get_data(G_OBJECT(window), kMonitorKey));
}

void full_screen_again(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (const int index = index_of(display, monitor_of(window)); index >= 0) {
    gtk_window_fullscreen_on_monitor(window, gdk_display_get_default_screen(display), index);
  } else {
    gtk_window_fullscreen(window);  // its output is gone: the compositor picks one
  }
}

// Whether the window is full screen over its whole output. Some compositors
// (sway, to a client of the shell protocol's first version) also call a full
// screen window maximized; weston calls a window that is both maximized and
// shows it maximized, short of the output.
bool at_rest(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (!surface) return true;
  const GdkWindowState state = gdk_window_get_state(surface);
  if (!(state & GDK_WINDOW_STATE_FULLSCREEN)) return false;
  if (!(state & GDK_WINDOW_STATE_MAXIMIZED)) return true;
  GdkMonitor* monitor = monitor_of(window);
  if (index_of(gtk_widget_get_display(GTK_WIDGET(window)), monitor) < 0) return true;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  return gdk_window_get_width(surface) >= area.width && gdk_window_get_height(surface) >= area.height;
}

// One step back to plain full screen, from the state the compositor gave.
// weston keeps a window that is both full screen and maximized maximized until
// it has left full screen, and it judges requests by the state the window last
// committed, so each step waits for the answer to the one before.
gboolean step_back(gpointer data) {
  auto* window = GTK_WINDOW(data);
  g_object_set_data(G_OBJECT(window), kPendingKey, nullptr);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (!surface || !gtk_widget_get_mapped(GTK_WIDGET(window)) || at_rest(window)) return G_SOURCE_REMOVE;
  const GdkWindowState state = gdk_window_get_state(surface);
  const bool maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  const bool full = state & GDK_WINDOW_STATE_FULLSCREEN;
  if (maximized && full) {
    gtk_window_unfullscreen(window);
  } else if (maximized) {
    gtk_window_unmaximize(window);
    full_screen_again(window);
  } else {
    full_screen_again(window);
  }
  return G_SOURCE_REMOVE;
}

// After each change of the window's state or size: at rest, nothing more is asked.
void check_full_screen(GtkWindow* window) {
  if (at_rest(window)) {
    g_object_set_data(G_OBJECT(window), kDelayKey, nullptr);  // the next way back starts quick again
    return;
  }
  if (g_object_get_data(G_OBJECT(window), kPendingKey)) return;
  g_object_set_data(G_OBJECT(window), kPendingKey, GINT_TO_POINTER(1));
  guint delay = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(window), kDelayKey));
  if (delay == 0) delay = kRestoreDelayMs;
  g_object_set_data(G_OBJECT(window), kDelayKey, GUINT_TO_POINTER(std::min(delay * 2, kLongestDelayMs)));
  g_timeout_add_full(G_PRIORITY_DEFAULT, delay, step_back, g_object_ref(window), g_object_unref);
}

// Keeps `window` full screen on `monitor`. It takes whatever size the
// compositor configures (a fixed size cannot answer a maximize, and the
// compositor then ends the connection).
void keep_full_screen(GtkWindow* window, GdkMonitor* monitor) {
  gtk_window_set_resizable(window, TRUE);
  g_object_set_data(G_OBJECT(window), kMonitorKey, monitor);
  if (GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window)); index_of(display, monitor) >= 0) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_set_default_size(window, area.width, area.height);
  }
  full_screen_again(window);
  if (g_object_get_data(G_OBJECT(window), kWatchedKey)) return;
  g_object_set_data(G_OBJECT(window), kWatchedKey, GINT_TO_POINTER(1));
  auto check = G_CALLBACK(+[](GtkWindow* self) -> gboolean {
    check_full_screen(self);
    return FALSE;
  });
  g_signal_connect_after(window, "window-state-event", check, nullptr);
  g_signal_connect_after(window, "configure-event", check, nullptr);
}

// Whether the window is shown on an output other than its own, at two checks
// in a row: a window just shown is told of its output a little later.
bool on_other_output(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  bool elsewhere = false;
  if (surface && gtk_widget_get_mapped(GTK_WIDGET(window)) && index_of(display, monitor_of(window)) >= 0) {
    GdkMonitor* shown_on = gdk_display_get_monitor_at_window(display, surface);
    elsewhere = shown_on && shown_on != monitor_of(window);
  }
  const bool before = g_object_get_data(G_OBJECT(window), kElsewhereKey);
  g_object_set_data(G_OBJECT(window), kElsewhereKey, GINT_TO_POINTER(elsewhere));
  return elsewhere && before;
}

// A window shown anew, full screen on its own output.
void show_anew(GtkWindow* window) {
  g_object_set_data(G_OBJECT(window), kElsewhereKey, nullptr);
  gtk_widget_hide(GTK_WIDGET(window));
  full_screen_again(window);
  gtk_widget_show(GTK_WIDGET(window));
}

GdkMonitor* keypad_monitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

class WaylandScreenLock final : public ScreenLock {
 public:
  explicit WaylandScreenLock(GtkWindow* overlay);
  ~WaylandScreenLock() override;

  void hold_keyboard() override;
  void release_keyboard() override;

 private:
  // One cover on every output but the overlay's; none on outputs that are gone
  // (`leaving` among them: it may still be listed while it is being removed).
  void cover_outputs(GdkMonitor* leaving = nullptr);
  void add_cover(GdkMonitor* monitor);
  void take_keyboard();
  // The overlay or the cover that is the compositor's active window, if any.
  GtkWindow* active_window() const;
  bool lock_active() const { return active_window() != nullptr; }
  // Whether the lock is in front as far as the compositor tells: a window of
  // it is active. mutter also hands the focus to a cover when the overlay is
  // minimized (gnome-shell's Super+H), which the toolkit is not told of, and
  // gives a cover mapped after the overlay the focus: there the overlay itself
  // must be the active window.
  bool in_front() const { return focus_on_overlay_ ? active_window() == overlay_ : lock_active(); }
  // The compositor's shortcuts are asked back by one window, the one that has
  // the keyboard: the active one, else the overlay (under mutter always the
  // overlay).
  void follow_focus();
  // Shows the overlay (and its covers) anew, soon, while the keyboard is held
  // and no window of the lock is active.
  void show_again_soon();
  static gboolean show_again(gpointer self);
  // Puts a window of the lock moved to another output back on its own.
  static gboolean check_outputs(gpointer self);
  void overlay_gone();

  GtkWindow* overlay_;
  GdkDisplay* display_;
  GdkMonitor* overlay_monitor_ = nullptr;
  std::map<GdkMonitor*, GtkWindow*> covers_;
  ShortcutInhibitor inhibitor_;
  bool holding_ = false;
  bool grabbed_ = false;
  bool gone_ = false;
  bool asks_activation_ = false;
  bool focus_on_overlay_ = false;   // mutter (it offers gtk_shell1): see in_front()
  bool reshowing_overlay_ = false;  // the overlay alone is shown anew, its covers stay
  gint64 presented_at_ = 0;
  bool ever_active_ = false;  // this compositor tells its active window
  guint show_again_ = 0;
  guint output_check_ = 0;
  bool overlay_elsewhere_ = false;
  gint64 shown_again_at_ = 0;
  std::vector<std::pair<gpointer, gulong>> handlers_;
};

WaylandScreenLock::WaylandScreenLock(GtkWindow* overlay)
    : overlay_(overlay), display_(gtk_widget_get_display(GTK_WIDGET(overlay))), inhibitor_(display_) {
  asks_activation_ =
      GDK_IS_WAYLAND_DISPLAY(display_) && gdk_wayland_display_query_registry(display_, "org_kde_plasma_shell");
  focus_on_overlay_ = GDK_IS_WAYLAND_DISPLAY(display_) && gdk_wayland_display_query_registry(display_, "gtk_shell1");
  // mutter tells its active window, so the lock is shown anew even before it
  // was ever active: engaged while gnome-shell's overview is open, it may
  // never be, the overview once closed giving the focus to another window.
  ever_active_ = focus_on_overlay_;
  auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
    handlers_.emplace_back(instance, g_signal_connect_swapped(instance, signal, callback, this));
  };
  connect(overlay_, "map", G_CALLBACK(+[](WaylandScreenLock* self) {
            for (auto& [monitor, cover] : self->covers_) gtk_widget_show(GTK_WIDGET(cover));
          }));
  connect(overlay_, "unmap", G_CALLBACK(+[](WaylandScreenLock* self) {
            self->inhibitor_.drop(GTK_WIDGET(self->overlay_));
            if (self->reshowing_overlay_) return;
            for (auto& [monitor, cover] : self->covers_) gtk_widget_hide(GTK_WIDGET(cover));
          }));
  connect(overlay_, "map-event", G_CALLBACK(+[](WaylandScreenLock* self) -> gboolean {
            self->take_keyboard();
            return FALSE;
          }));
  connect(overlay_, "window-state-event", G_CALLBACK(+[](WaylandScreenLock* self) -> gboolean {
            self->show_again_soon();
            return FALSE;
          }));
  connect(overlay_, "destroy", G_CALLBACK(+[](WaylandScreenLock* self) { self->overlay_gone(); }));
  connect(display_, "monitor-added", G_CALLBACK(+[](WaylandScreenLock* self) { self->cover_outputs(); }));
  connect(display_, "monitor-removed",
          G_CALLBACK(+[](WaylandScreenLock* self, GdkMonitor* monitor) { self->cover_outputs(monitor); }));
  cover_outputs();
}

WaylandScreenLock::~WaylandScreenLock() {
  for (auto [instance, id] : handlers_)
    if (!gone_ || instance != overlay_) g_signal_handler_disconnect(instance, id);
  overlay_gone();
}

void WaylandScreenLock::overlay_gone() {
  if (gone_) return;
  gone_ = true;
  release_keyboard();
  if (show_again_) g_source_remove(std::exchange(show_again_, 0));
  if (output_check_) g_source_remove(std::exchange(output_check_, 0));
  for (auto& [monitor, cover] : covers_) gtk_widget_destroy(GTK_WIDGET(cover));
  covers_.clear();
}

void WaylandScreenLock::cover_outputs(GdkMonitor* leaving) {
  if (gone_) return;
  std::vector<GdkMonitor*> outputs;
  for (int i = 0, n = gdk_display_get_n_monitors(display_); i < n; ++i)
    if (GdkMonitor* output = gdk_display_get_monitor(display_, i); output != leaving) outputs.push_back(output);
  auto listed = [&](GdkMonitor* monitor) { return std::ranges::find(outputs, monitor) != outputs.end(); };

  if (!overlay_monitor_ || !listed(overlay_monitor_)) {
    GdkMonitor* keypad = keypad_monitor(display_);
    overlay_monitor_ = listed(keypad) || outputs.empty() ? keypad : outputs.front();
    keep_full_screen(overlay_, overlay_monitor_);
  }
  for (auto it = covers_.begin(); it != covers_.end();) {
    if (listed(it->first) && it->first != overlay_monitor_) {
      ++it;
      continue;
    }
    gtk_widget_destroy(GTK_WIDGET(it->second));
    it = covers_.erase(it);
  }
  for (GdkMonitor* output : outputs)
    if (output != overlay_monitor_ && !covers_.contains(output)) add_cover(output);
}

void WaylandScreenLock::add_cover(GdkMonitor* monitor) {
  GtkWindow* cover = new_black_window();
  covers_[monitor] = cover;
  keep_full_screen(cover, monitor);
  g_signal_connect_swapped(cover, "unmap",
                           G_CALLBACK(+[](WaylandScreenLock* self, GtkWidget* cover) { self->inhibitor_.drop(cover); }),
                           this);
  g_signal_connect_swapped(cover, "window-state-event", G_CALLBACK(+[](WaylandScreenLock* self) -> gboolean {
                             self->show_again_soon();
                             return FALSE;
                           }),
                           this);
  if (gtk_widget_get_mapped(GTK_WIDGET(overlay_))) gtk_widget_show(GTK_WIDGET(cover));
}

void WaylandScreenLock::hold_keyboard() {
  holding_ = true;
  if (!output_check_ && !gone_) output_check_ = g_timeout_add(kOutputCheckMs, check_outputs, this);
  take_keyboard();
}

gboolean WaylandScreenLock::check_outputs(gpointer data) {
  auto* self = static_cast<WaylandScreenLock*>(data);
  for (auto& [monitor, cover] : self->covers_)
    if (on_other_output(cover)) show_anew(cover);
  if (on_other_output(self->overlay_) && !self->show_again_) {
    self->overlay_elsewhere_ = true;
    self->show_again_ = g_idle_add(show_again, self);
  }
  // mutter tells the lock's windows nothing when gnome-shell's overview or
  // dialog closes and gives the focus to another program's window.
  if (self->focus_on_overlay_) self->show_again_soon();
  return G_SOURCE_CONTINUE;
}

void WaylandScreenLock::take_keyboard() {
  if (!holding_ || grabbed_ || gone_) return;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(overlay_));
  if (!surface || !gdk_window_is_viewable(surface)) return;  // taken on the overlay's map
  // The compositor's shortcuts are asked back by the overlay alone, which
  // holds the keyboard (a compositor that asks the user asks once).
  if (auto grabbed = grab_whole_keyboard(surface, false); !grabbed) {
    platform::write_warning(fill(kKeyboardRefused, grabbed.error()));
    return;
  }
  grabbed_ = true;
  follow_focus();
}

GtkWindow* WaylandScreenLock::active_window() const {
  auto active = [](GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    return surface && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
           (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FOCUSED);
  };
  if (active(overlay_)) return overlay_;
  for (const auto& [monitor, cover] : covers_)
    if (active(cover)) return cover;
  return nullptr;
}

void WaylandScreenLock::follow_focus() {
  if (!grabbed_ || gone_) return;
  // Under mutter a cover that has the focus is soon replaced by the overlay
  // shown anew: a request moved to it would only end gnome-shell's question
  // and ask another.
  GtkWindow* active = focus_on_overlay_ ? nullptr : active_window();
  inhibitor_.inhibit(GTK_WIDGET(active ? active : overlay_));
}

void WaylandScreenLock::show_again_soon() {
  follow_focus();
  if (lock_active()) ever_active_ = true;
  // KWin hands the activation on to a cover when the overlay is minimized, and
  // leaves the overlay down; the program being the active one, KWin grants it
  // the activation it asks for the overlay (which brings it back up).
  if (holding_ && !gone_ && asks_activation_ && active_window() && active_window() != overlay_ &&
      g_get_monotonic_time() - presented_at_ >= kShowAgainEveryUs) {
    presented_at_ = g_get_monotonic_time();
    gtk_window_present(overlay_);
  }
  if (!holding_ || gone_ || !ever_active_ || show_again_ || in_front()) return;
  if (!gtk_widget_get_mapped(GTK_WIDGET(overlay_))) return;
  const gint64 wait_us = std::max<gint64>(0, shown_again_at_ + kShowAgainEveryUs - g_get_monotonic_time());
  show_again_ = g_timeout_add(static_cast<guint>(wait_us / 1000), show_again, this);
}

gboolean WaylandScreenLock::show_again(gpointer data) {
  auto* self = static_cast<WaylandScreenLock*>(data);
  self->show_again_ = 0;
  if (!self->holding_ || self->gone_ || !gtk_widget_get_mapped(GTK_WIDGET(self->overlay_))) return G_SOURCE_REMOVE;
  if (self->in_front() && !std::exchange(self->overlay_elsewhere_, false)) return G_SOURCE_REMOVE;
  // Shown anew, the overlay would ask again and end a question to the user
  // that may be up (gnome-shell's dialog, which may take the focus).
  if (self->inhibitor_.awaiting_answer()) {
    self->show_again_ = g_timeout_add(kFocusWaitMs, show_again, self);
    return G_SOURCE_REMOVE;
  }
  g_object_set_data(G_OBJECT(self->overlay_), kElsewhereKey, nullptr);
  self->shown_again_at_ = g_get_monotonic_time();
  // A new surface: the old one's keyboard grab and request to the compositor go with it.
  if (std::exchange(self->grabbed_, false)) release_whole_keyboard(self->display_);
  // mutter gives the focus to the window mapped last: its covers, shown anew
  // after the overlay, would take it from the overlay again. They stay as
  // they are there (a cover is kept above the other windows of its output
  // while the focus is on another output).
  self->reshowing_overlay_ = self->focus_on_overlay_;
  gtk_widget_hide(GTK_WIDGET(self->overlay_));
  self->reshowing_overlay_ = false;
  full_screen_again(self->overlay_);
  gtk_widget_show(GTK_WIDGET(self->overlay_));
  // Not active once the compositor has had time (an overview still up): once more.
  self->show_again_ = g_timeout_add(kFocusWaitMs, show_again, self);
  return G_SOURCE_REMOVE;
}

void WaylandScreenLock::release_keyboard() {
  holding_ = false;
  if (output_check_) g_source_remove(std::exchange(output_check_, 0));
  inhibitor_.restore();
  if (std::exchange(grabbed_, false)) release_whole_keyboard(display_);
}

}  // namespace

std::unique_ptr<ScreenLock> wayland_screen_lock(GtkWindow* overlay) {
  return std::make_unique<WaylandScreenLock>(overlay);
}

namespace {

gboolean paint_black(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  return TRUE;
}

}  // namespace

GtkWindow* new_black_window() {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, "");
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(paint_black), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);  // it goes with the lock only
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(window), nothing);
  cairo_region_destroy(nothing);
  return window;
}

}  // namespace kw::gtk
