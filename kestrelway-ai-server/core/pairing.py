"""Pairing tokens, paired devices and their events.

Tokens and devices live in ~/.kestrelway-ai/tokens.json (mode 0600). The file
is read afresh for every operation, so a client that deletes it forgets the
pairing at once. Device events are kept in memory, oldest first, with strictly
increasing timestamps so that a client can ask for the ones after the last it saw.

A permanent pairing serves one device: a second device pairing with the
permanent token replaces the first. Temporary tokens pair any number of
devices, which lose access when the token expires.
"""

import hashlib
import hmac
import secrets
import threading
import uuid
from datetime import datetime, timedelta, timezone

from . import storage
from .errors import ServiceError

TOKENS_FILE = "tokens.json"
CONNECTION_TYPES = ("permanent", "temp")
LIFETIMES = {"permanent": timedelta(days=30), "temp": timedelta(hours=4)}
CONNECTED_WINDOW = timedelta(seconds=60)
TOKEN_BYTES = 32
MAX_EVENTS = 500
MAX_NAME_CHARS = 100
MAX_LOCATION_CHARS = 200
TOKEN_KEYS = ("token", "connection_type", "created_at", "expires_at")
DEVICE_KEYS = ("device_id", "device_name", "token_hash", "connection_type", "connection_path",
               "last_location", "paired_at", "last_seen", "expires_at")
PUBLIC_DEVICE_KEYS = ("device_id", "device_name", "connection_path", "last_location", "paired_at",
                      "last_seen")

_lock = threading.Lock()
_events = []


def tokens_path():
    return storage.data_dir() / TOKENS_FILE


def _now():
    return datetime.now(timezone.utc)


def _iso(moment):
    """UTC with milliseconds, the date-time form every JavaScript engine reads."""
    return moment.astimezone(timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def parse_time(text):
    """An ISO 8601 time; one without a zone counts as UTC. ValueError when malformed."""
    moment = datetime.fromisoformat(text)
    return moment if moment.tzinfo else moment.replace(tzinfo=timezone.utc)


def _hash(device_token):
    return hashlib.sha256(device_token.encode()).hexdigest()


def _alive(entry, keys, at):
    """A well-formed entry that has not expired (expires_at null: never expires)."""
    if not isinstance(entry, dict) or any(key not in entry for key in keys):
        return False
    try:
        return entry["expires_at"] is None or parse_time(entry["expires_at"]) > at
    except (TypeError, ValueError):
        return False


def _load(at):
    raw = storage.read_json(tokens_path(), {})
    if not isinstance(raw, dict):
        raw = {}
    return {
        "tokens": [t for t in raw.get("tokens", []) if _alive(t, TOKEN_KEYS, at)],
        "devices": [d for d in raw.get("devices", []) if _alive(d, DEVICE_KEYS, at)],
    }


def _save(state):
    storage.write_json(tokens_path(), state)


def _add_event(kind, device_name, at):
    # Kept at the precision of the timestamp text, so that `since` compares exactly.
    at = at.replace(microsecond=at.microsecond // 1000 * 1000)
    if _events and at <= _events[-1]["at"]:
        at = _events[-1]["at"] + timedelta(milliseconds=1)
    _events.append({"at": at, "type": kind, "device_name": device_name, "timestamp": _iso(at)})
    del _events[:-MAX_EVENTS]


def _connected(device, at):
    return at - parse_time(device["last_seen"]) < CONNECTED_WINDOW


def _active_token(tokens):
    """The permanent token when there is one, else the newest temporary one."""
    permanent = [t for t in tokens if t["connection_type"] == "permanent"]
    pool = permanent or tokens
    return max(pool, key=lambda t: t["created_at"]) if pool else None


def issue_token(connection_type):
    """The token a new pairing QR code carries: the standing permanent token
    (made when there is none), or a fresh temporary one."""
    if connection_type not in CONNECTION_TYPES:
        raise ServiceError(400, f"Unknown connection type: {connection_type}")
    with _lock:
        at = _now()
        state = _load(at)
        if connection_type == "permanent":
            standing = _active_token([t for t in state["tokens"] if t["connection_type"] == "permanent"])
            if standing:
                return standing
        token = {"token": secrets.token_urlsafe(TOKEN_BYTES), "connection_type": connection_type,
                 "created_at": _iso(at), "expires_at": _iso(at + LIFETIMES[connection_type])}
        state["tokens"].append(token)
        _save(state)
        return token


def register_device(pairing_token, device_name, device_id, location, connection_path):
    """Pairs a device that scanned a QR code; answers its id and its own access token."""
    with _lock:
        at = _now()
        state = _load(at)
        offered = pairing_token.encode()
        token = next((t for t in state["tokens"] if hmac.compare_digest(t["token"].encode(), offered)), None)
        if token is None:
            raise ServiceError(401, "Invalid or expired pairing token")
        kind = token["connection_type"]
        device_id = device_id or uuid.uuid4().hex
        name = device_name.strip()[:MAX_NAME_CHARS]
        kept = []
        for device in state["devices"]:
            if device["device_id"] == device_id:
                continue
            if kind == "permanent" and device["connection_type"] == "permanent":
                _add_event("token_replaced", device["device_name"], at)
                continue
            kept.append(device)
        device_token = secrets.token_urlsafe(TOKEN_BYTES)
        kept.append({
            "device_id": device_id, "device_name": name, "token_hash": _hash(device_token),
            "connection_type": kind, "connection_path": connection_path,
            "last_location": location.strip()[:MAX_LOCATION_CHARS], "paired_at": _iso(at),
            "last_seen": _iso(at), "expires_at": token["expires_at"] if kind == "temp" else None,
        })
        state["devices"] = kept
        _add_event("connected", name, at)
        _save(state)
        return {"device_id": device_id, "device_token": device_token, "connection_type": kind}


def heartbeat(device_token, location):
    """A paired device reports in; one that had dropped out counts as connected again."""
    wanted = _hash(device_token)
    with _lock:
        at = _now()
        state = _load(at)
        device = next((d for d in state["devices"] if hmac.compare_digest(d["token_hash"], wanted)), None)
        if device is None:
            raise ServiceError(401, "Unknown device token")
        if not _connected(device, at):
            _add_event("connected", device["device_name"], at)
        device["last_seen"] = _iso(at)
        if location.strip():
            device["last_location"] = location.strip()[:MAX_LOCATION_CHARS]
        _save(state)
        return {"status": "ok"}


def revoke_device(device_id):
    with _lock:
        at = _now()
        state = _load(at)
        device = next((d for d in state["devices"] if d["device_id"] == device_id), None)
        if device is None:
            raise ServiceError(404, f"Unknown device: {device_id}")
        state["devices"].remove(device)
        _add_event("revoked", device["device_name"], at)
        _save(state)
        return {"status": "revoked", "device_id": device_id}


def revoke_all():
    """Ends every pairing: all tokens and devices go, and so does the token file."""
    with _lock:
        at = _now()
        devices = _load(at)["devices"]
        for device in devices:
            _add_event("revoked", device["device_name"], at)
        tokens_path().unlink(missing_ok=True)
        return {"status": "revoked", "devices_revoked": len(devices)}


def devices_and_events(since):
    """The paired devices and the events after `since` (all kept events when None)."""
    try:
        after = parse_time(since) if since is not None else None
    except ValueError:
        raise ServiceError(400, f"Invalid since timestamp: {since}") from None
    with _lock:
        at = _now()
        devices = [{**{k: d[k] for k in PUBLIC_DEVICE_KEYS}, "connected": _connected(d, at)}
                   for d in _load(at)["devices"]]
        events = [{k: e[k] for k in ("type", "device_name", "timestamp")}
                  for e in _events if after is None or e["at"] > after]
    return {"devices": devices, "events": events}


def summary():
    """The active token and the device counts, as the connection card shows them."""
    with _lock:
        at = _now()
        state = _load(at)
    token = _active_token(state["tokens"])
    return {
        "has_active_token": token is not None,
        "active_token": token["token"] if token else "",
        "token_expires_at": token["expires_at"] if token else None,
        "token_connection_type": token["connection_type"] if token else None,
        "connected_clients": sum(1 for d in state["devices"] if _connected(d, at)),
        "paired_devices": len(state["devices"]),
    }
