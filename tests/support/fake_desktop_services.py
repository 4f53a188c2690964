#!/usr/bin/python3
"""Stand-ins for the desktop's D-Bus services, on the session bus named by
DBUS_SESSION_BUS_ADDRESS. Every call received is written to standard output as
one JSON line {"call": <method>, ...}; the line "ready" follows once the names
are owned.

  fake_desktop_services.py [--notifications CAPS] [--file-manager]
                           [--mutter-idle MS] [--screensaver-idle MS]

  --notifications CAPS  org.freedesktop.Notifications announcing the comma-separated
                        capabilities CAPS ("" for none). Notify answers ids 1, 2, ...;
                        CloseNotification emits NotificationClosed (reason 3).
  --file-manager        org.freedesktop.FileManager1 (ShowItems, ShowFolders).
  --mutter-idle MS      org.gnome.Mutter.IdleMonitor whose GetIdletime answers MS
                        ("error": an error reply).
  --screensaver-idle MS org.freedesktop.ScreenSaver whose GetSessionIdleTime answers
                        MS ("error": an error reply).

Lines on standard input drive the services:
  close <id> <reason>   emits NotificationClosed
  action <id> <key>     emits ActionInvoked
"""
import argparse
import json
import sys
import threading

from gi.repository import Gio, GLib

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""

FILE_MANAGER_XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>"""

MUTTER_IDLE_XML = """
<node>
  <interface name="org.gnome.Mutter.IdleMonitor">
    <method name="GetIdletime"><arg type="t" direction="out"/></method>
  </interface>
</node>"""

SCREENSAVER_XML = """
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="GetSessionIdleTime"><arg type="u" direction="out"/></method>
    <method name="GetActive"><arg type="b" direction="out"/></method>
  </interface>
</node>"""

NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
FILE_MANAGER_PATH = "/org/freedesktop/FileManager1"
MUTTER_IDLE_PATH = "/org/gnome/Mutter/IdleMonitor/Core"
SCREENSAVER_PATHS = ("/org/freedesktop/ScreenSaver", "/ScreenSaver")


def record(entry):
    print(json.dumps(entry), flush=True)


def plain(value):
    """A hint's GLib.Variant as JSON."""
    return value.unpack() if isinstance(value, GLib.Variant) else value


class Services:
    def __init__(self, caps, file_manager, mutter_idle=None, screensaver_idle=None):
        self.caps = caps
        self.file_manager = file_manager
        self.mutter_idle = mutter_idle
        self.screensaver_idle = screensaver_idle
        self.next_id = 1
        self.connection = None
        self.pending_names = 0

    def emit(self, signal, params):
        self.connection.emit_signal(None, NOTIFICATIONS_PATH, "org.freedesktop.Notifications", signal, params)

    def on_notifications_call(self, _conn, _sender, _path, _iface, method, params, invocation):
        args = params.unpack()
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (self.caps,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "kestrelway-tests", "1.0", "1.2")))
        elif method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = args
            nid = replaces or self.next_id
            if not replaces:
                self.next_id += 1
            record({"call": "Notify", "app_name": app, "replaces_id": replaces, "app_icon": icon,
                    "summary": summary, "body": body, "actions": list(actions),
                    "hints": {k: plain(v) for k, v in hints.items()}, "timeout": timeout, "id": nid})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            record({"call": "CloseNotification", "id": args[0]})
            invocation.return_value(None)
            self.emit("NotificationClosed", GLib.Variant("(uu)", (args[0], 3)))

    def on_file_manager_call(self, _conn, _sender, _path, _iface, method, params, invocation):
        uris, startup_id = params.unpack()
        record({"call": method, "uris": list(uris), "startup_id": startup_id})
        invocation.return_value(None)

    def idle_answer(self, value, signature, method, invocation):
        record({"call": method})
        if value == "error":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "not supported here")
        else:
            invocation.return_value(GLib.Variant(signature, (int(value),)))

    def on_mutter_idle_call(self, _conn, _sender, _path, _iface, method, _params, invocation):
        self.idle_answer(self.mutter_idle, "(t)", method, invocation)

    def on_screensaver_call(self, _conn, _sender, _path, _iface, method, _params, invocation):
        if method == "GetActive":
            invocation.return_value(GLib.Variant("(b)", (False,)))
        else:
            self.idle_answer(self.screensaver_idle, "(u)", method, invocation)

    def on_bus(self, connection, _name):
        self.connection = connection
        if self.caps is not None:
            node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
            connection.register_object(NOTIFICATIONS_PATH, node.interfaces[0], self.on_notifications_call)
        if self.file_manager:
            node = Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER_XML)
            connection.register_object(FILE_MANAGER_PATH, node.interfaces[0], self.on_file_manager_call)
        if self.mutter_idle is not None:
            node = Gio.DBusNodeInfo.new_for_xml(MUTTER_IDLE_XML)
            connection.register_object(MUTTER_IDLE_PATH, node.interfaces[0], self.on_mutter_idle_call)
        if self.screensaver_idle is not None:
            node = Gio.DBusNodeInfo.new_for_xml(SCREENSAVER_XML)
            for path in SCREENSAVER_PATHS:
                connection.register_object(path, node.interfaces[0], self.on_screensaver_call)

    def on_name(self, _connection, _name):
        self.pending_names -= 1
        if self.pending_names == 0:
            print("ready", flush=True)

    def command(self, line):
        words = line.split()
        if len(words) == 3 and words[0] == "close":
            self.emit("NotificationClosed", GLib.Variant("(uu)", (int(words[1]), int(words[2]))))
        elif len(words) == 3 and words[0] == "action":
            self.emit("ActionInvoked", GLib.Variant("(us)", (int(words[1]), words[2])))
        return False


def lost(_connection, name):
    print(f"lost {name}", file=sys.stderr, flush=True)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--notifications", default=None)
    parser.add_argument("--file-manager", action="store_true")
    parser.add_argument("--mutter-idle", default=None)
    parser.add_argument("--screensaver-idle", default=None)
    options = parser.parse_args()
    caps = None if options.notifications is None else [c for c in options.notifications.split(",") if c]
    services = Services(caps, options.file_manager, options.mutter_idle, options.screensaver_idle)
    names = []
    if caps is not None:
        names.append("org.freedesktop.Notifications")
    if options.file_manager:
        names.append("org.freedesktop.FileManager1")
    if options.mutter_idle is not None:
        names.append("org.gnome.Mutter.IdleMonitor")
    if options.screensaver_idle is not None:
        names.append("org.freedesktop.ScreenSaver")
    services.pending_names = len(names)
    for i, name in enumerate(names):
        Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                         services.on_bus if i == 0 else None, services.on_name, lost)
    loop = GLib.MainLoop()

    def read_commands():
        for line in sys.stdin:
            GLib.idle_add(services.command, line)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
