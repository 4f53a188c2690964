// Taking the whole keyboard of the desktop for one window of ours. On X11 an
// active keyboard grab: every key event then goes to that window and to no
// other client until it is released. On Wayland GDK's grab steers only the keys
// the compositor sends to our own windows, and asks it to hold back its
// shortcuts; that limit is written once to standard error.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "common/result.hpp"

namespace kw::gtk {

// Grabs the keyboard for `window`, which must be on screen. With
// `toolkit_inhibits` false GDK does not ask a Wayland compositor to hold back
// its shortcuts: the caller asks, once, and follows the answer.
Status grab_whole_keyboard(GdkWindow* window, bool toolkit_inhibits = true);
void release_whole_keyboard(GdkDisplay* display);

class HeldKeyboard;

// An input-only window of the shell's own that takes the keyboard when no
// window of the app is there to receive the keys: every key ends there. The
// keyboard is held for it as for the overlay: a keyboard another client holds
// is taken as soon as it is free, and a window another client destroys is
// made again.
class KeyboardSink {
 public:
  KeyboardSink();
  KeyboardSink(const KeyboardSink&) = delete;
  KeyboardSink& operator=(const KeyboardSink&) = delete;
  ~KeyboardSink();

  void grab();
  void release();

 private:
  void make_window();
  static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer self);

  GdkWindow* window_ = nullptr;
  std::unique_ptr<HeldKeyboard> held_;
  guint remake_ = 0;  // a window destroyed by another client is made again
};

}  // namespace kw::gtk
