"""Client side of the OPC UA bridge tests: a runtime with both components and "kWSOPCUA" sessions."""

import json
import socket
import threading
import time
from urllib.parse import quote

import websocket

from brisa import SLOW
from protocol_client import ask, ask_json  # noqa: F401  (re-exported)

# The OPC UA servers of the tests listen on loopback: every port of it is allowed.
UA_COMPONENTS = {"ComponentManager": {"Component.2": "CmpKorvelOPCUAClient"},
                 "CmpBrisa": {"EnableLogger": 1, "OPCUAEndpoint.1": "opc.tcp://127.0.0.1:*",
                              "OPCUAEndpoint.2": "opc.tcp://localhost:*"}}


def bridge_settings(extra=None):
    merged = {k: dict(v) for k, v in UA_COMPONENTS.items()}
    for section, keys in (extra or {}).items():
        merged.setdefault(section, {}).update(keys)
    return merged


def upgrade_path(url, user=None, password=None, encode=True):
    path = f"/kWSOPCUA/'{url}'"
    for seg in (user, password):
        if seg is not None:
            path += "/" + (quote(seg, safe="") if encode else seg)
    return path


def connect(rt, url=None, user=None, password=None, path=None, via="own", timeout=10 * SLOW):
    port = rt.port if via == "own" else rt.web_port
    path = path or upgrade_path(url, user, password)
    return websocket.create_connection(f"ws://127.0.0.1:{port}{path}", subprotocols=["kWSOPCUA"], timeout=timeout)


def session(rt, ua, **kw):
    """An open "kWSOPCUA" connection to the test server, logged in: (ws, authtoken)."""
    ws = connect(rt, ua.url, **kw)
    reply = ask_json(ws, {"uuid": "L", "login": {"name": "hmi", "password": ""}})
    return ws, reply["login"]["authtoken"]


def recv_json(ws, timeout=15):
    """The next text frame as JSON; pings (answered by the client library) do not extend the wait."""
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        ws.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            opcode, data = ws.recv_data(control_frame=True)
        finally:
            ws.settimeout(10 * SLOW)
        if opcode == websocket.ABNF.OPCODE_TEXT:
            return json.loads(data)
        assert opcode != websocket.ABNF.OPCODE_CLOSE, "connection closed"
    raise AssertionError("no message in time")


def refused(rt, path):
    """True when the server refuses the upgrade of this request path."""
    try:
        ws = connect(rt, path=path, timeout=15)
    except (websocket.WebSocketException, ConnectionError, OSError):
        return True
    ws.close()
    return False


def wait_logged(rt, text, timeout=20):
    """Waits until the runtime's log holds a line with text (the bridge's tasks log on their own time)."""
    deadline = time.monotonic() + timeout * SLOW
    while True:
        lines = json.loads(rt.ok("log 400"))
        if any(text in line for line in lines):
            return
        assert time.monotonic() < deadline, f"no log line with {text!r}"
        time.sleep(0.05)


def shut(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def pump(src, dst):
    """Passes src's bytes on to dst until either side ends, then ends both."""
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    shut(src, dst)


def silent_endpoint():
    """A listening socket that accepts connections and never answers, and its OPC UA URL."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    silent.settimeout(10)
    return silent, f"opc.tcp://127.0.0.1:{silent.getsockname()[1]}"


class Endpoint:
    """An endpoint of its own in front of the OPC UA server at target: serve() gets each connection."""

    def __init__(self, target):
        self.target = target
        self.listener, self.url = silent_endpoint()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            self.serve(peer)
