"""End-to-end registrations: "reg" replies of every kind of value, "upd" pushes after console
writes and simulated changes, delta and refresh settings, subpaths, "unreg", "unregall", logout,
application changes and the keep-alive of silent clients."""
import base64
import hashlib
import json
import os
import re
import socket
import struct
import time

import pytest
import websocket

from get_support import SANITIZE, runtime_fixture

SLOW = 4 if SANITIZE else 1
PAUSE = 0.4 * SLOW  # lets several service cycles pass between two console writes
QUIET = 0.4  # a push that has not come after this long (times SLOW, in pushes()) does not come

APP = {
    "name": "RegApp",
    "types": {
        "Inner": {"struct": [["d", "INT"], ["e", "BOOL"]]},
        "S": {"struct": [["a", "INT"], ["ab", "INT"], ["b", "STRING(8)"], ["c", "Inner"],
                         ["arr", "ARRAY[0..2] OF INT"], ["w", "LWORD"]]},
    },
    "variables": [
        {"name": "PLC_PRG.b", "type": "BOOL", "value": True},
        {"name": "PLC_PRG.by", "type": "BYTE", "value": 200},
        {"name": "PLC_PRG.si", "type": "SINT", "value": -1},
        {"name": "PLC_PRG.x", "type": "INT", "value": 5},
        {"name": "PLC_PRG.di", "type": "DINT", "value": -2147483648},
        {"name": "PLC_PRG.udi", "type": "UDINT", "value": 4000000000},
        {"name": "PLC_PRG.r", "type": "REAL", "value": 1.5},
        {"name": "PLC_PRG.lr", "type": "LREAL", "value": 0.1},
        {"name": "PLC_PRG.rn", "type": "REAL", "value": "nan"},
        {"name": "PLC_PRG.t", "type": "TIME", "value": 1000},
        {"name": "PLC_PRG.str", "type": "STRING(20)", "value": "say \"hi\" \\"},
        {"name": "PLC_PRG.ws", "type": "WSTRING(10)", "value": "\u20ac\u00e4"},
        {"name": "PLC_PRG.a1", "type": "ARRAY[-1..1] OF INT", "value": [1, -2, 3]},
        {"name": "PLC_PRG.m2", "type": "ARRAY[1..2, 5..6] OF INT", "value": [[1, 2], [3, 4]]},
        {"name": "PLC_PRG.m3", "type": "ARRAY[0..1, 0..1, 0..1] OF BOOL",
         "value": [[[1, 0], [1, 0]], [[1, 0], [1, 0]]]},
        {"name": "PLC_PRG.aStr", "type": "ARRAY[0..1] OF STRING(5)", "value": ["q\"", "z"]},
        {"name": "PLC_PRG.lrs", "type": "ARRAY[0..1] OF LREAL", "value": [0.5, 1.5]},
        {"name": "PLC_PRG.s", "type": "S", "value": {"a": 1, "ab": 2, "b": "hi", "c": {"d": 4}}},
        {"name": "PLC_PRG.as", "type": "ARRAY[0..1] OF Inner", "value": [{"d": 1}, {"d": 2, "e": True}]},
        {"name": "PLC_PRG.lw", "type": "LWORD"},
        {"name": "PLC_PRG.bits", "type": "ARRAY[0..3] OF BIT"},
        {"name": "PLC_PRG.big", "type": "ARRAY[0..299] OF INT"},
        {"name": "PLC_PRG.ramp", "type": "INT"},
    ],
    "simulation": [{"name": "PLC_PRG.ramp", "increment": 1, "period_ms": 50}],
    "parameterserver": {"namespaces": [{"name": "Motors", "parameters": [
        {"name": "Speed", "type": "INT", "value": 1500, "min": 0, "max": 10000},
        {"name": "Label", "type": "STRING(10)", "value": "m\"1"},
        {"name": "Names", "type": "ARRAY[0..2] OF STRING(8)", "value": ["a", "b"]}]}]},
}


rt = runtime_fixture(APP)


class Reg:
    """A logged-in client that registers and collects pushes."""

    def __init__(self, rt, protocol="KorvelWS"):
        self.c = rt.client(protocol=protocol)
        self.rt = rt

    def send(self, command, body, token=True):
        self.c.n += 1
        body = dict(body)
        if token:
            body.setdefault("authtoken", self.c.token)
        uuid = str(self.c.n)
        self.c.ws.send(json.dumps({"uuid": uuid, command: body}, ensure_ascii=False))
        # Pushes may come before the reply.
        while True:
            text = self.c.ws.recv()
            msg = json.loads(text)
            if msg.get("uuid") == uuid and command in msg:
                return text

    def reg(self, paths, **extra):
        return json.loads(self.send("reg", dict(paths=paths, **extra)))["reg"]

    def pushes(self, until=None, timeout=1.0, count=50):
        """Frames received until one satisfies until, count frames came, or no frame but pings came for
        the time-out."""
        got = []
        quiet = timeout * SLOW
        last = time.monotonic()
        try:
            while len(got) < count:
                left = last + quiet - time.monotonic()
                if left <= 0:
                    break
                self.c.ws.settimeout(left)
                op, frame = self.c.ws.recv_data_frame(True)
                if op != websocket.ABNF.OPCODE_TEXT:
                    continue  # pings are answered by the client library
                msg = json.loads(frame.data.decode())
                got.append(msg)
                last = time.monotonic()
                if until is not None and until(msg):
                    break
        except websocket.WebSocketTimeoutException:
            pass
        finally:
            self.c.ws.settimeout(10 * SLOW)
        return got

    def close(self):
        self.c.close()


def reset(rt):
    """Reloads the application (its values as described) and waits until the PLC program takes logins."""
    rt.change_application()
    deadline = time.monotonic() + 20 * SLOW
    while True:
        c = rt.client(login=False)
        try:
            reply = c.request({"login": {"name": "tester", "password": "secret"}})
        finally:
            c.close()
        if "authtoken" in reply["login"] or time.monotonic() > deadline:
            return
        time.sleep(0.05)


@pytest.fixture
def client(rt):
    c = Reg(rt)
    yield c
    c.close()


def upd(msg):
    assert set(msg) == {"upd", "uuid"}, msg
    assert re.fullmatch(r"[A-Za-z0-9+/]{22}", msg["uuid"]), msg
    return msg["upd"]["paths"], msg["upd"]["value"]


# (paths, extra members, exact reply after the uuid)
REPLIES = [
    ("PLC_PRG.b", {}, '"reg":{"paths":"PLC_PRG.b","value":true}}'),
    # A class without a delta takes any "delta"; a negative one holds no change of a signed class back.
    ("PLC_PRG.b", {"delta": "x"}, '"reg":{"paths":"PLC_PRG.b","value":true}}'),
    ("PLC_PRG.x", {"delta": -1}, '"reg":{"paths":"PLC_PRG.x","value":5}}'),
    ("PLC_PRG.by", {}, '"reg":{"paths":"PLC_PRG.by","value":200}}'),
    ("PLC_PRG.si", {}, '"reg":{"paths":"PLC_PRG.si","value":-1}}'),
    ("DP:PLC_PRG.di", {}, '"reg":{"paths":"DP:PLC_PRG.di","value":-2147483648}}'),
    (":PLC_PRG.udi", {}, '"reg":{"paths":":PLC_PRG.udi","value":4000000000}}'),
    ("PLC_PRG.r", {"delta": 0.5}, '"reg":{"paths":"PLC_PRG.r","value":1.5}}'),
    ("PLC_PRG.lr", {}, '"reg":{"paths":"PLC_PRG.lr","value":0.1}}'),
    ("PLC_PRG.rn", {}, '"reg":{"paths":"PLC_PRG.rn","value":null}}'),
    ("PLC_PRG.t", {}, '"reg":{"paths":"PLC_PRG.t","value":1000}}'),
    ("PLC_PRG.str", {}, r'"reg":{"paths":"PLC_PRG.str","value":"say \"hi\" \\"}}'),
    ("PLC_PRG.ws", {}, '"reg":{"paths":"PLC_PRG.ws","value":"\u20ac\u00e4"}}'),
    ("PLC_PRG.a1", {}, '"reg":{"paths":"PLC_PRG.a1","value":[1,-2,3]}}'),
    ("PLC_PRG.m2", {}, '"reg":{"paths":"PLC_PRG.m2","value":[[1,2],[3,4]]}}'),
    ("PLC_PRG.m3", {},
     '"reg":{"paths":"PLC_PRG.m3","value":[[[true,false],[true,false]],[[true,false],[true,false]]]}}'),
    ("PLC_PRG.aStr", {}, r'"reg":{"paths":"PLC_PRG.aStr","value":["q\"","z"]}}'),
    ("PLC_PRG.s", {},
     '"reg":{"paths":"PLC_PRG.s","value":{"a":1,"ab":2,"b":"hi","c":{"d":4,"e":false},"arr":[0,0,0],"w":null}}}'),
    (["PLC_PRG.s"], {},
     '"reg":{"paths":["PLC_PRG.s"],"value":{"a":1,"ab":2,"b":"hi","c":{"d":4,"e":false},"arr":[0,0,0],"w":null}}}'),
    (["PLC_PRG.s", "a", "c.d"], {}, '"reg":{"paths":["PLC_PRG.s", "a", "c.d"],"value":{"a":1,"c":{"d":4}}}}'),
    (["PLC_PRG.s", "c"], {}, '"reg":{"paths":["PLC_PRG.s", "c"],"value":{"c":{"d":4,"e":false}}}}'),
    ("PLC_PRG.as", {}, '"reg":{"paths":"PLC_PRG.as","value":[{"d":1,"e":false},{"d":2,"e":true}]}}'),
    # Only structures take subpaths: further elements are ignored for an array.
    (["PLC_PRG.as", "[1].d"], {},
     '"reg":{"paths":["PLC_PRG.as", "[1].d"],"value":[{"d":1,"e":false},{"d":2,"e":true}]}}'),
    ("Motors:Speed", {}, '"reg":{"paths":"Motors:Speed","value":1500}}'),
    ("Motors:Label", {}, r'"reg":{"paths":"Motors:Label","value":"m\"1"}}'),
    ("Motors:Names", {}, '"reg":{"paths":"Motors:Names","value":["a","b"]}}'),
    ("Motors:", {}, r'"reg":{"paths":"Motors:","value":{"Speed":1500,"Label":"m\"1","Names":["a","b"]}}}'),
    (["Motors:", "Speed"], {}, '"reg":{"paths":["Motors:", "Speed"],"value":{"Speed":1500}}}'),
]


@pytest.mark.parametrize("paths,extra,reply", REPLIES, ids=[json.dumps(r[0]) for r in REPLIES])
def test_reg_reply(client, paths, extra, reply):
    text = client.send("reg", dict(paths=paths, **extra))
    assert text == '{"uuid":"%d",%s' % (client.c.n, reply)
    # The entry exists: a second "reg" answers the value again, "unreg" removes it.
    assert "value" in client.reg(paths, **extra)
    main = paths[0] if isinstance(paths, list) else paths
    assert json.loads(client.send("unreg", {"paths": main}))["unreg"] == {"paths": main}


# (paths, reg members, console writes one after the other, expected "upd" (paths, value) in order)
PUSHES = [
    ("PLC_PRG.x", {}, ["PLC_PRG.x 7", "PLC_PRG.x 8"], [(["PLC_PRG.x"], 7), (["PLC_PRG.x"], 8)]),
    ("PLC_PRG.x", {"delta": 5}, ["PLC_PRG.x 8", "PLC_PRG.x 11", "PLC_PRG.x 14", "PLC_PRG.x 17"],
     [(["PLC_PRG.x"], 11), (["PLC_PRG.x"], 17)]),
    ("PLC_PRG.di", {"delta": 1000}, ["PLC_PRG.di 0"], [(["PLC_PRG.di"], 0)]),
    ("PLC_PRG.r", {"delta": 0.5}, ['PLC_PRG.r "nan"', 'PLC_PRG.r "nan"', "PLC_PRG.r 2", "PLC_PRG.r 2.25",
                                   'PLC_PRG.r "inf"'],
     [(["PLC_PRG.r"], None), (["PLC_PRG.r"], 2), (["PLC_PRG.r"], None)]),
    ("PLC_PRG.b", {}, ["PLC_PRG.b false", "PLC_PRG.b true"], [(["PLC_PRG.b"], False), (["PLC_PRG.b"], True)]),
    ("PLC_PRG.str", {}, [r'PLC_PRG.str "a\"b"'], [(["PLC_PRG.str"], 'a"b')]),
    ("PLC_PRG.m2", {}, ["PLC_PRG.m2[2,6] 44"], [(["PLC_PRG.m2"], [{"[1][1]": 44}])]),
    ("PLC_PRG.lrs", {}, ["PLC_PRG.lrs[1] 2.5"], [(["PLC_PRG.lrs"], [{"[1]": 2.5}])]),
    ("PLC_PRG.a1", {"delta": 3}, ["PLC_PRG.a1 [2,-2,9]"], [(["PLC_PRG.a1"], [{"[2]": 9}])]),
    ("PLC_PRG.s", {}, ["PLC_PRG.s.c.d 9", "PLC_PRG.s.arr[1] 5"],
     [(["PLC_PRG.s"], [{"c.d": 9}]), (["PLC_PRG.s"], [{"arr": [{"[1]": 5}]}])]),
    (["PLC_PRG.s", "a", "c"], {}, ["PLC_PRG.s.a 7", "PLC_PRG.s.c.e true", "PLC_PRG.s.ab 3"],
     [(["PLC_PRG.s", "a"], 7), (["PLC_PRG.s", "c"], [{"e": True}])]),
    ("PLC_PRG.as", {}, ["PLC_PRG.as[1].d 5"], [(["PLC_PRG.as"], [{"[1]": [{"d": 5}]}])]),
    # The delta of a member is read in the member's own class.
    (["PLC_PRG.s", "a"], {"delta": 5}, ["PLC_PRG.s.a 3", "PLC_PRG.s.a 7"], [(["PLC_PRG.s", "a"], 7)]),
]


def run_writes(rt, client, writes):
    for w in writes:
        assert rt.command("write " + w) == "OK"
        time.sleep(PAUSE)


@pytest.mark.parametrize("protocol", ["KorvelWS", "PeltoWS"])
@pytest.mark.parametrize("paths,extra,writes,expected", PUSHES, ids=[json.dumps(p[0]) + str(i) for i, p in
                                                                      enumerate(PUSHES)])
def test_upd_after_writes(rt, paths, extra, writes, expected, protocol):
    c = Reg(rt, protocol)
    try:
        c.reg(paths, **extra)
        run_writes(rt, c, writes)
        got = [upd(m) for m in c.pushes(timeout=QUIET)]
        assert got == expected
    finally:
        c.close()
        reset(rt)


def test_simulated_changes_are_pushed_in_order(client):
    client.reg("PLC_PRG.ramp")
    values = [upd(m)[1] for m in client.pushes(until=lambda m: len(m) > 0, timeout=2)]
    values += [upd(m)[1] for m in client.pushes(timeout=1, count=4)]
    assert len(values) >= 2
    assert all(b > a for a, b in zip(values, values[1:])), values


def test_refresh_max_forces_and_refresh_min_holds_back(client, rt):
    client.reg("PLC_PRG.t", refresh_max=100)
    forced = client.pushes(until=lambda m: True, timeout=2) + client.pushes(until=lambda m: True, timeout=2)
    assert [upd(m) for m in forced] == [(["PLC_PRG.t"], 1000)] * 2
    client.send("unreg", {"paths": "PLC_PRG.t"})
    client.pushes(timeout=0.3)
    client.reg("PLC_PRG.by", refresh_min=3600000)
    client.reg("PLC_PRG.si")
    rt.command("write PLC_PRG.by 1")
    rt.command("write PLC_PRG.si 2")
    got = [upd(m) for m in client.pushes(timeout=QUIET * 2)]
    assert got == [(["PLC_PRG.si"], 2)]


# (member of the "reg", its value, whether the registration pushes once the clock moved on by 3,000,000 ms)
# The texts are read as unsigned 32-bit numbers: no digits give 0, a minus sign counts modulo 2^32, and
# a number beyond 32 bits is the largest one.
REFRESH_TEXTS = [
    ("refresh_min", 1000, True),
    ("refresh_min", "abc", True),  # 0: the session's minimum
    ("refresh_min", "-1", False),  # 4294967295 ms
    ("refresh_min", 4294968296, False),  # 4294967295 ms, not 1000
    ("refresh_min", "99999999999999999999", False),
    ("refresh_min", "-4294967296", False),  # not 0
    ("refresh_max", 1000, True),
    ("refresh_max", "abc", False),  # 0: never forced
    ("refresh_max", -1, False),
    ("refresh_max", 4294967297, False),  # not every millisecond
]


@pytest.mark.parametrize("member,value,pushed", REFRESH_TEXTS, ids=["%s=%s" % r[:2] for r in REFRESH_TEXTS])
def test_refresh_texts(rt, client, member, value, pushed):
    watched, marker = "PLC_PRG.big[290]", "PLC_PRG.big[291]"
    try:
        assert client.reg(watched, **{member: value}) == {"paths": watched, "value": 0}
        client.reg(marker)
        if member == "refresh_min":
            assert rt.command("write %s 7" % watched) == "OK"  # a change that waits for its minimum
        assert rt.command("time advance 3000000") == "OK"
        # The marker's pushes are taken in turn with the watched one: after the marker's first push the
        # watched registration is looked at before its second.
        got = []
        for v in (1, 2):
            assert rt.command("write %s %d" % (marker, v)) == "OK"
            got += client.pushes(until=lambda m: m.get("upd") == {"paths": [marker], "value": v}, timeout=5)
        assert got[-1]["upd"] == {"paths": [marker], "value": 2}, got
        watched_pushes = [upd(m) for m in got if m["upd"]["paths"] == [watched]]
        assert bool(watched_pushes) == pushed, got
    finally:
        for path in (watched, marker):
            rt.command("write %s 0" % path)


def test_second_reg_adds_a_subpath(client, rt):
    assert client.reg(["PLC_PRG.s", "a"]) == {"paths": ["PLC_PRG.s", "a"], "value": {"a": 1}}
    # Only the new target is shown; naming "a" again shows it again.
    assert client.reg(["PLC_PRG.s", "b"]) == {"paths": ["PLC_PRG.s", "b"], "value": {"b": "hi"}}
    assert client.reg(["PLC_PRG.s", "a", "b"]) == {"paths": ["PLC_PRG.s", "a", "b"], "value": {"a": 1, "b": "hi"}}
    assert json.loads(client.send("unreg", {"paths": ["PLC_PRG.s", "a"]}))["unreg"] == {"paths": ["PLC_PRG.s", "a"]}
    rt.command("write PLC_PRG.s.a 9")
    time.sleep(PAUSE)
    rt.command('write PLC_PRG.s.b "x"')
    assert [upd(m) for m in client.pushes(timeout=QUIET)] == [(["PLC_PRG.s", "b"], "x")]
    reset(rt)


# (paths registered first, "paths" of the request, expected error member)
UNREG_ERRORS = [
    (None, "PLC_PRG.nope", {"nr": 19, "msg": "Symbol not registered."}),
    ("PLC_PRG.x", ["PLC_PRG.x", "a"], {"nr": 19, "msg": "Symbol not registered."}),
    (["PLC_PRG.s", "a"], ["PLC_PRG.s", "zzz"], {"nr": 19, "msg": "Symbol not registered."}),
    (None, 5, {"nr": 12, "msg": "Invalid type of 'paths'. ARRAY or STRING is expected."}),
    (None, [], {"nr": 12, "msg": "Invalid type of 'paths'. ARRAY or STRING is expected."}),
    (None, [1, "a"], {"nr": 12, "msg": "Invalid type of 'paths'. ARRAY or STRING is expected."}),
]


@pytest.mark.parametrize("first,paths,error", UNREG_ERRORS)
def test_unreg_errors(client, first, paths, error):
    if first is not None:
        client.reg(first)
    reply = json.loads(client.send("unreg", {"paths": paths}))["unreg"]
    assert reply["error"] == error
    if first is not None:
        assert "value" in client.reg(first)  # still registered


def test_unreg_dp_path_case_insensitive(client):
    client.reg("DP:PLC_PRG.x")
    assert json.loads(client.send("unreg", {"paths": "dp:plc_prg.X"}))["unreg"] == {"paths": "dp:plc_prg.X"}
    assert json.loads(client.send("unreg", {"paths": "DP:PLC_PRG.x"}))["unreg"]["error"]["nr"] == 19


# (paths, members, expected error member)
REG_ERRORS = [
    (5, {}, {"nr": 12, "msg": "Invalid type of 'paths'. ARRAY or STRING is expected."}),
    ([], {}, {"nr": 12, "msg": "Invalid type of 'paths'. ARRAY or STRING is expected."}),
    ("PLC_PRG.nope", {}, {"nr": 4, "msg": "Symbol not found."}),
    ("PLC_PRG.lw", {}, {"nr": 7, "msg": "Type 5 not implemented yet."}),
    ("PLC_PRG.bits", {}, {"nr": 7, "msg": "Array type 1 not implemented yet."}),
    ("PLC_PRG.si", {"delta": 300}, {"nr": 11, "msg": "'delta' out of range."}),
    ("PLC_PRG.by", {"delta": -1}, {"nr": 11, "msg": "'delta' out of range."}),
    ("PLC_PRG.a1", {"delta": 70000}, {"nr": 11, "msg": "'delta' out of range."}),
    ("PLC_PRG.x", {"delta": "x"}, {"nr": 11, "msg": "'delta' out of range."}),
    ("PLC_PRG.r", {"delta": "abc"}, {"nr": 11, "msg": "'delta' out of range."}),
    (["PLC_PRG.s", "c", "c.d"], {}, {"nr": 23, "msg": "Double subpath.:(c.d),(c)."}),
    (["PLC_PRG.s", "a", "nope"], {}, [{"nr": 4, "msg": "Symbol 'PLC_PRG.s.nope' not found."}]),
    (["PLC_PRG.s", "arr[1]"], {}, {"nr": 4, "msg": "SubPath 'arr[1]' can not be registered."}),
    (["PLC_PRG.s", "c.d"], {"delta": 70000}, {"nr": 11, "msg": "'delta' out of range."}),
    ("Motors:Nope", {}, {"nr": 27, "msg": "Paramter not found."}),
    (["Motors:", "Speed", "Nope"], {}, [{"nr": 27, "msg": "Paramter 'Nope' not found."}]),
    ("Nowhere:x", {}, {"nr": 29, "msg": "Namespace not found."}),
]


@pytest.mark.parametrize("paths,extra,error", REG_ERRORS, ids=[json.dumps(e[0]) for e in REG_ERRORS])
def test_reg_errors_keep_nothing(client, paths, extra, error):
    reply = client.reg(paths, **extra)
    assert reply["error"] == error
    assert "value" not in reply
    if isinstance(paths, (str, list)) and paths:
        main = paths[0] if isinstance(paths, list) else paths
        assert json.loads(client.send("unreg", {"paths": main}))["unreg"]["error"]["nr"] == 19


# (registered first, requested, expected error message; nr 23)
CONFLICTS = [
    (["PLC_PRG.s", "a"], ["PLC_PRG.s"], "SubPath already registered."),
    (["PLC_PRG.s"], ["PLC_PRG.s", "a"], "Could not register subpaths. Main path already registered."),
    (["PLC_PRG.s", "c.d"], ["PLC_PRG.s", "c"], "Could not register subpath (c). Members of subpath already "
                                                "registered(c.d)."),
    (["PLC_PRG.s", "c"], ["PLC_PRG.s", "c.d"], "Could not register subpath (c.d). c already registered."),
]


@pytest.mark.parametrize("first,second,msg", CONFLICTS)
def test_reg_conflicts(client, first, second, msg):
    client.reg(first)
    assert client.reg(second)["error"] == {"nr": 23, "msg": msg}


def test_reg_refusals_before_the_path(rt, client):
    anon = rt.client(login=False)
    try:
        anon.ws.send('{"uuid":"1","reg":{"paths":"PLC_PRG.x","authtoken":"x"}}')
        assert anon.ws.recv() == '{"uuid":"1","reg":{"error":{"nr":16,"msg":"Please log in."}}}'
    finally:
        anon.close()
    cases = [
        ({"authtoken": client.c.token}, '"reg":{"authtoken":"%s","error":{"nr":12,"msg":"No \'paths\' found."}}}'
         % client.c.token),
        ({"paths": "PLC_PRG.x"}, '"reg":{"paths":"PLC_PRG.x","error":{"nr":12,"msg":"No \'authtoken\' found."}}}'),
        ({"paths": "PLC_PRG.x", "authtoken": "bad"},
         '"reg":{"paths":"PLC_PRG.x","authtoken":"bad", "error":{"nr":17,"msg":"\'authtoken\' not valid."}}}'),
    ]
    for body, reply in cases:
        assert client.send("reg", body, token=False) == '{"uuid":"%d",%s' % (client.c.n, reply)


def test_registrations_are_bounded(client):
    for i in range(256):
        assert "value" in client.reg("PLC_PRG.big[%d]" % i)
    assert client.reg("PLC_PRG.big[256]")["error"] == {"nr": 6, "msg": "Too many registrations (at most 256)."}
    assert client.send("unregall", {}) == '{"uuid":"%d","unregall":1}' % client.c.n
    assert "value" in client.reg("PLC_PRG.big[256]")


def test_unregall_logout_and_close_end_pushes(rt, client):
    client.reg("PLC_PRG.x")
    client.reg("PLC_PRG.b")
    assert client.send("unregall", {}) == '{"uuid":"%d","unregall":1}' % client.c.n
    rt.command("write PLC_PRG.x 99")
    assert client.pushes(timeout=QUIET) == []
    client.reg("PLC_PRG.x")
    name = "tester"
    assert json.loads(client.send("logout", {"name": name}, token=False))["logout"] == {"name": name}
    rt.command("write PLC_PRG.x 98")
    assert client.pushes(timeout=QUIET) == []
    # A closed connection's registrations are gone with it; memory is checked at the end of the runtime.
    other = Reg(rt)
    other.reg(["PLC_PRG.s", "a"])
    other.close()
    reset(rt)


def test_vanished_interface_pushes_unregall_2(rt):
    def told(c):
        """Sends a request: True when the "unregall" push came before its reply."""
        c.c.ws.send('{"uuid":"q","alive":1}')
        first = c.c.ws.recv()
        if re.fullmatch(r'\{"uuid":"[A-Za-z0-9+/]{22}","unregall":2\}', first):
            assert json.loads(c.c.ws.recv())["uuid"] == "q"
            return True
        assert json.loads(first)["uuid"] == "q"
        return False

    # c asks while the symbols are gone, d after they came back, e after the pushes were due.
    c, d, e = Reg(rt), Reg(rt), Reg(rt)
    try:
        for x in (c, d, e):
            x.reg("PLC_PRG.x")
        assert rt.command("iec interface -1") == "OK"
        assert told(c)
        assert rt.command("iec interface normal") == "OK"
        assert told(d) and not told(d)
        # Every session's registrations went when the first request found the symbols gone.
        rt.command("write PLC_PRG.x 3")
        assert e.pushes(timeout=QUIET) == []
        # Pushes to the others would have come meanwhile.
        for x in (c, d):
            assert x.pushes(timeout=0.1) == []
        assert told(e) and not told(e)
        assert not told(c)
    finally:
        rt.command("iec interface normal")
        for x in (c, d, e):
            x.close()


def test_download_closes_registered_sessions(rt):
    c = Reg(rt)
    c.reg("PLC_PRG.s")
    assert rt.command("event download") == "OK"
    c.c.ws.settimeout(5 * SLOW)
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError, OSError)):
        while True:
            if not c.c.ws.recv():
                raise ConnectionError("closed")
    c.close()
    # The application came back: a new client registers anew.
    reset(rt)
    d = Reg(rt)
    assert d.reg("PLC_PRG.x")["value"] == 5
    d.close()


# ---- keep-alive

def raw_client(port):
    """A WebSocket client that never answers pings: returns the socket after the upgrade."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10 * SLOW)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /KorvelWS HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: KorvelWS\r\n\r\n"
               % key).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    assert b"101" in head.split(b"\r\n")[0] and accept in head
    return s


def read_frame(s):
    def exact(n):
        b = b""
        while len(b) < n:
            chunk = s.recv(n - len(b))
            if not chunk:
                raise ConnectionError("closed")
            b += chunk
        return b
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exact(8))[0]
    return b0 & 0x0F, exact(n)


pinging = runtime_fixture(APP, settings={"PingTime": 300, "PingInterval": 100, "PingRetry": 2})


def test_silent_client_is_pinged_then_closed(pinging):
    s = raw_client(pinging.port)
    frames = []
    try:
        while True:
            op, data = read_frame(s)
            frames.append((op, data))
            if op == 8:
                break
    finally:
        s.close()
    pings = [d for op, d in frames if op == 9]
    assert pings == [b"alive"] * 3  # PingRetry + 1
    assert frames[-1][0] == 8 and struct.unpack(">H", frames[-1][1][:2])[0] == 1001


def test_answering_client_stays(pinging):
    c = Reg(pinging)
    try:
        c.reg("PLC_PRG.x")
        # websocket-client answers every ping while it reads.
        c.c.ws.settimeout(5 * SLOW)
        pings = 0
        deadline = time.monotonic() + 1.5 * SLOW
        while time.monotonic() < deadline:
            op, _ = c.c.ws.recv_data_frame(True)
            pings += op == websocket.ABNF.OPCODE_PING
        assert pings >= 2
        assert c.reg("PLC_PRG.x")["value"] == 5
    finally:
        c.close()


# (paths registered, "set" of a parameter, expected "upd" (paths, value))
PARAM_PUSHES = [
    ("Motors:Speed", ("Motors:Speed", 1600), (["Motors:Speed"], 1600)),
    ("Motors:", ("Motors:Label", "x\\y"), (["Motors:"], [{"Label": "x\\y"}])),
    (["Motors:", "Speed"], ("Motors:Speed", 1700), (["Motors:", "Speed"], 1700)),
    ("Motors:Names", ("Motors:Names", ["a", "c"]), (["Motors:Names"], [{"[1]": "c"}])),
]


@pytest.mark.parametrize("paths,write,expected", PARAM_PUSHES, ids=[json.dumps(p[0]) for p in PARAM_PUSHES])
def test_parameter_changes_are_pushed(rt, paths, write, expected):
    c = Reg(rt)
    try:
        c.reg(paths)
        reply = json.loads(c.send("set", {"path": write[0], "value": write[1]}))["set"]
        assert "error" not in reply, reply
        assert [upd(m) for m in c.pushes(timeout=QUIET)] == [expected]
    finally:
        c.close()
        reset(rt)
