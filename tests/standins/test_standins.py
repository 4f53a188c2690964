"""Tests of the development stand-ins: dev/bin/uv and the kestrelway-ai-server project.

Every test has its own temporary HOME and free port; every process a test starts
is killed by it (the server through its process group).
Run: tests/standins/run  (or /usr/bin/python3 tests/standins/test_standins.py)
"""

import http.server
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import png

REPO = Path(__file__).resolve().parents[2]
UV = REPO / "dev" / "bin" / "uv"
SERVER_DIR = REPO / "kestrelway-ai-server"
STARTUP_TIMEOUT_S = 20
EXIT_TIMEOUT_S = 10
HTTP_TIMEOUT_S = 10
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_env(home, **extra):
    env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONDONTWRITEBYTECODE": "1"}
    env.update(extra)
    return env


def request(port, method, path, body=None, headers=None, host="127.0.0.1"):
    """(status, content type, body bytes) of one HTTP exchange; JSON bodies for dicts."""
    data = None
    headers = dict(headers or {})
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(f"http://{host}:{port}{path}", data=data, method=method, headers=headers)
    try:
        with NO_PROXY.open(req, timeout=HTTP_TIMEOUT_S) as answer:
            return answer.status, answer.headers.get("Content-Type", ""), answer.read()
    except urllib.error.HTTPError as err:
        return err.code, err.headers.get("Content-Type", ""), err.read()


def proc_stat(pid):
    """The fields of /proc/<pid>/stat after the command name: state, parent, ..."""
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()


def write_file(path, text, mode=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    if mode is not None:
        path.chmod(mode)


class TempHomeTest(unittest.TestCase):
    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="standins-home-"))
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.data = self.home / ".kestrelway-ai"


class ServerTest(TempHomeTest):
    """Starts the server the way the desktop does, through the uv stand-in."""

    host = "127.0.0.1"

    def setUp(self):
        super().setUp()
        self.bin = self.home / "bin"
        self.bin.mkdir()
        self.port = free_port()
        self.start_server()

    def start_server(self):
        self.log = open(self.home / "server.log", "wb")
        self.addCleanup(self.log.close)
        env = child_env(self.home, UV_PROJECT_ENVIRONMENT=str(self.home / "venv"),
                        PATH=f"{self.bin}:/usr/bin:/bin")
        self.server = subprocess.Popen(
            [str(UV), "run", "--no-sync", "--extra", "omniparser", "uvicorn", "main:app",
             "--host", self.host, "--port", str(self.port)],
            cwd=SERVER_DIR, env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.kill_server)
        deadline = time.monotonic() + STARTUP_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.server.poll() is not None:
                self.fail(f"server exited: {(self.home / 'server.log').read_text()}")
            try:
                if request(self.port, "GET", "/health")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        self.fail("server did not answer /health in time")

    def kill_server(self):
        try:
            os.killpg(self.server.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.server.wait(EXIT_TIMEOUT_S)

    def call(self, method, path, body=None, headers=None):
        return request(self.port, method, path, body, headers)

    def json_call(self, method, path, body=None, expect=200, headers=None):
        status, _, raw = self.call(method, path, body, headers)
        self.assertEqual(status, expect, raw)
        return json.loads(raw)

    def pair_device(self, token, name, device_id=None):
        return self.json_call("POST", "/api/devices/register",
                              {"token": token, "device_name": name, "device_id": device_id, "location": "Desk"})


class ProcessTests(ServerTest):
    def test_uv_run_starts_uvicorn_as_its_child_in_its_group(self):
        children = [int(pid) for pid in
                    Path(f"/proc/{self.server.pid}/task/{self.server.pid}/children").read_text().split()]
        self.assertEqual(len(children), 1)
        child = children[0]
        cmdline = Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")
        self.assertEqual(cmdline[:4], [b"/usr/bin/python3", b"-m", b"uvicorn", b"main:app"])
        self.assertEqual(os.readlink(f"/proc/{child}/cwd"), str(SERVER_DIR))
        self.assertEqual(os.getpgid(child), self.server.pid)
        self.assertEqual(self.json_call("GET", "/health"), {"status": "ok"})
        os.killpg(self.server.pid, signal.SIGKILL)
        self.assertEqual(self.server.wait(EXIT_TIMEOUT_S), -signal.SIGKILL)
        with self.assertRaises(OSError):
            request(self.port, "GET", "/health")


# A module for `uv run python -m`: writes its pid, then on SIGTERM, SIGINT or
# SIGHUP writes the signal's number and exits with 40 + that number.
SIGNAL_PROBE = """
import os, signal, sys, time
def stop(signum, _frame):
    open("signal", "w").write(str(signum))
    sys.exit(40 + signum)
for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(signum, stop)
open("pid.tmp", "w").write(str(os.getpid()))
os.rename("pid.tmp", "pid")
while True:
    time.sleep(1)
"""


class UvRunTests(TempHomeTest):
    """`uv run` as the real one behaves: a child, signals passed on, its status passed back."""

    def start_probe(self):
        probe = self.home / "probe"
        write_file(probe / "sigprobe.py", SIGNAL_PROBE)
        uv = subprocess.Popen([str(UV), "run", "--no-sync", "--directory", str(probe), "python", "-m", "sigprobe"],
                              env=child_env(self.home), start_new_session=True)
        self.addCleanup(self.kill_group, uv)
        deadline = time.monotonic() + STARTUP_TIMEOUT_S
        while not (probe / "pid").exists():
            self.assertIsNone(uv.poll(), "uv ended before its child started")
            self.assertLess(time.monotonic(), deadline, "the child did not start")
            time.sleep(0.05)
        child = int((probe / "pid").read_text())
        self.addCleanup(self.kill_pid, child)
        self.assertNotEqual(child, uv.pid)
        self.assertEqual(proc_stat(child)[1], str(uv.pid))  # uv's child, not uv itself
        return uv, child, probe

    def kill_group(self, proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(EXIT_TIMEOUT_S)

    def kill_pid(self, pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def test_signals_are_passed_on_and_the_childs_status_comes_back(self):
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signum.name):
                uv, child, probe = self.start_probe()
                os.kill(uv.pid, signum)
                self.assertEqual(uv.wait(EXIT_TIMEOUT_S), 40 + signum)
                self.assertEqual((probe / "signal").read_text(), str(int(signum)))
                shutil.rmtree(probe)

    def test_a_child_ended_by_a_signal_gives_128_plus_its_number(self):
        uv, child, _ = self.start_probe()
        os.kill(child, signal.SIGKILL)
        self.assertEqual(uv.wait(EXIT_TIMEOUT_S), 128 + signal.SIGKILL)

    def test_a_killed_uv_leaves_its_child_running(self):
        uv, child, _ = self.start_probe()
        os.kill(uv.pid, signal.SIGKILL)
        self.assertEqual(uv.wait(EXIT_TIMEOUT_S), -signal.SIGKILL)
        time.sleep(0.3)
        self.assertNotEqual(proc_stat(child)[0], "Z")  # still running (raises when it has gone)


class PairingTests(ServerTest):
    def qr(self, connection_type=None):
        query = "" if connection_type is None else f"?connection_type={connection_type}"
        status, content_type, image = self.call("POST", f"/api/pair{query}")
        self.assertEqual(status, 200, image)
        self.assertEqual(content_type, "image/png")
        return image

    def tokens_file(self):
        return json.loads((self.data / "tokens.json").read_text())

    def test_permanent_qr_is_a_png_of_the_token_kept_in_tokens_json(self):
        image = self.qr()
        self.assertTrue(image.startswith(PNG_SIGNATURE))
        width, height, _, _ = png.Reader(bytes=image).read()
        self.assertEqual(width, height)
        self.assertGreater(width, 100)
        self.assertEqual(stat.S_IMODE((self.data / "tokens.json").stat().st_mode), 0o600)
        [token] = self.tokens_file()["tokens"]
        self.assertEqual(token["connection_type"], "permanent")
        info = self.json_call("GET", "/api/connection-info")
        self.assertEqual((info["has_active_token"], info["active_token"], info["token_connection_type"]),
                         (True, token["token"], "permanent"))
        self.assertEqual(info["token_expires_at"], token["expires_at"])
        self.assertEqual(info["server_port"], self.port)
        self.assertEqual(self.qr("permanent"), image, "the standing permanent token is reused")

    def test_each_temp_qr_carries_a_new_token_and_the_permanent_one_stays_active(self):
        first, second = self.qr("temp"), self.qr("temp")
        self.assertNotEqual(first, second)
        self.assertEqual([t["connection_type"] for t in self.tokens_file()["tokens"]], ["temp", "temp"])
        self.assertEqual(self.json_call("GET", "/api/connection-info")["token_connection_type"], "temp")
        self.qr("permanent")
        info = self.json_call("GET", "/api/connection-info")
        self.assertEqual(info["token_connection_type"], "permanent")
        self.assertEqual(info["active_token"], self.tokens_file()["tokens"][-1]["token"])

    def test_unknown_connection_type_is_refused_with_a_message(self):
        status, _, body = self.call("POST", "/api/pair?connection_type=forever")
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body), {"message": "Unknown connection type: forever"})
        self.assertFalse((self.data / "tokens.json").exists())

    def test_connection_info_without_pairing_reports_no_token_and_no_tunnel(self):
        info = self.json_call("GET", "/api/connection-info")
        self.assertEqual({k: info[k] for k in ("has_active_token", "active_token", "connected_clients",
                                                "tunnel_active", "tunnel_url", "server_port")},
                         {"has_active_token": False, "active_token": "", "connected_clients": 0,
                          "tunnel_active": False, "tunnel_url": "", "server_port": self.port})
        self.assertTrue(info["lan_ip"])

    def test_a_device_pairs_appears_with_its_event_and_is_revoked_by_id(self):
        self.qr()
        token = self.tokens_file()["tokens"][0]["token"]
        device = self.pair_device(token, "Pixel <8> & co")
        listing = self.json_call("GET", "/api/devices")
        [shown] = listing["devices"]
        self.assertEqual((shown["device_id"], shown["device_name"], shown["connected"], shown["connection_path"],
                          shown["last_location"]),
                         (device["device_id"], "Pixel <8> & co", True, "lan", "Desk"))
        self.assertEqual([(e["type"], e["device_name"]) for e in listing["events"]], [("connected", "Pixel <8> & co")])
        self.assertEqual(self.json_call("GET", "/api/connection-info")["connected_clients"], 1)
        self.assertNotIn(device["device_token"], (self.data / "tokens.json").read_text())

        since = urllib.parse.quote(listing["events"][-1]["timestamp"])
        self.json_call("DELETE", f"/api/pair?device_id={urllib.parse.quote(device['device_id'])}")
        after = self.json_call("GET", f"/api/devices?since={since}")
        self.assertEqual(after["devices"], [])
        self.assertEqual([(e["type"], e["device_name"]) for e in after["events"]], [("revoked", "Pixel <8> & co")])
        status, _, body = self.call("DELETE", f"/api/pair?device_id={device['device_id']}")
        self.assertEqual((status, json.loads(body)), (404, {"message": f"Unknown device: {device['device_id']}"}))

    def test_a_second_device_on_the_permanent_token_replaces_the_first(self):
        self.qr()
        token = self.tokens_file()["tokens"][0]["token"]
        self.pair_device(token, "Old phone")
        self.pair_device(token, "New phone")
        listing = self.json_call("GET", "/api/devices")
        self.assertEqual([d["device_name"] for d in listing["devices"]], ["New phone"])
        self.assertEqual([(e["type"], e["device_name"]) for e in listing["events"]],
                         [("connected", "Old phone"), ("token_replaced", "Old phone"), ("connected", "New phone")])
        stamps = [e["timestamp"] for e in listing["events"]]
        self.assertEqual(stamps, sorted(set(stamps)), "timestamps strictly increase")

    def test_temp_token_devices_add_up(self):
        self.qr("temp")
        token = self.tokens_file()["tokens"][0]["token"]
        self.pair_device(token, "Tablet")
        self.pair_device(token, "Laptop")
        self.assertEqual(self.json_call("GET", "/api/connection-info")["connected_clients"], 2)
        status = self.json_call("GET", "/api/pair/status")
        self.assertEqual((status["paired_devices"], status["token_connection_type"]), (2, "temp"))

    def test_pairing_refuses_a_wrong_token(self):
        self.qr()
        status, _, body = self.call("POST", "/api/devices/register", {"token": "not-the-token", "device_name": "X"})
        self.assertEqual((status, json.loads(body)), (401, {"message": "Invalid or expired pairing token"}))
        self.assertEqual(self.json_call("GET", "/api/devices")["devices"], [])

    def test_heartbeat_needs_the_device_token(self):
        self.qr()
        device = self.pair_device(self.tokens_file()["tokens"][0]["token"], "Phone")
        for header, expect in [({}, 401), ({"Authorization": "Bearer wrong"}, 401),
                               ({"Authorization": f"Bearer {device['device_token']}"}, 200)]:
            with self.subTest(header=header):
                self.assertEqual(self.call("POST", "/api/devices/heartbeat", {"location": "Train"}, header)[0], expect)
        self.assertEqual(self.json_call("GET", "/api/devices")["devices"][0]["last_location"], "Train")

    def test_revoking_everything_removes_the_token_file(self):
        self.qr()
        self.pair_device(self.tokens_file()["tokens"][0]["token"], "Phone")
        self.assertEqual(self.json_call("DELETE", "/api/pair"), {"status": "revoked", "devices_revoked": 1})
        self.assertFalse((self.data / "tokens.json").exists())
        info = self.json_call("GET", "/api/connection-info")
        self.assertEqual((info["has_active_token"], info["connected_clients"]), (False, 0))
        self.assertEqual(self.json_call("GET", "/api/devices")["events"][-1]["type"], "revoked")

    def test_a_token_file_deleted_by_the_desktop_ends_the_pairing(self):
        self.qr()
        (self.data / "tokens.json").unlink()
        self.assertFalse(self.json_call("GET", "/api/connection-info")["has_active_token"])

    def test_since_must_be_a_timestamp(self):
        status, _, body = self.call("GET", "/api/devices?since=yesterday")
        self.assertEqual((status, json.loads(body)), (400, {"message": "Invalid since timestamp: yesterday"}))


class TunnelTests(ServerTest):
    def fake_cloudflared(self, script):
        write_file(self.bin / "cloudflared", "#!/bin/bash\n" + script, 0o755)

    def test_tunnel_start(self):
        cases = [
            ("", 503, "Tunnel unavailable: cloudflared is not installed"),
            ("echo 'ERR failed to dial: network is unreachable' >&2; exit 1", 502,
             "Tunnel failed to start: ERR failed to dial: network is unreachable"),
        ]
        for script, status, text in cases:
            with self.subTest(script=script):
                if script:
                    self.fake_cloudflared(script)
                answer = self.call("POST", "/api/tunnel/start")
                self.assertEqual((answer[0], answer[2].decode()), (status, text))
                self.assertTrue(answer[1].startswith("text/plain"))
                self.assertFalse(self.json_call("GET", "/api/connection-info")["tunnel_active"])

    def test_a_tunnel_that_comes_up_shows_in_connection_info(self):
        self.fake_cloudflared("echo 'INF |  https://quiet-lake-1234.trycloudflare.com  |' >&2\nexec sleep 300\n")
        self.assertEqual(self.json_call("POST", "/api/tunnel/start")["tunnel_url"],
                         "https://quiet-lake-1234.trycloudflare.com")
        info = self.json_call("GET", "/api/connection-info")
        self.assertEqual((info["tunnel_active"], info["tunnel_url"]), (True, "https://quiet-lake-1234.trycloudflare.com"))


class LocalOnlyTests(ServerTest):
    host = "0.0.0.0"

    def test_only_device_routes_answer_requests_from_elsewhere(self):
        relayed = {"Cf-Connecting-Ip": "203.0.113.9"}
        self.assertEqual(self.call("GET", "/api/connection-info", headers=relayed)[0], 403)
        self.assertEqual(self.call("GET", "/health", headers=relayed)[0], 200)
        lan_ip = self.json_call("GET", "/api/connection-info")["lan_ip"]
        if lan_ip.startswith("127."):
            self.skipTest("no non-loopback address on this machine")
        status, _, body = request(self.port, "POST", "/api/pair", host=lan_ip)
        self.assertEqual((status, json.loads(body)),
                         (403, {"message": "This route only answers requests from this computer"}))
        self.assertEqual(request(self.port, "GET", "/health", host=lan_ip)[0], 200)


class SkillTests(ServerTest):
    def make_skills(self):
        skills = self.data / "skills"
        write_file(skills / "notes" / "SKILL.md", "# Notes\n\nKeeps meeting notes.\n")
        write_file(skills / "report" / "SKILL.md",
                   "---\ndescription: Builds the weekly report\nconflicts_with: notes\n---\n# Report\n")
        write_file(skills / "report" / "scripts" / "collect.py", "print('collect')\n")
        write_file(skills / "report" / "scripts" / "weekly.yaml", "steps: []\n")
        write_file(skills / "fetch" / "SKILL.md", "Fetches pages.\n")
        write_file(skills / "fetch" / "scripts" / "fetch.py", "print('fetch')\n")
        write_file(skills / "flow" / "SKILL.md", "Runs a flow.\n")
        write_file(skills / "flow" / "scripts" / "flow.yml", "steps: []\n")
        write_file(skills / ".hidden" / "SKILL.md", "not a skill\n")
        (skills / "empty-folder").mkdir()

    def test_skills_are_listed_with_their_type_and_scripts(self):
        self.make_skills()
        listing = self.json_call("GET", "/api/skills")
        self.assertEqual([(s["name"], s["skill_type"], s["has_scripts"], s["enabled"], s["description"])
                          for s in listing],
                         [("fetch", "python", True, True, "Fetches pages."),
                          ("flow", "workflow", True, True, "Runs a flow."),
                          ("notes", "prompt", False, True, "Keeps meeting notes."),
                          ("report", "mixed", True, True, "Builds the weekly report")])

    def test_skill_text_round_trips_through_the_file(self):
        self.make_skills()
        self.assertEqual(self.json_call("GET", "/api/skills/notes"), {"content": "# Notes\n\nKeeps meeting notes.\n"})
        text = "# Notes\n\nNow with \"quotes\" and ünïcode.\n"
        self.json_call("PUT", "/api/skills/notes", {"content": text})
        self.assertEqual((self.data / "skills" / "notes" / "SKILL.md").read_text(encoding="utf-8"), text)
        self.assertEqual(self.json_call("GET", "/api/skills/notes"), {"content": text})

    def test_switching_skills_persists_and_warns_about_conflicts(self):
        self.make_skills()
        self.assertEqual(self.json_call("POST", "/api/skills/notes/disable"), {"warnings": []})
        enabled = {s["name"]: s["enabled"] for s in self.json_call("GET", "/api/skills")}
        self.assertEqual((enabled["notes"], enabled["report"]), (False, True))
        self.assertEqual(json.loads((self.data / "skills-state.json").read_text()), {"disabled": ["notes"]})
        self.assertEqual(self.json_call("POST", "/api/skills/notes/enable"),
                         {"warnings": ["Conflicts with enabled skill 'report'"]})
        self.assertEqual(self.json_call("POST", "/api/skills/report/enable"),
                         {"warnings": ["Conflicts with enabled skill 'notes'"]})

    def test_workflows_list_the_scripts(self):
        self.make_skills()
        self.assertEqual(self.json_call("GET", "/api/skills/report/workflows"),
                         {"workflows": [{"name": "collect", "filename": "collect.py", "content": "print('collect')\n"},
                                        {"name": "weekly", "filename": "weekly.yaml", "content": "steps: []\n"}]})

    def test_bad_and_unknown_skill_names(self):
        self.make_skills()
        cases = [("GET", "/api/skills/missing", None, 404, "Skill not found: missing"),
                 ("POST", "/api/skills/missing/enable", None, 404, "Skill not found: missing"),
                 ("GET", "/api/skills/.hidden", None, 400, "Invalid skill name: .hidden"),
                 ("PUT", "/api/skills/..%5Cx", {"content": "x"}, 400, "Invalid skill name: ..\\x"),
                 ("GET", "/api/skills/empty-folder/workflows", None, 404, "Skill not found: empty-folder")]
        for method, path, body, status, message in cases:
            with self.subTest(path=path):
                answer = self.call(method, path, body)
                self.assertEqual((answer[0], json.loads(answer[2])), (status, {"message": message}))

    def test_names_with_spaces_and_url_punctuation_reach_their_own_skill(self):
        name = "Team notes? #1 100%"
        write_file(self.data / "skills" / name / "SKILL.md", "# Team\n")
        write_file(self.data / "skills" / name / "scripts" / "run.py", "print(1)\n")
        self.assertIn(name, [s["name"] for s in self.json_call("GET", "/api/skills")])
        path = "/api/skills/" + urllib.parse.quote(name, safe="")
        self.assertEqual(self.json_call("GET", path), {"content": "# Team\n"})
        self.json_call("PUT", path, {"content": "# Team, edited\n"})
        self.assertEqual((self.data / "skills" / name / "SKILL.md").read_text(), "# Team, edited\n")
        self.assertEqual(self.json_call("POST", path + "/disable"), {"warnings": []})
        self.assertEqual(json.loads((self.data / "skills-state.json").read_text()), {"disabled": [name]})
        self.assertEqual([w["filename"] for w in self.json_call("GET", path + "/workflows")["workflows"]], ["run.py"])
        # Unencoded, the "?" and "#" end the path early: another skill's route, which does not exist.
        self.assertEqual(self.call("GET", "/api/skills/Team%20notes?%20#1")[0], 404)

    def test_no_skills_folder_lists_nothing(self):
        self.assertEqual(self.json_call("GET", "/api/skills"), [])


class FakeProxy(http.server.BaseHTTPRequestHandler):
    answer = b"{}"

    def do_GET(self):
        self.send_response(200 if self.path == "/health" else 404)
        self.end_headers()
        self.wfile.write(self.answer)

    def log_message(self, *args):
        pass


class ProviderTests(ServerTest):
    def settings(self, value):
        write_file(self.data / "settings.json", json.dumps(value))

    def fake_proxy(self, answer):
        handler = type("Proxy", (FakeProxy,), {"answer": answer})
        proxy = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=proxy.serve_forever, daemon=True).start()
        self.addCleanup(proxy.server_close)
        self.addCleanup(proxy.shutdown)
        return proxy.server_address[1]

    def cli_proxy_settings(self, port):
        return {"provider_auth": {"gemini": {"mode": "cli_proxy", "proxy_url": f"http://localhost:{port}"}}}

    def test_provider_health_follows_the_route_in_the_settings(self):
        signed_in = self.fake_proxy(b'{"session_active": true}')
        signed_out = self.fake_proxy(b'{"session_active": "true"}')
        nobody = free_port()
        cases = [
            ({}, "error", "No Gemini API key set"),
            ({"gemini_api_key": "sk-wrong-kind"}, "error", "That does not look like a Gemini API key"),
            ({"gemini_api_key": "AIzaSyExample"}, "ok", "Gemini API key set"),
            (self.cli_proxy_settings(signed_in), "ok", f"Gemini CLI proxy on port {signed_in} is signed in"),
            (self.cli_proxy_settings(signed_out), "error",
             f"Gemini CLI proxy on port {signed_out} has no active CLI session"),
            (self.cli_proxy_settings(nobody), "error", f"Gemini CLI proxy not reachable on port {nobody}"),
        ]
        for settings, status, message in cases:
            with self.subTest(settings=settings):
                self.settings(settings)
                self.assertEqual(self.json_call("POST", "/api/provider-health", {"provider": "gemini"}),
                                 {"status": status, "message": message})

    def test_unknown_provider_is_refused(self):
        status, _, body = self.call("POST", "/api/provider-health", {"provider": "mistral"})
        self.assertEqual((status, json.loads(body)), (400, {"message": "Unknown provider: mistral"}))

    def test_proxy_change_notice_rereads_the_routes(self):
        self.settings(self.cli_proxy_settings(4567))
        answer = self.json_call("POST", "/api/notify-proxy-change", {})
        self.assertEqual(answer["providers"]["gemini"], {"mode": "cli_proxy", "proxy_url": "http://127.0.0.1:4567"})
        self.assertEqual(answer["providers"]["openai"], {"mode": "api_key", "proxy_url": ""})

    def test_default_prompts_are_the_project_prompt_files(self):
        prompts = self.json_call("GET", "/api/default-prompts")["prompts"]
        expected = {f.stem: f.read_text(encoding="utf-8") for f in (SERVER_DIR / "prompts").glob("*.md")}
        self.assertTrue(expected)
        self.assertEqual(prompts, expected)


class UvSyncTests(TempHomeTest):
    def sync(self, directory, *extras):
        args = [str(UV), "sync"]
        for extra in extras:
            args += ["--extra", extra]
        args += ["--directory", str(directory), "--python-preference", "managed"]
        return subprocess.run(args, cwd=self.home, env=child_env(self.home, UV_PROJECT_ENVIRONMENT=str(self.venv)),
                              capture_output=True, text=True, timeout=120)

    def setUp(self):
        super().setUp()
        self.venv = self.home / "server-venv"

    def test_sync_creates_the_environment_and_reports_progress_lines(self):
        done = self.sync(SERVER_DIR, "omniparser", "cpu")
        self.assertEqual(done.returncode, 0, done.stderr)
        config = (self.venv / "pyvenv.cfg").read_text()
        self.assertIn("include-system-site-packages = true", config)
        lines = done.stderr.splitlines()
        for prefix in ("Resolved ", "Prepared ", "Installed "):
            self.assertTrue(any(line.startswith(prefix) for line in lines), (prefix, lines))
        self.assertIn(" + fastapi==", done.stderr)
        again = self.sync(SERVER_DIR, "omniparser", "cpu")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn("Creating virtual environment", again.stderr)

    def test_sync_failures(self):
        broken = self.home / "broken"
        write_file(broken / "pyproject.toml",
                   '[project]\nname = "x"\nversion = "1"\ndependencies = ["surely-not-installed-here>=1"]\n')
        cases = [(self.home / "missing", (), "Failed to change directory to"),
                 (self.home, (), "No `pyproject.toml` found"),
                 (SERVER_DIR, ("gpu-please",), "Extra `gpu-please` is not defined"),
                 (broken, (), "Failed to fetch `surely-not-installed-here`")]
        for directory, extras, message in cases:
            with self.subTest(directory=directory, extras=extras):
                done = self.sync(directory, *extras)
                self.assertEqual(done.returncode, 1)
                self.assertIn(f"error: {message}", done.stderr)
        self.assertFalse((self.home / "missing").exists())

    def test_other_invocations_are_refused(self):
        for args in ([], ["pip", "install", "x"], ["run", "--no-sync", "bash", "-c", "true"],
                     ["run", "--frobnicate", "uvicorn"], ["run", "python", "script.py"], ["sync", "stray"],
                     ["run", "--extra"]):
            with self.subTest(args=args):
                done = subprocess.run([str(UV), *args], env=child_env(self.home), capture_output=True, text=True,
                                      timeout=30)
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.startswith("error: "), done.stderr)


class SetupMlTests(TempHomeTest):
    def setup_ml(self, server_dir, home=None):
        home = home or self.home
        venv = home / "server-venv"
        args = [str(UV), "run", "--directory", str(server_dir), "python", "-m", "tools.setup_ml",
                "--uv-path", str(UV), "--server-dir", str(server_dir), "--venv-dir", str(venv)]
        return subprocess.run(args, cwd=home, env=child_env(home, UV_PROJECT_ENVIRONMENT=str(venv)),
                              capture_output=True, text=True, timeout=60)

    def test_setup_prints_progress_lines_and_installs_the_bundled_skills(self):
        done = self.setup_ml(SERVER_DIR)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        steps = [json.loads(line) for line in lines if line.startswith("{")]
        self.assertEqual([s["stage"] for s in steps], ["project", "environment", "skills", "done"])
        self.assertTrue(all(s["message"] for s in steps))
        bundled = sorted(d.name for d in (SERVER_DIR / "skills").iterdir())
        self.assertEqual(sorted(d.name for d in (self.data / "skills").iterdir()), bundled)
        for name in bundled:
            self.assertIn(f"Installed skill {name}", lines)

    def test_setup_keeps_the_users_skills_and_repeats_the_same_way(self):
        first = self.setup_ml(SERVER_DIR)
        edited = self.data / "skills" / "summarize-page" / "SKILL.md"
        edited.write_text("my own version\n")
        second = self.setup_ml(SERVER_DIR)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(edited.read_text(), "my own version\n")
        self.assertIn("Skill summarize-page already present", second.stdout.splitlines())
        other_home = Path(tempfile.mkdtemp(prefix="standins-home-"))
        self.addCleanup(shutil.rmtree, other_home, ignore_errors=True)
        fresh = self.setup_ml(SERVER_DIR, other_home)
        self.assertEqual(fresh.stdout.replace(str(other_home), "HOME"), first.stdout.replace(str(self.home), "HOME"))

    def test_setup_fails_without_a_project_file(self):
        project = self.home / "project"
        write_file(project / "tools" / "__init__.py", "")
        write_file(project / "tools" / "setup_ml.py", (SERVER_DIR / "tools" / "setup_ml.py").read_text())
        done = self.setup_ml(project)
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot read", done.stderr)


def main():
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    if len(sys.argv) > 1:
        suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:], sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
