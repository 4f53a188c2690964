// The away lock on an X11 display, whatever the window manager does.
//
// The windows that cover the desktop (the overlay and the black windows over
// the other monitors) are never managed by the window manager: they are
// override-redirect, as X11 screen lockers are, so no workspace switch,
// minimize request or "send to desktop" takes them off the screen; a window
// raised or mapped over one of them is covered again at once.
//
// The keyboard is held for such a window until it is released: a grab that is
// lost (the window unmapped, a grab-broken event) or refused (another client
// holds the keyboard) is taken again as soon as it can be.
#pragma once

#include <gtk/gtk.h>

namespace kw::gtk {

// Whether the widget is on an X11 display.
bool on_x11(GtkWidget* widget);

// Makes `window`, not yet realized, such a cover when its display is X11;
// elsewhere it does nothing.
void keep_over_desktop(GtkWindow* window);
// Whether keep_over_desktop made `window` a cover.
bool kept_over_desktop(GtkWindow* window);

// Holds the whole keyboard for one window of an X11 display from hold() until
// release(). The window's owner reports its map and grab-broken events.
class HeldKeyboard {
 public:
  explicit HeldKeyboard(GtkWidget* window) : window_(window) {}
  HeldKeyboard(const HeldKeyboard&) = delete;
  HeldKeyboard& operator=(const HeldKeyboard&) = delete;
  ~HeldKeyboard() { forget(); }

  // Takes the keyboard now, or as soon as the window can have it. A refusal
  // is written once to standard error and tried again until it succeeds.
  void hold();
  // Gives the keyboard back.
  void release();
  // The window is gone, and its grab with it.
  void forget();

  // The window was mapped: a grab that waits is tried at once.
  void mapped();
  // The window was unmapped without a release (by the window manager or
  // another client): it is mapped again and the keyboard taken again.
  void unmapped();
  // The grab ended without a release (a grab-broken event).
  void lost();

 private:
  void attempt();
  void retry_later();
  void stop_retrying();
  static gboolean on_retry(gpointer self);

  GtkWidget* window_;
  bool holding_ = false;
  bool grabbed_ = false;
  bool off_screen_ = false;  // unmapped while held
  bool told_ = false;        // the refusal of this hold was written
  guint retry_ = 0;
};

}  // namespace kw::gtk
