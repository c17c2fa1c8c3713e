"""WebSocket client side of the request-layer tests (Debian's python3-websocket)."""

import hashlib
import json
import os

import websocket

from brisa import SLOW, eventually

# How a client reaches the server: its own port, or the runtime's web server (hand-over).
VIAS = ("own", "web")


def password_hash(password, iterations=1000):
    salt = os.urandom(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
    return f"pbkdf2-sha256${iterations}${salt.hex()}${digest.hex()}"


def connect(rt, via="own", protocol="KorvelWS", path=None):
    port = rt.port if via == "own" else rt.web_port
    path = path or ("/PeltoWS" if protocol == "PeltoWS" else "/KorvelWS")
    return websocket.create_connection(f"ws://127.0.0.1:{port}{path}", subprotocols=[protocol],
                                       timeout=10 * SLOW)


def ask(ws, text):
    """Sends one request, returns the reply text; every reply must be valid JSON."""
    ws.send(text)
    reply = ws.recv()
    json.loads(reply)
    return reply


def ask_json(ws, request):
    return json.loads(ask(ws, json.dumps(request, separators=(",", ":"))))


def close_code(ws):
    """Reads until the server's close frame; returns its status code."""
    while True:
        opcode, data = ws.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            return int.from_bytes(data[:2], "big") if len(data) >= 2 else None


def login(ws, name, password, context=None, uuid="L"):
    body = {"name": name, "password": password}
    if context is not None:
        body["context"] = context
    return ask_json(ws, {"uuid": uuid, "login": body})


def request_text(command, uuid, token, **members):
    """The text of a request: the members (name=JSON text, in this order), then the token."""
    body = "".join('"%s":%s,' % (name, text) for name, text in members.items())
    return '{"uuid":"%s","%s":{%s"authtoken":"%s"}}' % (uuid, command, body, token)


def session(rt, user="u", password="pw", context=None, protocol="KorvelWS"):
    """A connection logged in as user: (ws, authtoken). The PLC program registers its login check
    shortly after the start, so the login is tried until it is taken."""
    ws = connect(rt, protocol=protocol)
    assert eventually(lambda: "authtoken" in login(ws, user, password, context)["login"])
    return ws, login(ws, user, password, context)["login"]["authtoken"]


def log_lines(rt, n=400):
    return json.loads(rt.ok(f"log {n}"))


def error_tail(nr, msg):
    """The end of an error reply: the error object and the closing of the command's and the reply's objects."""
    return '"error":{"nr":%d,"msg":"%s"}}}' % (nr, msg)


def in_order(expected, lines):
    """True when every expected text stands in one of the lines, in this order."""
    it = iter(lines)
    return all(any(text in line for line in it) for text in expected)


def no_constant(name):
    raise ValueError("not JSON: " + name)


def frame_opcode(data):
    """The opcode to send request bytes with: a text frame when they are UTF-8, else a binary frame (the server
    fails a text frame that is no UTF-8 with 1007; a binary one it reads as a request all the same)."""
    try:
        data.decode("utf-8")
        return websocket.ABNF.OPCODE_TEXT
    except UnicodeDecodeError:
        return websocket.ABNF.OPCODE_BINARY


def ask_strict(ws, request):
    """Sends one request (text, or bytes, see frame_opcode) and returns its reply text, which must be
    valid UTF-8 (the client library checks text frames) and strict JSON (no control characters in
    strings, no NaN or Infinity)."""
    if isinstance(request, bytes):
        ws.send(request, opcode=frame_opcode(request))
    else:
        ws.send(request)
    reply = ws.recv()
    json.loads(reply, parse_constant=no_constant)
    return reply
