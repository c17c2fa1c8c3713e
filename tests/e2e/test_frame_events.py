"""Application events: which ones drop every session, and the exception lines."""

import json

import pytest

from brisa import SLOW
from frame_util import closed_by_server, connect, own_log


def alive(ws):
    ws.send('{"uuid":"1","alive":1}')
    return json.loads(ws.recv())


def own_texts(rt):
    return [line.split(": ", 1)[1] for line in own_log(rt) if ": " in line]


@pytest.mark.parametrize("command", ["event download", "event onlinechange", "event delete"])
def test_prepare_events_close_every_session(brisa, command):
    rt = brisa(settings={"CmpBrisa": {"EnableLogger": 1}})
    rt.wait_log("Init OK")
    clients = [connect(rt, "KorvelWS"), connect(rt, "PeltoWS")]
    for ws in clients:
        alive(ws)
    rt.ok(command)
    for ws in clients:
        assert closed_by_server(ws, 20 * SLOW)
    assert own_texts(rt).count("New Application. All data are unregistered.") == 1
    # The listener stays: clients reconnect.
    ws = connect(rt)
    assert alive(ws)["uuid"] == "1"
    ws.close()


@pytest.mark.parametrize("event_id", [0x1000A, 0x10008, 0x1000D, 0x1002B])
def test_done_events_leave_sessions_alone(brisa, event_id):
    rt = brisa(settings={"CmpBrisa": {"EnableLogger": 1}})
    ws = connect(rt)
    alive(ws)
    rt.ok(f"event raise {event_id}")
    ws.settimeout(0.5)
    assert not closed_by_server(ws)
    ws.settimeout(10 * SLOW)
    assert alive(ws)["uuid"] == "1"
    ws.close()
    assert "New Application. All data are unregistered." not in own_texts(rt)


def test_application_exception_lines(brisa):
    rt = brisa(settings={"CmpBrisa": {"EnableLogger": 1}})
    rt.wait_log("Init OK")
    rt.ok("event exception 5")
    rt.ok("event exception 6 noapp")
    rt.ok("event exception")
    rt.stop()
    lines = [line for line in own_log(rt) if "Application Exception." in line]
    assert len(lines) == 3
    assert "EXCEPTION" in lines[0] and lines[0].endswith(": Application Exception.(Code: 5, App: App)")
    assert lines[1].endswith(": Application Exception.(Code: 6, App: ??)")
    assert lines[2].endswith(": Application Exception.")
