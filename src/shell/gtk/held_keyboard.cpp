#include "shell/gtk/held_keyboard.hpp"

#include <utility>

#include "common/fill.hpp"
#include "platform/warning.hpp"
#include "shell/gtk/keyboard_grab.hpp"

namespace kw::gtk {

namespace {

constexpr guint kRetryMilliseconds = 200;
constexpr const char* kKeyboardWaits =
    "Warning: the keyboard filter waits for the keyboard and takes it as soon as it can: {}";

}  // namespace

GdkWindow* HeldKeyboard::window() const { return widget_ ? gtk_widget_get_window(widget_) : window_; }

void HeldKeyboard::hold() {
  holding_ = true;
  told_ = false;
  attempt();
}

void HeldKeyboard::release() {
  stop_retrying();
  holding_ = false;
  if (std::exchange(grabbed_, false)) {
    if (GdkWindow* window = this->window()) release_whole_keyboard(gdk_window_get_display(window));
  }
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
  GdkWindow* window = this->window();
  if (!window) return retry_later();
  // Unmapped behind GTK's back, which still counts the window as shown: GDK
  // is told it is hidden, then it is shown again.
  if (off_screen_ && (!widget_ || gtk_widget_get_visible(widget_))) {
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
