"""The runtime's web server: its own answers, the hand-over of upgrade requests to the component
(which then has no listener of its own), routes, and socket faults set in [NetTest]."""

import json
import socket
import time
from urllib.parse import quote

import pytest
import websocket

from brisa import SANITIZER_MARKS, SLOW, plc_started, read_head, write_ini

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
    rt.wait_log(r"WebServer: request for /KorvelWS/\*\*\* from 10\.20\.30\.40 handed to PeltoBrisaHandlerV3\.")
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


def refused_start(rt):
    """Starts rt, which must end before "Runtime started" with exit code 1; returns its stderr."""
    with pytest.raises(AssertionError, match="runtime did not start"):
        rt.start()
    assert rt.wait(check=False) == 1
    log = "\n".join(rt.log())
    assert not any(mark in log for mark in SANITIZER_MARKS), log
    return log


def test_busy_port_ends_the_runtime(brisa):
    rt = brisa(settings=SHARED, start=False)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", rt.web_port))
        taken.listen(1)
        log = refused_start(rt)
    assert f"brisa-runtime: the web server cannot start: WebServer: cannot listen on port {rt.web_port}" in log


# Without a port of its own the component takes its connections over from the web server, which speaks no TLS.
@pytest.mark.parametrize("own_port", [None, "the web server's"])
def test_secure_websocket_without_a_port_of_its_own_is_refused_at_the_start(brisa, own_port):
    rt = brisa(settings={"CmpBrisa": {"PortNr": None, "ConnectionType": 1}}, start=False)
    if own_port:
        rt.settings["CmpBrisa"]["PortNr"] = rt.web_port
        write_ini(rt.ini_path, rt.settings)
    log = refused_start(rt)
    assert ("brisa-runtime: the web server cannot start: WebServer: [CmpBrisa] ConnectionType=1 needs a PortNr "
            "of its own (the web server speaks no TLS)") in log
    assert "Korvel WebSockets Server" not in log


def test_no_log_holds_a_password(brisa, ua_server):
    """Upgrades with credentials (accepted and refused) through the web server, logins and failed logins,
    with every log on: no line of stderr, stdout, the log files or the console's log holds a password."""
    from bridge_client import bridge_settings, upgrade_path
    from get_support import password_hash

    plc_users = [{"name": "op", "hash": password_hash("plc-Pass-1")}]
    rt = brisa(settings=bridge_settings({"CmpBrisa": {"PortNr": None, "EnableLogger": 1, "LogFilter": "0x7FFFFFFF"},
                                         "Users": {"User.1": "admin:" + password_hash("rt-Pass-2")}}),
               app={"name": "App", "variables": [], "plc": {"start_delay_ms": 0, "login": {"users": plc_users}}})
    plc_started(rt)
    secrets = ["s3cr3t-pw", "wrong-Pass-3", "plc-Pass-1", "rt-Pass-2", "bad-Pass-4", "p%w/ d'"]
    for user, password, accepted in (("korvel", "s3cr3t-pw", True), ("korvel", "wrong-Pass-3", False),
                                     ("op/er'ator", "p%w/ d'", True)):
        path = upgrade_path(ua_server.url, user, password)
        try:
            ws_connect(rt.web_port, path, "kWSOPCUA").close()
            assert accepted, path
        except (websocket.WebSocketException, OSError):
            assert not accepted, path
    # Without apostrophes, or without the closing one, or in a query: the credentials stay unlogged too.
    for path in (f"/kWSOPCUA/{ua_server.url}/korvel/s3cr3t-pw", f"/kWSOPCUA/'{ua_server.url}/korvel/s3cr3t-pw",
                 f"/kWSOPCUA/'{ua_server.url}'?password=s3cr3t-pw", "/KorvelWS?password=s3cr3t-pw"):
        try:
            ws_connect(rt.web_port, path, "kWSOPCUA" if "kWSOPCUA" in path else "KorvelWS").close()
        except (websocket.WebSocketException, OSError):
            pass
    rt.wait_log(r"WebServer: request for /kWSOPCUA/.* handed to BrisaHandlerV3\.")
    ws = ws_connect(rt.web_port, "/KorvelWS", "KorvelWS")
    for n, (name, password, context, ok) in enumerate((("op", "plc-Pass-1", 0, True), ("admin", "rt-Pass-2", 1, True),
                                                       ("op", "bad-Pass-4", 0, False), ("admin", "bad-Pass-4", 1, False))):
        ws.send(json.dumps({"uuid": str(n), "login": {"name": name, "password": password, "context": context}}))
        assert ("authtoken" in json.loads(ws.recv())["login"]) is ok, (name, context)
    ws.close()
    console = "\n".join(json.loads(rt.ok("log 100000")))
    assert "Login" in console or "login" in console
    rt.stop()
    files = [p for p in (rt.dir / "log").rglob("*") if p.is_file()]
    assert any(p.name == "BrisaLog.log" for p in files)
    texts = {"stderr": "\n".join(rt.log()), "stdout": "\n".join(rt._out), "console log": console}
    texts.update({str(p): p.read_text(errors="replace") for p in files})
    for where, text in texts.items():
        for secret in secrets:
            for form in {secret, quote(secret, safe="")}:
                assert form not in text, (where, form)
    assert f"WebServer: request for /kWSOPCUA/'{ua_server.url}'/*** from 127.0.0.1 handed" in texts["stderr"]
