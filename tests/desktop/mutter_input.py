#!/usr/bin/python3
"""Pointer and keys for a headless mutter through its remote-desktop D-Bus API.
Reads commands from standard input, one a line, and answers "ok" to each:
  click X Y [BUTTON]   move the pointer to X,Y (from the top-left corner) and click
  type TEXT            press and release each character's keysym
  key KEYSYM           press and release one keysym (a number or an X keysym name)
  keys KEYSYM...       a combination: press each in turn, then release them in reverse
The session lives as long as this process (mutter ends it when its caller goes)."""
import sys
import time

import gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gio, GLib, Gdk

BTN_LEFT = 0x110
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(path, iface, method, args=None, reply=None):
    return bus.call_sync('org.gnome.Mutter.RemoteDesktop', path, iface, method, args,
                         GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 5000)


session = call('/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop', 'CreateSession',
               None, '(o)').unpack()[0]
S = 'org.gnome.Mutter.RemoteDesktop.Session'
call(session, S, 'Start')


def keysym(sym, state):
    call(session, S, 'NotifyKeyboardKeysym', GLib.Variant('(ub)', (sym, state)))


def tap(sym):
    keysym(sym, True)
    time.sleep(0.03)
    keysym(sym, False)
    time.sleep(0.05)


def keyval(name):
    return int(name, 0) if name[0].isdigit() else Gdk.keyval_from_name(name)


def combination(names):
    syms = [keyval(name) for name in names]
    for sym in syms:
        keysym(sym, True)
        time.sleep(0.05)
    for sym in reversed(syms):
        keysym(sym, False)
        time.sleep(0.05)


def click(x, y, button):
    # Relative motion only needs no stream: first into the corner, then out to the point.
    call(session, S, 'NotifyPointerMotionRelative', GLib.Variant('(dd)', (-100000.0, -100000.0)))
    call(session, S, 'NotifyPointerMotionRelative', GLib.Variant('(dd)', (float(x), float(y))))
    time.sleep(0.05)
    call(session, S, 'NotifyPointerButton', GLib.Variant('(ib)', (button, True)))
    time.sleep(0.05)
    call(session, S, 'NotifyPointerButton', GLib.Variant('(ib)', (button, False)))


print('ready', flush=True)
for line in sys.stdin:
    words = line.split(None, 1)
    if not words:
        continue
    if words[0] == 'click':
        args = words[1].split()
        click(int(args[0]), int(args[1]), int(args[2]) if len(args) > 2 else BTN_LEFT)
    elif words[0] == 'type':
        for char in words[1].rstrip('\n'):
            tap(Gdk.unicode_to_keyval(ord(char)))
    elif words[0] == 'key':
        tap(keyval(words[1].strip()))
    elif words[0] == 'keys':
        combination(words[1].split())
    print('ok', flush=True)
