"""The millisecond clock's wrap at 2^32 (every 49.7 days): forced and held-back pushes, the keep-alive
of clients that answer pings and of clients that do not, and the close answer's time-out all run
across it as at any other time ([SysTime] moved by the console's "time set"). Also the keep-alive's
close of a silent client whose registration changes in every cycle."""
import json
import select
import socket
import time

import pytest

from get_support import SANITIZE, runtime_fixture
from test_reg import Reg, raw_client, upd
from test_transport_ws import frame, read_frame

SLOW = 4 if SANITIZE else 1
WRAP = 2 ** 32
PING_TIME = 1000
PING_INTERVAL = 100  # ms

APP = {
    "name": "WrapApp",
    "types": {},
    "variables": [
        {"name": "PLC_PRG.c", "type": "INT", "value": 7},
        {"name": "PLC_PRG.ramp", "type": "INT"},
        {"name": "PLC_PRG.fast", "type": "DINT"},
    ],
    "simulation": [{"name": "PLC_PRG.ramp", "increment": 1, "period_ms": 50},
                   {"name": "PLC_PRG.fast", "increment": 1, "period_ms": 1}],
}

rt = runtime_fixture(APP, settings={"PingTime": PING_TIME, "PingInterval": PING_INTERVAL, "PingRetry": 1})


def set_clock(rt, before_wrap):
    assert rt.command("time set %d" % (WRAP - before_wrap)) == "OK"


def stamped_pushes(c, n, quiet=1.0):
    """(client time, message) of the next n pushes; fewer when none came for `quiet` seconds."""
    got = []
    while len(got) < n:
        msgs = c.pushes(until=lambda m: True, timeout=quiet)
        if not msgs:
            break
        got.append((time.monotonic(), msgs[0]))
    return got


def test_refresh_max_forces_pushes_across_the_wrap(rt):
    c = Reg(rt)
    try:
        set_clock(rt, 700)
        start = time.monotonic()
        assert c.reg("PLC_PRG.c", refresh_max=300)["value"] == 7
        got = stamped_pushes(c, 5)
        assert [upd(m) for _, m in got] == [(["PLC_PRG.c"], 7)] * 5
        # Every 0.3 s before the wrap (at 0.7 s) and after it.
        assert got[-1][0] - start > 1.2
    finally:
        c.close()


def test_refresh_min_holds_back_across_the_wrap(rt):
    c = Reg(rt)
    try:
        set_clock(rt, 750)
        start = time.monotonic()
        c.reg("PLC_PRG.ramp", refresh_min=500)
        got = stamped_pushes(c, 3)
        assert len(got) == 3
        times = [start] + [t for t, _ in got]
        # No push at the wrap (0.75 s after the "reg") sooner than the minimum interval allows.
        gaps = [b - a for a, b in zip(times, times[1:])]
        assert min(gaps) > 0.4, gaps
        values = [upd(m)[1] for _, m in got]
        assert values == sorted(values)
    finally:
        c.close()


def first_ping_after(c, request):
    """Sends request, then reads frames (pings are answered) until the first ping: seconds from the
    request to the ping."""
    c.c.ws.send(json.dumps(request))
    sent = time.monotonic()
    while True:
        op, _ = c.c.ws.recv_data_frame(True)
        if op == 0x9:
            return time.monotonic() - sent


def test_answering_client_is_pinged_after_its_silence_across_the_wrap(rt):
    set_clock(rt, 400)
    c = Reg(rt)
    try:
        # The request is the last sign of life; the wrap follows less than 0.4 s later.
        assert first_ping_after(c, {"uuid": "a", "alive": {}}) > (PING_TIME - 100) / 1000
        # Answered pings keep it open: the next ping comes after the next silence.
        assert first_ping_after(c, {"uuid": "b", "alive": {}}) > (PING_TIME - 100) / 1000
        assert c.reg("PLC_PRG.c")["value"] == 7
    finally:
        c.close()


def frames_until_close(s):
    """(client time, opcode, payload) of the frames up to the server's close frame (pings unanswered)."""
    frames = []
    while True:
        f = read_frame(s)
        assert f is not None, "closed without a close frame: %r" % (frames,)
        op, data = f[0] & 0x0F, f[1]
        frames.append((time.monotonic(), op, data))
        if op == 0x8:
            return frames


def quiet(s, seconds):
    """True when nothing (no data, no end) arrives on s within the seconds."""
    return not select.select([s], [], [], seconds)[0]


def log_lines(rt, n=3000):
    reply = rt.command("log %d" % n)
    assert reply.startswith("OK ")
    return json.loads(reply[3:])


# The wrap falls into the client's silence (0.3 s), or between the close frame and its time-out (1.6 s).
@pytest.mark.parametrize("before_wrap", [300, 1600])
def test_silent_client_is_closed_after_its_retries_across_the_wrap(rt, before_wrap):
    set_clock(rt, before_wrap)
    s = raw_client(rt.port)
    try:
        opened = time.monotonic()
        frames = frames_until_close(s)
        pings = [t for t, op, data in frames if op == 0x9]
        assert len(pings) == 2  # PingRetry + 1
        assert pings[0] - opened > (PING_TIME - 100) / 1000
        # The close waits for an answer that does not come; it ends at its time-out, 1 s later,
        # across the wrap as well.
        closed = frames[-1][0]
        s.settimeout(5 * SLOW)
        assert s.recv(16) == b""
        assert time.monotonic() - closed > 0.8
    finally:
        s.close()


def send_text(s, text):
    s.sendall(frame(0x1, text.encode()))


def text_frame(s):
    while True:
        op, data = read_frame(s)
        if op & 0x0F == 0x1:
            return json.loads(data)


def test_keep_alive_close_of_a_busy_silent_client_waits_for_the_answer(rt):
    """A silent client whose registration changes in every cycle: after the keep-alive's close frame
    nothing more is written, and the close waits for the client's answer."""
    s = raw_client(rt.port)
    try:
        send_text(s, json.dumps({"uuid": "L", "login": {"name": "tester", "password": "secret"}}))
        token = text_frame(s)["login"]["authtoken"]
        send_text(s, json.dumps({"uuid": "R", "reg": {"paths": "PLC_PRG.fast", "authtoken": token}}))
        frames = frames_until_close(s)
        assert sum(1 for _, op, _ in frames if op == 0x1) > 10
        assert [op for _, op, _ in frames if op == 0x9] == [0x9, 0x9]
        # The connection stays until the client answers the close.
        assert quiet(s, 0.3)
        s.sendall(frame(0x8, b"\x03\xe8"))
        s.settimeout(5 * SLOW)
        assert s.recv(16) == b""
    finally:
        s.close()
    lines = log_lines(rt)
    assert not [line for line in lines if "writing to di socket" in line]
    assert [line for line in lines if "Connection not active" in line]
