""""reg", "unreg" and "unregall" on OPC UA nodes and the data-change pushes."""

import collections
import json
import random
import time

import pytest
import websocket

from brisa import eventually
from bridge_client import ask, bridge_settings, recv_json, session


def send(ws, uuid, command, body):
    ws.send(json.dumps({"uuid": uuid, command: body}))


def quiet(ws, seconds=0.6):
    """Asserts that no text frame arrives for a while."""
    ws.settimeout(seconds)
    try:
        with pytest.raises(websocket.WebSocketTimeoutException):
            msg = ws.recv()
            pytest.fail(f"unexpected message {msg}")
    finally:
        ws.settimeout(10)


def test_life_cycle(bridge):
    _, ws, token = bridge
    send(ws, "r1", "reg", {"paths": ["2|Changing", "2|Steady"], "authtoken": token, "refresh_max": 5, "delta": 1})
    answer = recv_json(ws)
    assert answer["uuid"] == "r1" and answer["reg"]["paths"] == "2|Changing"
    last = answer["reg"]["value"]
    uuids = set()
    for _ in range(3):
        upd = recv_json(ws)
        assert list(upd) == ["uuid", "upd"] and upd["upd"]["paths"] == ["2|Changing"]
        assert len(upd["uuid"]) == 22 and upd["uuid"] not in uuids
        assert upd["upd"]["value"] > last
        uuids.add(upd["uuid"])
        last = upd["upd"]["value"]
    # A second "reg" of the path is answered at once, with its own uuid.
    send(ws, "r2", "reg", {"paths": "2|Changing", "authtoken": token, "refresh_min": "250"})
    while True:
        msg = recv_json(ws)
        if "reg" in msg:
            break
        assert "upd" in msg
    assert msg["uuid"] == "r2" and msg["reg"]["paths"] == "2|Changing" and msg["reg"]["value"] >= last
    reply = ask_until(ws, "u1", "unreg", {"paths": "2|Changing", "authtoken": token})
    assert reply == {"uuid": "u1", "unreg": {"paths": "2|Changing"}}
    quiet(ws)
    # A list registered its first node only.
    for uuid, path in (("u2", "2|Changing"), ("u3", "2|Steady")):
        reply = json.loads(ask(ws, json.dumps({"uuid": uuid, "unreg": {"paths": path, "authtoken": token}})))
        assert reply["unreg"] == {"paths": path, "error": {"nr": 19, "msg": "Symbol not registered."}}


def ask_until(ws, uuid, command, body):
    """Sends a request and returns its reply, passing over pushes that arrive before it."""
    send(ws, uuid, command, body)
    while True:
        msg = recv_json(ws)
        if msg.get("uuid") == uuid:
            return msg


@pytest.mark.parametrize("drop", ["unregall", "logout"])
def test_dropping_all_stops_the_pushes(bridge, drop):
    _, ws, token = bridge
    for n, path in enumerate(("2|Fast", "2|Changing")):
        send(ws, f"r{n}", "reg", {"paths": path, "authtoken": token})
    if drop == "unregall":
        assert ask_until(ws, "x", "unregall", {}) == {"uuid": "x", "unregall": 1}
    else:
        assert ask_until(ws, "x", "logout", {"name": "hmi"}) == {"uuid": "x", "logout": {"name": "hmi"}}
    quiet(ws)


def test_steady_node_bad_quality_and_changes(bridge, ua_server):
    _, ws, token = bridge
    send(ws, "s", "reg", {"paths": "2|Steady", "authtoken": token})
    assert recv_json(ws) == {"uuid": "s", "reg": {"paths": "2|Steady", "value": 1}}
    quiet(ws)
    ua_server.command("bad Steady")
    quiet(ws)   # a value of bad quality is not pushed
    ua_server.command("write Steady 9")
    assert recv_json(ws)["upd"] == {"paths": ["2|Steady"], "value": 9}


@pytest.mark.parametrize("node,value", [
    ("Double", 2.25), ("DoubleInf", None), ("Boolean", True), ("StringQuoted", 'quote " back \\ slash'),
    ("LocalizedText", {"locale": "en", "text": "text"}), ("q\\\"id", 1),
])
def test_first_value_by_type(bridge, node, value):
    _, ws, token = bridge
    path = json.loads(f'"2|{node}"')
    send(ws, "t", "reg", {"paths": path, "authtoken": token})
    assert recv_json(ws) == {"uuid": "t", "reg": {"paths": path, "value": value}}


def test_answers_that_are_errors(bridge, ua_server):
    _, ws, token = bridge
    # Unsupported type: answered once with the "reg" uuid, then the item is gone.
    send(ws, "d" * 30, "reg", {"paths": "2|DateTime", "authtoken": token})
    assert recv_json(ws) == {"uuid": "d" * 23, "reg": {"paths": "2|DateTime", "error": {
        "nr": 7, "msg": "OPCUA Data type 12 not supportted."}}}
    assert ask_until(ws, "u", "unreg", {"paths": "2|DateTime", "authtoken": token})["unreg"]["error"]["nr"] == 19
    # A node without a value: the "reg" is answered with an error all the same.
    send(ws, "e", "reg", {"paths": "2|Empty", "authtoken": token})
    assert recv_json(ws) == {"uuid": "e", "reg": {"paths": "2|Empty", "error": {
        "nr": 30, "msg": "Could not get the value for '2|Empty'."}}}
    # An item the server refuses; the same path once the node exists.
    reply = ask_until(ws, "n", "reg", {"paths": "2|Later", "authtoken": token})
    assert reply["reg"]["error"] == {"nr": 47, "msg": "Could not register the OPCUA item: 0."}
    ua_server.command("add Later")
    send(ws, "n2", "reg", {"paths": "2|Later", "authtoken": token})
    assert recv_json(ws) == {"uuid": "n2", "reg": {"paths": "2|Later", "value": 77}}


def test_paths_compare_exactly(bridge):
    _, ws, token = bridge
    send(ws, "a", "reg", {"paths": "2|CaseNode", "authtoken": token})
    assert recv_json(ws)["reg"]["value"] == 1
    send(ws, "b", "reg", {"paths": "2|casenode", "authtoken": token})
    assert recv_json(ws) == {"uuid": "b", "reg": {"paths": "2|casenode", "value": 2}}
    assert ask_until(ws, "u", "unreg", {"paths": "2|CASENODE", "authtoken": token})["unreg"]["error"]["nr"] == 19
    assert ask_until(ws, "u", "unreg", {"paths": ["2|casenode"], "authtoken": token}) == {
        "uuid": "u", "unreg": {"paths": ["2|casenode"]}}


def test_request_checks(brisa, ua_server):
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, ua_server)
    for cmd in ("reg", "unreg"):
        cases = [
            ({}, 12, "No 'paths' and no 'authtoken' found.", {}),
            ({"paths": "2|Steady"}, 12, "No 'authtoken' found.", {"paths": "2|Steady"}),
            ({"authtoken": token}, 12, "No 'paths' found.", {"authtoken": token}),
            ({"paths": "2|Steady", "authtoken": "x"}, 17, "'authtoken' not valid.", {"paths": "2|Steady", "authtoken": "x"}),
            ({"paths": 7, "authtoken": token}, 12, "Invalid type of 'paths'. ARRAY or STRING is expected.",
             {"paths": 7, "authtoken": token}),
        ]
        if cmd == "reg":
            for interval in ("-1", "-5", "abc", 1e12):
                body = {"paths": "2|Steady", "authtoken": token, "refresh_min": interval}
                cases.append((body, 13, "Invalid value for 'refresh_min'. Valid range:[0,4294967295].", body))
        for body, nr, msg, echo in cases:
            reply = json.loads(ask(ws, json.dumps({"uuid": "c", cmd: body})))
            assert reply == {"uuid": "c", cmd: dict(echo, error={"nr": nr, "msg": msg})}, (cmd, body)
    ask(ws, json.dumps({"uuid": "o", "logout": {"name": "hmi"}}))
    for cmd in ("reg", "unreg", "unregall"):
        reply = json.loads(ask(ws, json.dumps({"uuid": "c", cmd: {"paths": "2|Steady", "authtoken": token}})))
        assert reply == {"uuid": "c", cmd: {"error": {"nr": 16, "msg": "Please log in."}}}
    ws.close()


@pytest.mark.parametrize("event", ["event download", "quit"])
def test_application_change_and_shutdown_release_the_session(brisa, ua_server, event):
    from frame_util import closed_by_server
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, ua_server)
    send(ws, "r", "reg", {"paths": "2|Fast", "authtoken": token})
    assert recv_json(ws)["reg"]["paths"] == "2|Fast"
    if event == "quit":
        assert rt.stop() == 0
    else:
        rt.ok(event)
        assert closed_by_server(ws)
        ws2, token2 = session(rt, ua_server)
        send(ws2, "r", "reg", {"paths": "2|Steady", "authtoken": token2})
        assert recv_json(ws2) == {"uuid": "r", "reg": {"paths": "2|Steady", "value": 1}}
        ws2.close()
    ws.close()


def test_every_reg_is_answered_once(bridge):
    _, ws, token = bridge
    send(ws, "r1", "reg", {"paths": "2|Steady", "authtoken": token})
    send(ws, "r2", "reg", {"paths": "2|Steady", "authtoken": token})
    answers = []
    while len(answers) < 2:
        msg = recv_json(ws)
        if "reg" in msg:
            assert msg["reg"] == {"paths": "2|Steady", "value": 1}
            answers.append(msg["uuid"])
    assert sorted(answers) == ["r1", "r2"]
    ws.settimeout(0.6)
    try:
        while True:
            assert "reg" not in json.loads(ws.recv())
    except websocket.WebSocketTimeoutException:
        pass
    finally:
        ws.settimeout(10)


def test_failed_unreg_keeps_the_registration(bridge, ua_server):
    _, ws, token = bridge
    send(ws, "r", "reg", {"paths": "2|Changing", "authtoken": token})
    assert recv_json(ws)["uuid"] == "r"
    ua_server.command("refuse deletemonitoreditems")
    failed = {"paths": "2|Changing", "error": {"nr": 47, "msg": "Could not unregister the OPCUA item."}}
    # The reply says the item is not gone, and the registration stays: the next unreg tries again.
    for uuid in ("u1", "u2"):
        assert ask_until(ws, uuid, "unreg", {"paths": "2|Changing", "authtoken": token}) == {"uuid": uuid,
                                                                                             "unreg": failed}


# Requests that follow "reg"s at once. In a row that is not held the server publishes no notification
# while it runs, so no first change answers a "reg": the follower answers each one that still waits, once and before its
# own reply, with the value read or, when the read fails, with the error a "get" gives.
# In a held row the server has made the first value (of a type without text) and holds it back until the
# call held after it (HELD_CALL) is under way, so that the value arrives during that call. Held at "renewal":
# during the renewal's change, where it answers the first "reg" and gives the item up; the renewal is
# answered with the same error. Held at "drop": during the follower's delete of the subscription, after the
# follower's read answered the "reg" with the error; the type was told then, and nothing tells it again.
VALUE = {"paths": "2|Steady", "value": 1}
NOT_FOUND = {"paths": "2|Steady", "error": {"nr": 4, "msg": "Symbol not found."}}
NO_TEXT = {"paths": "2|DateTime", "error": {"nr": 7, "msg": "OPCUA Data type 12 not supportted."}}
HELD_CALL = {"renewal": "modifymonitoreditems", "drop": "deletesubscriptions"}


def first_values_made(ua, items_before):
    """Waits until the server has made a monitored item beyond the items_before it had made, and a publish
    answer (sent or held) has carried the first value of every item."""
    assert eventually(lambda: ua.answers("createmonitoreditems") > items_before), "no item was made"
    assert eventually(lambda: ua.unpublished() == 0), "a first value was not published"


@pytest.mark.parametrize("bad,held,regs,follower,reply,answers", [
    (False, False, ["2|Steady"], "unreg", {"paths": "2|Steady"}, [VALUE]),
    (True, False, ["2|Steady"], "unreg", {"paths": "2|Steady"}, [NOT_FOUND]),
    (False, False, ["2|Steady", "2|Double"], "unregall", 1, [VALUE, {"paths": "2|Double", "value": 2.25}]),
    (True, False, ["2|Steady"], "unregall", 1, [NOT_FOUND]),
    (False, False, ["2|Steady"], "logout", {"name": "hmi"}, [VALUE]),
    # A renewed "reg" answers the earlier one; the unreg answers the one that still waits.
    (False, False, ["2|Steady", "2|Steady"], "unreg", {"paths": "2|Steady"}, [VALUE, VALUE]),
    (True, False, ["2|Steady", "2|Steady"], "unreg", {"paths": "2|Steady"}, [NOT_FOUND, NOT_FOUND]),
    (True, False, ["2|Steady", "2|Steady"], "logout", {"name": "hmi"}, [NOT_FOUND, NOT_FOUND]),
    # A renewal before the first value, of a type without text: its read tells both "reg"s once.
    (False, False, ["2|DateTime", "2|DateTime"], "unregall", 1, [NO_TEXT, NO_TEXT]),
    (False, "renewal", ["2|DateTime", "2|DateTime"], "unregall", 1, [NO_TEXT, NO_TEXT]),
    (False, "drop", ["2|DateTime"], "unregall", 1, [NO_TEXT]),
    (False, "drop", ["2|DateTime"], "logout", {"name": "hmi"}, [NO_TEXT]),
], ids=["unreg", "unreg-bad", "unregall", "unregall-bad", "logout", "renewed", "renewed-bad", "renewed-bad-logout",
        "renewed-before-a-first-value-without-text", "renewed-during-a-first-value-without-text",
        "unregall-before-a-first-value-without-text", "logout-before-a-first-value-without-text"])
def test_a_waiting_reg_is_answered_by_what_follows(bridge, ua_server, bad, held, regs, follower, reply, answers):
    _, ws, token = bridge
    if held:
        ua_server.hold("publish")
    else:
        ua_server.command("limit publishing 60000")
    if bad:
        ua_server.command("bad Steady")
    items = ua_server.answers("createmonitoreditems")
    send(ws, "r0", "reg", {"paths": regs[0], "authtoken": token})
    if held:
        call = HELD_CALL[held]
        first_values_made(ua_server, items)
        calls = ua_server.answers(call)
        ua_server.hold(call)
    for n, path in enumerate(regs[1:], 1):
        send(ws, f"r{n}", "reg", {"paths": path, "authtoken": token})
    body = {"unreg": {"paths": "2|Steady", "authtoken": token}, "unregall": {}, "logout": {"name": "hmi"}}[follower]
    send(ws, "f", follower, body)
    if held:
        # The held call has been answered (and held back) by the server: the first value goes out first.
        assert eventually(lambda: ua_server.answers(call) > calls), f"no {call}"
        ua_server.release("publish")
        ua_server.release(call)
    got = {}
    while True:
        msg = recv_json(ws)
        if msg["uuid"] == "f":
            assert msg == {"uuid": "f", follower: reply}
            break
        assert list(msg) == ["uuid", "reg"] and msg["uuid"] not in got, msg
        got[msg["uuid"]] = msg["reg"]
    assert got == {f"r{n}": answer for n, answer in enumerate(answers)}
    quiet(ws)


def test_a_close_right_after_a_reg_answers_nothing(brisa, ua_server):
    rt = brisa(settings=bridge_settings())
    ua_server.command("limit publishing 60000")
    ws, token = session(rt, ua_server)
    send(ws, "r", "reg", {"paths": "2|Steady", "authtoken": token})
    ws.close()
    # The session's task dropped the registration and its client.
    assert eventually(lambda: ua_server.session_count() == 0)
    ua_server.command("limit publishing 0")
    ws, token = session(rt, ua_server)
    send(ws, "r", "reg", {"paths": "2|Steady", "authtoken": token})
    assert recv_json(ws) == {"uuid": "r", "reg": VALUE}
    ws.close()


# Nodes whose values stay as they are while a row runs: every item has its first value and no other.
PIPELINED_PATHS = ["2|Steady", "2|Int32", "2|DateTime", "2|Double", "2|Empty", "2|StringQuoted"]
PIPELINED_ROUNDS = 40


def test_pipelined_rows_answer_every_request_once(brisa, ua_server):
    # Random rows of "reg"s and a follower ("unreg", "unregall", or "logout" and a new "login") on three
    # sessions side by side: every request gets one reply, every "reg" one answer. The server holds its
    # publish answers back while a row runs, so that a "reg" of a new node still waits when its follower
    # comes: the "reg"s of a row go in one segment, behind them an "alive" (answered once they are done); the
    # follower goes once the server has made the first value of every item, and the first values reach the
    # bridge while the follower's delete of the subscription is under way (after the follower's reads
    # answered the waiting "reg"s), or after the follower's reply.
    rng = random.Random(39)
    rt = brisa(settings=bridge_settings())
    sessions = []
    for _ in range(3):
        ws, token = session(rt, ua_server)
        sessions.append({"ws": ws, "token": token})
    sent = {}  # uuid -> command
    got = collections.Counter()

    def take(msg):
        if "upd" in msg:
            return
        assert msg["uuid"] in sent and sent[msg["uuid"]] in msg, msg
        got[msg["uuid"]] += 1

    def send_row(s, row):
        for request in row:
            sent[request["uuid"]] = next(key for key in request if key != "uuid")
        s["last"] = row[-1]["uuid"]
        s["ws"].sock.sendall(b"".join(websocket.ABNF.create_frame(json.dumps(r), websocket.ABNF.OPCODE_TEXT).format()
                                      for r in row))

    def read_rows():
        for s in sessions:
            while True:
                msg = recv_json(s["ws"])
                take(msg)
                if msg.get("uuid") == s["last"]:
                    if "login" in msg:
                        s["token"] = msg["login"]["authtoken"]
                    break

    for rnd in range(PIPELINED_ROUNDS):
        ua_server.hold("publish")
        items = ua_server.answers("createmonitoreditems")
        for n, s in enumerate(sessions):
            send_row(s, [{"uuid": f"{n}.{rnd}.r{k}", "reg": {"paths": rng.choice(PIPELINED_PATHS),
                                                              "authtoken": s["token"]}}
                         for k in range(rng.randint(1, 5))] + [{"uuid": f"{n}.{rnd}.a", "alive": {}}])
        read_rows()
        if ua_server.answers("createmonitoreditems") > items:
            assert eventually(lambda: ua_server.unpublished() == 0), "a first value was not published"
        deletes = ua_server.answers("deletesubscriptions")
        ua_server.hold("deletesubscriptions")
        dropping = 0
        for n, s in enumerate(sessions):
            follower = rng.choice(["unreg", "unregall", "logout"])
            dropping += follower != "unreg"
            row = [{"uuid": f"{n}.{rnd}.f", follower: {
                "unreg": {"paths": rng.choice(PIPELINED_PATHS), "authtoken": s["token"]}, "unregall": {},
                "logout": {"name": "hmi"}}[follower]}]
            if follower == "logout":
                row.append({"uuid": f"{n}.{rnd}.L", "login": {"name": "hmi", "password": ""}})
            send_row(s, row)
        # Each "unregall" and "logout" deletes its session's subscription: once the server has answered every
        # delete (holding the answers back), the first values go out ahead of them.
        assert eventually(lambda: ua_server.answers("deletesubscriptions") == deletes + dropping), "a delete is missing"
        ua_server.release("publish")
        ua_server.release("deletesubscriptions")
        read_rows()
    # The "reg"s that still wait are answered by a last "unregall"; nothing comes twice, later either.
    for n, s in enumerate(sessions):
        sent[f"{n}.end"] = "unregall"
        s["ws"].send(json.dumps({"uuid": f"{n}.end", "unregall": {}}))
        while True:
            msg = recv_json(s["ws"])
            take(msg)
            if msg.get("uuid") == f"{n}.end":
                break
    for s in sessions:
        quiet(s["ws"])
        s["ws"].close()
    assert {uuid: n for uuid, n in got.items() if n != 1} == {}
    assert set(got) == set(sent)
