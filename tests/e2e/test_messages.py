"""Message lists: "regmsg", "unregmsg", "updmsg" pushes and fc_msgonchange, with the simulated
PLC program's description and contents callbacks."""

import json

import pytest
import websocket

from brisa import SLOW, eventually
import protocol_client
from protocol_client import ask_json, connect, login, password_hash

# One field of every row class, with its class and size as the server reports them.
FIELDS = [
    ["Ok", "BOOL", 0, 1], ["B", "BYTE", 2, 1], ["W", "WORD", 3, 2], ["D", "DWORD", 4, 4],
    ["LW", "LWORD", 5, 8], ["S", "SINT", 6, 1], ["I", "INT", 7, 2], ["DI", "DINT", 8, 4], ["LI", "LINT", 9, 8],
    ["US", "USINT", 10, 1], ["UI", "UINT", 11, 2], ["UD", "UDINT", 12, 4], ["UL", "ULINT", 13, 8],
    ["R", "REAL", 14, 4], ["LR", "LREAL", 15, 8], ["Text", "STRING(6)", 16, 7], ["WText", "WSTRING(4)", 17, 10],
    ["T", "TIME", 18, 4], ["Dt", "DATE", 19, 4], ["DT", "DT", 20, 4], ["Tod", "TOD", 21, 4],
]
ROW = [True, 255, 65535, 4294967295, 2**64 - 1, -128, -32768, -2147483648, -2**63, 200, 60000, 4000000000,
       2**63, 1.5, 0.1, 'q"\\\u00e9xyz', "\u00fc\u20ac", 1000, 86400, 3600, 4294967295]
ROW_JSON = dict(zip([f[0] for f in FIELDS], ROW))
ROW_JSON.update({"Text": 'q"\\\u00e9xy', "LR": 0.1})
ZERO_ROW = {f[0]: (False if f[1] == "BOOL" else "" if "STRING" in f[1] else 0) for f in FIELDS}

ODD = 'R"\\\u00e9'  # a field name that needs escapes
USERS = [{"name": "u", "hash": password_hash("pw")}, {"name": "v", "hash": password_hash("pw")}]


def lists(*extra):
    return [
        {"kind": 3, "fields": [f[:2] for f in FIELDS], "capacity": 5, "records": [ROW, []]},
        {"kind": 4, "fields": [["Text", "STRING(10)"], ["Prio", "INT"]], "capacity": 5,
         "records": [["a", 1]] * 7},
        {"kind": 5, "fields": [["Text", "STRING"]], "describe_result": 9},
        {"kind": 6, "fields": [], "capacity": 5},
        {"kind": 7, "fields": [["X", "INT"]], "contents_result": 8},
        {"kind": 8, "fields": [[ODD, "REAL"]], "capacity": 2, "records": [["nan"], ["inf"]]},
        {"kind": 9, "fields": [{"name": "Bad", "class": 7, "size": 3}], "capacity": 2},
        {"kind": 10, "fields": [["X", "DINT"]], "capacity": 2147483647},
        *extra,
    ]


def app(messages=None, **plc):
    return {"name": "MsgApp", "variables": [],
            "plc": {"start_delay_ms": 20, "login": {"users": USERS},
                    "messages": lists() if messages is None else messages, **plc}}


def session(rt, protocol="PeltoWS", user="u"):
    return protocol_client.session(rt, user, "pw", protocol=protocol)


def regmsg(ws, token, kind, key="regmsg"):
    return ask_json(ws, {"uuid": "m", key: {"kind": kind, "authtoken": token}})[key]


def pushes(ws, seconds=0.5):
    """Every frame that arrives within the time (pushes only: nothing is asked meanwhile)."""
    got = []
    ws.settimeout(seconds * SLOW)
    try:
        while True:
            got.append(json.loads(ws.recv()))
    except websocket.WebSocketTimeoutException:
        pass
    ws.settimeout(10)
    return got


def test_rows_of_every_field_class(brisa):
    rt = brisa(app=app())
    ws, token = session(rt)
    reply = regmsg(ws, token, 3)
    assert reply["kind"] == 3
    assert reply["type"] == [{"Name": n, "Type": c, "Size": s} for n, _, c, s in FIELDS]
    assert reply["msgs"] == [ROW_JSON, ZERO_ROW]
    # A REAL or LREAL that is not finite is null.
    reply = regmsg(ws, token, 8)
    assert reply["type"] == [{"Name": ODD, "Type": 14, "Size": 4}]
    assert reply["msgs"] == [{ODD: None}, {ODD: None}]


@pytest.mark.parametrize("kind,nr,msg,ext", [
    (5, 35, "MsgGetType failed.", "9"),
    (6, 34, "Messages not defined on the backend.", None),
    (7, 36, "MsgGetAll failed.", "8"),
    (9, 34, "Messages not defined on the backend.", None),       # size 3 for an INT
    (10, 34, "Messages not defined on the backend.", None),      # 2^31 - 1 records of 4 bytes
    (11, 35, "MsgGetType failed.", "16"),                         # a kind the program does not know
    (65535, 34, "Messages not defined on the backend.", None),   # the free mark of a slot
    (-1, 34, "Messages not defined on the backend.", None),
])
def test_describe_and_contents_failures(brisa, kind, nr, msg, ext):
    rt = brisa(app=app())
    ws, token = session(rt)
    error = {"nr": nr, "msg": msg, **({"ext": ext} if ext else {})}
    assert regmsg(ws, token, kind) == {"kind": kind & 0xFFFF, "error": error}
    # A failed kind does not take a slot: the others still fit.
    assert regmsg(ws, token, 4)["msgs"] == [{"Text": "a", "Prio": 1}] * 5


# "kind" as sent and the kind read: the number its text starts with, of any JSON type, kept as 16 bits.
KIND_TEXTS = [("4", 4), ('"4"', 4), ('" 4x"', 4), ("4.9", 4), ("4e3", 4), ("65540", 4), ("-65532", 4),
              ("18446744073709551620", 4), ("null", 0), ("true", 0), ('"x"', 0), ("-1", 65535)]


def test_how_kind_is_read(brisa):
    rt = brisa(app=app())
    ws, token = session(rt)
    for sent, kind in KIND_TEXTS:
        for key in ("regmsg", "unregmsg"):
            request = '{"uuid":"k","%s":{"kind":%s,"authtoken":"%s"}}' % (key, sent, token)
            reply = json.loads(protocol_client.ask(ws, request))[key]
            assert reply["kind"] == kind, (key, sent, reply)
            if key == "regmsg" and kind == 4:
                assert reply["msgs"] == [{"Text": "a", "Prio": 1}] * 5, sent
    # Absent: kind 0, which the program does not know.
    assert ask_json(ws, {"uuid": "k", "regmsg": {"authtoken": token}})["regmsg"] == {
        "kind": 0, "error": {"nr": 35, "msg": "MsgGetType failed.", "ext": "16"}}


def test_list_larger_than_the_reply_buffer(brisa):
    big = {"kind": 12, "fields": [["T", "STRING(250)"]], "capacity": 1000, "records": [["x" * 250]] * 1000}
    rt = brisa(app=app(messages=[big]))
    ws, token = session(rt)
    assert regmsg(ws, token, 12) == {"kind": 12, "error": {"nr": 25, "msg": "Buffer too small. (200 KBytes)."}}
    # The session was subscribed before the reply was made: the pushes say the same.
    rt.ok('plc messages 12 {"count": 1000}')
    assert [p["updmsg"] for p in pushes(ws)] == [
        {"kind": 12, "error": {"nr": 25, "msg": "Buffer too small. (200 Kbytes)."}}]
    rt.ok('plc messages 12 {"records": [["y"]], "count": null}')
    assert [p["updmsg"]["msgs"] for p in pushes(ws)] == [[{"T": "y"}]]


def test_allocation_failure_and_retry(brisa):
    rt = brisa(app=app())
    ws, token = session(rt)
    rt.ok("mem fail 1")
    assert regmsg(ws, token, 4)["error"]["nr"] == 6
    reply = regmsg(ws, token, 4)
    assert len(reply["msgs"]) == 5  # capacity 5, the program reports 7
    assert rt.ok("plc calls MsgGetType") == "1"  # described once, kept for the retry


def test_login_rules(brisa):
    rt = brisa(app=app())
    session(rt)  # the program's login check is registered
    ws = connect(rt, protocol="PeltoWS")
    for key in ("regmsg", "unregmsg"):
        assert ask_json(ws, {"uuid": "1", key: {"kind": 3}}) == {
            "uuid": "1", key: {"kind": 3, "error": {"nr": 16, "msg": "Please log in."}}}
    token = login(ws, "u", "pw")["login"]["authtoken"]
    for key in ("regmsg", "unregmsg"):
        assert ask_json(ws, {"uuid": "2", key: {"kind": 3}})[key]["error"]["nr"] == 12
        reply = ask_json(ws, {"uuid": "3", key: {"kind": "3", "authtoken": token + "x"}})[key]
        assert reply == {"kind": 3, "authtoken": token + "x", "error": {"nr": 17, "msg": "'authtoken' not valid."}}
    logs = json.loads(rt.ok("log 200"))
    assert not any(token in line for line in logs)


def test_callbacks_missing(brisa):
    rt = brisa(app=app())
    ws, token = session(rt)
    for kind in (2, 3):
        rt.ok(f'call fc_registercallback {{"kind": {kind}, "function": ""}}')
    assert regmsg(ws, token, 3)["error"] == {"nr": 32, "msg": "No MsgGetType-Callback defined on backend."}
    rt.ok('call fc_registercallback {"kind": 2, "function": "MsgGetType"}')
    assert regmsg(ws, token, 3)["error"] == {"nr": 33, "msg": "No MsgGetAll-Callback defined on backend."}


def test_ten_slots_and_ten_subscriptions(brisa):
    eleven = [{"kind": 100 + k, "fields": [["N", "INT"]], "capacity": 1, "records": [[k]]} for k in range(11)]
    rt = brisa(app=app(messages=eleven))
    ws, token = session(rt)
    for k in range(10):
        assert regmsg(ws, token, 100 + k)["msgs"] == [{"N": k}]
    full = {"nr": 41, "msg": "Maximum 10 kind of messages lists reached."}
    assert regmsg(ws, token, 110) == {"kind": 110, "error": full}
    # Asking again for a kind already subscribed uses the same entry.
    assert regmsg(ws, token, 100)["msgs"] == [{"N": 0}]
    assert ask_json(ws, {"uuid": "u", "unregmsg": {"kind": 100, "authtoken": token}}) == {
        "uuid": "u", "unregmsg": {"kind": 100}}
    assert ask_json(ws, {"uuid": "u", "unregmsg": {"kind": 999, "authtoken": token}})["unregmsg"] == {"kind": 999}
    # The table stays full; the session has a free entry again.
    assert regmsg(ws, token, 110)["error"] == full
    assert rt.ok("plc calls MsgGetType") == "10"


def test_slots_are_kept_for_every_client_until_the_application_changes(brisa):
    eleven = [{"kind": 100 + k, "fields": [["N", "INT"]], "capacity": 1, "records": [[k]]} for k in range(11)]
    rt = brisa(app=app(messages=eleven, start_delay_ms=300))
    # Reads of a "KorvelWS" session take the slots, though it subscribes nothing.
    korvel, ktoken = session(rt, "KorvelWS")
    for k in range(10):
        assert regmsg(korvel, ktoken, 100 + k)["msgs"] == [{"N": k}]
    korvel.close()
    full = {"kind": 110, "error": {"nr": 41, "msg": "Maximum 10 kind of messages lists reached."}}
    pelto, ptoken = session(rt)
    assert regmsg(pelto, ptoken, 110) == full
    assert regmsg(pelto, ptoken, 100)["msgs"] == [{"N": 0}]
    assert ask_json(pelto, {"uuid": "u", "unregmsg": {"kind": 100, "authtoken": ptoken}})["unregmsg"] == {"kind": 100}
    assert ask_json(pelto, {"uuid": "o", "logout": {"name": "u"}})["logout"] == {"name": "u"}
    other, otoken = session(rt, "KorvelWS", user="v")
    assert regmsg(other, otoken, 110) == full
    # An application change frees them all.
    rt.ok("event download")
    assert eventually(lambda: readable(rt, 110))


def test_korvelws_reads_without_subscribing(brisa):
    rt = brisa(app=app())
    korvel, ktoken = session(rt, "KorvelWS")
    # KorvelWS sessions have no subscriptions to run out of.
    for k in (3, 4, 8):
        assert "msgs" in regmsg(korvel, ktoken, k)
    pelto, ptoken = session(rt)
    regmsg(pelto, ptoken, 4)
    rt.ok('plc messages 4 {"records": [["b", 2]]}')
    assert [p["updmsg"]["msgs"] for p in pushes(pelto)] == [[{"Text": "b", "Prio": 2}] * 1]
    assert pushes(korvel, 0.3) == []


def test_change_reaches_every_subscriber_once(brisa):
    rt = brisa(app=app())
    subscribers = [session(rt) for _ in range(3)]
    for ws, token in subscribers[:2]:
        regmsg(ws, token, 4)
    other, otoken = subscribers[2]
    regmsg(other, otoken, 8)
    reply = json.loads(rt.ok('plc messages 4 {"records": [], "count": 0}'))
    assert reply == {"result": 0}
    for ws, _ in subscribers[:2]:
        got = pushes(ws)
        assert len(got) == 1, got
        assert got[0]["updmsg"] == {"kind": 4, "msgs": []}
        assert len(got[0]["uuid"]) == 22
    assert pushes(other, 0.3) == []
    # A report from the PLC task through the IEC function, and one for a kind nobody asked for.
    assert json.loads(rt.ok('call fc_msgonchange {"kind": 8}')) == {"result": 0}
    assert json.loads(rt.ok('call fc_msgonchange {"kind": 42}')) == {"result": 0}
    assert [p["updmsg"]["kind"] for p in pushes(other)] == [8]


def test_failed_contents_drop_the_push(brisa):
    rt = brisa(app=app())
    ws, token = session(rt)
    regmsg(ws, token, 4)
    rt.ok('plc messages 4 {"contents_result": 5}')
    assert pushes(ws, 0.3) == []
    rt.ok('plc messages 4 {"contents_result": 0, "count": 2}')
    assert [len(p["updmsg"]["msgs"]) for p in pushes(ws)] == [2]


def test_unsubscribe_logout_and_other_user(brisa):
    rt = brisa(app=app())
    ws, token = session(rt)
    regmsg(ws, token, 4)
    ask_json(ws, {"uuid": "u", "unregmsg": {"kind": 4, "authtoken": token}})
    rt.ok('plc messages 4 {"count": 1}')
    assert pushes(ws, 0.3) == []
    regmsg(ws, token, 4)
    assert ask_json(ws, {"uuid": "o", "logout": {"name": "u"}})["logout"] == {"name": "u"}
    rt.ok('plc messages 4 {"count": 2}')
    assert pushes(ws, 0.3) == []
    token = login(ws, "u", "pw")["login"]["authtoken"]
    regmsg(ws, token, 4)
    token = login(ws, "v", "pw")["login"]["authtoken"]  # another user: the subscription ends
    rt.ok('plc messages 4 {"count": 3}')
    assert pushes(ws, 0.3) == []
    regmsg(ws, token, 4)
    token = login(ws, "V", "pw")["login"]["authtoken"]  # the same user again keeps it
    rt.ok('plc messages 4 {"count": 4}')
    assert len(pushes(ws)[0]["updmsg"]["msgs"]) == 4


def test_function_block_callbacks_and_download(brisa):
    rt = brisa(app=app(messages={"instance": True, "lists": lists()}, start_delay_ms=300))
    ws, token = session(rt)
    assert len(regmsg(ws, token, 4)["msgs"]) == 5
    assert rt.ok("plc calls MsgGetTypeFb") == "1"
    assert json.loads(rt.ok("plc last MsgGetAllFb")) == {"kind": 4, "room": 5}
    rt.ok("event download")
    # The list is described again for the new application, once its program registered.
    assert eventually(lambda: readable(rt, 4))
    assert rt.ok("plc calls MsgGetTypeFb") == "2"


def readable(rt, kind):
    ws = connect(rt, protocol="PeltoWS")
    try:
        reply = login(ws, "u", "pw")["login"]
        return "authtoken" in reply and "msgs" in regmsg(ws, reply["authtoken"], kind)
    finally:
        ws.close()


def test_plc_messages_console_refuses(brisa):
    rt = brisa(app=app())
    for bad in ("plc messages 99 {}", "plc messages x {}", "plc messages 4 [1]", 'plc messages 4 {"count": "a"}'):
        assert rt.console(bad).startswith("ERR "), bad
