"""End-to-end "get" of IEC variables: every class with a text, strings, arrays, structures,
members, $name$ expansion and the error replies."""
import json

import pytest

from get_support import runtime_fixture

APP = {
    "name": "GetApp",
    "types": {
        "Inner": {"struct": [["y", "BOOL"]]},
        "Outer": {"struct": [["a", "INT"], ["b", "STRING(8)"], ["s", "Inner"], ["arr", "ARRAY[-1..1] OF INT"]]},
        "Color": {"enum": {"RED": 0, "GREEN": 1}, "base": "INT"},
        "Wide": {"struct": [["m%d" % i, "BYTE"] for i in range(101)]},
        "Holder": {"struct": [["k", "INT"], ["w", "Wide"]]},
        "HugeHolder": {"struct": [["k", "INT"], ["h", "ARRAY[0..49999] OF DINT"]]},
        # "PLC_PRG.lm." and the long member name make 255 characters
        "LongMember": {"struct": [["m" * 244, "INT"], ["n", "INT"]]},
        "OddNames": {"struct": [["q\"uote", "INT"], ["back\\slash", "INT"], ["tab\tx", "INT"]]},
    },
    "variables": [
        {"name": "PLC_PRG.b", "type": "BOOL", "value": True},
        {"name": "PLC_PRG.by", "type": "BYTE", "value": 200},
        {"name": "PLC_PRG.w", "type": "WORD", "value": 65535},
        {"name": "PLC_PRG.dw", "type": "DWORD", "value": 4294967295},
        {"name": "PLC_PRG.dwHalf", "type": "DWORD", "value": 2147483648},
        {"name": "PLC_PRG.si", "type": "SINT", "value": -128},
        {"name": "PLC_PRG.i", "type": "INT", "value": 5},
        {"name": "PLC_PRG.iNeg", "type": "INT", "value": -3},
        {"name": "PLC_PRG.di", "type": "DINT", "value": -2147483648},
        {"name": "PLC_PRG.usi", "type": "USINT", "value": 255},
        {"name": "PLC_PRG.ui", "type": "UINT", "value": 65535},
        {"name": "PLC_PRG.udi", "type": "UDINT", "value": 3000000000},
        {"name": "PLC_PRG.r", "type": "REAL", "value": 1.5},
        {"name": "PLC_PRG.lr", "type": "LREAL", "value": 0.1},
        {"name": "PLC_PRG.rInf", "type": "REAL", "value": "inf"},
        {"name": "PLC_PRG.rNan", "type": "REAL", "value": "nan"},
        {"name": "PLC_PRG.lrInf", "type": "LREAL", "value": "-inf"},
        {"name": "PLC_PRG.lrNan", "type": "LREAL", "value": "nan"},
        {"name": "PLC_PRG.t", "type": "TIME", "value": 4000000000},
        {"name": "PLC_PRG.d", "type": "DATE", "value": 1700000000},
        {"name": "PLC_PRG.dt", "type": "DT", "value": 1700000001},
        {"name": "PLC_PRG.tod", "type": "TOD", "value": 43200000},
        {"name": "PLC_PRG.s", "type": "STRING(40)", "value": "say \"hi\" \\ caf\u00e9"},
        {"name": "PLC_PRG.sCtl", "type": "STRING(10)", "value": "a\tb\nc"},
        {"name": "PLC_PRG.ws", "type": "WSTRING(40)", "value": "\u20ac \"q\" \\ \u00e4\U0001F600"},
        {"name": "PLC_PRG.aNeg", "type": "ARRAY[-3..-1] OF INT", "value": [7, 8, 9]},
        {"name": "PLC_PRG.m2", "type": "ARRAY[0..1, 1..3] OF DINT", "value": [[1, 2, 3], [4, 5, 6]]},
        {"name": "PLC_PRG.m3", "type": "ARRAY[1..2, -1..0, 0..1] OF BYTE",
         "value": [[[1, 2], [3, 4]], [[5, 6], [7, 8]]]},
        {"name": "PLC_PRG.aStr", "type": "ARRAY[0..1] OF STRING(5)", "value": ["x\"", "y"]},
        {"name": "PLC_PRG.aSt", "type": "ARRAY[0..1] OF Inner", "value": [{"y": True}, {"y": False}]},
        {"name": "PLC_PRG.st", "type": "Outer", "value": {"a": 11, "b": "bee", "s": {"y": True}, "arr": [1, 2, 3]}},
        {"name": "PLC_PRG.wide", "type": "Wide", "value": {"m0": 1, "m100": 2}},
        {"name": "PLC_PRG.big", "type": "ARRAY[0..2999] OF INT"},
        {"name": "PLC_PRG.aWide", "type": "ARRAY[0..1] OF Wide", "value": [{"m7": 7}, {"m100": 9}]},
        {"name": "PLC_PRG.holder", "type": "Holder", "value": {"k": 4, "w": {"m99": 3}}},
        {"name": "PLC_PRG.huge", "type": "ARRAY[0..49999] OF DINT", "value": [-1000000000] * 50000},
        {"name": "PLC_PRG.hh", "type": "HugeHolder", "value": {"k": 1, "h": [-1000000000] * 50000}},
        {"name": "PLC_PRG.col", "type": "Color", "value": "GREEN"},
        {"name": "PLC_PRG.noRead", "type": "INT", "access": "w"},
        {"name": "PLC_PRG.idx", "type": "INT", "value": -2},
        {"name": "PLC_PRG.bidx", "type": "BYTE", "value": 1},
        {"name": "PLC_PRG.name", "type": "STRING", "value": "i"},
        {"name": "PLC_PRG.self", "type": "STRING", "value": "$PLC_PRG.self$"},
        {"name": "PLC_PRG.ping", "type": "STRING", "value": "$PLC_PRG.pong$"},
        {"name": "PLC_PRG.pong", "type": "STRING", "value": "$PLC_PRG.ping$"},
        {"name": "PLC_PRG.long", "type": "STRING(250)", "value": "x" * 250},
        {"name": "PLC_PRG.fr", "type": "REAL", "value": 2.5},
        {"name": "PLC_PRG.lm", "type": "LongMember", "value": {"m" * 244: 7, "n": 8}},
        {"name": "PLC_PRG.odd", "type": "OddNames", "value": {"q\"uote": 1, "back\\slash": 2, "tab\tx": 3}},
    ],
}


rt = runtime_fixture(APP)


# (path as sent, expected value); the text is compared too where it is fixed.
VALUES = [
    ("PLC_PRG.b", True),
    ("PLC_PRG.by", 200),
    ("PLC_PRG.w", 65535),
    ("PLC_PRG.dw", 4294967295),
    ("PLC_PRG.dwHalf", 2147483648),
    ("PLC_PRG.si", -128),
    ("PLC_PRG.i", 5),
    ("PLC_PRG.di", -2147483648),
    ("PLC_PRG.usi", 255),
    ("PLC_PRG.ui", 65535),
    ("PLC_PRG.udi", 3000000000),
    ("PLC_PRG.r", 1.5),
    ("PLC_PRG.lr", 0.1),
    ("PLC_PRG.rInf", None),
    ("PLC_PRG.rNan", None),
    ("PLC_PRG.lrInf", None),
    ("PLC_PRG.lrNan", None),
    ("PLC_PRG.t", 4000000000),
    ("PLC_PRG.d", 1700000000),
    ("PLC_PRG.dt", 1700000001),
    ("PLC_PRG.tod", 43200000),
    ("PLC_PRG.s", "say \"hi\" \\ caf\u00e9"),
    ("PLC_PRG.sCtl", "a\tb\nc"),
    ("PLC_PRG.ws", "\u20ac \"q\" \\ \u00e4\U0001F600"),
    ("PLC_PRG.aNeg", [7, 8, 9]),
    ("PLC_PRG.m2", [[1, 2, 3], [4, 5, 6]]),
    ("PLC_PRG.m3", [[[1, 2], [3, 4]], [[5, 6], [7, 8]]]),
    ("PLC_PRG.aStr", ["x\"", "y"]),
    ("PLC_PRG.aSt", [{"y": True}, {"y": False}]),
    ("PLC_PRG.st", {"a": 11, "b": "bee", "s": {"y": True}, "arr": [1, 2, 3]}),
    ("PLC_PRG.st.s", {"y": True}),
    ("PLC_PRG.m2[1,2]", 5),
    ("PLC_PRG.aNeg[-2]", 8),
    ("dp:PLC_PRG.i", 5),
    ("D:plc_prg.I", 5),
    (":PLC_PRG.i", 5),
    ("PLC_PRG.aNeg[$PLC_PRG.idx$]", 8),
    ("PLC_PRG.m2[$PLC_PRG.bidx$,$PLC_PRG.bidx$]", 4),
    ("PLC_PRG.$PLC_PRG.name$", 5),
]


@pytest.mark.parametrize("path,value", VALUES)
def test_value_of_each_kind(client, path, value):
    raw = client.get_raw(path)
    reply = json.loads(raw)
    assert reply == {"uuid": str(client.n), "get": {"paths": path, "value": value}}


def test_exact_texts(client):
    # The head, the number texts and the escapes as they stand on the wire.
    raw = client.get_raw("PLC_PRG.i")
    assert raw == '{"uuid":"%d","get":{"paths":"PLC_PRG.i","value":5}}' % client.n
    assert client.get_raw("PLC_PRG.dwHalf").endswith('"value":2147483648}}')
    assert client.get_raw("PLC_PRG.rInf").endswith('"value":null}}')
    assert client.get_raw("PLC_PRG.lr").endswith('"value":0.1}}') or \
        client.get_raw("PLC_PRG.lr").endswith('"value":0.1000000000000000}}')
    assert client.get_raw("PLC_PRG.s").endswith(r'"value":"say \"hi\" \\ caf' + "\u00e9" + '"}}')
    assert client.get_raw("PLC_PRG.m3").endswith('"value":[[[1,2],[3,4]],[[5,6],[7,8]]]}}')


def test_values_are_read_when_asked(rt, client):
    assert client.get("PLC_PRG.fr")["value"] == 2.5
    assert rt.command('write PLC_PRG.fr "-inf"') == "OK"
    assert client.get_raw("PLC_PRG.fr").endswith('"value":null}}')
    assert rt.command("write PLC_PRG.fr 2.5") == "OK"
    assert client.get("PLC_PRG.fr")["value"] == 2.5


def test_structure_members_in_requested_order(client):
    paths = ["PLC_PRG.st", "s", "a", "arr", "b"]
    raw = client.get_raw(paths)
    assert json.loads(raw)["get"] == {"paths": paths, "value": {"s": {"y": True}, "a": 11, "arr": [1, 2, 3], "b": "bee"}}
    assert '"value":{"s":{"y":true},"a":11,' in raw
    # A non-structure with further elements gives its value alone.
    assert client.get(["PLC_PRG.i", "x", "y"]) == {"paths": ["PLC_PRG.i", "x", "y"], "value": 5}
    assert client.get(["PLC_PRG.st"])["value"]["a"] == 11


def test_member_names_are_json_strings(client):
    assert client.get("PLC_PRG.odd")["value"] == {"q\"uote": 1, "back\\slash": 2, "tab\tx": 3}
    assert client.get(["PLC_PRG.lm", "m" * 244])["value"] == {"m" * 244: 7}


def test_structures_beyond_the_static_lists(client):
    wide = client.get("PLC_PRG.wide")["value"]
    assert len(wide) == 101 and wide["m0"] == 1 and wide["m100"] == 2 and wide["m50"] == 0
    # 6000 bytes: a value buffer of its own.
    assert client.get("PLC_PRG.big")["value"] == [0] * 3000
    assert client.get(["PLC_PRG.wide", "m100", "m3"])["value"] == {"m100": 2, "m3": 0}
    # Nested structures of more than 100 members, as array elements and as members.
    zero = {"m%d" % i: 0 for i in range(101)}
    assert client.get("PLC_PRG.aWide")["value"] == [dict(zero, m7=7), dict(zero, m100=9)]
    assert client.get("PLC_PRG.holder")["value"] == {"k": 4, "w": dict(zero, m99=3)}


ERRORS = [
    # (paths, nr, msg, echo of "paths" instead of the members)
    ("PLC_PRG.nothing", 4, "Symbol not found.", False),
    ("PLC_PRG.noRead", 10, "No right to get the symbol.", True),
    ("PLC_PRG.col", 0, "Conversion failed.", True),
    ("PLC_PRG.aNeg[$PLC_PRG.fr$]", 4, "Symbol not found.", False),
    ("PLC_PRG.aNeg[$PLC_PRG.noRead$]", 4, "Symbol not found.", False),
    ("PLC_PRG.aNeg[$PLC_PRG.idx]", 4, "Symbol not found.", False),
    ("PLC_PRG.x$PLC_PRG.self$", 4, "Symbol not found.", False),
    ("PLC_PRG.$PLC_PRG.ping$", 4, "Symbol not found.", False),
    ("PLC_PRG.$PLC_PRG.long$", 4, "Symbol not found.", False),
    (["PLC_PRG.st", "a", "zz"], 4, "SubPath 2 not found.", False),
    # cut to 255 characters it would name the member "mmm..."
    (["PLC_PRG.lm", "m" * 244 + "n"], 4, "SubPath 1 not found.", False),
    (["PLC_PRG.lm", "n", "m" * 300], 4, "SubPath 2 not found.", False),
]


@pytest.mark.parametrize("paths,nr,msg,echo_paths", ERRORS)
def test_error_replies(client, paths, nr, msg, echo_paths):
    p = json.dumps(paths)
    raw = client.get_raw(paths)
    members = '"paths":%s,"authtoken":"%s",' % (p, client.token)
    head = '"paths":%s,' % p if echo_paths else members
    assert raw == '{"uuid":"%d","get":{%s"error":{"nr":%d,"msg":"%s"}}}' % (client.n, head, nr, msg)


def test_value_buffer_without_memory(rt, client):
    assert rt.command("mem fail 1") == "OK"
    raw = client.get_raw("PLC_PRG.big")
    assert raw == ('{"uuid":"%d","get":{"paths":"PLC_PRG.big","error":{"nr":6,'
                   '"msg":"Could not allocate 6000 bytes memory."}}}' % client.n)
    assert client.get("PLC_PRG.big")["value"] == [0] * 3000


def test_other_sub_protocol(rt):
    c = rt.client(protocol="PeltoWS")
    try:
        assert c.get(["PLC_PRG.st", "a"])["value"] == {"a": 11}
    finally:
        c.close()


def test_buffer_too_small(client):
    raw = client.get_raw("PLC_PRG.huge")
    assert raw == ('{"uuid":"%d","get":{"paths":"PLC_PRG.huge","error":{"nr":25,'
                   '"msg":"Buffer too small (200 KBytes)."}}}' % client.n)
    # The server goes on serving.
    assert client.get("PLC_PRG.i")["value"] == 5


def test_member_too_big_for_the_reply(rt, client):
    paths = ["PLC_PRG.hh", "k", "h"]
    raw = client.get_raw(paths)
    assert raw == ('{"uuid":"%d","get":{"paths":%s,"error":{"nr":25,'
                   '"msg":"Buffer too small (200 KBytes)."}}}' % (client.n, json.dumps(paths)))
    client.get_raw("PLC_PRG.huge")
    log = rt.command("log 200") + "\n".join(rt.log())
    assert "get. Buffer too small (200 KBytes) for 'PLC_PRG.hh.h'. ErrorCode(0,25)" in log
    assert "get. Buffer too small (200 KBytes) for for 'PLC_PRG.huge'. ErrorCode(0,25)" in log
    assert client.get(["PLC_PRG.hh", "k"])["value"] == {"k": 1}


def test_session_and_token_checks(rt):
    c = rt.client(login=False)
    try:
        assert c.send_text('{"uuid":"a","get":{"paths":"PLC_PRG.i"}}') == \
            '{"uuid":"a","get":{"paths":"PLC_PRG.i","error":{"nr":16,"msg":"Please log in."}}}'
        assert c.send_text('{"uuid":"b","get":{}}') == '{"uuid":"b","get":{"error":{"nr":16,"msg":"Please log in."}}}'
    finally:
        c.close()
    c = rt.client()
    try:
        t = c.token
        cases = [
            ('{"uuid":"1","get":{"paths":"PLC_PRG.i"}}',
             '{"uuid":"1","get":{"paths":"PLC_PRG.i","error":{"nr":12,"msg":"No \'authtoken\' found."}}}'),
            ('{"uuid":"2","get":{"authtoken":"wrong"}}',
             '{"uuid":"2","get":{"authtoken":"wrong","error":{"nr":12,"msg":"No \'paths\' found."}}}'),
            ('{"uuid":"3","get":{"paths":"PLC_PRG.i","authtoken":"%s"}}' % t[:-1],
             '{"uuid":"3","get":{"paths":"PLC_PRG.i","authtoken":"%s", "error":{"nr":17,'
             '"msg":"\'authtoken\' not valid."}}}' % t[:-1]),
            ('{"uuid":"4","get":{"paths":"PLC_PRG.i","authtoken":"%s"}}' % t.swapcase(),
             '{"uuid":"4","get":{"paths":"PLC_PRG.i","authtoken":"%s", "error":{"nr":17,'
             '"msg":"\'authtoken\' not valid."}}}' % t.swapcase()),
            ('{"uuid":5,"get":{"paths":7,"authtoken":"%s"}}' % t,
             '{"uuid":"5","get":{"paths":7,"authtoken":"%s","error":{"nr":12,'
             '"msg":"Invalid type of \'paths\'. ARRAY or STRING is expected."}}}' % t),
        ]
        bad_type = "\"msg\":\"Invalid type of 'paths'. ARRAY or STRING is expected.\"}}}"
        for k, paths in enumerate(['[]', '["PLC_PRG.i",5]', '[["PLC_PRG.i"]]', '{"a":1}']):
            cases.append(('{"uuid":"x%d","get":{"paths":%s,"authtoken":"%s"}}' % (k, paths, t),
                          '{"uuid":"x%d","get":{"paths":%s,"authtoken":"%s","error":{"nr":12,%s' % (k, paths, t,
                                                                                                bad_type)))
        long_name = "PLC_PRG." + "n" * 20000
        cases.append(('{"uuid":"L","get":{"paths":"%s","authtoken":"%s"}}' % (long_name, t),
                      '{"uuid":"L","get":{"paths":"%s","authtoken":"%s","error":{"nr":4,'
                      '"msg":"Symbol not found."}}}' % (long_name, t)))
        for req, want in cases:
            assert c.send_text(req) == want
        # The log never shows the token.
        log = rt.command("log 200") + "\n".join(rt.log())
        assert "get.authtoken '***' not valid." in log
        assert t not in log and t[:-1] not in log and t.swapcase() not in log
    finally:
        c.close()



def test_names_resolve_anew_after_a_download(rt):
    import time
    c = rt.client()
    assert c.get("PLC_PRG.st.a")["value"] == 11
    c.close()
    rt.change_application()
    # The new application's handles serve once the PLC program has registered again.
    deadline = time.monotonic() + 20
    last = None
    while time.monotonic() < deadline:
        try:
            c = rt.client()
            last = c.get("PLC_PRG.st.a")
            c.close()
            if last.get("value") == 11 and rt.command("read PLC_PRG.st.a") == "OK 11":
                break
        except Exception as e:
            last = repr(e)
        time.sleep(0.05)
    assert last == {"paths": "PLC_PRG.st.a", "value": 11}
    c = rt.client()
    assert c.get(["PLC_PRG.st", "a", "b"])["value"] == {"a": 11, "b": "bee"}
    c.close()
