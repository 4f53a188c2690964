"""The public tunnel: a `cloudflared` quick tunnel to this server.

cloudflared prints the tunnel's https address on standard error once the tunnel
is up. Without the program, or without network, starting fails with the reason
as plain text, which the desktop shows as it is.
"""

import re
import shutil
import subprocess
import threading

from .errors import ServiceError

START_TIMEOUT_S = 45
TUNNEL_URL = re.compile(r"https://[A-Za-z0-9.-]+\.trycloudflare\.com")

_lock = threading.Lock()
_process = None
_url = ""


def status():
    """(active, url) of the running tunnel."""
    with _lock:
        alive = _process is not None and _process.poll() is None
        return (alive and bool(_url), _url if alive else "")


def _drain(stream):
    for _ in stream:
        pass


def start(port):
    """Starts the tunnel unless one runs; answers {"tunnel_url": ...}."""
    global _process, _url
    with _lock:
        if _process is not None and _process.poll() is None and _url:
            return {"tunnel_url": _url, "status": "running"}
        exe = shutil.which("cloudflared")
        if exe is None:
            raise ServiceError(503, "Tunnel unavailable: cloudflared is not installed", plain=True)
        proc = subprocess.Popen([exe, "tunnel", "--no-autoupdate", "--url", f"http://127.0.0.1:{port}"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, errors="replace")
        deadline = threading.Timer(START_TIMEOUT_S, proc.kill)
        deadline.start()
        url, last_line = "", ""
        for line in proc.stderr:
            if line.strip():
                last_line = line.strip()
            found = TUNNEL_URL.search(line)
            if found:
                url = found.group(0)
                break
        deadline.cancel()
        if not url:
            proc.kill()
            proc.wait()
            raise ServiceError(502, f"Tunnel failed to start: {last_line or 'cloudflared exited'}", plain=True)
        # Keep reading so that cloudflared never blocks on a full pipe.
        threading.Thread(target=_drain, args=(proc.stderr,), daemon=True).start()
        _process, _url = proc, url
        return {"tunnel_url": url, "status": "started"}
