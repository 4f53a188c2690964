#!/usr/bin/python3
"""Another program's window for the lock's tests on Wayland: a plain GTK window,
magenta all over (so a screenshot tells at once whether any of it shows), that
writes to the file named by its argument, one a line, when it gains or loses
the focus and each key it gets."""
import sys

import gi
gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gtk, Gdk

out = open(sys.argv[1], 'a', buffering=1)
window = Gtk.Window(title='kw another program')
window.set_default_size(1280, 800)
window.connect('destroy', Gtk.main_quit)


def state_changed(win, event):
    # The compositor's word on which window is active (on Wayland, the
    # toplevel's "activated" state), whether or not a keyboard is there yet.
    if event.changed_mask & Gdk.WindowState.FOCUSED:
        print('active' if event.new_window_state & Gdk.WindowState.FOCUSED else 'inactive', file=out)
    return False


window.connect('window-state-event', state_changed)
window.connect('button-press-event', lambda win, event: print('click', file=out) and False)
window.connect('key-press-event', lambda win, event: print('key', Gdk.keyval_name(event.keyval), file=out) and False)
css = Gtk.CssProvider()
css.load_from_data(b'window, window * { background: #ff00ff; }')
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
window.show_all()
print('shown', file=out)
Gtk.main()
