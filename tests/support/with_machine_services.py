#!/usr/bin/python3
"""Runs a command on a machine that offers the desktop services the program
talks to, as one with a desktop installed does: a notification daemon, a tray's
StatusNotifierWatcher, a file manager, GNOME's idle monitor and a screensaver,
each made activatable through XDG_DATA_DIRS (dbus-1/services/*.service). The
buses the tests make must start none of them: a service that was started
leaves a mark, and the run fails naming it, whatever the command's status.

  with_machine_services.py COMMAND [ARG...]
  with_machine_services.py --serve NAME MARK_DIR   (the services' Exec line)

Ends with the command's status, or 1 when a service was started.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # the stand-ins use Debian's GObject and D-Bus bindings
FAKES = os.path.join(HERE, "fake_desktop_services.py")
WATCHER = os.path.join(HERE, "..", "desktop", "status_notifier.py")

# Each name with the stand-in that owns it. Their answers differ from what a
# test expects of a bus without them (granted notifications, idle times no
# test uses), so a test that is reached by one sees it too.
SERVICES = {
    "org.freedesktop.Notifications": [FAKES, "--notifications=body,actions"],
    "org.kde.StatusNotifierWatcher": [WATCHER, "watch"],
    "org.freedesktop.FileManager1": [FAKES, "--file-manager"],
    "org.gnome.Mutter.IdleMonitor": [FAKES, "--mutter-idle=4242000"],
    "org.freedesktop.ScreenSaver": [FAKES, "--screensaver-idle=4343000"],
}


def serve(name, marks):
    with open(os.path.join(marks, name), "w", encoding="utf-8") as mark:
        mark.write(f"{os.getpid()}\n")
    # Its lines are for no one, and no one drives it: its standard input is a
    # pipe whose writing end it holds itself, so it never reads an end.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    reading, writing = os.pipe()
    os.dup2(reading, 0)
    os.set_inheritable(writing, True)
    os.execv(PYTHON, [PYTHON] + SERVICES[name])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--serve":
        serve(sys.argv[2], sys.argv[3])
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    top = tempfile.mkdtemp(prefix="kw-machine-services-")
    try:
        folder = os.path.join(top, "data", "dbus-1", "services")
        marks = os.path.join(top, "started")
        os.makedirs(folder)
        os.makedirs(marks)
        for name in SERVICES:
            with open(os.path.join(folder, name + ".service"), "w", encoding="utf-8") as service:
                service.write(f"[D-BUS Service]\nName={name}\n"
                              f"Exec={PYTHON} {os.path.abspath(__file__)} --serve {name} {marks}\n")
        env = dict(os.environ)
        env["XDG_DATA_DIRS"] = os.path.join(top, "data") + ":" + (env.get("XDG_DATA_DIRS") or
                                                                   "/usr/local/share:/usr/share")
        status = subprocess.run(sys.argv[1:], env=env, check=False).returncode
        started = sorted(os.listdir(marks))
        for name in started:
            print(f"FAIL: a test's bus started {name}, which the machine offers", flush=True)
        return 1 if started else status
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
