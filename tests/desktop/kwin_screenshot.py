#!/usr/bin/python3
"""A screenshot of KWin's whole workspace through its ScreenShot2 D-Bus
interface (KWin started with KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1), saved as
the PNG file named by the first argument. Prints how many of its pixels are
pure magenta, the colour of tests/desktop/other_window.py, and, given a second
PNG file of the same size, how many of its pixel rows differ from that one's."""
import os
import sys

import gi
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import Gio, GLib, GdkPixbuf

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
read_end, write_end = os.pipe()
fds = Gio.UnixFDList.new()
fds.append(write_end)
os.close(write_end)
reply, _ = bus.call_with_unix_fd_list_sync(
    'org.kde.KWin', '/org/kde/KWin/ScreenShot2', 'org.kde.KWin.ScreenShot2', 'CaptureWorkspace',
    GLib.Variant('(a{sv}h)', ({'native-resolution': GLib.Variant('b', True)}, 0)),
    GLib.VariantType('(a{sv})'), Gio.DBusCallFlags.NONE, 10000, fds, None)
info = reply.unpack()[0]
for fd in fds.steal_fds():  # our copy of the write end, or the read never ends
    os.close(fd)
data = b''
with os.fdopen(read_end, 'rb') as pipe:
    data = pipe.read()
width, height, stride = info['width'], info['height'], info['stride']
# QImage ARGB32 (premultiplied) in memory: B G R A
reference = None
if len(sys.argv) > 2:
    reference = GdkPixbuf.Pixbuf.new_from_file(sys.argv[2])
    reference_bytes, reference_stride = reference.get_pixels(), reference.get_rowstride()
pixels = bytearray()
magenta = differing = 0
for row in range(height):
    line = data[row * stride: row * stride + width * 4]
    rgb = bytearray(width * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
    magenta += sum(1 for i in range(0, len(rgb), 3) if rgb[i] == 255 and rgb[i + 1] == 0 and rgb[i + 2] == 255)
    pixels += rgb
    if reference is not None and rgb != reference_bytes[row * reference_stride: row * reference_stride + width * 3]:
        differing += 1
GdkPixbuf.Pixbuf.new_from_data(bytes(pixels), GdkPixbuf.Colorspace.RGB, False, 8, width, height,
                               width * 3).savev(sys.argv[1], 'png', [], [])
print(magenta, differing if reference is not None else '')
