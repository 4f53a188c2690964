#!/usr/bin/python3
"""Input for KWin through its fake-input protocol (org_kde_kwin_fake_input),
which KWin handles as input of its own seat and so counts as user activity.

Usage:
  kwin_fake_input.py                    reads commands from standard input, one
                                        a line; says "ready" once KWin took it,
                                        then "ok" to each:
      click X Y       the pointer to X,Y and a left click
      keys CODE...    presses and releases each evdev key code in turn
  kwin_fake_input.py <seconds> <every>  a small pointer motion at once and then
                                        every <every> seconds, until <seconds>
                                        have passed
The compositor is the one named by XDG_RUNTIME_DIR and WAYLAND_DISPLAY; KWin
offers the protocol to every client only when started with
KWIN_WAYLAND_NO_PERMISSION_CHECKS=1. Speaks the Wayland wire format itself (no
Python binding on the test machines).
"""
import os
import socket
import struct
import sys
import time

DISPLAY_ID, REGISTRY_ID = 1, 2
FAKE_INPUT = "org_kde_kwin_fake_input"
VERSION = 4  # keyboard_key came with version 4
# Requests of org_kde_kwin_fake_input.
AUTHENTICATE, POINTER_MOTION, BUTTON, POINTER_MOTION_ABSOLUTE, KEYBOARD_KEY = 0, 1, 2, 9, 10
BTN_LEFT = 0x110
PRESSED, RELEASED = 1, 0


def string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


def message(object_id, opcode, payload=b""):
    return struct.pack("<II", object_id, (8 + len(payload)) << 16 | opcode) + payload


def fixed(value):
    return struct.pack("<i", int(value * 256))


class Connection:
    def __init__(self):
        path = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"])
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 3
        self.globals = {}

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, data):
        self.sock.sendall(data)

    # Reads events until the compositor answers a wl_display.sync; keeps the registry's globals.
    def roundtrip(self):
        callback = self.new_id()
        self.send(message(DISPLAY_ID, 0, struct.pack("<I", callback)))  # wl_display.sync
        while True:
            while len(self.buffer) < 8:
                chunk = self.sock.recv(65536)
                if not chunk:
                    sys.exit("the compositor closed the connection")
                self.buffer += chunk
            object_id, size_opcode = struct.unpack_from("<II", self.buffer)
            size, opcode = size_opcode >> 16, size_opcode & 0xFFFF
            if len(self.buffer) < size:
                chunk = self.sock.recv(65536)
                if not chunk:
                    sys.exit("the compositor closed the connection")
                self.buffer += chunk
                continue
            body, self.buffer = self.buffer[8:size], self.buffer[size:]
            if object_id == DISPLAY_ID and opcode == 0:  # wl_display.error
                sys.exit("protocol error: " + body[12:].split(b"\0")[0].decode())
            if object_id == REGISTRY_ID and opcode == 0:  # wl_registry.global
                name, length = struct.unpack_from("<II", body)
                interface = body[8 : 8 + length - 1].decode()
                version = struct.unpack_from("<I", body, 8 + length + (-length % 4))[0]
                self.globals[interface] = (name, version)
            if object_id == callback:  # wl_callback.done
                return


def fake_input():
    """The bound and authenticated fake-input object, with its connection."""
    wl = Connection()
    wl.send(message(DISPLAY_ID, 1, struct.pack("<I", REGISTRY_ID)))  # wl_display.get_registry
    wl.roundtrip()
    name, version = wl.globals.get(FAKE_INPUT, (None, 0))
    if version < VERSION:
        sys.exit(f"the compositor offers no {FAKE_INPUT} of version {VERSION}")
    fake = wl.new_id()
    wl.send(message(REGISTRY_ID, 0, struct.pack("<I", name) + string(FAKE_INPUT) +
                    struct.pack("<II", VERSION, fake)))  # wl_registry.bind
    wl.send(message(fake, AUTHENTICATE, string("kw tests") + string("drives the desktop tests")))
    wl.roundtrip()
    return wl, fake


# Each request is sent and waited for, with the pauses of a quick hand between.
def request(wl, fake, opcode, payload, pause=0.0):
    wl.send(message(fake, opcode, payload))
    wl.roundtrip()
    time.sleep(pause)


def serve(wl, fake):
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["click"] and len(words) == 3:
            request(wl, fake, POINTER_MOTION_ABSOLUTE, fixed(int(words[1])) + fixed(int(words[2])), 0.05)
            request(wl, fake, BUTTON, struct.pack("<II", BTN_LEFT, PRESSED), 0.05)
            request(wl, fake, BUTTON, struct.pack("<II", BTN_LEFT, RELEASED))
        elif words[:1] == ["keys"]:
            for code in words[1:]:
                request(wl, fake, KEYBOARD_KEY, struct.pack("<II", int(code), PRESSED), 0.03)
                request(wl, fake, KEYBOARD_KEY, struct.pack("<II", int(code), RELEASED), 0.05)
        print("ok", flush=True)


def wiggle(wl, fake, seconds, every):
    end = time.monotonic() + seconds
    step = 1
    while True:
        request(wl, fake, POINTER_MOTION, fixed(step) + fixed(0))
        step = -step
        if time.monotonic() + every > end:
            return
        time.sleep(every)


def main():
    wl, fake = fake_input()
    if len(sys.argv) == 3:
        wiggle(wl, fake, float(sys.argv[1]), float(sys.argv[2]))
    else:
        serve(wl, fake)


if __name__ == "__main__":
    main()
