"""The runtime's web server: its own answers, the hand-over of upgrade requests to the component
(which then has no listener of its own), routes, and socket faults set in [NetTest]."""

import json
import socket
import time

import pytest
import websocket

from brisa import SLOW, read_head

UNKNOWN = '{"uuid":"1","bogus":1, "error":{"nr":22,"msg":"Unknown request."}}'
SHARED = {"CmpBrisa": {"PortNr": None}}  # default: the web server's port, no own listener


def http(port, text):
    with socket.create_connection(("127.0.0.1", port), timeout=10 * SLOW) as s:
        s.sendall(text.encode())
        data = read_head(s)
    return data.decode(errors="replace")


def ws_connect(port, path, protocol):
    return websocket.create_connection(f"ws://127.0.0.1:{port}{path}", subprotocols=[protocol],
                                       timeout=10 * SLOW)


def test_other_requests_get_404(brisa):
    rt = brisa(settings=SHARED)
    for request in ("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET /KorvelWS HTTP/1.1\r\nHost: x\r\n\r\n",
                    "PUT /PeltoWS HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"):
        assert http(rt.web_port, request).startswith("HTTP/1.1 404 Not Found\r\n"), request


@pytest.mark.parametrize("path,protocol,handler", [
    ("/PeltoWS", "PeltoWS", "PeltoBrisaHandlerV3"),
    ("/KorvelWS", "KorvelWS", "BrisaHandlerV3"),
    ("/PeltoWS", "KorvelWS", "PeltoBrisaHandlerV3"),  # the request text chooses the sub-protocol
])
def test_upgrade_is_handed_over(brisa, path, protocol, handler):
    rt = brisa(settings=SHARED)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", rt.port), timeout=2 * SLOW).close()
    ws = ws_connect(rt.web_port, path, protocol)
    assert ws.subprotocol.lower() == protocol.lower()
    rt.wait_log(rf"WebServer: request for {path} from 127\.0\.0\.1 handed to {handler}\.")
    ws.send('{"uuid":"1","bogus":1}')
    assert ws.recv() == UNKNOWN
    ws.close()


# A route path must still start with a path the transport recognises ("/KorvelWS", "/PeltoWS", "/kWSOPCUA").
def test_configured_route_peer_rewrite_and_throttled_sends(brisa):
    rt = brisa(settings={"CmpBrisa": {"PortNr": None},
                         "CmpWebServer": {"Route.1": "/KorvelWS/pelto PeltoBrisaHandlerV3", "DefaultHandler": ""},
                         "NetTest": {"PeerAddress": "10.20.30.40", "SendCap": 700, "SendBlockEvery": 3}})
    assert http(rt.web_port, "GET /KorvelWS HTTP/1.1\r\nUpgrade: websocket\r\n\r\n").startswith(
        "HTTP/1.1 404 Not Found\r\n")
    ws = ws_connect(rt.web_port, "/KorvelWS/pelto", "PeltoWS")
    rt.wait_log(r"WebServer: request for /KorvelWS/pelto from 10\.20\.30\.40 handed to PeltoBrisaHandlerV3\.")
    for i in range(5):
        request = json.dumps({"uuid": str(i), "x": chr(65 + i) * (5000 + 997 * i)}, separators=(",", ":"))
        ws.send(request)
        reply = json.loads(ws.recv())
        assert reply["uuid"] == str(i) and reply["x"] == chr(65 + i) * (5000 + 997 * i)
    ws.close()


@pytest.mark.parametrize("faults,cmp,line", [
    ({"FailTlsContext": 1}, {"ConnectionType": 1}, "Get TLS pContext failed!"),
    ({"FailAccept": 518}, {}, "Accept asks to try again."),
])
def test_socket_faults_from_the_settings(brisa, faults, cmp, line):
    rt = brisa(settings={"CmpBrisa": cmp, "NetTest": faults})
    if "FailAccept" in faults:
        socket.create_connection(("127.0.0.1", rt.port), timeout=10 * SLOW).close()
    deadline = time.monotonic() + 10 * SLOW
    while not any(line in entry for entry in json.loads(rt.ok("log 3000"))):
        assert time.monotonic() < deadline, line
        time.sleep(0.05)
