"""AI providers: how each one is reached (API key or CLI proxy) and whether that works.

The route comes from the desktop's settings file, ~/.kestrelway-ai/settings.json:
`provider_auth.<provider>.mode` "cli_proxy" sends requests through the CLI
proxy on 127.0.0.1 at the port of `proxy_url`; otherwise the provider's API key
is used. This machine has no network, so a key is judged by its form only.
"""

import json
import sys
import urllib.parse
import urllib.request

from . import storage
from .errors import ServiceError

SETTINGS_FILE = "settings.json"
PROBE_TIMEOUT_S = 2
MAX_PROBE_BYTES = 8192


class Provider:
    def __init__(self, label, key_name, key_prefix, default_port):
        self.label = label
        self.key_name = key_name
        self.key_prefix = key_prefix
        self.default_port = default_port


PROVIDERS = {
    "anthropic": Provider("Anthropic", "anthropic_api_key", "sk-ant-", 3456),
    "gemini": Provider("Gemini", "gemini_api_key", "AIza", 3457),
    "openai": Provider("OpenAI", "openai_api_key", "sk-", 3458),
}

# Never send loopback probes through a proxy named in the environment.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def _settings():
    settings = storage.read_json(storage.data_dir() / SETTINGS_FILE, {})
    return settings if isinstance(settings, dict) else {}


def _port(proxy_url, default):
    try:
        return urllib.parse.urlsplit(proxy_url).port or default
    except ValueError:
        return default


def _route(settings, name):
    """(mode, proxy port) of one provider."""
    auth = settings.get("provider_auth")
    entry = auth.get(name) if isinstance(auth, dict) else None
    entry = entry if isinstance(entry, dict) else {}
    proxy_url = entry.get("proxy_url") if isinstance(entry.get("proxy_url"), str) else ""
    mode = "cli_proxy" if entry.get("mode") == "cli_proxy" else "api_key"
    return mode, _port(proxy_url, PROVIDERS[name].default_port)


def reload_routes():
    """Re-reads the routes after the desktop started or stopped a proxy, and logs them."""
    settings = _settings()
    routes = {}
    for name in PROVIDERS:
        mode, port = _route(settings, name)
        routes[name] = {"mode": mode, "proxy_url": f"http://127.0.0.1:{port}" if mode == "cli_proxy" else ""}
    print("Provider routes: " + ", ".join(f"{n} via {r['mode']}" for n, r in routes.items()), file=sys.stderr)
    return {"status": "ok", "providers": routes}


def _probe_proxy(provider, port):
    try:
        with _opener.open(f"http://127.0.0.1:{port}/health", timeout=PROBE_TIMEOUT_S) as answer:
            body = json.loads(answer.read(MAX_PROBE_BYTES))
    except (OSError, ValueError):
        return {"status": "error", "message": f"{provider.label} CLI proxy not reachable on port {port}"}
    if isinstance(body, dict) and body.get("session_active") is True:
        return {"status": "ok", "message": f"{provider.label} CLI proxy on port {port} is signed in"}
    return {"status": "error", "message": f"{provider.label} CLI proxy on port {port} has no active CLI session"}


def _check_key(provider, key):
    if not isinstance(key, str) or not key.strip():
        return {"status": "error", "message": f"No {provider.label} API key set"}
    if not key.strip().startswith(provider.key_prefix):
        return {"status": "error", "message": f"That does not look like a {provider.label} API key"}
    return {"status": "ok", "message": f"{provider.label} API key set"}


def health(name):
    if name not in PROVIDERS:
        raise ServiceError(400, f"Unknown provider: {name}")
    settings = _settings()
    mode, port = _route(settings, name)
    if mode == "cli_proxy":
        return _probe_proxy(PROVIDERS[name], port)
    return _check_key(PROVIDERS[name], settings.get(PROVIDERS[name].key_name))
