// The away lock over the whole screen, in one place: the keypad window (the
// overlay page), black covers over every part of the screen it does not cover,
// the keyboard held for it, and the watch that keeps all of that whole while
// the screen changes and other clients act on our windows. The mouse passes
// through every window of the lock.
//
// On X11 (screen_lock_x11.cpp) the windows are never managed by the window
// manager (override-redirect, as X11 screen lockers are): the overlay lies on
// the primary monitor and the covers over the rest of the root window, whatever
// monitors the toolkit lists. The lock follows RandR changes of the screen,
// puts back a window of its own that another client moved, resized or
// unmapped, and goes back on top when another window is stacked over it (a few
// times a second at most, so that another client that does the same cannot
// make it spin).
//
// On Wayland (screen_lock_wayland.cpp) the compositor decides sizes, stacking
// and focus: the overlay and one cover per other output ask to be full screen
// on their output and ask again when the compositor takes them out of it or
// moves them to another output; outputs added later get a cover. While the
// keyboard is held and no window of the lock is the active one (a click went
// through to another program's window, a window of the lock was minimized),
// the overlay and its covers are shown anew, at most four times a second: a
// new window is put on top and given the keyboard. The one window of the lock
// that has the keyboard asks the compositor to hold back its own shortcuts,
// where it offers that.
#pragma once

#include <gtk/gtk.h>

#include <memory>

namespace kw::gtk {

class ScreenLock {
 public:
  // Makes `overlay`, built but not yet realized, the keypad window of a lock.
  static std::unique_ptr<ScreenLock> around(GtkWindow* overlay);
  virtual ~ScreenLock() = default;

  // Holds the whole keyboard for the overlay from now until release_keyboard():
  // taken as soon as the overlay is on screen, taken again whenever it is lost.
  virtual void hold_keyboard() = 0;
  virtual void release_keyboard() = 0;

 protected:
  ScreenLock() = default;
  ScreenLock(const ScreenLock&) = delete;
  ScreenLock& operator=(const ScreenLock&) = delete;
};

// The two kinds, chosen by the overlay's display.
std::unique_ptr<ScreenLock> x11_screen_lock(GtkWindow* overlay);
std::unique_ptr<ScreenLock> wayland_screen_lock(GtkWindow* overlay);

// A black window that the mouse passes through, for a cover on Wayland or any
// other display without a lock of its own kind.
GtkWindow* new_black_window();

}  // namespace kw::gtk
