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
                                   line; "not shown" when it is not on screen
  x11_probe.py uncovered <pid> <main window id>
                                   checks that every point of the screen (a grid
                                   over the whole root window) lies under a window
                                   made by the process <pid> other than its main
                                   window; prints what lies elsewhere and exits 1
  x11_probe.py raise-over <x> <y> <w> <h> <s>
                                   maps an override-redirect window that raises
                                   itself whenever it is covered, for <s> seconds;
                                   prints its id, then "stopped <raises>", and
                                   stays mapped, no longer raising, until killed
  x11_probe.py paint <x> <y> <w> <h> <rgb>
                                   maps a window of one colour (<rgb> in hex,
                                   e.g. 00ff00), managed as any program's;
                                   prints its id and stays until killed
  x11_probe.py destroy-lock-window <pid> cover|overlay|keyboard
                                   destroys, as another client, one shown
                                   override-redirect window that the process
                                   <pid> made: without a WM_CLASS (a black cover
                                   of the away lock), with one (GTK's window,
                                   the overlay) or input-only (the window that
                                   takes the keys without an overlay); prints
                                   its id, or exits 1 when there is none
  x11_probe.py cm-owner            prints the owner of the compositing manager's
                                   selection _NET_WM_CM_S0 (0 for none)"""
import ctypes
import select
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


def stack_of(x11, display, window):
    """The children of `window`, bottom to top."""
    root_out, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x11.XQueryTree(display, window, ctypes.byref(root_out), ctypes.byref(parent), ctypes.byref(children),
                          ctypes.byref(count)):
        return []
    stack = [children[i] for i in range(count.value)]
    if children:
        x11.XFree(children)
    return stack


XRES_CLIENT_ID_PID_MASK = 2


class ResClientIdSpec(ctypes.Structure):
    _fields_ = [("client", ctypes.c_uint32), ("mask", ctypes.c_uint32)]


class Cookie(ctypes.Structure):
    _fields_ = [("sequence", ctypes.c_uint)]


def client_bases(pid):
    """The resource id bases of the X clients that process `pid` opened, and the
    server's resource id mask, from the X-Resource extension (None when the
    server or the client library lacks it). A window's creator is the client
    whose base its id carries, whatever properties the window has."""
    try:
        xcb = ctypes.CDLL("libxcb.so.1")
        res = ctypes.CDLL("libxcb-res.so.0")
    except OSError:
        return None
    libc = ctypes.CDLL(None)
    xcb.xcb_connect.restype = ctypes.c_void_p
    xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
    xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
    xcb.xcb_get_setup.restype = ctypes.POINTER(ctypes.c_uint32)
    xcb.xcb_get_setup.argtypes = [ctypes.c_void_p]
    xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]
    res.xcb_res_query_client_ids.restype = Cookie
    res.xcb_res_query_client_ids.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ResClientIdSpec)]
    res.xcb_res_query_client_ids_reply.restype = ctypes.POINTER(ctypes.c_uint32)
    res.xcb_res_query_client_ids_reply.argtypes = [ctypes.c_void_p, Cookie, ctypes.POINTER(ctypes.c_void_p)]
    libc.free.argtypes = [ctypes.c_void_p]
    connection = xcb.xcb_connect(None, None)
    if not connection or xcb.xcb_connection_has_error(connection):
        return None
    try:
        mask = xcb.xcb_get_setup(connection)[4]  # status, pad, major, minor, length, release, base, mask
        spec = ResClientIdSpec(0, XRES_CLIENT_ID_PID_MASK)  # every client
        error = ctypes.c_void_p()
        reply = res.xcb_res_query_client_ids_reply(
            connection, res.xcb_res_query_client_ids(connection, 1, ctypes.byref(spec)), ctypes.byref(error))
        if not reply:
            return None
        words = reply[1] + 8  # the reply's length in 4-byte words after its 32 bytes of header
        data = [reply[i] for i in range(words)]
        libc.free(reply)
        bases, at = set(), 8
        for _ in range(data[2]):
            client, kind, length = data[at], data[at + 1], data[at + 2]
            values = data[at + 3:at + 3 + length // 4]
            if kind & XRES_CLIENT_ID_PID_MASK and values and values[0] == pid:
                bases.add(client & ~mask)
            at += 3 + length // 4
        return bases, mask
    finally:
        xcb.xcb_disconnect(connection)


def net_wm_pid_bases(x11, display, pid):
    """Without X-Resource: the client bases of the windows that carry _NET_WM_PID = pid."""
    x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                       ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    atom = x11.XInternAtom(display, b"_NET_WM_PID", 0)
    mask = 0x1fffff
    bases = set()

    def walk(window, depth):
        kind, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        if x11.XGetWindowProperty(display, window, atom, 0, 1, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                                  ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) == 0 and data:
            if count.value == 1 and ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[0] == pid:
                bases.add(window & ~mask)
            x11.XFree(data)
        if depth:
            for child in stack_of(x11, display, window):
                walk(child, depth - 1)

    walk(x11.XDefaultRootWindow(display), 3)
    return bases, mask


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
ignore_errors = ERROR_HANDLER(lambda display, error: 0)  # a window may go while it is looked at


def uncovered(x11, display, pid, main_window):
    x11.XSetErrorHandler.argtypes = [ERROR_HANDLER]
    x11.XSetErrorHandler.restype = ctypes.c_void_p
    x11.XSetErrorHandler(ignore_errors)
    found = client_bases(pid)
    if found is None:
        print("no X-Resource extension: windows told apart by _NET_WM_PID", file=sys.stderr)
        found = net_wm_pid_bases(x11, display, pid)
    bases, mask = found
    root = x11.XDefaultRootWindow(display)
    screen = WindowAttributes()
    x11.XGetWindowAttributes(display, root, ctypes.byref(screen))
    main_top = top_level(x11, display, main_window)

    def ours(window, depth):  # the window or one inside it (a window manager's frame) is the program's
        if window & ~mask in bases:
            return True
        return depth > 0 and any(ours(child, depth - 1) for child in stack_of(x11, display, window))

    shown = []  # top to bottom: (x0, y0, x1, y1, window, what)
    for window in reversed(stack_of(x11, display, root)):
        attributes = WindowAttributes()
        if not x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
            continue
        if attributes.map_state != IS_VIEWABLE or attributes.c_class != INPUT_OUTPUT:
            continue
        what = "main window" if window == main_top else "ours" if ours(window, 3) else "another client's window"
        size = 2 * attributes.border_width
        shown.append((attributes.x, attributes.y, attributes.x + attributes.width + size,
                      attributes.y + attributes.height + size, window, what))

    def axis(length):
        return sorted(set(list(range(0, length, 8)) + [length - 1]))

    points = [(x, y) for y in axis(screen.height) for x in axis(screen.width)]
    bad = []
    for x, y in points:
        top = next((each for each in shown if each[0] <= x < each[2] and each[1] <= y < each[3]), None)
        if top is None:
            bad.append("%d,%d: nothing but the root" % (x, y))
        elif top[5] != "ours":
            bad.append("%d,%d: %s 0x%x (%dx%d+%d+%d)" % (x, y, top[5], top[4], top[2] - top[0], top[3] - top[1],
                                                          top[0], top[1]))
    if not bad:
        print("all %d points of the %dx%d screen covered" % (len(points), screen.width, screen.height))
        return True
    step = max(1, len(bad) // 4)
    print("%d of %d points of the %dx%d screen uncovered, e.g. %s" % (
        len(bad), len(points), screen.width, screen.height, "; ".join(bad[::step][:5])))
    return False


VISIBILITY_NOTIFY = 15
VISIBILITY_UNOBSCURED = 0
VISIBILITY_CHANGE_MASK = 1 << 16
CW_BACK_PIXEL = 1 << 1
CW_OVERRIDE_REDIRECT = 1 << 9
CW_EVENT_MASK = 1 << 11


class VisibilityEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("state", ctypes.c_int)]


class SetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


class AnyEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("visibility", VisibilityEvent), ("pad", ctypes.c_long * 24)]


def raise_over(x11, display, x, y, width, height, seconds):
    """Another locker or screensaver: it raises its window whenever something covers it."""
    x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XPending.argtypes = [ctypes.c_void_p]
    x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(AnyEvent)]
    x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
    attributes = SetWindowAttributes()
    attributes.background_pixel = 0x3366cc
    attributes.override_redirect = 1
    attributes.event_mask = VISIBILITY_CHANGE_MASK
    window = create_window(x11, display, x, y, width, height, attributes,
                           CW_BACK_PIXEL | CW_OVERRIDE_REDIRECT | CW_EVENT_MASK)
    print(window, flush=True)
    raises, deadline, event = 0, time.monotonic() + seconds, AnyEvent()
    fd = x11.XConnectionNumber(display)
    while time.monotonic() < deadline:
        if not x11.XPending(display):
            select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            continue
        x11.XNextEvent(display, ctypes.byref(event))
        if event.type == VISIBILITY_NOTIFY and event.visibility.state != VISIBILITY_UNOBSCURED:
            x11.XRaiseWindow(display, window)
            x11.XFlush(display)
            raises += 1
    print("stopped", raises, flush=True)
    while True:
        time.sleep(60)


def create_window(x11, display, x, y, width, height, attributes, mask):
    x11.XCreateWindow.restype = ctypes.c_ulong
    x11.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p,
                                  ctypes.c_ulong, ctypes.POINTER(SetWindowAttributes)]
    x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    window = x11.XCreateWindow(display, x11.XDefaultRootWindow(display), x, y, width, height, 0, 0, 1, None, mask,
                               ctypes.byref(attributes))
    x11.XMapRaised(display, window)
    x11.XFlush(display)
    return window


def paint(x11, display, x, y, width, height, rgb):
    attributes = SetWindowAttributes()
    attributes.background_pixel = rgb
    print(create_window(x11, display, x, y, width, height, attributes, CW_BACK_PIXEL), flush=True)
    while True:
        time.sleep(60)


def destroy_lock_window(x11, display, pid, kind):
    x11.XSetErrorHandler.argtypes = [ERROR_HANDLER]
    x11.XSetErrorHandler.restype = ctypes.c_void_p
    x11.XSetErrorHandler(ignore_errors)
    x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    found = client_bases(pid) or net_wm_pid_bases(x11, display, pid)
    bases, mask = found
    hint = (ctypes.c_char_p * 2)()
    for window in stack_of(x11, display, x11.XDefaultRootWindow(display)):
        attributes = WindowAttributes()
        if window & ~mask not in bases or not x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
            continue
        if attributes.map_state != IS_VIEWABLE or not attributes.override_redirect:
            continue
        if (attributes.c_class == INPUT_OUTPUT) != (kind != "keyboard"):
            continue  # the window that takes the keys without an overlay is input-only
        if kind != "keyboard" and bool(x11.XGetClassHint(display, window, ctypes.byref(hint))) != (kind == "overlay"):
            continue  # GTK's windows have a class, the covers none
        x11.XDestroyWindow(display, window)
        x11.XSync(display, 0)
        print(window)
        return True
    return False


def cm_owner(x11, display):
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    print(x11.XGetSelectionOwner(display, x11.XInternAtom(display, b"_NET_WM_CM_S0", 0)))


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("close", "under-pointer", "grab-keyboard", "above", "uncovered",
                                                "raise-over", "paint", "destroy-lock-window",
                                                "cm-owner"):
        sys.exit(__doc__)
    x11 = xlib()
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    if sys.argv[1] == "close":
        close(x11, display, int(sys.argv[2], 0))
    elif sys.argv[1] == "above":
        above(x11, display, int(sys.argv[2], 0))
    elif sys.argv[1] == "uncovered":
        covered = uncovered(x11, display, int(sys.argv[2]), int(sys.argv[3], 0))
        x11.XCloseDisplay(display)
        sys.exit(0 if covered else 1)
    elif sys.argv[1] == "paint":
        paint(x11, display, *[int(v) for v in sys.argv[2:6]], int(sys.argv[6], 16))
    elif sys.argv[1] == "destroy-lock-window":
        destroyed = destroy_lock_window(x11, display, int(sys.argv[2]), sys.argv[3])
        x11.XCloseDisplay(display)
        sys.exit(0 if destroyed else 1)
    elif sys.argv[1] == "cm-owner":
        cm_owner(x11, display)
    elif sys.argv[1] == "raise-over":
        raise_over(x11, display, *[int(v) for v in sys.argv[2:6]], float(sys.argv[6]))
    elif sys.argv[1] == "grab-keyboard":
        grab_keyboard(x11, display, float(sys.argv[2]))
    else:
        under_pointer(x11, display)
    x11.XCloseDisplay(display)


if __name__ == "__main__":
    main()
