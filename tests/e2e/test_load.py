"""Sessions under load: clients that pipeline requests or stop reading, registrations that change in every
cycle beside message lists and pings, and pushes larger than the value buffer."""
import json
import re
import socket
import time

import pytest
import websocket

from get_support import PASSWORD, SANITIZE, USER, password_hash, running

SLOW = 4 if SANITIZE else 1
N_BIG = 10000
N_HUGE = 20000
RAMPS = ["PLC_PRG.r%d" % i for i in range(5)]

APP = {
    "name": "LoadApp",
    "variables": [
        # A "get" reply of about 120 KB.
        {"name": "PLC_PRG.big", "type": "ARRAY[0..%d] OF DINT" % (N_BIG - 1),
         "value": [-1000000000 - i for i in range(N_BIG)]},
        {"name": "PLC_PRG.wide", "type": "ARRAY[0..%d] OF DINT" % (N_BIG - 1)},
        {"name": "PLC_PRG.huge", "type": "ARRAY[0..%d] OF DINT" % (N_HUGE - 1)},
        {"name": "PLC_PRG.flow", "type": "ARRAY[0..1999] OF DINT"},
        {"name": "PLC_PRG.shared", "type": "INT"},
    ] + [{"name": r, "type": "INT"} for r in RAMPS],
    # Values that change in every PLC cycle.
    "simulation": [{"name": r, "increment": 1, "period_ms": 10} for r in RAMPS] + [
        {"name": "PLC_PRG.flow", "values": [[1000000 + k] * 2000 for k in range(2)], "period_ms": 10}],
    "plc": {"login": {"users": [{"name": USER, "hash": password_hash(PASSWORD)}]},
            "messages": [{"kind": 4, "fields": [["Text", "STRING(10)"], ["Prio", "INT"]], "capacity": 5,
                          "records": [["a", 1]]}]},
}
# Long against the real time a step of a test takes (the clock is the real one plus the advances).
KEEPALIVE = {"PingTime": 5000, "PingInterval": 1000, "PingRetry": 1}
SPAN_MS = 5000 + 2 * 1000  # PingTime + (PingRetry + 1) x PingInterval
SMALL_WINDOW = [(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)]
# Unsent bytes of a connection: the 512 KB past which its requests wait, and one reply with its header.
REST_BOUND = 512 * 1024 + 204822 + 10


@pytest.fixture(scope="module")
def rt():
    with running(APP) as r:
        yield r


@pytest.fixture
def pinging():
    with running(APP, settings=KEEPALIVE) as r:
        yield r


def own_log(rt, n=4000):
    return json.loads(rt.command("log %d" % n)[3:])


def request(c, command, body):
    c.n += 1
    body = dict(body, authtoken=c.token)
    return json.dumps({"uuid": str(c.n), command: body})


def recv_text(c, bound=10):
    """The next text frame as JSON; pings (answered by the library) do not extend the bound."""
    deadline = time.monotonic() + bound * SLOW
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no text frame within %d s" % bound)
        c.ws.settimeout(left)
        op, frame = c.ws.recv_data_frame(True)
        if op == websocket.ABNF.OPCODE_TEXT:
            return json.loads(frame.data.decode())


def frames_until_reply(c, text):
    """Sends one request; returns the text frames that came before its reply, and the reply."""
    uuid = json.loads(text)["uuid"]
    c.ws.send(text)
    before = []
    while True:
        msg = recv_text(c)
        if msg.get("uuid") == uuid and "upd" not in msg and "updmsg" not in msg:
            return before, msg
        before.append(msg)


def sync(c):
    """The pushes the server made up to a cycle that began after this call (two round trips)."""
    got = []
    for _ in range(2):
        got += frames_until_reply(c, request(c, "alive", {}))[0]
    return got


def reg(c, path):
    before, reply = frames_until_reply(c, request(c, "reg", {"paths": path}))
    assert "value" in reply["reg"], reply
    return reply["reg"]["value"]


def heap_bytes(rt):
    return json.loads(rt.command("mem")[3:]).get("CmpBrisa", {}).get("bytes", 0)


def wait_log(rt, text, tries=200):
    """Runs round trips of another client until the own log holds the text (bounded)."""
    other = rt.client()
    try:
        for _ in range(tries):
            if any(text in line for line in own_log(rt)):
                return True
            sync(other)
        return False
    finally:
        other.close()


def test_pipelined_requests_wait_while_replies_are_unsent(rt):
    """Requests already received are not answered while the unsent replies pass the bound."""
    c = rt.client(sockopt=SMALL_WINDOW)
    base = heap_bytes(rt)
    count = 200
    texts = [request(c, "get", {"paths": ["PLC_PRG.big"]}) for _ in range(count)]
    # All requests in one TCP write: they reach the server in one or two reads.
    c.ws.sock.sendall(b"".join(websocket.ABNF.create_frame(t, websocket.ABNF.OPCODE_TEXT).format()
                               for t in texts))
    assert wait_log(rt, "new partial sent")
    # Another session is served meanwhile, and the server holds a bounded amount for this one.
    other = rt.client()
    assert other.get(["PLC_PRG.big[3]"]) == {"paths": ["PLC_PRG.big[3]"], "value": -1000000003}
    other.close()
    held = heap_bytes(rt) - base
    # The bound on unsent bytes and one reply, and a little for the other session.
    assert held < REST_BOUND + 16 * 1024, "%d bytes held for a client that does not read" % held
    # Every request is answered, in order, once the client reads.
    for t in texts:
        reply = recv_text(c, 30)
        assert reply["uuid"] == json.loads(t)["uuid"]
        assert len(reply["get"]["value"]) == N_BIG
    assert not [line for line in own_log(rt) if "writing to di socket" in line]
    # What was kept for it is given back once everything went out.
    sync(c)
    left = heap_bytes(rt) - base
    assert left < 16 * 1024, "%d bytes still held after the client read everything" % left
    c.close()


def reader_behind(rt):
    """A client whose pushes of a changing array have filled its socket (a rest waits unsent), and another."""
    c = rt.client(sockopt=SMALL_WINDOW)
    c.ws.send(request(c, "reg", {"paths": "PLC_PRG.flow"}))
    assert wait_log(rt, "new partial sent")
    return c, rt.client()


MOVE = re.compile(r"new partial sent|moved on by [1-9]|partial send completed")


def read_until_moved(rt, c, other):
    """Reads what reached the client until the server's log shows a rest made, moved on or completed: the
    reads reach the server only once the socket buffers between them drained enough."""
    mark = own_log(rt, 1)[-1]
    for _ in range(50):
        assert c.ws.sock.recv(65536)
        sync(other)
        tail = own_log(rt, 300)
        # A mark that left the tail is older than all of it.
        new = tail[len(tail) - tail[::-1].index(mark):] if mark in tail else tail
        if any(MOVE.search(line) for line in new):
            return
        mark = tail[-1]
    pytest.fail("the rest did not move on while the client read")


def test_reader_that_stopped_is_closed_after_the_keepalive_span(pinging):
    c, other = reader_behind(pinging)
    try:
        closed = False
        for _ in range(8):
            assert pinging.command("time advance %d" % (SPAN_MS + 100)) == "OK"
            sync(other)
            if any("Connection stalled" in line for line in own_log(pinging)):
                closed = True
                break
        assert closed, "a client whose unsent rest does not move stays open"
        # The client gets what was sent, then the end of the connection.
        c.ws.sock.settimeout(10 * SLOW)
        try:
            while c.ws.sock.recv(65536):
                pass
        except ConnectionResetError:
            pass
        # The other session goes on.
        assert "alive" in other.request({"alive": {"authtoken": other.token}})
    finally:
        other.close()
        c.close()


def test_reader_that_reads_slowly_stays(pinging):
    """A rest that moves, however slowly, keeps its connection."""
    c, other = reader_behind(pinging)
    c.ws.sock.settimeout(10 * SLOW)
    read_until_moved(pinging, c, other)
    # Two spans in quarters; the clock goes on only once the rest moved since the last step.
    for _ in range(8):
        assert pinging.command("time advance %d" % (SPAN_MS // 4)) == "OK"
        c.ws.send(request(c, "alive", {}))  # not silent: only the reading is slow
        read_until_moved(pinging, c, other)
    other.close()
    assert not any("Connection stalled" in line for line in own_log(pinging))
    assert c.ws.sock.recv(65536)  # still open: the pushes go on
    c.close()


def ramps(rt, protocol):
    c = rt.client(protocol=protocol)
    for r in RAMPS:
        reg(c, r)
    return c


# (protocol, what the test does, how the awaited frame is recognised)
TURNS = [
    ("PeltoWS", "messages", lambda op, msg: op == websocket.ABNF.OPCODE_TEXT and "updmsg" in msg),
    ("KorvelWS", "silence", lambda op, msg: op == websocket.ABNF.OPCODE_PING),
]


@pytest.mark.parametrize("protocol,trigger,awaited", TURNS, ids=[t[1] for t in TURNS])
def test_pushes_of_changing_values_leave_turns(pinging, protocol, trigger, awaited):
    """Values due in every cycle neither hold back a message list's push nor the keep-alive's ping."""
    c = ramps(pinging, protocol)
    try:
        if trigger == "messages":
            frames_until_reply(c, request(c, "regmsg", {"kind": 4}))
            pinging.command('plc messages 4 {"records": [["b", 2]]}')
        else:
            pinging.command("time advance %d" % (KEEPALIVE["PingTime"] + 100))
        seen = 0
        for _ in range(30):
            op, frame = c.ws.recv_data_frame(True)
            msg = json.loads(frame.data.decode()) if op == websocket.ABNF.OPCODE_TEXT else None
            seen += msg is not None and "upd" in msg
            if awaited(op, msg):
                break
        else:
            pytest.fail("nothing but value pushes in 30 frames")
        assert seen <= 10
    finally:
        c.close()


def test_upd_larger_than_the_buffer(rt):
    """A change that does not fit as a list of changed elements goes out as the whole value; one that does
    not fit at all is reported once, and later changes are pushed again."""
    c = rt.client()
    try:
        assert reg(c, "PLC_PRG.wide") == [0] * N_BIG
        whole = [1000000000 + i for i in range(N_BIG)]
        assert rt.command("write PLC_PRG.wide %s" % json.dumps(whole)) == "OK"
        got = sync(c)
        assert [m["upd"] for m in got] == [{"paths": ["PLC_PRG.wide"], "value": whole}]
        assert rt.command("write PLC_PRG.wide[5] 1") == "OK"
        assert [m["upd"] for m in sync(c)] == [{"paths": ["PLC_PRG.wide"], "value": [{"[5]": 1}]}]

        assert reg(c, "PLC_PRG.huge") == [0] * N_HUGE
        assert rt.command("write PLC_PRG.huge %s" % json.dumps([-2000000000] * N_HUGE)) == "OK"
        got = sync(c) + sync(c)
        assert [m["upd"] for m in got] == [{"paths": ["PLC_PRG.huge"], "error": {
            "nr": 25, "msg": "Buffer too small. (200 Kbytes)."}}]
        assert re.fullmatch(r"[A-Za-z0-9+/]{22}", got[0]["uuid"])
        assert rt.command("write PLC_PRG.huge[3] 5") == "OK"
        assert [m["upd"] for m in sync(c)] == [{"paths": ["PLC_PRG.huge"], "value": [{"[3]": 5}]}]
        lines = [line for line in own_log(rt) if "Buffer too small" in line]
        assert 1 <= len(lines) <= 2, lines
    finally:
        c.close()


# The clock as it runs, or 0.5 s before its wrap, which the rate limit crosses like any other moment.
@pytest.mark.parametrize("before_wrap", [None, 500])
def test_upd_too_large_in_every_cycle_is_logged_at_a_bounded_rate(before_wrap):
    """The value's warning and the push's error line each appear, each at most about once a second."""
    surge = {"name": "PLC_PRG.surge", "type": "ARRAY[0..%d] OF DINT" % (N_HUGE - 1)}
    # Every other cycle the array takes a value that no push can carry.
    app = dict(APP, variables=APP["variables"] + [surge], simulation=[
        {"name": surge["name"], "values": [[0] * N_HUGE, [-2000000000] * N_HUGE], "period_ms": 10}])
    kinds = {"warning": re.compile(r"Buffer too small\.\(200000, 204800\)\.DP:"),
             "error": re.compile(r"upd\.ERROR 25\. Buffer too small\.\(200 KBytes\)")}

    def counts(rt):
        lines = own_log(rt)
        return {k: len([line for line in lines if p.search(line)]) for k, p in kinds.items()}

    def errors_pushed(c, frames):
        errors = 0
        for _ in range(frames):
            msg = recv_text(c)
            if "error" in msg["upd"]:
                assert msg["upd"] == {"paths": [surge["name"]], "error": {
                    "nr": 25, "msg": "Buffer too small. (200 Kbytes)."}}
                errors += 1
            else:
                assert msg["upd"]["value"] == [0] * N_HUGE
        return errors

    with running(app) as rt:
        c = rt.client()
        if before_wrap is not None:
            assert rt.command("time set %d" % (2 ** 32 - before_wrap)) == "OK"
        for _ in range(50):  # the "reg" reply fits while the value is small
            before, reply = frames_until_reply(c, request(c, "reg", {"paths": surge["name"]}))
            if "value" in reply["reg"]:
                break
        errors = errors_pushed(c, 40)
        assert errors >= 10
        first = counts(rt)
        for kind, n in first.items():
            assert 1 <= n <= 2 + errors // 5, (kind, first)
        # A second later (on the runtime's clock) each line is due again.
        assert rt.command("time advance 1000") == "OK"
        assert errors_pushed(c, 10) >= 2
        second = counts(rt)
        for kind, n in second.items():
            assert first[kind] < n <= first[kind] + 2 + errors // 5, (kind, first, second)
        c.close()


def test_sessions_registered_to_one_symbol_each_get_its_changes(rt):
    """Sessions that share the reads of a symbol within a cycle each see every change."""
    clients = [rt.client(protocol=p) for p in ("KorvelWS", "PeltoWS", "KorvelWS")]
    try:
        for c in clients:
            assert reg(c, "PLC_PRG.shared") == 0
        for value in (5, 6, -7):
            assert rt.command("write PLC_PRG.shared %d" % value) == "OK"
            for c in clients:
                assert [m["upd"] for m in sync(c)] == [{"paths": ["PLC_PRG.shared"], "value": value}]
    finally:
        for c in clients:
            c.close()
