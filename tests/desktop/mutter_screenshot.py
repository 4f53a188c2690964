#!/usr/bin/python3
"""A screenshot of mutter's primary monitor through its ScreenCast D-Bus
interface: one frame of the PipeWire stream it offers (a PipeWire daemon and
session manager of the suite's own), saved as the PNG file named by the first
argument by gst-launch-1.0. Prints how many of its pixels are pure magenta, the
colour of tests/desktop/other_window.py, and, given a second PNG file of the
same size, how many of its pixel rows differ from that one's. With
--title-bar first, prints instead how many pixels have the warm light grey of
GTK's own title bar (the program's main window has one; the lock, gnome-shell's
overview and the other window have none)."""
import subprocess
import sys

import gi
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import Gio, GLib, GdkPixbuf

title_bar = sys.argv[1] == '--title-bar'
if title_bar:
    del sys.argv[1]
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(path, interface, method, args, answer):
    return bus.call_sync('org.gnome.Mutter.ScreenCast', path, 'org.gnome.Mutter.ScreenCast' + interface, method, args,
                         GLib.VariantType(answer), Gio.DBusCallFlags.NONE, 5000, None).unpack()


session = call('/org/gnome/Mutter/ScreenCast', '', 'CreateSession', GLib.Variant('(a{sv})', ({},)), '(o)')[0]
# An empty connector is the primary monitor; the pointer is left out.
stream = call(session, '.Session', 'RecordMonitor',
              GLib.Variant('(sa{sv})', ('', {'cursor-mode': GLib.Variant('u', 0)})), '(o)')[0]
loop, node = GLib.MainLoop(), []
bus.signal_subscribe(None, 'org.gnome.Mutter.ScreenCast.Stream', 'PipeWireStreamAdded', stream, None,
                     Gio.DBusSignalFlags.NONE, lambda *signal: (node.append(signal[5][0]), loop.quit()))
call(session, '.Session', 'Start', None, '()')
GLib.timeout_add_seconds(5, loop.quit)
loop.run()
grabbed = node and subprocess.run(
    ['timeout', '10', 'gst-launch-1.0', '-q', 'pipewiresrc', f'path={node[0]}', 'num-buffers=1', '!', 'videoconvert',
     '!', 'pngenc', '!', 'filesink', f'location={sys.argv[1]}'], stdout=subprocess.DEVNULL).returncode == 0
call(session, '.Session', 'Stop', None, '()')
if not grabbed:
    sys.exit(1)

shot = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
width, height, stride, step = shot.get_width(), shot.get_height(), shot.get_rowstride(), shot.get_n_channels()
pixels = shot.get_pixels()
if title_bar:
    light = 0
    for row in range(height):
        line = pixels[row * stride: row * stride + width * step]
        light += sum(1 for i in range(0, len(line), step)
                     if line[i + 2] >= 0xc0 and line[i] >= line[i + 1] >= line[i + 2] and 3 <= line[i] - line[i + 2] <= 12)
    print(light)
    sys.exit(0)
reference = GdkPixbuf.Pixbuf.new_from_file(sys.argv[2]) if len(sys.argv) > 2 else None
if reference is not None:
    reference_pixels, reference_stride = reference.get_pixels(), reference.get_rowstride()
magenta = differing = 0
for row in range(height):
    line = pixels[row * stride: row * stride + width * step]
    magenta += sum(1 for i in range(0, len(line), step) if line[i] == 255 and line[i + 1] == 0 and line[i + 2] == 255)
    if reference is not None:
        other = reference_pixels[row * reference_stride: row * reference_stride + width * step]
        differing += line != other
print(magenta, differing if reference is not None else '')
