#include "shell/gtk/x11_overlay.hpp"

#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; the name is this program's own result type

#include <utility>

#include "common/fill.hpp"
#include "platform/warning.hpp"
#include "shell/gtk/keyboard_grab.hpp"

namespace kw::gtk {

namespace {

constexpr const char* kCoverMark = "kw-kept-over-desktop";
constexpr guint kRetryMilliseconds = 200;
constexpr const char* kKeyboardWaits =
    "Warning: the keyboard filter waits for the keyboard and takes it as soon as it can: {}";

void make_unmanaged(GtkWidget* widget, gpointer) {
  gdk_window_set_override_redirect(gtk_widget_get_window(widget), TRUE);
}

// A window of another client stacked over the cover: the cover goes back on top.
gboolean raise_when_covered(GtkWidget* widget, GdkEventVisibility* event, gpointer) {
  if (event->state != GDK_VISIBILITY_UNOBSCURED) gdk_window_raise(gtk_widget_get_window(widget));
  return FALSE;
}

}  // namespace

bool on_x11(GtkWidget* widget) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)); }

void keep_over_desktop(GtkWindow* window) {
  if (!on_x11(GTK_WIDGET(window))) return;
  g_object_set_data(G_OBJECT(window), kCoverMark, GINT_TO_POINTER(1));
  gtk_widget_add_events(GTK_WIDGET(window), GDK_VISIBILITY_NOTIFY_MASK);
  // After GTK's own realize has made the window, before it is first mapped.
  g_signal_connect(window, "realize", G_CALLBACK(make_unmanaged), nullptr);
  g_signal_connect(window, "visibility-notify-event", G_CALLBACK(raise_when_covered), nullptr);
}

bool kept_over_desktop(GtkWindow* window) { return g_object_get_data(G_OBJECT(window), kCoverMark) != nullptr; }

void HeldKeyboard::hold() {
  holding_ = true;
  told_ = false;
  attempt();
}

void HeldKeyboard::release() {
  stop_retrying();
  holding_ = false;
  if (std::exchange(grabbed_, false)) release_whole_keyboard(gtk_widget_get_display(window_));
}

void HeldKeyboard::forget() {
  stop_retrying();
  holding_ = false;
  grabbed_ = false;
}

void HeldKeyboard::mapped() {
  off_screen_ = false;
  attempt();
}

void HeldKeyboard::unmapped() {
  if (holding_) off_screen_ = true;
  lost();
}

void HeldKeyboard::lost() {
  grabbed_ = false;
  // Taken again once the event that told of the loss has run its course.
  stop_retrying();
  if (holding_) retry_ = g_idle_add(on_retry, this);
}

void HeldKeyboard::attempt() {
  if (!holding_ || grabbed_) return;
  GdkWindow* window = gtk_widget_get_window(window_);
  if (!window) return retry_later();
  // Unmapped behind GTK's back, which still counts the window as shown: GDK
  // is told it is hidden, then it is shown again.
  if (off_screen_ && gtk_widget_get_visible(window_)) {
    off_screen_ = false;
    gdk_window_hide(window);
    gdk_window_show(window);
  }
  if (!gdk_window_is_viewable(window)) return retry_later();  // not on screen yet: no grab can hold
  if (auto grabbed = grab_whole_keyboard(window); !grabbed) {
    if (!std::exchange(told_, true)) platform::write_warning(fill(kKeyboardWaits, grabbed.error()));
    return retry_later();
  }
  grabbed_ = true;
  stop_retrying();
}

void HeldKeyboard::retry_later() {
  if (!retry_) retry_ = g_timeout_add(kRetryMilliseconds, on_retry, this);
}

void HeldKeyboard::stop_retrying() {
  if (retry_) g_source_remove(std::exchange(retry_, 0));
}

gboolean HeldKeyboard::on_retry(gpointer self) {
  auto* held = static_cast<HeldKeyboard*>(self);
  held->retry_ = 0;
  held->attempt();
  return G_SOURCE_REMOVE;
}

}  // namespace kw::gtk
