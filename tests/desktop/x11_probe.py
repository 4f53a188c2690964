#!/usr/bin/python3
"""Small X11 probes that xdotool lacks without a window manager.
  x11_probe.py close <window id>   asks the window to close, as a window manager's
                                   close button does (WM_PROTOCOLS / WM_DELETE_WINDOW)
  x11_probe.py under-pointer       prints the top-level window that takes the
                                   pointer's input at its position (0 for none)
  x11_probe.py grab-keyboard <s>   tries to grab the keyboard as another client
                                   would; prints "grabbed" and holds it for <s>
                                   seconds, or prints why it was refused"""
import ctypes
import sys
import time

CLIENT_MESSAGE = 33
NO_EVENT_MASK = 0
CURRENT_TIME = 0
GRAB_MODE_ASYNC = 1
GRAB_STATUS = {0: "grabbed", 1: "already grabbed", 2: "invalid time", 3: "not viewable", 4: "frozen"}


class ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def xlib():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    ulong_p, int_p = ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)
    x11.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ulong_p, ulong_p, int_p, int_p, int_p, int_p,
                                  ctypes.POINTER(ctypes.c_uint)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_ulong]
    x11.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def close(x11, display, window):
    event = Event()
    event.client.type = CLIENT_MESSAGE
    event.client.window = window
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = CURRENT_TIME
    if not x11.XSendEvent(display, window, 0, NO_EVENT_MASK, ctypes.byref(event)):
        sys.exit("XSendEvent failed")
    x11.XFlush(display)


def under_pointer(x11, display):
    root, child = ctypes.c_ulong(), ctypes.c_ulong()
    xy = [ctypes.c_int() for _ in range(4)]
    mask = ctypes.c_uint()
    x11.XQueryPointer(display, x11.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(child),
                      *[ctypes.byref(v) for v in xy], ctypes.byref(mask))
    print(child.value)


def grab_keyboard(x11, display, seconds):
    status = x11.XGrabKeyboard(display, x11.XDefaultRootWindow(display), 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC,
                               CURRENT_TIME)
    print(GRAB_STATUS.get(status, "status %d" % status), flush=True)
    if status == 0:
        time.sleep(seconds)
        x11.XUngrabKeyboard(display, CURRENT_TIME)
        x11.XFlush(display)


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("close", "under-pointer", "grab-keyboard"):
        sys.exit(__doc__)
    x11 = xlib()
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    if sys.argv[1] == "close":
        close(x11, display, int(sys.argv[2], 0))
    elif sys.argv[1] == "grab-keyboard":
        grab_keyboard(x11, display, float(sys.argv[2]))
    else:
        under_pointer(x11, display)
    x11.XCloseDisplay(display)


if __name__ == "__main__":
    main()
