#!/usr/bin/python3
"""Moves KWin's pointer through its fake-input protocol (org_kde_kwin_fake_input),
which KWin handles as input of its own seat and so counts as user activity.

Usage: kwin_fake_input.py <seconds> <every>: a small pointer motion at once and
then every <every> seconds, until <seconds> have passed. The compositor is the
one named by XDG_RUNTIME_DIR and WAYLAND_DISPLAY; KWin offers the protocol to
every client only when started with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1.
Speaks the Wayland wire format itself (no Python binding on the test machines).
"""
import os
import socket
import struct
import sys
import time

DISPLAY_ID, REGISTRY_ID = 1, 2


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


def main():
    seconds, every = float(sys.argv[1]), float(sys.argv[2])
    wl = Connection()
    wl.send(message(DISPLAY_ID, 1, struct.pack("<I", REGISTRY_ID)))  # wl_display.get_registry
    wl.roundtrip()
    if "org_kde_kwin_fake_input" not in wl.globals:
        sys.exit("the compositor offers no org_kde_kwin_fake_input")
    name, _ = wl.globals["org_kde_kwin_fake_input"]
    fake = wl.new_id()
    wl.send(message(REGISTRY_ID, 0, struct.pack("<I", name) + string("org_kde_kwin_fake_input") +
                    struct.pack("<II", 1, fake)))  # wl_registry.bind, version 1
    wl.send(message(fake, 0, string("kwin_idle test") + string("input that counts as the user's")))  # authenticate
    end = time.monotonic() + seconds
    step = 1
    while True:
        wl.send(message(fake, 1, fixed(step) + fixed(0)))  # pointer_motion
        wl.roundtrip()
        step = -step
        if time.monotonic() + every > end:
            return
        time.sleep(every)


if __name__ == "__main__":
    main()
