#!/usr/bin/python3
"""Counts the key presses that X delivers to a window or any window inside it.
  away_key_watch.py <window id> <seconds>
Selects XInput 2 key presses (the kind the toolkit itself listens to) on the
window and its descendants, prints "ready" once the selection is in place,
then after <seconds> prints the number of key presses that arrived."""
import ctypes
import sys
import time

GENERIC_EVENT = 35
XI_ALL_MASTER_DEVICES = 1
XI_KEY_PRESS = 2


class XIEventMask(ctypes.Structure):
    _fields_ = [("deviceid", ctypes.c_int), ("mask_len", ctypes.c_int), ("mask", ctypes.POINTER(ctypes.c_ubyte))]


class Cookie(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("extension", ctypes.c_int), ("evtype", ctypes.c_int),
                ("cookie", ctypes.c_uint), ("data", ctypes.c_void_p)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("cookie", Cookie), ("pad", ctypes.c_long * 24)]


def libraries():
    x11 = ctypes.CDLL("libX11.so.6")
    xi = ctypes.CDLL("libXi.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XPending.argtypes = [ctypes.c_void_p]
    x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    ulong_p = ctypes.POINTER(ctypes.c_ulong)
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ulong_p, ulong_p, ctypes.POINTER(ulong_p),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XQueryExtension.argtypes = [ctypes.c_void_p, ctypes.c_char_p] + [ctypes.POINTER(ctypes.c_int)] * 3
    xi.XIQueryVersion.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    xi.XISelectEvents.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XIEventMask), ctypes.c_int]
    return x11, xi


def subtree(x11, display, window):
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    found = [window]
    if x11.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                      ctypes.byref(count)):
        kids = [children[i] for i in range(count.value)]
        if children:
            x11.XFree(children)
        for kid in kids:
            found += subtree(x11, display, kid)
    return found


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    window, seconds = int(sys.argv[1], 0), float(sys.argv[2])
    x11, xi = libraries()
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    opcode, first_event, first_error = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    if not x11.XQueryExtension(display, b"XInputExtension", ctypes.byref(opcode), ctypes.byref(first_event),
                               ctypes.byref(first_error)):
        sys.exit("no XInput extension")
    major, minor = ctypes.c_int(2), ctypes.c_int(0)
    xi.XIQueryVersion(display, ctypes.byref(major), ctypes.byref(minor))
    bits = (ctypes.c_ubyte * 1)(1 << XI_KEY_PRESS)
    mask = XIEventMask(XI_ALL_MASTER_DEVICES, 1, bits)
    for each in subtree(x11, display, window):
        xi.XISelectEvents(display, each, ctypes.byref(mask), 1)
    x11.XSync(display, 0)
    print("ready", flush=True)
    presses = 0
    end = time.monotonic() + seconds
    event = Event()
    while time.monotonic() < end:
        while x11.XPending(display):
            x11.XNextEvent(display, ctypes.byref(event))
            if (event.type == GENERIC_EVENT and event.cookie.extension == opcode.value
                    and event.cookie.evtype == XI_KEY_PRESS):
                presses += 1
        time.sleep(0.02)
    print(presses, flush=True)


if __name__ == "__main__":
    main()
