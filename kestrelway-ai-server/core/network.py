"""How this machine can be reached: LAN address, Tailscale, and the path a client came by."""

import ipaddress
import shutil
import socket
import subprocess

TAILSCALE_TIMEOUT_S = 2
# Any address outside this host will do: connecting a UDP socket sends nothing,
# it only makes the kernel pick the outgoing interface.
ROUTE_PROBE_ADDRESS = ("10.255.255.255", 1)
TAILSCALE_NETWORKS = (ipaddress.ip_network("100.64.0.0/10"), ipaddress.ip_network("fd7a:115c:a1e0::/48"))
TUNNEL_CLIENT_HEADER = "cf-connecting-ip"


def lan_ip():
    """The address of the interface that carries the default route; loopback without one."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.connect(ROUTE_PROBE_ADDRESS)
            return probe.getsockname()[0]
    except OSError:
        return "127.0.0.1"


def tailscale_ip():
    """This machine's Tailscale IPv4 address, or "" when Tailscale is absent or down."""
    exe = shutil.which("tailscale")
    if exe is None:
        return ""
    try:
        done = subprocess.run([exe, "ip", "-4"], capture_output=True, text=True, timeout=TAILSCALE_TIMEOUT_S)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    lines = done.stdout.split()
    return lines[0] if done.returncode == 0 and lines else ""


def connection_path(client_host, headers):
    """"tunnel" for requests relayed by the tunnel, "tailscale" for Tailscale peers, else "lan"."""
    if TUNNEL_CLIENT_HEADER in headers:
        return "tunnel"
    try:
        address = ipaddress.ip_address(client_host or "")
    except ValueError:
        return "lan"
    return "tailscale" if any(address in net for net in TAILSCALE_NETWORKS) else "lan"
