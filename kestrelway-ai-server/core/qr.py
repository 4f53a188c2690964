"""Pairing QR codes as PNG images (pure-Python writer, no imaging library)."""

import io
import json

import qrcode
from qrcode.image.pure import PyPNGImage

BOX_PIXELS = 8
BORDER_BOXES = 4
PAYLOAD_VERSION = 1


def pairing_payload(token, host, port, tailscale_ip, tunnel_url):
    """What the mobile app reads from the code: where to connect and with which token."""
    return {
        "v": PAYLOAD_VERSION,
        "host": host,
        "port": port,
        "token": token["token"],
        "type": token["connection_type"],
        "expires_at": token["expires_at"],
        "tailscale_ip": tailscale_ip or None,
        "tunnel_url": tunnel_url or None,
    }


def png_bytes(payload):
    code = qrcode.QRCode(error_correction=qrcode.constants.ERROR_CORRECT_M, box_size=BOX_PIXELS,
                         border=BORDER_BOXES, image_factory=PyPNGImage)
    code.add_data(json.dumps(payload, separators=(",", ":"), sort_keys=True))
    code.make(fit=True)
    out = io.BytesIO()
    code.make_image().save(out)
    return out.getvalue()
