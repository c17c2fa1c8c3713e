"""End-to-end "set" of IEC variables: the request's checks and path forms, every scalar class with
its parse rules and bounds, rights, classes without an arm and failures of the runtime."""
import json
import struct

import pytest

from set_support import plc, read, runtime_fixture, set_raw

CLASSES = ["BOOL", "BYTE", "USINT", "WORD", "UINT", "DWORD", "UDINT", "SINT", "INT", "DINT", "REAL", "LREAL",
           "TIME", "DATE", "DT", "TOD"]
LONG = "PLC_PRG." + "x" * 245  # its write-function variable's name does not fit 254 characters
APP = {
    "name": "SetApp",
    "types": {"Color": {"enum": {"RED": 0, "GREEN": 1}}, "Level": {"alias": "INT"}},
    "variables": [{"name": "PLC_PRG.v%s" % c, "type": c} for c in CLASSES] + [
        {"name": "PLC_PRG.x", "type": "INT"},
        {"name": "PLC_PRG.ro", "type": "INT", "value": 4, "access": "r"},
        {"name": "PLC_PRG.none", "type": "INT", "access": "none"},
        {"name": "PLC_PRG.li", "type": "LINT"},
        {"name": "PLC_PRG.p", "type": "POINTER TO INT"},
        {"name": "PLC_PRG.idx", "type": "INT", "value": 2},
        {"name": "PLC_PRG.arr", "type": "ARRAY[1..3] OF BOOL"},
        {"name": "PLC_PRG.f", "type": "BOOL"},
        {"name": "PLC_PRG.f_CBS", "type": "TCallback"},
        {"name": "PLC_PRG.arrCbs_CBS", "type": "ARRAY[0..1] OF TCallback"},
        {"name": LONG, "type": "INT"},
        {"name": "PLC_PRG.en", "type": "Color"},
        {"name": "PLC_PRG.lv", "type": "Level"},
        {"name": "PLC_PRG.sub", "type": "INT(0..100)"},
    ],
    "plc": plc(),
}


rt = runtime_fixture(APP)


def echo(value_text):
    """The value as a reply echoes it: as sent, or as a JSON string when it is no JSON."""
    try:
        json.loads(value_text)
        return value_text
    except ValueError:
        return json.dumps(value_text)


def success(path, value_text, uuid="1"):
    return '{"uuid":"%s","set":{"path":%s,"value":%s}}' % (uuid, json.dumps(path), echo(value_text))


def value_error(path, value_text, nr, msg):
    return '{"uuid":"1","set":{"path":%s,"value":%s,"error":{"nr":%d,"msg":"%s"}}}' % (
        json.dumps(path), echo(value_text), nr, msg)


# ---- request checks: every refusal byte for byte

REQUESTS = [
    ('{"uuid":"1","set":{}}', '{"uuid":"1","set":{"error":{"nr":12,"msg":"No \'authtoken\' found."}}}'),
    ('{"uuid":"1","set":{"path":"PLC_PRG.x","value":1}}',
     '{"uuid":"1","set":{"path":"PLC_PRG.x","value":1,"error":{"nr":12,"msg":"No \'authtoken\' found."}}}'),
    ('{"uuid":"1","set":{"authtoken":"TOKEN"}}',
     '{"uuid":"1","set":{"authtoken":"TOKEN","error":{"nr":12,"msg":"No \'path\' found."}}}'),
    ('{"uuid":"1","set":{"authtoken":"TOKEN","path":"PLC_PRG.x"}}',
     '{"uuid":"1","set":{"authtoken":"TOKEN","path":"PLC_PRG.x","error":{"nr":12,"msg":"No \'value\' found."}}}'),
    ('{"uuid":"1","set":{"authtoken":"TOKEN","path":7,"value":1}}',
     '{"uuid":"1","set":{"authtoken":"TOKEN","path":7,"value":1,"error":{"nr":12,'
     '"msg":"Invalid type of \'path\'. STRING is expected."}}}'),
    # A path whose escapes stand for no text names nothing: refused before anything is looked up.
    ('{"uuid":"1","set":{"authtoken":"TOKEN","path":"PLC_PRG.x\\u0000","value":1}}',
     '{"uuid":"1","set":{"authtoken":"TOKEN","path":"PLC_PRG.x\\u0000","value":1,"error":{"nr":12,'
     '"msg":"Invalid type of \'path\'. STRING is expected."}}}'),
    ('{"uuid":"1","set":{"authtoken":"TOKEN","path":"PLC_PRG.x\\udc00","value":1}}',
     '{"uuid":"1","set":{"authtoken":"TOKEN","path":"PLC_PRG.x\\udc00","value":1,"error":{"nr":12,'
     '"msg":"Invalid type of \'path\'. STRING is expected."}}}'),
    ('{"uuid":"1","set":{"authtoken":"","path":"PLC_PRG.x","value":1}}',
     '{"uuid":"1","set":{"authtoken":"","path":"PLC_PRG.x","value":1, "error":{"nr":17,'
     '"msg":"\'authtoken\' not valid."}}}'),
    ('{"uuid":"1","set":{"authtoken":"PREFIX","path":"PLC_PRG.x","value":1}}',
     '{"uuid":"1","set":{"authtoken":"PREFIX","path":"PLC_PRG.x","value":1, "error":{"nr":17,'
     '"msg":"\'authtoken\' not valid."}}}'),
    ('{"uuid":"1","set":{"authtoken":"CASED","path":"PLC_PRG.x","value":1}}',
     '{"uuid":"1","set":{"authtoken":"CASED","path":"PLC_PRG.x","value":1, "error":{"nr":17,'
     '"msg":"\'authtoken\' not valid."}}}'),
    # A numeric uuid comes back in quotes; the last of a member given twice counts.
    ('{"uuid":7,"set":{"authtoken":"TOKEN","path":"PLC_PRG.nothing","path":"PLC_PRG.x","value":9}}',
     '{"uuid":"7","set":{"path":"PLC_PRG.x","value":9}}'),
    # Members named like the request's own inside the value leave those alone.
    ('{"uuid":"1","set":{"authtoken":"TOKEN","path":"PLC_PRG.arr","value":[{"path":"x"},{"value":1}]}}',
     '{"uuid":"1","set":{"path":"PLC_PRG.arr","value":[{"path":"x"},{"value":1}],"error":{"nr":5,'
     '"msg":"Could not be set. Error in JSON Object.","ext":""}}}'),
]


@pytest.mark.parametrize("request_text,expected", REQUESTS)
def test_request_checks(client, request_text, expected):
    token = client.token
    swaps = {"TOKEN": token, "PREFIX": token[:-1], "CASED": token.swapcase()}
    for k, v in swaps.items():
        request_text = request_text.replace(k, v)
        expected = expected.replace(k, v)
    assert client.send_text(request_text) == expected


def test_not_logged_in_gets_16_whatever_it_sends(rt):
    c = rt.client(login=False)
    try:
        for text in ('{"uuid":"1","set":{}}', '{"uuid":"1","set":{"path":"PLC_PRG.x","value":1,"authtoken":"x"}}'):
            body = json.loads(text)["set"]
            echo = text[text.index('"set":{') + 7:-2]
            expected = '{"uuid":"1","set":{%s"error":{"nr":16,"msg":"Please log in."}}}' % (
                echo + "," if body else "")
            assert c.send_text(text) == expected
    finally:
        c.close()


@pytest.mark.parametrize("path", ["PLC_PRG.x", "DP:PLC_PRG.x", "dp:PLC_PRG.x", "D:PLC_PRG.x", ":PLC_PRG.x", "dp:plc_prg.X"])
def test_path_forms_write_the_iec_symbol(rt, client, path):
    for n in (11, -12):
        assert set_raw(client, path, str(n)) == success(path, str(n))
        assert read(rt, "PLC_PRG.x") == n


def test_dollar_expansion_names_the_symbol(rt, client):
    assert set_raw(client, "PLC_PRG.arr[$PLC_PRG.idx$]", "true") == success("PLC_PRG.arr[$PLC_PRG.idx$]", "true")
    assert read(rt, "PLC_PRG.arr") == [False, True, False]
    assert set_raw(client, "PLC_PRG.arr[$PLC_PRG.nothing$]", "true") == value_error(
        "PLC_PRG.arr[$PLC_PRG.nothing$]", "true", 4, "Symbol not found.")


# ---- scalar classes: (class, value as sent, value read back, or the message of nr 11 / 13)

BOOL_MSG = "Invalid value for the symbol type.Only true or false are allowed."
MSG = {
    "BYTE": "Value out of range [0, 255].", "WORD": "Value out of range [0, 65535].",
    "DWORD": "Value out of range [0, 4294967295].", "SINT": "Value out of range [-128, 127].",
    "INT": "Value out of range [-32768, 32767].", "DINT": "Value out of range [-2147483648, 2147483647].",
    "REAL": "Value out of range [1.401e-45, 3.403e+38].",
    "LREAL": "Value out of range [2.2250738585072014e-308, 1.7976931348623158e+308].",
    "TIME": "Time out of range [0, 4294967295]=[T#0ms,T#49d17h2m47s295ms].",
    "DATE": "Date out of range [0, 4294967295]=[D#1970-1-1,D#2106-2-7].",
    "DT": "DateTime out of range [0, 4294967295]=[D#1970-1-1-0:0:0,D#2106-2-7-06:28:15].",
    "TOD": "TimeOfDay - Milliseconds since 00:00 - out of range [0, 4294967295]=[00:00:00.000-17:02:47.295].",
}
MSG["USINT"], MSG["UINT"], MSG["UDINT"] = MSG["BYTE"], MSG["WORD"], MSG["DWORD"]
BAD = object()


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


SCALARS = [
    ("BOOL", "TRUE", True), ("BOOL", '"false"', False), ("BOOL", "true", True), ("BOOL", '"False"', False),
    ("BOOL", "1", BAD), ("BOOL", '"yes"', BAD), ("BOOL", '"truex"', BAD), ("BOOL", '"true "', BAD),
    ("BYTE", "255", 255), ("BYTE", "256", BAD), ("BYTE", "-1", BAD), ("BYTE", "-0", 0), ("BYTE", '" 7"', 7),
    ("BYTE", '"7 "', BAD), ("BYTE", '"0x10"', BAD), ("BYTE", "1e2", BAD), ("BYTE", "1.0", BAD),
    ("BYTE", "true", BAD), ("BYTE", '""', BAD), ("USINT", "200", 200),
    ("WORD", "65535", 65535), ("WORD", "65536", BAD), ("UINT", "65535", 65535), ("UINT", "-1", BAD),
    ("DWORD", "1e2", 100), ("DWORD", "3.9", 3), ("DWORD", '"0x10"', 16), ("DWORD", "-0.5", BAD),
    ("DWORD", "4294967295.5", BAD), ("DWORD", "4294967295", 4294967295), ("DWORD", '"inf"', BAD),
    ("DWORD", '"nan"', BAD), ("DWORD", "-0", 0), ("UDINT", "4294967296", BAD), ("UDINT", "7", 7),
    ("SINT", "-1", -1), ("SINT", "127", 127), ("SINT", "128", BAD), ("SINT", "-129", BAD),
    ("INT", "-32768", -32768), ("INT", "-32769", BAD), ("INT", "32767", 32767),
    ("DINT", "2147483647", 2147483647), ("DINT", "-2147483648", -2147483648), ("DINT", '"+2147483647"', BAD),
    ("DINT", '"02147483647"', BAD), ("DINT", '" 2147483647"', BAD), ("DINT", '"-02147483648"', BAD),
    ("DINT", '"+5"', 5), ("DINT", '"007"', 7), ("DINT", "2147483648", BAD), ("DINT", "-2147483649", BAD),
    ("DINT", "99999999999", BAD),
    ("REAL", "0", 0.0), ("REAL", "-0", 0.0), ("REAL", "1e-46", BAD), ("REAL", "3.402e38", f32(3.402e38)),
    ("REAL", "3.4025e38", BAD), ("REAL", "1.401e-45", f32(1.401e-45)), ("REAL", "0.1", f32(0.1)),
    ("REAL", '"inf"', BAD), ("REAL", '"nan"', BAD), ("REAL", '"x"', BAD),
    ("LREAL", "1e-310", BAD), ("LREAL", "1e309", BAD), ("LREAL", "1e308", 1e308), ("LREAL", "-2.5", -2.5),
    ("TIME", "0", 0), ("TIME", "4294967295", 4294967295), ("TIME", "-1", BAD),
    ("DATE", "4294967295", 4294967295), ("DATE", "-1", BAD), ("DT", "1700000000", 1700000000), ("DT", "-1", BAD),
    ("TOD", "90000000", 90000000), ("TOD", "-1", BAD),
]


@pytest.mark.parametrize("cls,text,expected", SCALARS)
def test_scalar_classes(rt, client, cls, text, expected):
    path = "PLC_PRG.v" + cls
    before = read(rt, path)
    reply = set_raw(client, path, text)
    if expected is BAD:
        nr, msg = (13, BOOL_MSG) if cls == "BOOL" else (11, MSG[cls])
        assert reply == value_error(path, text, nr, msg)
        assert read(rt, path) == before
        return
    assert reply == success(path, text)
    got = read(rt, path)
    if cls == "REAL":
        assert f32(got) == expected
    elif isinstance(expected, float):
        assert got == pytest.approx(expected, rel=1e-12)
    else:
        assert got == expected
    # The value reads back alike through the protocol.
    via_get = json.loads(client.get_raw(path))["get"]["value"]
    assert (f32(via_get) == f32(got)) if cls == "REAL" else via_get == got


# ---- refusals before the value is looked at

REFUSALS = [
    ("PLC_PRG.ro", "5", 9, "No right to set the symbol."),
    ("PLC_PRG.none", "5", 9, "No right to set the symbol."),
    ("PLC_PRG.nothing", "5", 4, "Symbol not found."),
    ("PLC_PRG.li", "5", 7, "Symbol of type: 9 not supported to be set."),
    ("PLC_PRG.p", "5", 7, "Symbol of type: 22 not supported to be set."),
    # A client never writes a write-function variable, however it spells it.
    ("PLC_PRG.f_CBS", '{"instance":0,"code":0}', 9, "No right to set the symbol."),
    ("dp:plc_prg.F_cbs", '{"instance":0,"code":0}', 9, "No right to set the symbol."),
    ("PLC_PRG.f_CBS.code", "1", 9, "No right to set the symbol."),
    ("PLC_PRG.arrCbs_CBS[1]", "1", 9, "No right to set the symbol."),
    (LONG, "5", 24, "Symbol path is bigger as 255 bytes."),
    ("PLC_PRG.en", "1", 7, "Symbol of type: 25 not supported to be set."),
    ("PLC_PRG.sub", "50", 7, "Symbol of type: 24 not supported to be set."),
]


@pytest.mark.parametrize("path,text,nr,msg", REFUSALS)
def test_refusals(rt, client, path, text, nr, msg):
    assert set_raw(client, path, text) == value_error(path, text, nr, msg)
    assert read(rt, "PLC_PRG.ro") == 4


def test_without_interface_every_path_gets_8(rt, client):
    assert rt.command("iec interface -1") == "OK"
    try:
        for path in ("PLC_PRG.x", "PLC_PRG.nothing"):
            reply = set_raw(client, path, "1")
            if '"unregall":2' in reply:  # the interface went away: the push comes first
                reply = client.ws.recv()
            assert reply == (
                '{"uuid":"1","set":{"path":%s,"value":1,"authtoken":"%s","error":{"nr":8,'
                '"msg":"No CoDeSys Interface."}}}' % (json.dumps(path), client.token))
    finally:
        assert rt.command("iec interface normal") == "OK"


@pytest.mark.parametrize("function", ["IecVarAccSetValue3", "IecVarAccGetValue3", "IecVarAccGetAccessRights",
                                      "IecVarAccGetSize3", "IecVarAccGetTypeClass3"])
def test_runtime_failures(rt, client, function):
    expected = {
        "IecVarAccSetValue3": (5, "Could not set the value."),
        # The value was written, but its read-back failed.
        "IecVarAccGetValue3": (5, "Could not set the value."),
        "IecVarAccGetAccessRights": (9, "No right to set the symbol."),
        "IecVarAccGetSize3": (2, "CoDeSys Error. Could not get the symbol size."),
        "IecVarAccGetTypeClass3": (2, "Could not get the symbol type."),
    }[function]
    set_raw(client, "PLC_PRG.x", "1")
    assert rt.command("iec inject %s PLC_PRG.x 1" % function) == "OK"
    try:
        assert set_raw(client, "PLC_PRG.x", "2") == value_error("PLC_PRG.x", "2", *expected)
    finally:
        assert rt.command("iec inject %s PLC_PRG.x 0" % function) == "OK"
    assert read(rt, "PLC_PRG.x") == (2 if function == "IecVarAccGetValue3" else 1)


def test_a_write_function_that_cannot_run_fails_the_write(rt, client):
    set_raw(client, "PLC_PRG.f", "false")
    assert rt.command('write PLC_PRG.f_CBS {"function": "WriteOk"}') == "OK"
    assert rt.command("iec plccalls off") == "OK"
    try:
        body = json.loads(set_raw(client, "PLC_PRG.f", "true"))["set"]
    finally:
        rt.command("iec plccalls on")
        rt.command('write PLC_PRG.f_CBS {"function": ""}')
    assert body == {"path": "PLC_PRG.f", "value": True,
                    "error": {"nr": 5, "msg": "Could not be set.", "ext": body["error"]["ext"]}}
    assert body["error"]["ext"] not in ("", "0")
    assert read(rt, "PLC_PRG.f") is False


@pytest.mark.parametrize("cls", CLASSES)
def test_odd_values_are_refused_with_a_valid_reply(rt, client, cls):
    path = "PLC_PRG.v" + cls
    before = read(rt, path)
    for text in ("null", "[1]", '{"a":1}', '"\\u0000"', '"\\ud83d"', "1e999999", '"\\"1\\""', '"%s"' % ("9" * 3000)):
        body = json.loads(set_raw(client, path, text))["set"]
        assert body["error"]["nr"] in (11, 13) and body["path"] == path, text
    assert read(rt, path) == before


def test_a_user_type_that_names_a_scalar_takes_its_arm(rt, client):
    assert set_raw(client, "PLC_PRG.lv", "-300") == success("PLC_PRG.lv", "-300")
    assert read(rt, "PLC_PRG.lv") == -300
    assert set_raw(client, "PLC_PRG.lv", "40000") == value_error("PLC_PRG.lv", "40000", 11, MSG["INT"])


def test_pelto_clients_write_too(rt):
    c = rt.client(protocol="PeltoWS")
    try:
        assert set_raw(c, "PLC_PRG.x", "77") == success("PLC_PRG.x", "77")
    finally:
        c.close()
    assert read(rt, "PLC_PRG.x") == 77
