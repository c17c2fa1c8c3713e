"""Shared parts of the request tests: a runtime program with a test application, and a client.

    rt = runtime_fixture(APP, sections=ADMIN)   # in a test module: its module-scoped runtime
    def test_x(rt, client): ...                 # client: a logged-in Client of rt (conftest.py)
    client.raw("browse", path='"DP:"')          # the reply text of a request, checked to be JSON
"""
import contextlib
import hashlib
import json
import tempfile
import time

import pytest
import websocket

import brisa
from frame_util import closed_by_server
from protocol_client import request_text

SANITIZE = brisa.SANITIZE
USER, PASSWORD = "tester", "secret"
PARAMETER_SERVER_FUNCTIONS = ["ParameterServerGet", "ParameterServerSet", "ParameterServerGetInfo",
                              "ParameterServerCall", "ParameterServerGetNamespace",
                              "ParameterServerGetCountOfNamespaces"]


def password_hash(password, salt=b"0123456789abcdef", iterations=1000):
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
    return "pbkdf2-sha256$%d$%s$%s" % (iterations, salt.hex(), digest.hex())


class Runtime:
    """brisa-runtime (harness of brisa.py) with a test application and [CmpBrisa] settings."""

    def __init__(self, app, settings=None, parameter_server=True, sections=None):
        app = dict(app)
        app.setdefault("plc", {"login": {"users": [{"name": USER, "hash": password_hash(PASSWORD)}]}})
        hidden = [] if parameter_server else PARAMETER_SERVER_FUNCTIONS
        extra = dict(sections or {})
        sections = {"ComponentManager": {"Hide.%d" % (i + 1): name for i, name in enumerate(hidden)},
                    "CmpBrisa": dict(settings or {})}
        sections.update(extra)
        self.rt = brisa.Runtime(tempfile.mkdtemp(prefix="brisa-get-"), settings=sections, app=app)
        self.rt.start()
        self.port = self.rt.port
        self._wait_ready()

    def _wait_ready(self):
        deadline = time.monotonic() + (60 if SANITIZE else 20)
        while time.monotonic() < deadline:
            try:
                c = self.client(login=False)
                c.close()
                break
            except (OSError, websocket.WebSocketException):
                time.sleep(0.05)
        else:
            raise RuntimeError("brisa-runtime did not open its port")
        # The PLC program registers its login check a moment after the runtime started.
        brisa.plc_started(self.rt, max(1.0, deadline - time.monotonic()))

    def command(self, line):
        """One console command; returns its reply line."""
        return self.rt.console(line)

    console = command

    def log(self):
        return self.rt.log()

    def change_application(self, command="event download"):
        """The console's application event, then the wait for the service cycle that drops every session:
        a client that connected after the event but before that cycle would be dropped with them, so a
        session made before the event shows when it has run."""
        canary = self.client(login=False)
        try:
            assert self.command(command) == "OK"
            assert closed_by_server(canary.ws, 20 * brisa.SLOW)
        finally:
            canary.close()

    def client(self, login=True, protocol="KorvelWS", sockopt=()):
        return Client(self.port, login, protocol, sockopt)

    def stop(self):
        self.rt.stop()


@contextlib.contextmanager
def running(app, **kwargs):
    """A Runtime(app, **kwargs) for a with block, stopped at its end."""
    r = Runtime(app, **kwargs)
    try:
        yield r
    finally:
        r.stop()


def runtime_fixture(app, **kwargs):
    """A module-scoped fixture: one Runtime(app, **kwargs) for the module's tests, stopped after them.
    Assign it to the fixture's name: `rt = runtime_fixture(APP)`."""
    @pytest.fixture(scope="module")
    def fixture():
        with running(app, **kwargs) as r:
            yield r
    return fixture


class Client:
    """A "KorvelWS" or "PeltoWS" client (websocket-client)."""

    def __init__(self, port, login=True, protocol="KorvelWS", sockopt=()):
        self.ws = websocket.create_connection("ws://127.0.0.1:%d/%s" % (port, protocol), subprotocols=[protocol],
                                              timeout=30 if SANITIZE else 10, sockopt=sockopt)
        self.n = 0
        self.token = None
        if login:
            reply = self.request({"login": {"name": USER, "password": PASSWORD}})
            self.token = reply["login"]["authtoken"]

    def send_text(self, text):
        self.ws.send(text)
        return self.ws.recv()

    def request(self, body):
        self.n += 1
        msg = dict(uuid=str(self.n))
        msg.update(body)
        raw = self.send_text(json.dumps(msg))
        reply = json.loads(raw)
        assert reply["uuid"] == str(self.n)
        return reply

    def raw(self, command, token=None, uuid=None, **members):
        """Sends a request (see protocol_client.request_text: members are JSON texts, in order) and returns
        the reply text, which must be JSON. The uuid is the client's next number unless given; the token
        the session's unless given."""
        if uuid is None:
            self.n += 1
            uuid = str(self.n)
        reply = self.send_text(request_text(command, uuid, self.token if token is None else token, **members))
        json.loads(reply)
        return reply

    def get_raw(self, paths, token=None):
        """The reply text of a "get"."""
        return self.raw("get", token, paths=json.dumps(paths, ensure_ascii=False))

    def get(self, paths):
        return json.loads(self.get_raw(paths))["get"]

    def close(self):
        self.ws.close()
