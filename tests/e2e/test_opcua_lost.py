"""An OPC UA server that goes away: its bridge sessions see its close at once and are closed (1011), idle
ones too, and a request that meets the lost connection is not answered from its failed calls."""

import json
import select
import time

import pytest
import websocket

from brisa import SLOW, eventually
from bridge_client import bridge_settings, session
from uaserver import UAServer

CLOSE_BOUND = 2  # seconds from the server's end to the close frame of each of its sessions


def close_frames(wss, bound=CLOSE_BOUND):
    """Waits for the close frame of every connection, within bound seconds (scaled by SLOW) of the call:
    [(close code, text frames before it)], in the order of wss."""
    deadline = time.monotonic() + bound * SLOW
    got = {}
    texts = {ws: [] for ws in wss}
    while len(got) < len(wss):
        left = deadline - time.monotonic()
        open_ = [ws for ws in wss if ws not in got]
        assert left > 0, f"{len(open_)} of {len(wss)} sessions not closed within {bound * SLOW} s"
        for ws in select.select(open_, [], [], left)[0]:
            opcode, data = ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                got[ws] = int.from_bytes(data[:2], "big")
            elif opcode == websocket.ABNF.OPCODE_TEXT:
                texts[ws].append(json.loads(data))
    return [(got[ws], texts[ws]) for ws in wss]


def test_idle_sessions_are_closed_as_soon_as_the_server_ends(brisa):
    # Sessions without registrations are pumped every 100 ms: the server's close of their connections
    # is seen at the next pump. Several servers one after the other, several sessions each.
    rt = brisa(settings=bridge_settings())
    for _ in range(3):
        ua = UAServer().start()
        sessions = [session(rt, ua)[0] for _ in range(4)]
        ua.stop()
        assert close_frames(sessions) == [(1011, [])] * len(sessions)
        for ws in sessions:
            ws.close()


@pytest.mark.parametrize("command,body,held", [
    ("get", {"paths": "2|Steady"}, "read"),
    ("set", {"path": "2|Int32", "value": 5}, "read"),
    ("set", {"path": "2|Int32", "value": 5}, "write"),
    ("browse", {"path": "2|Folder"}, "browse"),
    ("get", {"paths": "2|Steady"}, None),  # sent right after the server's end
])
def test_a_request_that_meets_the_lost_connection_is_not_answered(brisa, command, body, held):
    # Its calls failed because the connection went, not because of the node: no "Symbol not found."
    # (or any other answer made from them), the session is closed as lost.
    rt = brisa(settings=bridge_settings())
    ua = UAServer().start()
    ws, token = session(rt, ua)
    request = json.dumps({"uuid": "q", command: dict(body, authtoken=token)})
    if held:
        # The server holds the request's answer back, and ends while it does.
        node = body.get("paths") or body.get("path")
        made = (lambda: ua.reads(node[2:])) if held == "read" else (lambda: ua.answers(held))
        before = made()
        ua.command(f"delay {held} 60000")
        ws.send(request)
        assert eventually(lambda: made() > before), f"the {held} did not reach the server"
        ua.stop()
    else:
        ua.stop()
        ws.send(request)
    assert close_frames([ws]) == [(1011, [])]
    ws.close()
