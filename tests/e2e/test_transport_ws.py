"""WebSocket transport through the runtime: handshake, frames, ping/pong, close, time-outs,
admission, TLS and partial sends, with raw sockets and Debian's WebSocket clients."""

import asyncio
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest
import websocket
import websockets

from brisa import SLOW, Runtime, bin_dir, eventually, read_head

SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
FAST = {"TaskInterval": 2000}


def request(path="/KorvelWS", protocol=None, version=13, host="127.0.0.1", extra=""):
    lines = [f"GET {path} HTTP/1.1"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines += ["Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {SAMPLE_KEY}",
              f"Sec-WebSocket-Version: {version}"]
    if protocol is not None:
        lines.append(f"Sec-WebSocket-Protocol: {protocol}")
    return ("\r\n".join(lines) + "\r\n" + extra + "\r\n").encode()


def connect(rt):
    s = socket.create_connection(("127.0.0.1", rt.port), timeout=10 * SLOW)
    return s


def upgrade(rt, **kw):
    s = connect(rt)
    s.sendall(request(**kw))
    return s, read_head(s)


def frame(opcode, payload=b"", mask=True, fin=True, length=None, rsv=0):
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    m = 0x80 if mask else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_frame(s):
    """(opcode, payload) of the next server frame; None when the peer closed."""
    def exact(n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf
    h = exact(2)
    if h is None:
        return None
    assert h[1] & 0x80 == 0, "server frames are not masked"
    n = h[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exact(8))[0]
    return h[0], exact(n) if n else b""


def closed_by_peer(s):
    """True when the peer closed the connection (EOF or reset) within the socket time-out."""
    try:
        while True:
            if not s.recv(4096):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def log_lines(rt, n=3000):
    return json.loads(rt.ok(f"log {n}"))


def wait_own_log(rt, text, timeout=10):
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        lines = [l for l in log_lines(rt) if text in l]
        if lines:
            return lines
        time.sleep(0.05)
    raise AssertionError(f"no log line with {text!r}")


def wsc(rt, protocol="KorvelWS", scheme="ws", **kw):
    return websocket.create_connection(f"{scheme}://127.0.0.1:{rt.port}/KorvelWS",
                                       subprotocols=[protocol] if protocol else None, timeout=10 * SLOW, **kw)


# ---- upgrade request and sub-protocol selection

@pytest.mark.parametrize("kw,accepted,echo", [
    ({"protocol": "KorvelWS"}, True, "KorvelWS"),
    ({"protocol": "pELTOws"}, True, "pELTOws"),
    ({"protocol": "PeltoWS.V0.1"}, True, "PeltoWS.V0.1"),
    ({"protocol": "KorvelWS.v0"}, True, "KorvelWS.v0"),
    ({"protocol": "Korvel.V0.1"}, False, None),
    ({"protocol": "K.V0"}, False, None),
    ({"protocol": ".V0"}, False, None),
    ({"protocol": "KorvelWS.V4294967296"}, False, None),
    ({"protocol": "KorvelWS.V0.4294967296"}, False, None),
    ({"protocol": "KorvelWS", "version": 4294967309}, False, None),
    ({"protocol": "KorvelWS", "version": 269}, False, None),
    ({"protocol": "PeltoWS.V0.1.2"}, True, "PeltoWS.V0.1.2"),
    ({"protocol": None}, True, None),
    ({"protocol": "KorvelWS.V0.2"}, False, None),
    ({"protocol": "KorvelWS.V1"}, False, None),
    ({"protocol": "KorvelWS, PeltoWS"}, False, None),
    ({"protocol": "Other"}, False, None),
    ({"protocol": "KorvelWS", "version": 8}, False, None),
    ({"protocol": "KorvelWS", "host": None}, False, None),
])
def test_handshake_accept_key_and_sub_protocol(brisa, kw, accepted, echo):
    rt = brisa(settings={"CmpBrisa": FAST})
    s, resp = upgrade(rt, **kw)
    text = resp.decode()
    if accepted:
        assert text.startswith("HTTP/1.1 101 Switching Protocols\r\n")
        assert f"\r\nSec-WebSocket-Accept: {SAMPLE_ACCEPT}\r\n" in text
        if echo is None:
            assert "Sec-WebSocket-Protocol" not in text
        else:
            assert text.endswith(f"\r\nSec-WebSocket-Protocol: {echo}\r\n\r\n")
    else:
        assert resp == b""
        assert closed_by_peer(s)
    s.close()


def test_upgrade_request_in_pieces_with_white_space(brisa):
    rt = brisa(settings={"CmpBrisa": FAST})
    s = connect(rt)
    req = request(protocol="KorvelWS").replace(b"Upgrade: websocket", b"Upgrade:\t websocket  ")
    for piece in (req[:7], req[7:60], req[60:]):
        s.sendall(piece)
        time.sleep(0.05)
    resp = read_head(s).decode()
    assert resp.startswith("HTTP/1.1 101")
    assert SAMPLE_ACCEPT in resp
    s.sendall(frame(1, b'{"uuid":"7","x":1}'))
    op, payload = read_frame(s)
    assert op == 0x81 and b'"uuid":"7"' in payload
    s.close()


@pytest.mark.parametrize("with_client", [False, True])
def test_opcua_upgrade_refused_without_the_bridge(brisa, with_client):
    settings = {"CmpBrisa": FAST}
    if with_client:
        if not (bin_dir() / "libCmpKorvelOPCUAClient.so").exists():
            pytest.skip("CmpKorvelOPCUAClient not built")
        settings["ComponentManager"] = {"Component.2": "CmpKorvelOPCUAClient"}
    rt = brisa(settings=settings)
    if with_client:
        rt.wait_log(r"Component CmpKorvelOPCUAClient loaded")
    s, resp = upgrade(rt, path="/kWSOPCUA/'opc.tcp://127.0.0.1:4840'", protocol="kWSOPCUA")
    assert resp == b""
    assert closed_by_peer(s)  # the log lines of the refusal come before the close
    needed = [l for l in log_lines(rt) if "The component CmpKorvelOPCUAClient needed." in l]
    assert bool(needed) != with_client


# ---- frames

@pytest.mark.parametrize("size", [1, 125, 126, 20000])
def test_text_frames_of_each_header_size(brisa, size):
    """Requests of each header size reach the request layer, whose echo comes back whole."""
    rt = brisa(settings={"CmpBrisa": FAST})
    ws = wsc(rt)
    body = json.dumps({"uuid": "1", "x": ""})
    req = body[:-2] + "y" * (size - len(body)) + body[-2:] if size >= len(body) else "[" * size
    if size < len(body):
        ws.send(req)  # not JSON: the layer refuses it and the server closes with 1002
        op, data = ws.recv_data(control_frame=True)
        assert op == websocket.ABNF.OPCODE_CLOSE and data[:2] == b"\x03\xea"
        return
    ws.send(req)
    reply = json.loads(ws.recv())
    assert reply["uuid"] == "1" and reply["x"] == "y" * (size - len(body))
    wait_own_log(rt, "=>" + req[:40])
    ws.close()


def test_64_bit_length_frame_is_delivered_in_parts(brisa):
    rt = brisa(settings={"CmpBrisa": FAST})
    s, resp = upgrade(rt, protocol="KorvelWS")
    assert resp.startswith(b"HTTP/1.1 101")
    s.sendall(frame(1, b"a" * 70000))
    # the first 65,536 bytes are delivered on their own; the request layer refuses them as too big
    op, payload = read_frame(s)
    assert op == 0x88 and payload[:2] == struct.pack(">H", 1009)
    wait_own_log(rt, "Request of 65536 bytes refused.")
    assert closed_by_peer(s)


def test_length_of_2_to_the_32_or_more_is_refused(brisa):
    rt = brisa(settings={"CmpBrisa": FAST})
    s, _ = upgrade(rt, protocol="KorvelWS")
    # 2^32 + 20: read as its low 32 bits it would be a complete frame of 20 bytes
    s.sendall(bytes([0x81, 0x7F]) + struct.pack(">Q", (1 << 32) + 20) + b'{"uuid":"u","x":2}  ')
    op, payload = read_frame(s)
    assert (op, payload[:2]) == (0x88, struct.pack(">H", 1009))
    s.close()


def test_fragmented_message_is_answered_once(brisa):
    rt = brisa(settings={"CmpBrisa": FAST})
    s, _ = upgrade(rt, protocol="KorvelWS")
    whole = b'{"uuid":"a","x":1}'
    s.sendall(frame(1, whole, fin=False) + frame(0, b""))
    s.sendall(frame(1, b'{"uuid":"b",', fin=False) + frame(9, b"p") + frame(0, b'"x"', fin=False) + frame(0, b":2}"))
    s.sendall(frame(1, b'{"uuid":"c","x":3}'))
    got = []
    while len(got) < 4:
        op, payload = read_frame(s)
        got.append((op, payload if op == 0x8A else json.loads(payload)["uuid"]))
    # the ping between the fragments is answered before the message it interrupts
    assert got == [(0x81, "a"), (0x8A, b"p"), (0x81, "b"), (0x81, "c")]
    s.close()


@pytest.mark.parametrize("frames", [
    [frame(1, b"a" * 40000, fin=False), frame(0, b"b" * 40000)],     # joined it would not fit
    [frame(1, b"a" * 10, fin=False), frame(0, b"b" * 70000)],
])
def test_fragmented_message_over_the_limit_is_refused_whole(brisa, frames):
    rt = brisa(settings={"CmpBrisa": FAST})
    s, _ = upgrade(rt, protocol="KorvelWS")
    s.sendall(b"".join(frames))
    op, payload = read_frame(s)
    assert (op, payload[:2]) == (0x88, struct.pack(">H", 1009))
    s.close()


@pytest.mark.parametrize("size,fragments,served", [
    (32767, 1, True),
    (32767, 3, True),
    (32768, 1, False),
    (40000, 2, False),  # joined it fits the receive buffer, not the request layer
])
def test_requests_longer_than_32767_bytes_are_closed_as_too_big(brisa, size, fragments, served):
    rt = brisa(settings={"CmpBrisa": FAST})
    body = json.dumps({"uuid": "1", "x": ""})
    req = body[:-2] + "y" * (size - len(body)) + body[-2:]
    step = -(-size // fragments)
    parts = [req[i:i + step] for i in range(0, size, step)]

    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{rt.port}/KorvelWS", subprotocols=["KorvelWS"],
                                      max_size=None) as ws:
            await ws.send(parts if fragments > 1 else req)
            try:
                return json.loads(await asyncio.wait_for(ws.recv(), 10 * SLOW)), None
            except websockets.ConnectionClosed as e:
                return None, e
    reply, closed = asyncio.run(run())
    if served:
        assert closed is None and reply["x"] == "y" * (size - len(body))
        return
    assert reply is None and closed.rcvd is not None and closed.rcvd.code == 1009
    assert closed.sent is not None  # the client answered: a complete close handshake
    wait_own_log(rt, f"Request of {size} bytes refused. Max 32767 bytes are allowed.")


@pytest.mark.parametrize("frames", [
    [frame(0, b'{"uuid":"u","x":1}')],                                 # continuation of nothing
    [frame(1, b'{"uuid":"u",', fin=False), frame(1, b'"x":1}')],      # a new message inside one
])
def test_fragments_out_of_order_fail_the_connection(brisa, frames):
    rt = brisa(settings={"CmpBrisa": FAST})
    s, _ = upgrade(rt, protocol="KorvelWS")
    s.sendall(b"".join(frames))
    op, payload = read_frame(s)
    assert (op, payload[:2]) == (0x88, struct.pack(">H", 1002))
    s.close()


def test_unmasked_and_empty_frames(brisa):
    rt = brisa(settings={"CmpBrisa": FAST})
    s, _ = upgrade(rt, protocol="KorvelWS")
    s.sendall(frame(1, b'{"uuid":"u","x":2}', mask=False) + frame(1, b"") + frame(1, b'{"uuid":"v","x":2}'))
    for uuid in (b'"uuid":"u"', b'"uuid":"v"'):
        op, payload = read_frame(s)
        assert op == 0x81 and uuid in payload
    s.close()


# ---- what a frame may be: a frame the protocol forbids fails the connection with the status of its fault.
# The server sends its close frame and ends the TCP connection at once: it neither waits for the client's
# answer nor serves anything behind the frame (here a request in the same write).

REQ = b'{"uuid":"r","x":1}'
BEHIND = frame(1, REQ)


def cut_frame(payload, rest):
    """A text frame announcing payload and rest, of which only payload is sent here (rest comes behind)."""
    return frame(1, payload, length=len(payload) + len(rest))


REFUSED = [
    ("RSV1", [frame(1, REQ, rsv=4)], 1002),
    ("RSV2", [frame(1, REQ, rsv=2)], 1002),
    ("RSV3", [frame(1, REQ, rsv=1)], 1002),
    ("RSV1 binary", [frame(2, REQ, rsv=4)], 1002),
    ("RSV all ping", [frame(9, b"p", rsv=7)], 1002),
    ("RSV3 close", [frame(8, b"\x03\xe8", rsv=1)], 1002),
] + [("opcode %d" % op, [frame(op, b"x")], 1002) for op in (3, 4, 5, 6, 7, 11, 12, 13, 14, 15)] + [
    ("opcode 3 empty", [frame(3)], 1002),
    ("fragmented ping", [frame(9, b"p", fin=False), frame(0, b"q")], 1002),
    ("ping of 126 bytes", [frame(9, b"p" * 126)], 1002),
    ("close of 126 bytes", [frame(8, b"\x03\xe8" + b"r" * 124)], 1002),
    ("continuation of nothing", [frame(0, REQ)], 1002),
    ("message inside a message", [frame(1, b'{"uuid":', fin=False), frame(1, REQ)], 1002),
    ("overlong", [frame(1, b'{"uuid":"r","x":"\xc0\xaf"}')], 1007),
    ("overlong of 3", [frame(1, b'{"uuid":"r","x":"\xe0\x9f\xbf"}')], 1007),
    ("surrogate", [frame(1, b'{"uuid":"r","x":"\xed\xa0\x80"}')], 1007),
    ("U+110000", [frame(1, b'{"uuid":"r","x":"\xf4\x90\x80\x80"}')], 1007),
    ("F5", [frame(1, b'{"uuid":"r","x":"\xf5"}')], 1007),
    ("cut at the end", [frame(1, REQ + b"\xe2\x82")], 1007),
    ("cut by an empty last fragment", [frame(1, REQ + b"\xf0\x90", fin=False), frame(0, b"")], 1007),
    ("E0 80 over two fragments", [frame(1, b'{"uuid":"r","x":"\xe0', fin=False), frame(0, b'\x80"}')], 1007),
    ("surrogate over three fragments", [frame(1, b'{"x":"\xed', fin=False), frame(0, b"\xbf", fin=False),
                                        frame(0, b'\xbf"}')], 1007),
    # fail fast: at the first fragment that cannot begin valid UTF-8, though its message never ends
    # (otherwise the request behind it would come as a new message inside it: 1002)
    ("first fragment", [frame(1, b'{"uuid":"r","x":"\xed\xa0\x80', fin=False)], 1007),
    # ... and within a frame, before the rest of it has come (the request behind it would be its rest)
    ("first bytes of a frame", [cut_frame(b'{"uuid":"r","x":"\xc0', BEHIND)], 1007),
    ("close reason", [frame(8, b"\x03\xe8\xff")], 1007),
    ("close reason cut", [frame(8, b"\x03\xe8ok\xce")], 1007),
    ("close reason surrogate", [frame(8, b"\x03\xe8\xed\xa0\x80")], 1007),
]


@pytest.fixture(scope="module")
def frames_rt(tmp_path_factory):
    rt = Runtime(tmp_path_factory.mktemp("frames"), settings={"CmpBrisa": FAST}).start()
    yield rt
    rt.stop()


def waits_for_close_answers(rt):
    """How often the server has waited for the answer to its close frame (the runtime's whole log)."""
    return len([line for line in log_lines(rt, 100000) if "close indication sent, wait for ack." in line])


@pytest.mark.parametrize("frames,status", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_frames_fail_the_connection(frames_rt, frames, status):
    rt = frames_rt
    waits = waits_for_close_answers(rt)
    s, resp = upgrade(rt, protocol="KorvelWS")
    assert resp.startswith(b"HTTP/1.1 101")
    s.sendall(b"".join(frames) + BEHIND)
    # the close frame with the status alone (a reason that is not UTF-8 is not echoed), nothing before it
    assert read_frame(s) == (0x88, struct.pack(">H", status))
    # then the end of the connection, without the client's answer
    assert closed_by_peer(s)
    assert waits_for_close_answers(rt) == waits
    s.close()


SERVED = [
    # a character of each length, each byte in a fragment of its own
    ("split everywhere", [frame(1, b'{"uuid":"r","x":"', fin=False)] +
     [frame(0, bytes([b]), fin=False) for b in "κ€😀".encode()] + [frame(0, b'"}')], "κ€😀"),
    ("first and last of each length", [frame(1, '{"uuid":"r","x":"\u0080\u07ff\u0800\ud7ff\ue000\uffff'
                                                '\U00010000\U0010ffff"}'.encode())],
     "\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff"),
    # binary messages carry no text rule: read as a request like a text
    ("binary, not UTF-8", [frame(2, b'{"uuid":"r","x":"\xff\xc0\xaf\xed\xa0\x80"}')], None),
]


@pytest.mark.parametrize("frames,x", [c[1:] for c in SERVED], ids=[c[0] for c in SERVED])
def test_utf8_split_anywhere_and_binary_messages_are_served(frames_rt, frames, x):
    s, _ = upgrade(frames_rt, protocol="KorvelWS")
    s.sendall(b"".join(frames))
    op, payload = read_frame(s)
    assert op == 0x81
    reply = json.loads(payload)
    assert reply["uuid"] == "r" and reply.get("x") == x
    s.close()


def test_each_of_ten_pings_in_one_write_gets_its_pong_in_order(frames_rt):
    s, _ = upgrade(frames_rt, protocol="KorvelWS")
    s.sendall(b"".join(frame(9, b"ping %d" % i) for i in range(10)) + BEHIND)
    got = [read_frame(s) for _ in range(11)]
    assert got[:10] == [(0x8A, b"ping %d" % i) for i in range(10)]
    assert got[10][0] == 0x81 and json.loads(got[10][1])["uuid"] == "r"
    s.close()


@pytest.mark.parametrize("payload", [b"", b"alive", bytes(range(125))])
def test_ping_gets_its_pong(brisa, payload):
    rt = brisa(settings={"CmpBrisa": FAST})
    ws = wsc(rt)
    ws.ping(payload)
    op, data = ws.recv_data(control_frame=True)
    assert op == websocket.ABNF.OPCODE_PONG and data == payload
    ws.close()


# ---- close

@pytest.mark.parametrize("body,answer", [
    (b"\x03\xe8bye", b"\x03\xe8bye"),
    (b"", b""),
    (b"\x0f\xa0", b"\x0f\xa0"),          # 4000, a code of the application's range
    (b"\x03\xed", b"\x03\xea"),          # 1005 is never sent: protocol error
    (b"\x03\xe7", b"\x03\xea"),          # 999
    (b"\x13\x88", b"\x03\xea"),          # 5000
    (b"\x03", b"\x03\xea"),               # a one-byte body
])
def test_close_by_the_client_is_echoed_when_valid(brisa, body, answer):
    rt = brisa(settings={"CmpBrisa": FAST})
    ws = wsc(rt)
    ws.send(body, websocket.ABNF.OPCODE_CLOSE)
    op, data = ws.recv_data(control_frame=True)
    assert op == websocket.ABNF.OPCODE_CLOSE and data == answer
    assert closed_by_peer(ws.sock)
    wait_own_log(rt, "Connection closed.(0)")


def test_close_by_the_server_is_clean_for_a_conforming_client(brisa):
    rt = brisa(settings={"CmpBrisa": FAST})

    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{rt.port}/KorvelWS", subprotocols=["KorvelWS"],
                                      max_size=None) as ws:
            await ws.send("[" * 10)  # the request layer refuses it: the server closes with 1002
            with pytest.raises(websockets.ConnectionClosed) as e:
                await asyncio.wait_for(ws.recv(), 10 * SLOW)
            return e.value
    closed = asyncio.run(run())
    assert closed.rcvd is not None and closed.rcvd.code == 1002
    assert closed.sent is not None  # the client answered: a complete close handshake
    wait_own_log(rt, "Connection closed.(0)")


# ---- admission

def test_max_clients(brisa):
    rt = brisa(settings={"CmpBrisa": dict(FAST, MaxClients=2)})
    a, b = wsc(rt), wsc(rt)
    c = connect(rt)
    assert closed_by_peer(c)
    wait_own_log(rt, "Too many clients (2).")
    a.close()
    wait_own_log(rt, "Connection closed.(1)")
    d = wsc(rt)
    d.ping(b"x")
    assert d.recv_data(control_frame=True) == (websocket.ABNF.OPCODE_PONG, b"x")
    for w in (b, d):
        w.close()


def test_port_in_use_fails_the_start(brisa):
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    rt = brisa(settings={"CmpBrisa": dict(FAST, PortNr=port)})
    rt.wait_log(r"Could not initialize the Websocket server\.")
    wait_own_log(rt, f"ERROR on binding to port {port}")
    wait_own_log(rt, "kWS_SOCKET init failed.")
    blocker.close()


# ---- time-outs (20 s each, run side by side)

def test_handshake_and_http_only_time_outs(brisa):
    rt = brisa(settings={"CmpBrisa": FAST})
    silent = connect(rt)
    silent.sendall(b"GET /KorvelWS HTTP/1.1\r\nHost: x\r\n")  # never completed
    idle, resp = upgrade(rt)                                  # bound to "http-only"
    assert resp.startswith(b"HTTP/1.1 101")
    silent.settimeout(40 * SLOW)
    idle.settimeout(40 * SLOW)
    assert closed_by_peer(silent)
    op, payload = read_frame(idle)
    assert op == 0x88 and payload == b"\x03\xe9"  # 1001
    idle.sendall(frame(8, payload))
    assert closed_by_peer(idle)
    wait_own_log(rt, "TIMEDOUT WAITING on 1 ")
    wait_own_log(rt, "TIMEDOUT WAITING on 3 ")


# ---- partial sends

def test_slow_reader_gets_every_frame_whole_and_in_order(brisa):
    rt = brisa(settings={"CmpBrisa": FAST})
    ws = wsc(rt, sockopt=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
    count = 60
    for i in range(count):
        ws.send(json.dumps({"uuid": str(i), "x": chr(65 + i % 26) * (20000 + i)}))
    wait_own_log(rt, "new partial sent")
    wait_own_log(rt, "sending new, pending truncated ....")  # later replies queue behind the rest
    for i in range(count):
        reply = json.loads(ws.recv())
        assert reply["uuid"] == str(i)
        assert reply["x"] == chr(65 + i % 26) * (20000 + i)
        time.sleep(0.002)
    ws.close()


def slow_reader(rt):
    """A raw client upgraded to "KorvelWS" with a receive buffer of 4 KB: its replies soon wait unsent."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(20 * SLOW)
    s.connect(("127.0.0.1", rt.port))
    s.sendall(request(protocol="KorvelWS"))
    assert read_head(s).startswith(b"HTTP/1.1 101")
    return s


def test_requests_are_not_read_while_replies_wait_unsent(brisa):
    # The client reads nothing for a while: without the keep-alive, which ends a connection whose unsent
    # replies do not move for its span.
    rt = brisa(settings={"CmpBrisa": dict(FAST, PingTime=0)})
    s = slow_reader(rt)
    count, size = 300, 20000      # about 6 MB of replies (each echoes its request)
    frames = [frame(1, json.dumps({"uuid": str(i), "x": "y" * size}).encode()) for i in range(count)]
    sender = threading.Thread(target=lambda: s.sendall(b"".join(frames)), daemon=True)
    sender.start()
    sender.join(8 * SLOW)         # the server stops reading well before all requests are in
    held = json.loads(rt.ok("mem")).get("CmpBrisa", {}).get("bytes", 0)
    assert held < 2 * 1024 * 1024, f"{held} bytes held for one client that does not read"
    for i in range(count):
        op, payload = read_frame(s)
        assert op == 0x81 and json.loads(payload)["uuid"] == str(i)
    sender.join(10 * SLOW)
    assert not sender.is_alive()
    # a connection that is not read is no failure of the service loop
    assert not [l for l in log_lines(rt) if "SysSock2Select failed" in l]
    s.close()


def test_close_behind_an_unsent_rest_is_clean_for_a_conforming_client(brisa):
    """A close the server asks for while replies are still unsent comes after the last of them."""
    rt = brisa(settings={"CmpBrisa": FAST})
    count = 20  # replies stay below the bound at which the server stops reading

    async def run():
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", rt.port))
        async with websockets.connect(f"ws://127.0.0.1:{rt.port}/KorvelWS", subprotocols=["KorvelWS"],
                                      sock=sock, max_size=None, max_queue=1) as ws:
            for i in range(count):
                await ws.send(json.dumps({"uuid": str(i), "x": chr(65 + i % 26) * (20000 + i)}))
            await ws.send("[" * 10)  # refused by the request layer: the server closes with 1002
            await asyncio.to_thread(wait_own_log, rt, "entering WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE")
            replies = [json.loads(await asyncio.wait_for(ws.recv(), 10 * SLOW)) for _ in range(count)]
            with pytest.raises(websockets.ConnectionClosed) as e:
                await asyncio.wait_for(ws.recv(), 10 * SLOW)
            return replies, e.value
    replies, closed = asyncio.run(run())
    assert [r["uuid"] for r in replies] == [str(i) for i in range(count)]
    assert all(r["x"] == chr(65 + i % 26) * (20000 + i) for i, r in enumerate(replies))
    assert closed.rcvd is not None and closed.rcvd.code == 1002
    assert closed.sent is not None  # the client answered: a complete close handshake
    wait_own_log(rt, "Connection closed.(0)")


def server_unread(rt, client):
    """Bytes of client's connection that the server's socket has received and the server not read (the
    kernel's receive queue, /proc/net/tcp); None when that socket is gone."""
    port = client.getsockname()[1]
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        f = line.split()
        if int(f[1].split(":")[1], 16) == rt.port and int(f[2].split(":")[1], 16) == port:
            return int(f[4].split(":")[1], 16)
    return None


def test_a_failed_connection_behind_unsent_replies_reads_nothing_more(brisa):
    """A client that does not read its replies fails its connection and keeps sending: the server reads
    none of it, logs nothing for it, and ends the connection at the bound of its unsent rest."""
    rt = brisa(settings={"CmpBrisa": FAST})
    s = slow_reader(rt)
    count = 20  # replies stay below the bound at which requests wait unread
    s.sendall(b"".join(frame(1, json.dumps({"uuid": str(i), "x": "y" * 20000}).encode()) for i in range(count)) +
              frame(9, b"p", rsv=4))
    failed = "entering WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE"  # the close waits behind the replies
    wait_own_log(rt, "Frame with RSV bits 4 refused")
    wait_own_log(rt, failed)
    for sent in range(1, 21):
        s.sendall(b"z")
        assert eventually(lambda: server_unread(rt, s) == sent, 5), f"{sent} sent, {server_unread(rt, s)} unread"
    # nor is anything logged for it while its rest does not move, in service after service: only a send
    # that moved some of the rest (the client's kernel may still take a little) says so
    moved = ("partial send moved on by", "Send not complete, socket:")
    lines = log_lines(rt, 100000)
    after = lines[max(i for i, line in enumerate(lines) if failed in line) + 1:]
    assert not [line for line in after if not any(m in line for m in moved)]
    # the others are served meanwhile
    other = wsc(rt)
    other.send(json.dumps({"uuid": "o"}))
    assert json.loads(other.recv())["uuid"] == "o"
    other.close()
    wait_own_log(rt, "TIMEDOUT WAITING on 4 ", timeout=30)
    # what had arrived is dropped at the close: the connection ends in order, not with a reset
    got = 0
    while chunk := s.recv(65536):
        got += len(chunk)
    assert 0 < got < count * 20000
    s.close()


# ---- TLS

def tls_settings(tmp_path):
    """Settings of the TLS configuration "WebServer" with a fresh certificate for localhost, and its path."""
    make_cert = Path(__file__).resolve().parents[2] / "scripts" / "make-cert.sh"
    subprocess.run([str(make_cert), str(tmp_path), "ws"], check=True)
    crt, key = tmp_path / "ws.crt", tmp_path / "ws.key"
    return {"Tls.WebServer": {"Certificate": crt, "PrivateKey": key}}, crt


def test_tls_handshake_and_frames(brisa, tmp_path):
    tls, crt = tls_settings(tmp_path)
    rt = brisa(settings={"CmpBrisa": dict(FAST, ConnectionType=1), **tls})
    rt.wait_log(r"ConnectionType : WSS ONLY")
    rt.wait_log(rf"      Port : {rt.port}$")
    ctx = ssl.create_default_context(cafile=str(crt))

    async def run():
        async with websockets.connect(f"wss://127.0.0.1:{rt.port}/KorvelWS", subprotocols=["KorvelWS"],
                                      ssl=ctx) as ws:
            assert ws.subprotocol == "KorvelWS"
            await ws.send(json.dumps({"uuid": "t", "x": "z" * 30000}))
            reply = json.loads(await asyncio.wait_for(ws.recv(), 10 * SLOW))
            pong = await ws.ping(b"tls")
            await asyncio.wait_for(pong, 10 * SLOW)
            return reply
    reply = asyncio.run(run())
    assert reply["uuid"] == "t" and reply["x"] == "z" * 30000
    wait_own_log(rt, "Connection closed.(0)")


def answered(address, port, crt=None):
    """The uuid of the reply to one request on address:port, over wss with the certificate crt when given."""
    scheme, sslopt = ("wss", {"ca_certs": str(crt), "check_hostname": False}) if crt else ("ws", None)
    ws = websocket.create_connection(f"{scheme}://{address}:{port}/KorvelWS", subprotocols=["KorvelWS"],
                                     timeout=10 * SLOW, sslopt=sslopt)
    try:
        ws.send(json.dumps({"uuid": address}))
        return json.loads(ws.recv())["uuid"]
    finally:
        ws.close()


LOOPBACK = {"CmpWebServer": {"BindAddress": "127.0.0.1"}}


# The component binds its own listener to every address; the runtime's BindAddress ([SysSock], else the web
# server's) decides which that is, plain and TLS alike.
@pytest.mark.parametrize("secure,settings,bound,reached,refused", [
    pytest.param(False, {}, "0.0.0.0", ["127.0.0.1", "127.0.0.2"], [], id="ws-every-address"),
    pytest.param(False, LOOPBACK, "127.0.0.1", ["127.0.0.1"], ["127.0.0.2"], id="ws-web-server-address"),
    pytest.param(True, LOOPBACK, "127.0.0.1", ["127.0.0.1"], ["127.0.0.2"], id="wss-web-server-address"),
    pytest.param(True, {**LOOPBACK, "SysSock": {"BindAddress": "127.0.0.2"}}, "127.0.0.2", ["127.0.0.2"],
                 ["127.0.0.1"], id="wss-own-address"),
])
def test_own_listener_listens_where_the_runtime_binds(brisa, tmp_path, secure, settings, bound, reached, refused):
    tls, crt = tls_settings(tmp_path) if secure else ({}, None)
    rt = brisa(settings={"CmpBrisa": dict(FAST, ConnectionType=int(secure)), **tls, **settings})
    for address in reached:
        assert answered(address, rt.port, crt) == address
    for address in refused:
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection((address, rt.port), timeout=10 * SLOW).close()
    rt.wait_log(rf"SysSock: port {rt.port} bound to {re.escape(bound)}\.$")


def test_a_bad_bind_address_fails_the_own_listener(brisa):
    rt = brisa(settings={"CmpBrisa": FAST, "SysSock": {"BindAddress": "127.0.0.300"}})
    rt.wait_log(r"SysSock: BindAddress 127\.0\.0\.300 is not an IPv4 address")
    rt.wait_log(r"Could not initialize the Websocket server\.")
    wait_own_log(rt, f"ERROR on binding to port {rt.port}")
