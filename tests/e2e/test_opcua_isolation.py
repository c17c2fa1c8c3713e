"""Bridge sessions beside a slow OPC UA server: no other session waits for it, a session's replies keep
the order of its requests (but for a "reg", answered by its first value), a session that closes while its
request waits is cleaned up (and the test server's late answers to its connection reach no later one), and
the stop beside a silent server waits for it once."""

import json
import select
import socket
import threading
import time

import pytest
import websocket

from brisa import SLOW, eventually
from bridge_client import Endpoint, ask_json, bridge_settings, pump, recv_json, session, wait_logged
from frame_util import own_log
import protocol_client
from uaserver import UAServer

SLOW_MS = 400  # every answer of the slow server comes this late


@pytest.fixture
def slow_server():
    server = UAServer().start()
    yield server
    server.stop()


def answered(ws):
    """Whether a reply is waiting on the connection right now."""
    return bool(select.select([ws.sock], [], [], 0)[0])


def request(ws, uuid, command, body, token):
    body = dict(body, authtoken=token)
    ws.send(json.dumps({"uuid": uuid, command: body}))


@pytest.mark.parametrize("command,body,service", [
    ("get", {"paths": "2|Steady"}, "read"),
    ("browse", {"path": "2|Folder"}, "browse"),
])
def test_a_slow_server_holds_up_no_other_session(brisa, ua_server, slow_server, command, body, service):
    rt = brisa(settings=bridge_settings())
    slow, slow_token = session(rt, slow_server)
    other, other_token = session(rt, ua_server)
    korvel = protocol_client.connect(rt)
    # The slow server answers the request once told to; the get's own read (not a connectivity check's)
    # or the browse has reached it.
    def taken():
        return slow_server.reads("Steady") if command == "get" else slow_server.answers(service)

    made = taken()
    slow_server.hold(service)
    t0 = time.monotonic()
    request(slow, "s", command, body, slow_token)
    assert eventually(lambda: taken() > made), "the request did not reach the server"
    # Another bridge session and a "KorvelWS" session are answered while the slow one still waits.
    request(other, "o", command, body, other_token)
    assert recv_json(other)["uuid"] == "o"
    t_other = time.monotonic() - t0
    assert ask_json(korvel, {"uuid": "k", "alive": {}})["uuid"] == "k"
    t_korvel = time.monotonic() - t0
    assert not answered(slow)
    slow_server.release(service)
    assert recv_json(slow)["uuid"] == "s"
    print(f"{command}: other bridge session {t_other * 1000:.1f} ms, KorvelWS {t_korvel * 1000:.1f} ms "
          f"while the slow one waited")


def test_replies_keep_the_order_of_the_requests(brisa, slow_server):
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, slow_server)
    slow_server.command(f"delay read {SLOW_MS // 4}")
    # Sent back to back: each waits for the one before it.
    requests = [("g1", "get", {"paths": "2|Steady"}), ("a", "alive", None), ("s", "set", None),
                ("g2", "get", {"paths": "2|Int32"}), ("b", "browse", {"path": "2|Folder"})]
    for uuid, command, body in requests:
        if command == "alive":
            ws.send(json.dumps({"uuid": uuid, "alive": {}}))
        elif command == "set":
            request(ws, uuid, "set", {"path": "2|Steady", "value": 5}, token)
        else:
            request(ws, uuid, command, body, token)
    assert [recv_json(ws)["uuid"] for _ in requests] == [uuid for uuid, _, _ in requests]


def test_a_reg_is_answered_when_its_first_value_comes(brisa, ua_server):
    # The answer of a "reg" is its first value, which the server holds back: the "get" and the "alive" sent
    # behind the "reg" are answered before it.
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, ua_server)
    ua_server.hold("publish")
    request(ws, "r", "reg", {"paths": "2|Steady"}, token)
    request(ws, "g", "get", {"paths": "2|Steady"}, token)
    ws.send(json.dumps({"uuid": "a", "alive": {}}))
    assert [recv_json(ws)["uuid"] for _ in range(2)] == ["g", "a"]
    ua_server.release("publish")
    assert recv_json(ws) == {"uuid": "r", "reg": {"paths": "2|Steady", "value": 1}}
    ws.close()


@pytest.mark.parametrize("command,body", [
    ("get", {"paths": "2|Steady"}),
    ("reg", {"paths": "2|Steady"}),
    ("browse", {"path": "2|Folder"}),
])
def test_close_while_a_request_waits_leaves_nothing(brisa, slow_server, command, body):
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, slow_server)
    if command != "reg":
        request(ws, "r0", "reg", {"paths": "2|Changing"}, token)
        assert recv_json(ws)["uuid"] == "r0"
    slow_server.command(f"delay all {SLOW_MS}")
    request(ws, "x", command, body, token)
    ws.close()
    # The request ends; then the registrations and the client go, and the server holds no session.
    wait_logged(rt, "Disconnected from the OPCUA server.")
    slow_server.command("delay all 0")
    assert slow_server.session_count() == 0
    # The runtime serves on.
    other, other_token = session(rt, slow_server)
    assert ask_json(other, {"uuid": "g", "get": {"paths": "2|Steady", "authtoken": other_token}})["get"]["value"] == 1
    other.close()


class CutEndpoint(Endpoint):
    """An endpoint in front of the server whose last connection's side to the server can be ended here:
    cut() returns once the server has closed that connection."""

    def __init__(self, target):
        self.last = None  # (socket to the server, set once the server closed it)
        super().__init__(target)

    def serve(self, peer):
        upstream = socket.create_connection(self.target, timeout=30 * SLOW)
        closed = threading.Event()
        self.last = (upstream, closed)
        threading.Thread(target=pump, args=(peer, upstream), daemon=True).start()
        threading.Thread(target=self._answers, args=(upstream, peer, closed), daemon=True).start()

    @staticmethod
    def _answers(upstream, peer, closed):
        pump(upstream, peer)
        closed.set()

    def cut(self):
        self.listener.close()
        upstream, closed = self.last
        upstream.shutdown(socket.SHUT_WR)
        assert closed.wait(10 * SLOW), "the server did not close the connection"


def hello(url):
    """An OPC UA Hello message for the endpoint url."""
    body = (0).to_bytes(4, "little") + (65536).to_bytes(4, "little") * 2 + bytes(8)
    body += len(url).to_bytes(4, "little") + url.encode()
    return b"HELF" + (8 + len(body)).to_bytes(4, "little") + body


def test_the_late_answers_of_a_closed_connection_reach_no_later_one(brisa, slow_server):
    # The server's late answer to a connection that closed goes with it, also when the next connection
    # gets the same socket: that one's first message is the Acknowledge of its Hello.
    rt = brisa(settings=bridge_settings())
    clock, clock_token = session(rt, slow_server)
    endpoint = CutEndpoint(("127.0.0.1", slow_server.port))
    ws, token = session(rt, endpoint)
    before = slow_server.reads("Steady")
    slow_server.command(f"delay read {2 * SLOW_MS}")
    request(ws, "g", "get", {"paths": "2|Steady"}, token)
    assert eventually(lambda: slow_server.reads("Steady") > before), "the read did not reach the server"
    endpoint.cut()
    later = socket.create_connection(("127.0.0.1", slow_server.port), timeout=10 * SLOW)
    try:
        # A read answered later than the one held: once its reply has come, the held one was due.
        request(clock, "c", "get", {"paths": "2|Int32"}, clock_token)
        assert recv_json(clock)["uuid"] == "c"
        later.sendall(hello(slow_server.url))
        first = b""
        while len(first) < 8 and (data := later.recv(8 - len(first))):
            first += data
        assert first[:4] == b"ACKF", first
    finally:
        later.close()
    clock.close()


def test_a_request_held_behind_one_in_flight_waits_also_when_the_server_closes(brisa, slow_server):
    # An application change closes the session while a "get" is in flight; the "get" behind it, in the
    # same segment, stays unread until the first has ended: the session's task serves one request at a
    # time, also on a closing connection.
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, slow_server)
    slow_server.command(f"delay read {2 * SLOW_MS}")
    before = {node: slow_server.reads(node) for node in ("Steady", "Int32")}
    frames = [websocket.ABNF.create_frame(json.dumps({"uuid": u, "get": {"paths": p, "authtoken": token}}),
                                          websocket.ABNF.OPCODE_TEXT).format()
              for u, p in (("a", "2|Steady"), ("b", "2|Int32"))]
    ws.sock.sendall(frames[0] + frames[1])
    # The close comes once the first "get" has reached the server (its answer is late), so that it is in
    # flight: a request that the close finds still waiting for its task is not served at all.
    assert eventually(lambda: slow_server.reads("Steady") > before["Steady"]), "the first read did not come"
    rt.ok("event download")
    wait_logged(rt, "Disconnected from the OPCUA server.")
    assert slow_server.session_count() == 0
    # The second "get", still unread when the connection closed, was never served.
    assert slow_server.reads("Int32") == before["Int32"]
    log = json.loads(rt.ok("log 400"))
    assert not any('"uuid": "b"' in line for line in log)
    assert not any("came while another one was served" in line for line in log)
    ws.close()


def seconds_of_day(line):
    """The time stamp of an own-log line ("HH:MM:SS.mmm ...") in seconds."""
    h, m, sec = line.split(" ", 1)[0].split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


def test_the_stop_beside_a_silent_server_waits_one_response_time_out(brisa, slow_server):
    # A "get" runs into the client component's response time-out (10 s) during the stop; the session's
    # client is then closed without waiting for the silent server once more, and leaves no session on it.
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, slow_server)
    before = slow_server.reads("Steady")
    slow_server.command("delay read 60000")
    request(ws, "g", "get", {"paths": "2|Steady"}, token)
    # The get's own read (not one of the client's connectivity checks) reached the server.
    assert eventually(lambda: slow_server.reads("Steady") > before), "the read did not reach the server"
    t0 = time.monotonic()
    assert rt.stop() == 0
    stop = time.monotonic() - t0
    own = own_log(rt)
    timed_out = next(i for i, line in enumerate(own)
                     if line.endswith("Could not read value of OPC node id: Steady. ErrorCode: 800A0000"))
    closed = next(line for line in own[timed_out:] if line.endswith("Disconnected from the OPCUA server."))
    after = (seconds_of_day(closed) - seconds_of_day(own[timed_out])) % 86400
    print(f"stop: {stop:.2f} s; the client closed {after:.3f} s after the read's time-out")
    assert after < 5
    assert slow_server.session_count() == 0


LATE_MS = 3000  # every answer of the late server comes this late, within the client's response time-out


def test_the_stop_beside_a_late_server_waits_for_it_once(brisa, slow_server):
    # Two sessions with four registrations each, then the server answers every call late: the stop
    # deletes no item on its own (one wait each); each client's CloseSession deletes its subscription
    # with its session, and is the one call the stop waits for.
    rt = brisa(settings=bridge_settings())
    sessions = [session(rt, slow_server) for _ in range(2)]
    for ws, token in sessions:
        for path in ("2|Steady", "2|Int32", "2|Double", "2|Changing"):
            request(ws, path, "reg", {"paths": path}, token)
            assert recv_json(ws)["uuid"] == path
    slow_server.command(f"delay all {LATE_MS}")
    t0 = time.monotonic()
    assert rt.stop() == 0
    stop = time.monotonic() - t0
    print(f"stop: {stop:.2f} s beside a server {LATE_MS} ms late")
    assert stop < 2 * LATE_MS / 1000
    text = log_text(rt)
    assert "did not end" not in text and "Server task still running at exit" not in text
    assert slow_server.session_count() == 0


def test_the_stop_during_a_reg_beside_a_late_server_waits_for_the_call_under_way_only(brisa, slow_server):
    # The "reg" waits for its CreateSubscription when the stop comes: it makes no further call (no item),
    # and the disconnect's CloseSession is the one other wait.
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, slow_server)
    slow_server.command(f"delay all {LATE_MS}")
    request(ws, "r", "reg", {"paths": "2|Steady"}, token)
    wait_logged(rt, "Going to create subscription")
    t0 = time.monotonic()
    assert rt.stop() == 0
    stop = time.monotonic() - t0
    print(f"stop: {stop:.2f} s during a reg beside a server {LATE_MS} ms late")
    assert stop < 2.5 * LATE_MS / 1000
    assert "Create MonitoredItem" not in log_text(rt)
    assert slow_server.session_count() == 0


@pytest.mark.parametrize("follower,body,reply", [
    ("unregall", {}, 1),
    ("logout", {"name": "hmi"}, {"name": "hmi"}),
])
def test_unregall_and_logout_beside_a_late_server_wait_for_it_once(brisa, slow_server, follower, body, reply):
    # Four registrations go in one request: the subscription is deleted with its items.
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, slow_server)
    for path in ("2|Steady", "2|Int32", "2|Double", "2|Changing"):
        request(ws, path, "reg", {"paths": path}, token)
        assert recv_json(ws)["uuid"] == path
    deletes = slow_server.answers("deletemonitoreditems")
    slow_server.command(f"delay all {LATE_MS}")
    t0 = time.monotonic()
    ws.send(json.dumps({"uuid": "f", follower: body}))
    while True:
        msg = recv_json(ws)
        if msg["uuid"] == "f":
            break
        assert "upd" in msg
    took = time.monotonic() - t0
    print(f"{follower}: {took:.2f} s beside a server {LATE_MS} ms late")
    assert msg == {"uuid": "f", follower: reply}
    assert took < 2 * LATE_MS / 1000
    assert slow_server.answers("deletemonitoreditems") == deletes
    # The session goes on: a new registration, and nothing of the old ones.
    slow_server.command("delay all 0")
    if follower == "logout":
        token = ask_json(ws, {"uuid": "L2", "login": {"name": "hmi", "password": ""}})["login"]["authtoken"]
    request(ws, "r", "reg", {"paths": "2|Steady"}, token)
    assert recv_json(ws) == {"uuid": "r", "reg": {"paths": "2|Steady", "value": 1}}
    ws.settimeout(0.6)
    try:
        with pytest.raises(websocket.WebSocketTimeoutException):
            pytest.fail(f"unexpected message {ws.recv()}")
    finally:
        ws.settimeout(10)
    ws.close()


@pytest.mark.parametrize("when", ["request", "close", "stop"])
def test_a_session_task_ended_by_an_exception_is_closed_and_its_client_disconnected(brisa, ua_server, when):
    # The exception comes at the task's next wake: a request, the close or the stop. The request is not
    # answered (what the task held is in an unknown state): its connection is closed at once (1011),
    # the client is disconnected by a new task (or at the stop), and the record is reaped.
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, ua_server)
    request(ws, "r", "reg", {"paths": "2|Steady"}, token)
    assert recv_json(ws)["uuid"] == "r"
    rt.ok("task exception BrisaOPCUASession 5")
    if when == "request":
        request(ws, "g", "get", {"paths": "2|Steady"}, token)
        assert close_code(ws, 5) == 1011
    elif when == "close":
        ws.close()
    else:
        assert rt.stop() == 0
    if when != "stop":
        assert eventually(lambda: ua_server.session_count() == 0)
        wait_logged(rt, "*EXCEPTION* <task>BrisaOPCUASession</task><code>5</code>")
        wait_logged(rt, "was ended by an exception; its connection is closed.")
        # The runtime serves on, and the next session's task is a new one.
        other, other_token = session(rt, ua_server)
        reply = ask_json(other, {"uuid": "g", "get": {"paths": "2|Steady", "authtoken": other_token}})
        assert reply["get"]["value"] == 1
        other.close()
        assert rt.stop() == 0
    assert ua_server.session_count() == 0
    text = log_text(rt)
    assert "did not end" not in text and "Server task still running at exit" not in text
    assert "Disconnected from the OPCUA server." in text
    assert "*EXCEPTION* <task>BrisaOPCUASession</task><code>5</code>" in text
    ws.close()


def close_code(ws, seconds):
    """The status of the server's close frame, which must come within seconds (text frames passed over)."""
    deadline = time.monotonic() + seconds * SLOW
    while time.monotonic() < deadline:
        ws.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            opcode, data = ws.recv_data(control_frame=True)
        except websocket.WebSocketTimeoutException:
            break
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            return int.from_bytes(data[:2], "big")
    raise AssertionError("the connection was not closed in time")


def log_text(rt):
    """The runtime's standard log and the component's own log, as one text (also after the stop)."""
    return "\n".join(rt.log() + own_log(rt))
