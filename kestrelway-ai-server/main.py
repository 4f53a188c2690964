"""Kestrelway AI local server: the HTTP interface of pairing, devices, skills and providers.

Run with `uvicorn main:app --host 0.0.0.0 --port 8000`. Refused requests answer
a JSON object {"message": ...} (FastAPI's own validation answers {"detail": ...}).

The server listens on every interface so that phones can reach it, but only the
routes a phone uses are open to them; the rest (tokens, QR codes, skills,
settings-driven checks) answer only this computer, and not requests relayed
through the tunnel, which arrive from loopback too.
"""

import ipaddress

from fastapi import Body, FastAPI, Header, Request
from fastapi.responses import JSONResponse, PlainTextResponse, Response
from pydantic import BaseModel

from core import network, pairing, prompts, providers, qr, skills, tunnel
from core.errors import ServiceError

app = FastAPI(title="Kestrelway AI Server", version="0.1.0")


DEVICE_ROUTES = {"/health", "/api/devices/register", "/api/devices/heartbeat"}


def from_this_computer(request):
    if request.client is None or network.TUNNEL_CLIENT_HEADER in request.headers:
        return False
    try:
        address = ipaddress.ip_address(request.client.host)
    except ValueError:
        return False
    return (getattr(address, "ipv4_mapped", None) or address).is_loopback


@app.middleware("http")
async def local_routes_only(request, call_next):
    if request.url.path not in DEVICE_ROUTES and not from_this_computer(request):
        return JSONResponse({"message": "This route only answers requests from this computer"}, status_code=403)
    return await call_next(request)


@app.exception_handler(ServiceError)
async def answer_service_error(_request, err):
    if err.plain:
        return PlainTextResponse(err.message, status_code=err.status)
    return JSONResponse({"message": err.message}, status_code=err.status)


@app.on_event("startup")
def load_provider_routes():
    providers.reload_routes()


def server_port(request):
    """The port this request reached, as the clients should use it."""
    return request.scope["server"][1]


class DeviceRegistration(BaseModel):
    token: str
    device_name: str = ""
    device_id: str | None = None
    location: str = ""


class DeviceReport(BaseModel):
    location: str = ""


class SkillContent(BaseModel):
    content: str


class ProviderQuery(BaseModel):
    provider: str


@app.get("/health")
def health():
    return {"status": "ok"}


@app.post("/api/pair")
def pair(request: Request, connection_type: str = "permanent"):
    """A pairing QR code (PNG) for the standing permanent token or a new temporary one."""
    token = pairing.issue_token(connection_type)
    _, tunnel_url = tunnel.status()
    payload = qr.pairing_payload(token, network.lan_ip(), server_port(request), network.tailscale_ip(), tunnel_url)
    return Response(qr.png_bytes(payload), media_type="image/png")


@app.delete("/api/pair")
def revoke(device_id: str | None = None):
    return pairing.revoke_all() if device_id is None else pairing.revoke_device(device_id)


@app.get("/api/pair/status")
def pair_status():
    info = pairing.summary()
    return {key: info[key] for key in ("has_active_token", "token_connection_type", "token_expires_at",
                                       "paired_devices", "connected_clients")}


@app.post("/api/devices/register")
def register_device(request: Request, registration: DeviceRegistration):
    """Called by the mobile app with the token from the QR code."""
    path = network.connection_path(request.client.host if request.client else "", request.headers)
    return pairing.register_device(registration.token, registration.device_name, registration.device_id,
                                   registration.location, path)


@app.post("/api/devices/heartbeat")
def device_heartbeat(report: DeviceReport | None = None, authorization: str = Header(default="")):
    scheme, _, device_token = authorization.partition(" ")
    if scheme.lower() != "bearer" or not device_token:
        raise ServiceError(401, "Missing device token")
    return pairing.heartbeat(device_token, report.location if report else "")


@app.get("/api/devices")
def devices(since: str | None = None):
    return pairing.devices_and_events(since)


@app.post("/api/tunnel/start")
def start_tunnel(request: Request):
    return tunnel.start(server_port(request))


@app.get("/api/connection-info")
def connection_info(request: Request):
    info = pairing.summary()
    tailscale_ip = network.tailscale_ip()
    tunnel_active, tunnel_url = tunnel.status()
    return {
        "lan_ip": network.lan_ip(),
        "tailscale_available": bool(tailscale_ip),
        "tailscale_ip": tailscale_ip,
        "tunnel_active": tunnel_active,
        "tunnel_url": tunnel_url,
        "connected_clients": info["connected_clients"],
        "has_active_token": info["has_active_token"],
        "token_expires_at": info["token_expires_at"],
        "active_token": info["active_token"],
        "server_port": server_port(request),
        "token_connection_type": info["token_connection_type"],
    }


@app.get("/api/default-prompts")
def default_prompts():
    return prompts.default_prompts()


@app.get("/api/skills")
def list_skills():
    return skills.list_skills()


@app.get("/api/skills/{name}")
def read_skill(name: str):
    return skills.content(name)


@app.put("/api/skills/{name}")
def write_skill(name: str, body: SkillContent):
    return skills.save_content(name, body.content)


@app.post("/api/skills/{name}/enable")
def enable_skill(name: str):
    return skills.set_enabled(name, True)


@app.post("/api/skills/{name}/disable")
def disable_skill(name: str):
    return skills.set_enabled(name, False)


@app.get("/api/skills/{name}/workflows")
def skill_workflows(name: str):
    return skills.workflows(name)


@app.post("/api/notify-proxy-change")
def notify_proxy_change(_body: dict | None = Body(default=None)):
    return providers.reload_routes()


@app.post("/api/provider-health")
def provider_health(query: ProviderQuery):
    return providers.health(query.provider)
