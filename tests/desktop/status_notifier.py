#!/usr/bin/python3
"""A tray host's side of the StatusNotifier protocol, for tests, on the session bus.
  status_notifier.py watch [--no-host]   runs a StatusNotifierWatcher; prints "ready", then
                                         "registered <bus name> <object path>" for each item
                                         (--no-host: it says no tray host shows the items)
  status_notifier.py props <name> <path> prints the item's properties as one JSON line
  status_notifier.py click <name> <path> <label>
                                         clicks the item's menu entry labelled <label>
                                         through the item's D-Bus menu"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus, host):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.host = host

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append(name + path)
        print("registered", name, path, flush=True)
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.host),
            "ProtocolVersion": dbus.Int32(0),
        }


def watch(host):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, host)
    name = dbus.service.BusName(WATCHER, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del watcher, name


def props(name, path):
    item = dbus.SessionBus().get_object(name, path)
    values = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    pixmaps = values["IconPixmap"]
    out = {
        "Id": str(values["Id"]),
        "Title": str(values["Title"]),
        "Status": str(values["Status"]),
        "IconName": str(values["IconName"]),
        "ToolTip": str(values["ToolTip"][2]),
        "ItemIsMenu": bool(values["ItemIsMenu"]),
        "Menu": str(values["Menu"]),
        "IconPixmap": [[int(w), int(h), len(data)] for w, h, data in pixmaps],
    }
    print(json.dumps(out, sort_keys=True))


def click(name, path, label):
    bus = dbus.SessionBus()
    menu_path = bus.get_object(name, path).Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = bus.get_object(name, menu_path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)

    def find(node):
        ident, properties, children = node
        if str(properties.get("label", "")).replace("_", "") == label:
            return ident
        for child in children:
            found = find(child)
            if found is not None:
                return found
        return None

    ident = find(layout)
    if ident is None:
        sys.exit("no menu entry labelled %r" % label)
    menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU)


def main():
    args = sys.argv[1:]
    if args[:1] == ["watch"]:
        watch(host="--no-host" not in args)
    elif args[:1] == ["props"] and len(args) == 3:
        props(args[1], args[2])
    elif args[:1] == ["click"] and len(args) == 4:
        click(args[1], args[2], args[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
