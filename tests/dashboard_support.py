"""A dashboard server of the suite's own, on 127.0.0.1, for the checks of the dashboard link.

It answers the four requests the link makes: "/api/test-token" (status 200 with its installation
id for the accepted token, else 401), "/api/submit" (keeps each submitted record tree), and
"/api/sync/project" and "/api/sync/snapshot" (the lists a check puts in `projects` and
`snapshots`, the latter by project id). It also stands in for the usage-reporting endpoint: the
payloads posted to "/api/telemetry" are kept in `telemetry`. A check can force a status per
path or send it on elsewhere (`redirect`), answer a path with a body that is not JSON (`raw`), hold
every answer for `delay` seconds, trickle every answer out one byte every `drip` seconds (from the
part `drip_from` names: the status line, the headers or the body, what comes before it going out at
once; `drip_length` says whether the headers state the body's length), and read back every request
in `requests` and the paths of the answers sent whole in `answered`; `stop` takes it off the
network. A check can also break the answer of a path (`fault`): "short body" states a length of 1,000
bytes, sends 12 and closes, "bad chunked" sends a chunked body whose first chunk size is no number,
"bad gzip" sends a gzip-encoded body that is no gzip data. `huge_json` and `deeply_nested_json` make
bodies for `raw`. The fixture logs the link out after the check.
"""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from vaxo import saas


class DashboardStandIn:
    """The server's state: what it accepts, what it answers and what it received."""

    def __init__(self):
        self.token = "cred-via-signin-goodok"
        self.uuid = "dashboard-installation"
        self.projects = []
        self.snapshots = {}
        self.status = {}
        self.redirect = {}
        self.raw = {}
        self.fault = {}
        self.delay = 0.0
        self.drip = 0.0
        self.drip_from = "status line"
        self.drip_length = True
        self.requests = []
        self.answered = []
        self.submitted = []
        self.telemetry = []
        self.released = threading.Event()
        self.url = ""
        self._server = None
        self._thread = None

    def start(self):
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _handler_class(self))
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def stop(self):
        """Stop answering: later requests find no server."""
        if self._server is None:
            return
        self.released.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        self._server = None

    def answer(self, path: str, body: dict):
        """(status, reply) for a request."""
        self.requests.append((path, body))
        if self.delay:
            self.released.wait(self.delay)
        if path in self.status:
            return self.status[path], {}
        if path in self.redirect:
            return 307, {}
        if path == "/api/telemetry":
            self.telemetry.append(body)
            return 200, {}
        if path == "/api/test-token":
            return (200, {"uuid": self.uuid}) if body.get("token") == self.token else (401, {})
        if body.get("token") != self.token:
            return 403, {}
        if path == "/api/submit":
            self.submitted.append(body["record"])
            return 200, {}
        if path == "/api/sync/project":
            return 200, {"projects": self.projects}
        if path == "/api/sync/snapshot":
            return 200, {"snapshots": self.snapshots.get(body.get("project"), [])}
        return 404, {}


def _handler_class(stand_in: DashboardStandIn):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", 0))
            body = json.loads(self.rfile.read(length) or b"{}")
            status, reply = stand_in.answer(self.path, body)
            payload = stand_in.raw.get(self.path) or json.dumps(reply).encode()
            try:
                if self.path in stand_in.fault:
                    self._broken(status, payload, stand_in.fault[self.path])
                    return
                if stand_in.drip:
                    self._trickle(status, payload)
                    stand_in.answered.append(self.path)
                    return
                self.send_response(status)
                if self.path in stand_in.redirect:
                    self.send_header("Location", stand_in.redirect[self.path])
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
                self.wfile.flush()
            except OSError:
                return  # the client gave up waiting
            stand_in.answered.append(self.path)

        def _broken(self, status, payload, fault):
            """An answer broken as ``fault`` says; the connection closes after it (HTTP/1.0)."""
            headers, body = {
                "short body": ({"Content-Length": "1000"}, payload[:12]),
                "bad chunked": ({"Transfer-Encoding": "chunked"}, b"zz\r\n" + payload + b"\r\n0\r\n\r\n"),
                "bad gzip": ({"Content-Encoding": "gzip", "Content-Length": "16"}, b"this is not gzip"),
            }[fault]
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            for name, value in headers.items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def _trickle(self, status, payload):
            """The answer one byte at a time from the part `drip_from` names, until the server stops."""
            length = f"Content-Length: {len(payload)}\r\n" if stand_in.drip_length else ""
            parts = {
                "status line": f"HTTP/1.0 {status} Trickled\r\n".encode(),
                "headers": f"Content-Type: application/json\r\n{length}\r\n".encode(),
                "body": payload,
            }
            names = list(parts)
            whole = b"".join(parts[name] for name in names[:names.index(stand_in.drip_from)])
            rest = b"".join(parts[name] for name in names[names.index(stand_in.drip_from):])
            self.wfile.write(whole)
            self.wfile.flush()
            for position in range(len(rest)):
                self.wfile.write(rest[position:position + 1])
                self.wfile.flush()
                if stand_in.released.wait(stand_in.drip):
                    raise OSError("the server stopped")

        def log_message(self, *args):
            pass

    return Handler


def huge_json(members: dict, size: int) -> bytes:
    """A JSON object of ``members`` padded with a text member to ``size`` bytes at least."""
    return json.dumps({**members, "padding": "x" * size}).encode()


def deeply_nested_json(depth: int) -> bytes:
    """A JSON list nested ``depth`` levels deep."""
    return b"[" * depth + b"]" * depth


@pytest.fixture
def dashboard():
    stand_in = DashboardStandIn()
    stand_in.start()
    yield stand_in
    saas.logout()
    stand_in.stop()
