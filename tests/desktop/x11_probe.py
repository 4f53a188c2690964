#!/usr/bin/python3
"""Small X11 probes that xdotool lacks without a window manager.
  x11_probe.py close <window id>   asks the window to close, as a window manager's
                                   close button does (WM_PROTOCOLS / WM_DELETE_WINDOW)
  x11_probe.py under-pointer       prints the top-level window that takes the
                                   pointer's input at its position (0 for none)
  x11_probe.py grab-keyboard <s>   tries to grab the keyboard as another client
                                   would; prints "grabbed" and holds it for <s>
                                   seconds, or prints why it was refused
  x11_probe.py above <window id>   prints the shown windows stacked above the
                                   top-level <window id> that overlap it, one a
                                   line; "not shown" when it is not on screen"""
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


class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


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
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ulong_p, ulong_p, ctypes.POINTER(ulong_p),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(WindowAttributes)]
    x11.XFree.argtypes = [ctypes.c_void_p]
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


IS_VIEWABLE = 2
INPUT_OUTPUT = 1


def top_level(x11, display, window):
    """The child of the root holding `window` (a window manager's frame, or the window itself)."""
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    while x11.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                         ctypes.byref(count)):
        if children:
            x11.XFree(children)
        if parent.value == root.value or not parent.value:
            return window
        window = parent.value
    return window


def above(x11, display, window):
    root = x11.XDefaultRootWindow(display)
    window = top_level(x11, display, window)
    root_out, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x11.XQueryTree(display, root, ctypes.byref(root_out), ctypes.byref(parent), ctypes.byref(children),
                   ctypes.byref(count))
    stack = [children[i] for i in range(count.value)]  # bottom to top
    if children:
        x11.XFree(children)

    def shown(each):
        attributes = WindowAttributes()
        if not x11.XGetWindowAttributes(display, each, ctypes.byref(attributes)):
            return None
        if attributes.map_state != IS_VIEWABLE or attributes.c_class != INPUT_OUTPUT:
            return None
        return attributes

    own = shown(window) if window in stack else None
    if not own:
        print("not shown")
        return
    for each in stack[stack.index(window) + 1:]:
        other = shown(each)
        if other and other.x < own.x + own.width and own.x < other.x + other.width and \
                other.y < own.y + own.height and own.y < other.y + other.height:
            print(each)


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("close", "under-pointer", "grab-keyboard", "above"):
        sys.exit(__doc__)
    x11 = xlib()
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    if sys.argv[1] == "close":
        close(x11, display, int(sys.argv[2], 0))
    elif sys.argv[1] == "above":
        above(x11, display, int(sys.argv[2], 0))
    elif sys.argv[1] == "grab-keyboard":
        grab_keyboard(x11, display, float(sys.argv[2]))
    else:
        under_pointer(x11, display)
    x11.XCloseDisplay(display)


if __name__ == "__main__":
    main()
