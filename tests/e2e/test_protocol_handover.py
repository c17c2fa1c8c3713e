"""Connections handed over by the runtime's web server."""

import socket
import threading
import time

import pytest
import websocket

from protocol_client import ask, connect, log_lines

NOT_LOGGED_IN = '{"error":{"nr":16,"msg":"Please log in."}}}'


def raw_upgrade(port, version="13", protocol="KorvelWS"):
    """Sends an upgrade request by hand; returns what the server answered before closing (or 4 s)."""
    with socket.create_connection(("127.0.0.1", port), timeout=4) as s:
        s.sendall((f"GET /KorvelWS HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: {version}\r\n"
                   f"Sec-WebSocket-Protocol: {protocol}\r\n\r\n").encode())
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        return data.decode(errors="replace")


def test_without_own_port_clients_come_through_the_web_server(brisa):
    rt = brisa(settings={"CmpBrisa": {"PortNr": None}})
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", rt.port), timeout=2).close()
    for protocol, path in (("KorvelWS", "/KorvelWS"), ("PeltoWS", "/PeltoWS"), ("PeltoWS", "/KorvelWS")):
        ws = connect(rt, "web", protocol, path)
        assert ask(ws, '{"uuid":"w","alive":1}') == '{"uuid":"w","alive":' + NOT_LOGGED_IN
        ws.close()
    assert any("Request forwarded from 3S - WebServer." in line for line in log_lines(rt))


def test_hand_over_admission_and_refused_handshakes(brisa):
    rt = brisa(settings={"CmpBrisa": {"MaxClients": 1}})
    first = connect(rt, "own")
    with pytest.raises((websocket.WebSocketException, OSError)):
        connect(rt, "web")
    lines = log_lines(rt)
    assert any("Too many clients (1)." in line for line in lines)
    assert any("Callback denied network connection." in line for line in lines)
    first.close()
    # Handshakes the transport refuses give the record back: the one client slot stays usable.
    for _ in range(3):
        assert not raw_upgrade(rt.web_port, version="8").startswith("HTTP/1.1 101")
    ws = None
    deadline = time.monotonic() + 10
    while ws is None:
        try:
            ws = connect(rt, "web")
        except (websocket.WebSocketException, OSError):
            # the first client's close may still be in progress
            assert time.monotonic() < deadline
            time.sleep(0.05)
    assert ask(ws, '{"uuid":"h","alive":1}') == '{"uuid":"h","alive":' + NOT_LOGGED_IN
    ws.close()


def test_upgrade_before_imports_are_bound_is_refused_without_a_crash(brisa):
    rt = brisa(settings={"CmpBrisa": {"PortNr": None}, "ComponentManager": {"ImportDelayMs": 3000}}, start=False)
    starter = threading.Thread(target=rt.start)
    starter.start()
    try:
        while rt.proc is None:
            time.sleep(0.01)
        rt.wait_log(r"imports bound in 3000 ms")
        # The handlers are exported now, the imports not yet bound.
        assert raw_upgrade(rt.web_port) == ""
        assert rt.running()
    finally:
        starter.join()
    ws = connect(rt, "web")
    assert ask(ws, '{"uuid":"w","alive":1}') == '{"uuid":"w","alive":' + NOT_LOGGED_IN
    ws.close()
