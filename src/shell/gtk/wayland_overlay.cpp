#include "shell/gtk/wayland_overlay.hpp"

#include <gdk/gdkwayland.h>

#include <algorithm>

namespace kw::gtk {

namespace {

constexpr const char* kMonitorKey = "kw-full-screen-monitor";
constexpr const char* kPendingKey = "kw-full-screen-restore";
// Long enough for the window to have answered the compositor's configure.
constexpr guint kRestoreDelayMs = 50;
constexpr guint kLongestDelayMs = 800;
constexpr const char* kDelayKey = "kw-full-screen-delay";

void full_screen_again(GtkWindow* window) {
  const int monitor = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kMonitorKey));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (monitor < gdk_display_get_n_monitors(display)) {
    gtk_window_fullscreen_on_monitor(window, gdk_display_get_default_screen(display), monitor);
  } else {
    gtk_window_fullscreen(window);  // its output is gone: the compositor picks one
  }
}

// One step back to plain full screen, from the state the compositor gave.
// weston keeps a window that is both full screen and maximized maximized until
// it has left full screen, and it judges requests by the state the window last
// committed, so each step waits for the answer to the one before.
gboolean restore(gpointer data) {
  auto* window = GTK_WINDOW(data);
  g_object_set_data(G_OBJECT(window), kPendingKey, nullptr);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (!surface || !gtk_widget_get_mapped(GTK_WIDGET(window))) return G_SOURCE_REMOVE;
  const GdkWindowState state = gdk_window_get_state(surface);
  const bool maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  const bool full = state & GDK_WINDOW_STATE_FULLSCREEN;
  if (maximized && full) {
    gtk_window_unfullscreen(window);
  } else if (maximized) {
    gtk_window_unmaximize(window);
    full_screen_again(window);
  } else if (!full) {
    full_screen_again(window);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  const GdkWindowState state = event->new_window_state;
  const bool maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  const bool full = state & GDK_WINDOW_STATE_FULLSCREEN;
  if (full && !maximized) {
    g_object_set_data(G_OBJECT(widget), kDelayKey, nullptr);  // back: the next restore starts quick again
    return FALSE;
  }
  const bool left = (event->changed_mask & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)) && !full;
  if (!left && !maximized) return FALSE;
  if (g_object_get_data(G_OBJECT(widget), kPendingKey)) return FALSE;
  g_object_set_data(G_OBJECT(widget), kPendingKey, GINT_TO_POINTER(1));
  // A busy machine may not have answered in time: each further step of one
  // restore waits twice as long.
  guint delay = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), kDelayKey));
  if (delay == 0) delay = kRestoreDelayMs;
  g_object_set_data(G_OBJECT(widget), kDelayKey, GUINT_TO_POINTER(std::min(delay * 2, kLongestDelayMs)));
  g_timeout_add_full(G_PRIORITY_DEFAULT, delay, restore, g_object_ref(widget), g_object_unref);
  return FALSE;
}

// The window that takes the keys of all the others; weak, cleared if it goes.
GdkWindow* key_target = nullptr;
bool steering_installed = false;

void steer(GdkEvent* event, gpointer) {
  const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
  if (!key || !key_target || !event->key.window || gdk_window_get_toplevel(event->key.window) == key_target)
    return gtk_main_do_event(event);
  GdkEvent* steered = gdk_event_copy(event);
  g_object_unref(steered->key.window);
  steered->key.window = GDK_WINDOW(g_object_ref(key_target));
  gtk_main_do_event(steered);
  gdk_event_free(steered);
}

}  // namespace

void hold_full_screen_on_wayland(GtkWindow* window, int monitor) {
  if (!GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) return;
  // GTK gives a window that is not resizable a fixed size in every configure.
  gtk_window_set_resizable(window, TRUE);
  g_object_set_data(G_OBJECT(window), kMonitorKey, GINT_TO_POINTER(monitor));
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), nullptr);
}

void steer_wayland_keys_to(GdkWindow* target) {
  if (target && !GDK_IS_WAYLAND_DISPLAY(gdk_window_get_display(target))) return;
  if (key_target) g_object_remove_weak_pointer(G_OBJECT(key_target), reinterpret_cast<gpointer*>(&key_target));
  key_target = target ? gdk_window_get_toplevel(target) : nullptr;
  if (!key_target) return;
  g_object_add_weak_pointer(G_OBJECT(key_target), reinterpret_cast<gpointer*>(&key_target));
  if (!steering_installed) {
    // GTK's own handler stays the one that does the work.
    gdk_event_handler_set(steer, nullptr, nullptr);
    steering_installed = true;
  }
}

}  // namespace kw::gtk
