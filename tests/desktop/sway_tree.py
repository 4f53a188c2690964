#!/usr/bin/python3
"""What sway shows, read from its IPC socket ($SWAYSOCK).
  sway_tree.py state <pid> <title>      prints "output <name> <x> <y> <w> <h>" per
                                        active output and "view <main|lock> <con id>
                                        <output> <fullscreen mode> <x> <y> <w> <h>
                                        <focused|->" per view of process <pid>
                                        (main: the view titled <title>)
  sway_tree.py locked <pid> <title> <s> [within]
                                        whether every output shows a view of the
                                        lock full screen over the whole output:
                                        in every sample for <s> seconds (one each
                                        0.25 s), or "within" <s> seconds at last;
                                        says what the outputs show when not"""
import json
import os
import socket
import struct
import sys
import time

MAGIC = b"i3-ipc"
GET_OUTPUTS, GET_TREE = 3, 4


class Sway:
    def __init__(self):
        self.socket = socket.socket(socket.AF_UNIX)
        self.socket.connect(os.environ["SWAYSOCK"])

    def ask(self, kind):
        self.socket.sendall(MAGIC + struct.pack("=II", 0, kind))
        header = self.read(len(MAGIC) + 8)
        length, _ = struct.unpack("=II", header[len(MAGIC):])
        return json.loads(self.read(length))

    def read(self, size):
        data = b""
        while len(data) < size:
            chunk = self.socket.recv(size - len(data))
            if not chunk:
                raise ConnectionError("sway closed its socket")
            data += chunk
        return data


def state(sway, pid, title):
    outputs = [(o["name"], o["rect"]) for o in sway.ask(GET_OUTPUTS) if o.get("active")]
    views = []

    def walk(node, output):
        if node.get("type") == "output":
            output = node["name"]
        if node.get("pid") == pid:
            views.append({"kind": "main" if node.get("name") == title else "lock", "id": node["id"],
                          "output": output, "fullscreen": node.get("fullscreen_mode", 0), "rect": node["rect"],
                          "focused": node.get("focused", False)})
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child, output)

    walk(sway.ask(GET_TREE), None)
    return outputs, views


def rect_text(rect):
    return "%dx%d+%d+%d" % (rect["width"], rect["height"], rect["x"], rect["y"])


def unlocked_outputs(outputs, views):
    """What each output that lacks a full-screen view of the lock shows instead."""
    if not outputs:
        return ["sway lists no output"]
    bad = []
    for name, rect in outputs:
        here = [v for v in views if v["output"] == name]
        if any(v["kind"] == "lock" and v["fullscreen"] == 1 and v["rect"] == rect for v in here):
            continue
        shown = ", ".join("%s %s%s" % (v["kind"], rect_text(v["rect"]), " full screen" if v["fullscreen"] else "")
                          for v in here) or "no view of the program"
        bad.append("%s (%s) shows %s" % (name, rect_text(rect), shown))
    return bad


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("state", "locked"):
        sys.exit(__doc__)
    sway, pid, title = Sway(), int(sys.argv[2]), sys.argv[3]
    if sys.argv[1] == "state":
        outputs, views = state(sway, pid, title)
        for name, r in outputs:
            print("output", name, r["x"], r["y"], r["width"], r["height"])
        for v in views:
            r = v["rect"]
            print("view", v["kind"], v["id"], v["output"], v["fullscreen"], r["x"], r["y"], r["width"], r["height"],
                  "focused" if v["focused"] else "-")
        return
    seconds, within = float(sys.argv[4]), sys.argv[5:] == ["within"]
    deadline, samples, first, failed = time.monotonic() + seconds, 0, None, 0
    while True:
        bad = unlocked_outputs(*state(sway, pid, title))
        samples += 1
        if within and not bad:
            return
        if bad:
            failed += 1
            first = first or bad
        if time.monotonic() >= deadline:
            break
        time.sleep(0.25 if not within else 0.1)
    if within:
        sys.exit("; ".join(bad))
    if failed:
        sys.exit("%d of %d samples not locked, the first: %s" % (failed, samples, "; ".join(first)))


if __name__ == "__main__":
    main()
