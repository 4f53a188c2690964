// What the lock windows need on a Wayland display, where the compositor, not
// the client, decides a window's size, stacking and keyboard focus.
#pragma once

#include <gtk/gtk.h>

namespace kw::gtk {

// Keeps `window` full screen on monitor `monitor` of a Wayland display. It
// takes whatever size the compositor configures (a fixed size cannot answer a
// maximize, and the compositor then ends the connection), and asks for full
// screen again at once whenever it is maximized or taken out of full screen.
// Does nothing on other displays.
void hold_full_screen_on_wayland(GtkWindow* window, int monitor);

// While the keyboard is grabbed for `target` on a Wayland display, every key
// event that reaches another window of ours (the compositor gives the focus
// to whichever it likes: a cover of another output, the main window) is
// handed to `target` instead, as an X11 grab does. Null stops it. Does nothing
// on other displays.
void steer_wayland_keys_to(GdkWindow* target);

}  // namespace kw::gtk
