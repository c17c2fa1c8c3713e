"""The keep-alive beside a request in flight: while a "kWSOPCUA" session's request waits for the OPC UA
server, the connection's control frames are still read, so a client that answers the pings keeps its
connection however late the answer comes; a client that sent its next request meanwhile has its pongs read
behind that request, and it is not counted as silent while it waits."""

import json

import websocket

from bridge_client import ask_json, bridge_settings, session

# Pings after 200 ms of silence, 100 ms apart; a client that answers none is closed after its third ping,
# about 500 ms after its last sign of life. The OPC UA server answers the read five times that late.
KEEPALIVE = {"PingTime": 200, "PingInterval": 100, "PingRetry": 2}
LATE_MS = 5 * (200 + 3 * 100)


def get(uuid, token):
    return json.dumps({"uuid": uuid, "get": {"paths": "2|Steady", "authtoken": token}})


def test_a_get_answered_later_than_the_keep_alive_span_keeps_its_connection(brisa, ua_server):
    rt = brisa(settings=bridge_settings({"CmpBrisa": KEEPALIVE}))
    ws, token = session(rt, ua_server)
    ua_server.command(f"delay read {LATE_MS}")
    ws.send(get("late", token))
    pings = 0
    while True:
        # websocket-client answers each ping with its pong as it reads it
        opcode, data = ws.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_PING:
            pings += 1
            continue
        assert opcode == websocket.ABNF.OPCODE_TEXT, (opcode, data)
        break
    assert json.loads(data) == {"uuid": "late", "get": {"paths": "2|Steady", "value": 1}}
    # the client was pinged as often as a silent one is before it is closed
    assert pings >= KEEPALIVE["PingRetry"] + 1
    ua_server.command("delay read 0")
    assert ask_json(ws, json.loads(get("next", token))) == {"uuid": "next", "get": {"paths": "2|Steady", "value": 1}}
    ws.close()


def test_a_client_that_sent_its_next_request_is_not_silent_while_it_waits(brisa, ua_server):
    rt = brisa(settings=bridge_settings({"CmpBrisa": KEEPALIVE}))
    ws, token = session(rt, ua_server)
    ua_server.command(f"delay read {LATE_MS}")
    # the second request waits behind the first, and the pongs wait behind it
    ws.send(get("late", token))
    ws.send(json.dumps({"uuid": "next", "alive": {}}))
    replies = []
    while len(replies) < 2:
        opcode, data = ws.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_PING:
            continue
        assert opcode == websocket.ABNF.OPCODE_TEXT, (opcode, data)
        replies.append(json.loads(data))
    assert replies == [{"uuid": "late", "get": {"paths": "2|Steady", "value": 1}}, {"uuid": "next", "alive": 0}]
    ua_server.command("delay read 0")
    assert ask_json(ws, json.loads(get("again", token))) == {"uuid": "again", "get": {"paths": "2|Steady", "value": 1}}
    ws.close()
