"""The "kWSOPCUA" upgrade, its request line, the sessions' life and the dispatcher's own replies."""

import json
import socket
import threading
import time

import pytest
import websocket

from bridge_client import (Endpoint, ask, ask_json, bridge_settings, connect, pump, recv_json, refused, session,
                           shut, silent_endpoint, upgrade_path, wait_logged)
from brisa import SLOW, eventually, read_head
from protocol_client import close_code, log_lines


def log_text(rt):
    return "\n".join(log_lines(rt, 400))


@pytest.mark.parametrize("user,password,encode,accepted", [
    (None, None, True, True),                    # anonymous
    ("korvel", "s3cr3t-pw", True, True),
    ("op/er'ator", "p%w/ d'", True, True),       # percent-encoded segments
    ("korvel", "wrong", True, False),
    ("korvel", None, True, False),               # user without password
    ("korvel", "s3cr3t%zz", False, False),       # broken escape
])
def test_upgrade_credentials(brisa, ua_server, user, password, encode, accepted):
    rt = brisa(settings=bridge_settings())
    path = upgrade_path(ua_server.url, user, password, encode=encode)
    assert refused(rt, path) is not accepted
    text = log_text(rt)
    # Credentials never reach a log.
    for secret in ("s3cr3t", "p%w", "wrong"):
        assert secret not in text
    if accepted:
        assert f"Client connected to the OPCUA server: {ua_server.url}." in text


@pytest.mark.parametrize("path,line", [
    ("/kWSOPCUA", "The URL to the OPC UA Server is missing (kWSOPCUA)."),
    ("/kWSOPCUA/opc.tcp://127.0.0.1:4840", "The URL to the OPC UA Server is missing (kWSOPCUA)."),
    ("/kWSOPCUA/'opc.tcp://127.0.0.1:4840", "The URL to the OPC UA Server must be between apostrophs."),
])
def test_upgrade_without_url(brisa, path, line):
    rt = brisa(settings=bridge_settings())
    assert refused(rt, path)
    assert line in log_text(rt)


def test_upgrade_without_client_component(brisa, ua_server):
    rt = brisa(settings={"CmpBrisa": {"EnableLogger": 1}})
    assert refused(rt, upgrade_path(ua_server.url))
    assert "The component CmpKorvelOPCUAClient needed." in log_text(rt)
    # The other sub-protocols go on working.
    ws = websocket.create_connection(f"ws://127.0.0.1:{rt.port}/KorvelWS", subprotocols=["KorvelWS"], timeout=10)
    ws.close()


@pytest.mark.parametrize("allowed,accepted", [
    ("{url}", True),
    ("OPC.TCP://127.0.0.1:{port}", True),       # letter case does not matter
    ("opc.tcp://127.0.0.1:*", True),            # any port of the host
    ("opc.tcp://127.0.0.1*", True),             # right after the host: any port
    ("opc.tcp://127.0.0.1:{port}*", True),      # after the port: a path, or nothing
    ("*", True),
    ("opc.tcp://10.0.0.1:{port}", False),
    ("opc.tcp://127.0.0.1:{port}/x", False),
    ("opc.tcp://127.0.0.1:{short}*", False),    # "*" never continues a port number
    ("opc.tcp://127.0.0.*", False),             # nor a host name
    ("opc.tcp://127.0.0.1:{port}/x*", False),
])
def test_endpoint_restriction(brisa, ua_server, allowed, accepted):
    allowed = allowed.format(url=ua_server.url, port=ua_server.port, short=str(ua_server.port)[:-1])
    rt = brisa(settings=bridge_settings({"CmpBrisa": {"OPCUAEndpoint.1": "opc.tcp://127.0.0.1:1", "OPCUAEndpoint.2": allowed}}))
    assert refused(rt, upgrade_path(ua_server.url)) is not accepted
    if not accepted:
        assert f"The OPC UA server {ua_server.url} is not allowed (kWSOPCUA)." in log_text(rt)


def test_no_endpoint_setting_allows_no_endpoint(brisa, ua_server):
    rt = brisa(settings=bridge_settings({"CmpBrisa": {"OPCUAEndpoint.1": None, "OPCUAEndpoint.2": None}}))
    assert refused(rt, upgrade_path(ua_server.url))
    text = log_text(rt)
    assert "OPCUAEndpoint.1" in text and f"The OPC UA server {ua_server.url} is not allowed (kWSOPCUA)." in text
    assert "OPCUA Client" not in text  # refused without a connect
    assert ua_server.session_count() == 0


def test_silent_endpoint_is_refused_after_the_connect_timeout(brisa):
    rt = brisa(settings=bridge_settings({"CmpKorvelOPCUAClient": {"ConnectTimeout": 1500}}))
    silent, url = silent_endpoint()
    try:
        t0 = time.monotonic()
        assert refused(rt, upgrade_path(url))
        waited = time.monotonic() - t0
    finally:
        silent.close()
    # Refused by the connect's own bound, not by the 10 s answer time-out of the OPC UA client.
    assert 1.4 <= waited < 9, waited


@pytest.mark.parametrize("form,connected", [
    ("opc.tcp://localhost:{port}", None),
    ("opc.tcp://127.0.0.1:{port}/x", None),
    # The scheme in other letters: connected with it in lower case, the rest as written.
    ("OPC.TCP://127.0.0.1:{port}", "opc.tcp://127.0.0.1:{port}"),
    ("Opc.Tcp://LocalHost:{port}/X", "opc.tcp://LocalHost:{port}/X"),
])
def test_upgrade_by_another_name_of_the_server(brisa, ua_server, form, connected):
    # The server names itself opc.tcp://127.0.0.1:<port>; the name written in the upgrade works too.
    rt = brisa(settings=bridge_settings())
    url = form.format(port=ua_server.port)
    ws = connect(rt, url)
    token = ask_json(ws, {"uuid": "L", "login": {"name": "hmi", "password": ""}})["login"]["authtoken"]
    reply = ask_json(ws, {"uuid": "g", "get": {"paths": "2|Steady", "authtoken": token}})
    assert reply["get"]["value"] == 1
    assert f"Client connected to the OPCUA server: {(connected or form).format(port=ua_server.port)}." in log_text(rt)
    ws.close()


def test_refused_logins_leave_no_session_on_the_server(brisa, ua_server):
    rt = brisa(settings=bridge_settings())
    ws, _ = session(rt, ua_server)
    before = ua_server.session_count()
    assert before == 1
    for password in ("wrong", "", "s3cr3t-p"):
        assert refused(rt, upgrade_path(ua_server.url, "korvel", password))
    assert ua_server.session_count() == before
    ws.close()


class Interposer(Endpoint):
    """The client's bytes go on as they come, the server's messages pass answer(), which may hold them
    back. idle() waits until every client has gone and all it sent was passed on."""

    def __init__(self, target):
        self.cond = threading.Condition()
        self.open = 0
        super().__init__(target)

    def serve(self, peer):
        server = socket.create_connection(self.target, timeout=10)
        with self.cond:
            self.open += 1
        threading.Thread(target=self._requests, args=(peer, server), daemon=True).start()
        threading.Thread(target=self._answers, args=(server, peer), daemon=True).start()

    def _requests(self, peer, server):
        pump(peer, server)
        with self.cond:
            self.open -= 1
            self.cond.notify_all()

    def _answers(self, server, peer):
        data = b""
        try:
            while chunk := server.recv(65536):
                data += chunk
                while len(data) >= 8 and len(data) >= int.from_bytes(data[4:8], "little"):
                    n = int.from_bytes(data[4:8], "little")
                    message, data = data[:n], data[n:]
                    self.answer(peer, message)
        except OSError:
            pass
        shut(server, peer)

    def answer(self, peer, message):
        peer.sendall(message)

    @staticmethod
    def answers(message, kinds):
        """True for a service answer (MSG) whose type is one of kinds (encoded type ids)."""
        return message[:3] == b"MSG" and message[24:28] in kinds

    def idle(self, timeout=20):
        with self.cond:
            assert self.cond.wait_for(lambda: self.open == 0, timeout * SLOW)

    def close(self):
        self.listener.close()


ACTIVATE_ANSWERS = (b"\x01\x00\xd6\x01", b"\x01\x00\x8d\x01")  # ActivateSessionResponse, ServiceFault
CREATE_SESSION_ANSWER = (b"\x01\x00\xd0\x01",)  # CreateSessionResponse


class SwappingEndpoint(Interposer):
    """Answers as servers may that do not answer in order: the answer to an ActivateSession goes to the
    client behind the server's next answer. Counts the answers it so held back."""

    def __init__(self, target):
        self.held = None
        self.swapped = 0
        super().__init__(target)

    def answer(self, peer, message):
        if self.held is None and self.answers(message, ACTIVATE_ANSWERS):
            self.held = message
            return
        if self.held is not None and message[:3] == b"MSG":
            # Sent in this order, the two carry each other's sequence numbers.
            held = self.held
            message, held = message[:16] + held[16:20] + message[20:], held[:16] + message[16:20] + held[20:]
            self.held = None
            self.swapped += 1
            message += held
        peer.sendall(message)


class HoldingEndpoint(Interposer):
    """Holds the server's answer to a CreateSession back until release()."""

    def __init__(self, target):
        self.released = threading.Event()
        super().__init__(target)

    def answer(self, peer, message):
        if self.answers(message, CREATE_SESSION_ANSWER):
            self.released.wait(60)
        peer.sendall(message)

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        super().close()


def test_refused_logins_leave_no_session_when_the_server_answers_out_of_order(brisa, ua_server):
    rt = brisa(settings=bridge_settings())
    swapping = SwappingEndpoint(("127.0.0.1", ua_server.port))
    try:
        for password in ("wrong", ""):
            assert refused(rt, upgrade_path(swapping.url, "korvel", password))
        assert swapping.swapped == 2
        swapping.idle()
        # The last bytes passed on may still wait in the server's socket: its count follows them.
        assert eventually(lambda: ua_server.session_count() == 0)
        # A login that the server accepts, answered out of order too, works as ever.
        ws = connect(rt, swapping.url, "korvel", "s3cr3t-pw")
        assert swapping.swapped == 3
        token = ask_json(ws, {"uuid": "L", "login": {"name": "hmi", "password": ""}})["login"]["authtoken"]
        assert ask_json(ws, {"uuid": "g", "get": {"paths": "2|Steady", "authtoken": token}})["get"]["value"] == 1
        assert ua_server.session_count() == 1
        ws.close()
    finally:
        swapping.close()


@pytest.mark.parametrize("released", [
    "at once",         # answered soon after the connect's time is up
    "after refusal",   # answered after the upgrade was refused at its bound, ConnectTimeout and 2 s
])
def test_session_created_after_the_connect_timeout_is_closed(brisa, ua_server, released):
    rt = brisa(settings=bridge_settings({"CmpBrisa": {"EnableLogger": None},
                                         "CmpKorvelOPCUAClient": {"ConnectTimeout": 1000}}))
    holding = HoldingEndpoint(("127.0.0.1", ua_server.port))
    try:
        pending = raw_upgrade(rt, holding.url, "korvel", "s3cr3t-pw")
        # The server made the session; its answer comes after the connect's time is up.
        rt.wait_log(r"The CreateSession is not answered in time")
        if released == "at once":
            holding.release()
        assert read_head(pending) == b""  # refused, although the login was right
        pending.close()
        holding.release()
        # The connect waited for the answer and closed the session it brought.
        holding.idle()
        assert eventually(lambda: ua_server.session_count() == 0)
    finally:
        holding.close()


def test_get_is_answered_while_another_upgrade_waits_on_a_silent_endpoint(brisa, ua_server):
    rt = brisa(settings=bridge_settings({"CmpKorvelOPCUAClient": {"ConnectTimeout": 10000}}))
    ws, token = session(rt, ua_server)
    silent, url = silent_endpoint()
    pending = raw_upgrade(rt, url)
    peer, _ = silent.accept()  # the runtime's OPC UA client is connecting and waits for an answer
    try:
        reply = ask_json(ws, {"uuid": "g", "get": {"paths": "2|Steady", "authtoken": token}})
        assert reply["get"]["value"] == 1
        # The other upgrade is still unanswered: the get did not wait for it.
        pending.setblocking(False)
        with pytest.raises(BlockingIOError):
            pending.recv(1)
        pending.setblocking(True)
    finally:
        peer.close()
        silent.close()
    # The endpoint went away: that upgrade is refused (closed without an answer).
    assert read_head(pending) == b""
    pending.close()
    reply = ask_json(ws, {"uuid": "g", "get": {"paths": "2|Steady", "authtoken": token}})
    assert reply["get"]["value"] == 1
    ws.close()


class HeldEndpoint(Endpoint):
    """Takes connections and passes nothing on until release(), from then on everything, both ways."""

    def __init__(self, target):
        self.accepted = threading.Event()
        self.released = threading.Event()
        super().__init__(target)

    def serve(self, peer):
        self.accepted.set()
        threading.Thread(target=self._forward, args=(peer,), daemon=True).start()

    def _forward(self, peer):
        self.released.wait(60)
        server = socket.create_connection(self.target, timeout=10)
        threading.Thread(target=pump, args=(server, peer), daemon=True).start()
        pump(peer, server)

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.listener.close()


def test_upgrade_whose_connect_outlasts_its_bound_is_refused_and_the_late_client_ends(brisa, ua_server):
    # The component's lines reach the main log (standard error) when CmpBrisa keeps no log of its own.
    rt = brisa(settings=bridge_settings({"CmpBrisa": {"EnableLogger": None},
                                         "CmpKorvelOPCUAClient": {"ConnectTimeout": 10000}}))
    ws, token = session(rt, ua_server)
    held = HeldEndpoint(("127.0.0.1", ua_server.port))
    try:
        pending = raw_upgrade(rt, held.url)
        pending.settimeout(5 * SLOW)
        assert held.accepted.wait(10 * SLOW)  # the connect runs
        rt.ok("time advance 12001")  # past ConnectTimeout and its margin; the connect itself still waits
        assert read_head(pending) == b""  # refused: closed without an answer
        pending.close()
        # The connect, given up, goes on and succeeds: its client is disconnected, no session stays.
        held.release()
        rt.wait_log(r"OPCUA Client connectedc to: ")
        wait_logged(rt, "Disconnected from the OPCUA server.")
        assert ua_server.session_count() == 1  # the open connection's own
    finally:
        held.close()
    # The open connection's upgrade had its bound too: it is over, the connection goes on.
    assert ask_json(ws, {"uuid": "g", "get": {"paths": "2|Steady", "authtoken": token}})["get"]["value"] == 1
    ws.close()


def test_stop_while_an_upgrade_waits_for_its_connect(brisa):
    rt = brisa(settings=bridge_settings({"CmpKorvelOPCUAClient": {"ConnectTimeout": 1500}}))
    silent, url = silent_endpoint()
    pending = raw_upgrade(rt, url)
    peer, _ = silent.accept()
    # The stop waits for the connect (its time-out) and ends cleanly, without a leak.
    assert rt.stop() == 0
    peer.close()
    silent.close()
    pending.close()


def until_closed(ws):
    """Reads the socket of ws until the server has closed it: its records are released by then."""
    ws.sock.settimeout(20 * SLOW)
    while ws.sock.recv(4096):
        pass


def test_client_close_is_echoed_and_logged(brisa, ua_server):
    rt = brisa(settings=bridge_settings())
    ws, _ = session(rt, ua_server)
    ws.send_close(status=1000, reason=b"bye")
    opcode, data = ws.recv_data(control_frame=True)
    assert (opcode, data) == (websocket.ABNF.OPCODE_CLOSE, (1000).to_bytes(2, "big") + b"bye")
    until_closed(ws)
    lines = log_lines(rt, 400)
    # The echoed close is logged as an error, as the design has it.
    assert any(" ERROR " in line and line.endswith(": kWS_process_ws_byte.1") for line in lines)
    assert any(line.endswith("Connection closed.(0)") for line in lines)


@pytest.mark.parametrize("via", ["own", "web"])
def test_login_logout_alive_refresh(brisa, ua_server, via):
    rt = brisa(settings=bridge_settings())
    ws = connect(rt, ua_server.url, via=via)
    assert ask_json(ws, {"uuid": "a", "alive": {}})["alive"]["error"]["nr"] == 16
    reply = ask_json(ws, {"uuid": "1", "login": {"name": "hmi", "password": "x", "context": 0}})
    assert reply["login"]["context"] == 2 and len(reply["login"]["authtoken"]) == 22
    token = reply["login"]["authtoken"]
    assert "alive" in ask_json(ws, {"uuid": "a", "alive": {}})
    assert ask_json(ws, {"uuid": "r", "refresh": {"min": 250}}) == {"uuid": "r", "refresh": {"min": 250}}
    assert ask_json(ws, {"uuid": "o", "logout": {"name": "HMI"}}) == {"uuid": "o", "logout": {"name": "HMI"}}
    reply = ask_json(ws, {"uuid": "g", "get": {"paths": "2|Steady", "authtoken": token}})
    assert reply["get"]["error"]["nr"] == 16
    ws.close()


@pytest.mark.parametrize("request_text,expected", [
    ('{"uuid":"1","getinfo":{}}', {"uuid": "1", "error": {"nr": 22, "msg": "Request not supportted."}}),
    ('{"uuid":"1","get":[1]}', {"uuid": "1", "error": {"nr": 22, "msg": "Request not supportted."}}),
    ('{"uuid":"1","x":{"a":1}}',
     {"uuid": "1", "x": {"a": 1, "error": {"nr": 22, "msg": "Request not supportted."}}}),
    ('{"get":{"paths":"2|Steady"}}',
     {"get": {"paths": "2|Steady"}, "error": {"nr": 12, "msg": "Invalid request. No 'uuid' found."}}),
])
def test_requests_without_command_or_uuid(brisa, ua_server, request_text, expected):
    rt = brisa(settings=bridge_settings())
    ws, _ = session(rt, ua_server)
    assert json.loads(ask(ws, request_text)) == expected
    ws.close()


@pytest.mark.parametrize("request_text,code", [
    ('{"uuid":"1","get":', 1002),
    ('{"uuid":"%s","get":{}}' % ("x" * 33000), 1009),  # longer than 32,767 bytes: too big
])
def test_unreadable_requests_close_the_connection(brisa, ua_server, request_text, code):
    rt = brisa(settings=bridge_settings())
    ws, _ = session(rt, ua_server)
    ws.send(request_text)
    assert close_code(ws) == code
    # The runtime stays up for the next client.
    ws2, _ = session(rt, ua_server)
    ws2.close()


@pytest.mark.parametrize("fault", ["stop", "kill", "close-sessions"])
def test_lost_opcua_server_closes_the_connection(brisa, ua_server, fault):
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, ua_server)
    ws.send(json.dumps({"uuid": "r", "reg": {"paths": "2|Fast", "authtoken": token}}))
    assert recv_json(ws)["reg"]["paths"] == "2|Fast"
    if fault == "close-sessions":
        ua_server.close_sessions()
    elif fault == "stop":
        ua_server.stop()
    else:
        ua_server.kill()
    ws.send(json.dumps({"uuid": "g", "get": {"paths": "2|Steady", "authtoken": token}}))
    # Pushes and replies that were under way parse; then the close (OPC UA connection lost).
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        opcode, data = ws.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            assert int.from_bytes(data[:2], "big") == 1011
            break
        if opcode == websocket.ABNF.OPCODE_TEXT:
            json.loads(data)
    else:
        pytest.fail("connection not closed")
    ws.send_close()
    until_closed(ws)
    assert "Connection closed." in log_text(rt)


def raw_upgrade(rt, url, user=None, password=None):
    """A plain socket that has sent a "kWSOPCUA" upgrade request and not read the answer."""
    s = socket.create_connection(("127.0.0.1", rt.port), timeout=10)
    s.sendall((f"GET {upgrade_path(url, user, password)} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: kWSOPCUA\r\n\r\n").encode())
    return s


def raw_session(rt, url):
    """A "kWSOPCUA" connection on a plain socket that never answers pings."""
    s = raw_upgrade(rt, url)
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101")
    return s


def read_frame(s):
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            assert chunk, "connection ended"
            data += chunk
        return data
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(exact(2), "big")
    elif n == 127:
        n = int.from_bytes(exact(8), "big")
    return b0 & 0x0F, exact(n)


@pytest.mark.parametrize("ping_time,pings", [(300, 3), (0, 0)])
def test_silent_client_is_pinged_then_closed(brisa, ua_server, ping_time, pings):
    rt = brisa(settings=bridge_settings({"CmpBrisa": {"PingTime": ping_time, "PingInterval": 200, "PingRetry": 2}}))
    s = raw_session(rt, ua_server.url)
    seen = 0
    s.settimeout(3)
    try:
        while True:
            opcode, payload = read_frame(s)
            if opcode == 0x9:
                assert payload == b"alive"
                seen += 1
            elif opcode == 0x8:
                assert int.from_bytes(payload[:2], "big") == 1001
                break
    except socket.timeout:
        assert ping_time == 0
    assert seen == pings
    s.close()


def test_client_list_shows_the_endpoint(brisa, ua_server):
    from frame_util import call
    rt = brisa(settings=bridge_settings({"CmpBrisa": {"RefreshTime": 250}}))
    ws, _ = session(rt, ua_server)
    other = websocket.create_connection(f"ws://127.0.0.1:{rt.port}/KorvelWS", subprotocols=["KorvelWS"], timeout=10)
    state = call(rt, "getstatefun")
    assert state["count"] == 2
    assert sorted(state["clients"], key=lambda c: c["url"]) == [
        {"addr": "127.0.0.1", "refresh": 250, "url": ""}, {"addr": "127.0.0.1", "refresh": 250, "url": ua_server.url}]
    other.close()
    ws.close()


def test_upgrade_failing_after_the_connect_disconnects_the_client(brisa, ua_server):
    rt = brisa(settings=bridge_settings())
    s = socket.create_connection(("127.0.0.1", rt.port), timeout=10)
    # No Sec-WebSocket-Key: the OPC UA client is connected, then the 101 answer cannot be made.
    s.sendall((f"GET {upgrade_path(ua_server.url)} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: kWSOPCUA\r\n\r\n").encode())
    # Refused without an answer: the socket is closed once the client was disconnected.
    assert read_head(s) == b""
    s.close()
    # The session's task disconnects the client once the connection is gone.
    wait_logged(rt, "Disconnected from the OPCUA server.")
    assert "Client connected to the OPCUA server" in log_text(rt)


@pytest.mark.parametrize("late_ms", [300, 600])
def test_late_server_is_connected_to_and_keeps_no_session(brisa, ua_server, late_ms):
    # Every answer comes late: the connect's calls take a few times that, more than the second after which
    # the OPC UA client first checks the connection, and well within ConnectTimeout.
    rt = brisa(settings=bridge_settings())
    ua_server.command(f"delay all {late_ms}")
    ws, token = session(rt, ua_server)
    assert ask_json(ws, {"uuid": "g", "get": {"paths": "2|Steady", "authtoken": token}})["get"]["value"] == 1
    ws.close()
    wait_logged(rt, "Disconnected from the OPCUA server.")
    assert "Session cannot be activated" not in log_text(rt)
    ua_server.command("delay all 0")
    assert ua_server.session_count() == 0
