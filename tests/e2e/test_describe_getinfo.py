"""End-to-end "getinfo": type, size, range and right of IEC variables, structure member sums,
ParameterServer parameters and namespaces (by owner), and the error replies."""
import json
import re
import time
from pathlib import Path

import pytest

from brisa import SLOW
from get_support import PASSWORD, USER, Client, Runtime, password_hash, runtime_fixture
from set_support import read, set_raw, set_value

APP = json.loads((Path(__file__).parent / "describe_app.json").read_text())
CALLABLES = [
    {"name": "Start", "numValues": 1, "function": "Echo"},
    {"name": "Guarded", "function": "Echo"},
    {"name": "GuardedInfo", "numValues": 3, "function": "InfoAllow",
     "values": [{"name": "unit", "value": '"rpm"'}, {"name": 'a"b', "value": "not json \u00e9"}]},
    {"name": "Locked", "function": "Echo"},
    {"name": "LockedInfo", "numValues": 2, "function": "InfoRefuse", "values": [{"name": "why", "value": '"no"'}],
     "result": 3},
    {"name": "Failing", "function": "Echo"},
    {"name": "FailingInfo", "numValues": 1, "function": "Throw"},
    {"name": "Untouched", "function": "Echo"},
    {"name": "UntouchedInfo", "function": "Ignore"},
    {"name": "Over", "function": "Echo"},
    {"name": "OverInfo", "numValues": 2, "function": "OverCount"},
    {"name": "Bare", "function": "Echo"},
    {"name": "BareInfo", "numValues": 1, "function": ""},
    {"name": "Many", "function": "Echo"},
    {"name": "ManyInfo", "numValues": 30000, "function": "OverCount"},
]
APP["plc"] = {"start_delay_ms": 20, "login": {"users": [{"name": USER, "hash": password_hash(PASSWORD)}]},
              "callables": CALLABLES}
ADMIN = {"Users": {"User.1": "admin:" + password_hash("admin-pw")}}
# REAL and LREAL parameters beside Motors:Current and Motors:Precise: a negative range, none (both bounds 0),
# and bounds of 8 and 9 digits (a REAL's read as the nearest REAL: 16777217 is 16777216, 100000021 100000024).
APP["parameterserver"]["namespaces"].append({"name": "Ranges", "parameters": [
    {"name": "Below", "type": "REAL", "min": -10, "max": -5},
    {"name": "Fine", "type": "LREAL", "min": -7, "max": -2},
    {"name": "Free", "type": "REAL"},
    {"name": "Wide", "type": "LREAL"},
    {"name": "Real8", "type": "REAL", "min": -16777217, "max": 16777217},
    {"name": "Real9", "type": "REAL", "min": 5, "max": 100000021},
    {"name": "Long8", "type": "LREAL", "min": -16777217, "max": 87654321},
    {"name": "Long9", "type": "LREAL", "min": -5, "max": 123456789},
]})


rt = runtime_fixture(APP, sections=ADMIN)


def info_raw(c, paths, token=None):
    return c.raw("getinfo", token, paths=json.dumps(paths))


def ok_text(c, paths, body):
    return '{"uuid":"%d","getinfo":{"paths":%s,%s}}' % (c.n, json.dumps(paths), body)


def error_text(c, paths, nr, msg, echo_members=True):
    head = '"paths":%s,"authtoken":"%s",' % (json.dumps(paths), c.token) if echo_members else \
        '"paths":%s,' % json.dumps(paths)
    return '{"uuid":"%d","getinfo":{%s"error":{"nr":%d,"msg":"%s"}}}' % (c.n, head, nr, msg)


RW = '"right":"readwrite"'
U32 = '"min":0,"max":4294967295'

IEC = [
    ("PLC_PRG.b", '"type":"RTS_IEC_BOOL","size":1,' + RW),
    ("PLC_PRG.by", '"type":"RTS_IEC_BYTE","size":1,"min":0,"max":255,' + RW),
    ("PLC_PRG.w", '"type":"RTS_IEC_WORD","size":2,"min":0,"max":65535,' + RW),
    ("PLC_PRG.dw", '"type":"RTS_IEC_DWORD","size":4,' + U32 + ',' + RW),
    ("PLC_PRG.si", '"type":"SINT","size":1,"min":-128,"max":127,' + RW),
    ("PLC_PRG.i", '"type":"INT","size":2,"min":-32768,"max":32767,' + RW),
    ("PLC_PRG.di", '"type":"DINT","size":4,"min":-2147483648,"max":2147483647,' + RW),
    ("PLC_PRG.usi", '"type":"USINT","size":1,"min":0,"max":255,' + RW),
    ("PLC_PRG.ui", '"type":"UINT","size":2,"min":0,"max":65535,' + RW),
    ("PLC_PRG.udi", '"type":"UDINT","size":4,' + U32 + ',' + RW),
    ("PLC_PRG.r", '"type":"REAL","size":4,"min":-3.402e+38,"max":3.402e+38,' + RW),
    ("PLC_PRG.lr", '"type":"LREAL","size":8,"min":-1.7976931348623157e+308,"max":1.7976931348623158e+308,' + RW),
    ("PLC_PRG.s", '"type":"STRING","size":80,' + RW),
    ("PLC_PRG.s10", '"type":"STRING","size":10,' + RW),
    ("PLC_PRG.ws", '"type":"WSTRING","size":80,' + RW),
    ("PLC_PRG.ws5", '"type":"WSTRING","size":5,' + RW),
    ("PLC_PRG.t", '"type":"TIME","size":4,' + U32 + ',' + RW),
    ("PLC_PRG.d", '"type":"DATE","size":4,' + U32 + ',' + RW),
    ("PLC_PRG.dt", '"type":"DATEANDTIME","size":4,' + U32 + ',' + RW),
    ("PLC_PRG.tod", '"type":"TIMEOFDAY","size":4,' + U32 + ',' + RW),
    # A declared alias reports the class it stands for.
    ("PLC_PRG.pct", '"type":"INT","size":2,"min":-32768,"max":32767,' + RW),
    ("PLC_PRG.a1", '"type":"ARRAY","size":20,' + RW + ',"array_dim":[{"minRange":1,"maxRange":10}]'),
    ("PLC_PRG.aNeg", '"type":"ARRAY","size":6,' + RW + ',"array_dim":[{"minRange":-3,"maxRange":-1}]'),
    ("PLC_PRG.m2", '"type":"ARRAY","size":24,' + RW +
     ',"array_dim":[{"minRange":0,"maxRange":1},{"minRange":1,"maxRange":3}]'),
    ("PLC_PRG.m3", '"type":"ARRAY","size":8,' + RW +
     ',"array_dim":[{"minRange":1,"maxRange":2},{"minRange":-1,"maxRange":0},{"minRange":0,"maxRange":1}]'),
    ("PLC_PRG.grid", '"type":"ARRAY","size":16,' + RW +
     ',"array_dim":[{"minRange":0,"maxRange":1},{"minRange":0,"maxRange":1}]'),
    ("PLC_PRG.motor", '"type":"STRUCT","size":44,' + RW),
    (["PLC_PRG.motor"], '"type":"STRUCT","size":44,' + RW),
    # Member names describe the selection "get" reads: a STRUCT of the members, the sum of their sizes
    # (STRING(20) 21 + INT 2), with the structure's right; one member, a nested member, an element.
    (["PLC_PRG.motor", "speed"], '"type":"STRUCT","size":2,' + RW),
    (["PLC_PRG.motor", "name", "speed"], '"type":"STRUCT","size":23,' + RW),
    (["PLC_PRG.motor", "pos.y", "temps[1]"], '"type":"STRUCT","size":6,' + RW),
    (["PLC_PRG.motor", "pos", "temps"], '"type":"STRUCT","size":16,' + RW),
    (["PLC_PRG.motor", "$PLC_PRG.field$"], '"type":"STRUCT","size":2,' + RW),
    (["PLC_PRG.motors[2]", "pos"], '"type":"STRUCT","size":4,' + RW),
    # Further elements are ignored for other classes.
    (["PLC_PRG.i", "x"], '"type":"INT","size":2,"min":-32768,"max":32767,' + RW),
    # Rights, as the runtime reports them for the variable.
    ("PLC_PRG.ro", '"type":"INT","size":2,"min":-32768,"max":32767,"right":"readonly"'),
    ("PLC_PRG.wo", '"type":"INT","size":2,"min":-32768,"max":32767,"right":"writeonly"'),
    ("PLC_PRG.locked", '"type":"INT","size":2,"min":-32768,"max":32767,"right":"none"'),
    # Prefixes of the IEC side and $name$ expansion.
    ("DP:PLC_PRG.i", '"type":"INT","size":2,"min":-32768,"max":32767,' + RW),
    ("dp:plc_prg.I", '"type":"INT","size":2,"min":-32768,"max":32767,' + RW),
    ("d:PLC_PRG.by", '"type":"RTS_IEC_BYTE","size":1,"min":0,"max":255,' + RW),
    (":PLC_PRG.ro", '"type":"INT","size":2,"min":-32768,"max":32767,"right":"readonly"'),
    ("PLC_PRG.a1[$PLC_PRG.idx$]", '"type":"INT","size":2,"min":-32768,"max":32767,' + RW),
    ("PLC_PRG.motors[1].temps", '"type":"ARRAY","size":12,' + RW + ',"array_dim":[{"minRange":-1,"maxRange":1}]'),
]


@pytest.mark.parametrize("paths,body", IEC)
def test_iec_variable(client, paths, body):
    raw = info_raw(client, paths)
    assert raw == ok_text(client, paths, body)


def test_iec_range_is_one_set_accepts(rt, client):
    # Each bound as getinfo answers it, sent back as it stands, is written.
    for paths, body in IEC:
        plain = isinstance(paths, str) and paths.startswith("PLC_PRG.") and "$" not in paths
        if not plain or '"min":' not in body or RW not in body:
            continue
        bounds = re.search(r'"min":([^,]+),"max":([^,]+),', info_raw(client, paths)).groups()
        before = read(rt, paths)
        try:
            for text in bounds:
                assert json.loads(set_raw(client, paths, text))["set"] == {"path": paths, "value": json.loads(text)}
        finally:
            set_value(client, paths, before)


IEC_ERRORS = [
    # (paths, nr, msg, echo of the members rather than of "paths")
    ("PLC_PRG.nothing", 4, "Symbol not found.", True),
    ("PLC_PRG.a1[$PLC_PRG.none$]", 4, "Symbol not found.", True),
    ("PLC_PRG.a1[$PLC_PRG.idx]", 4, "Symbol not found.", True),
    # A member not found: its number, counted from 1 (the empty name is no member).
    (["PLC_PRG.motor", "zz"], 4, "SubPath 1 not found.", True),
    (["PLC_PRG.motor", "speed", "zz"], 4, "SubPath 2 not found.", True),
    (["PLC_PRG.motor", "speed", ""], 4, "SubPath 2 not found.", True),
    (["PLC_PRG.motor", "x" * 300], 4, "SubPath 1 not found.", True),
] + [("PLC_PRG." + name, 7, "Symbol of type: %d not supported to get info." % cls, False) for name, cls in [
    ("bit", 1), ("lw", 5), ("li", 9), ("uli", 13), ("p", 22), ("ref", 23), ("sub", 24), ("state", 25), ("lt", 37)]]


@pytest.mark.parametrize("paths,nr,msg,echo_members", IEC_ERRORS)
def test_iec_error(client, paths, nr, msg, echo_members):
    raw = info_raw(client, paths)
    assert raw == error_text(client, paths, nr, msg, echo_members)


def test_failed_runtime_queries(rt, client):
    # A failing right query gives "none", never a right built from what the call left behind.
    assert rt.command("iec inject IecVarAccGetAccessRights PLC_PRG.i 7") == "OK"
    try:
        assert info_raw(client, "PLC_PRG.i") == ok_text(
            client, "PLC_PRG.i", '"type":"INT","size":2,"min":-32768,"max":32767,"right":"none"')
    finally:
        rt.command("iec inject IecVarAccGetAccessRights PLC_PRG.i 0")
    cases = [
        ("IecVarAccGetTypeClass3", "PLC_PRG.i", "PLC_PRG.i", "Could not get the symbol type."),
        ("IecVarAccGetSize3", "PLC_PRG.i", "PLC_PRG.i", "Could not get the symbol size."),
        ("IecVarAccGetTypeNode3", "PLC_PRG.a1", "PLC_PRG.a1", "Could not get type handle."),
        ("IecVarAccGetTypeNode3 PLC_PRG.aNeg invalid", None, "PLC_PRG.aNeg", "Could not get type handle."),
        ("IecVarAccGetTypeDesc", "*", "PLC_PRG.a1", "Could not get type description."),
        ("IecVarAccGetSize3", "PLC_PRG.motor.speed", ["PLC_PRG.motor", "name", "speed"],
         "Could not get the symbol size for subPath 2."),
    ]
    for function, target, paths, msg in cases:
        command = "iec inject %s %s 7" % (function, target) if target else "iec inject " + function
        assert rt.command(command) == "OK"
        try:
            assert info_raw(client, paths) == error_text(client, paths, 2, msg, echo_members=False)
        finally:
            assert rt.command(" ".join(command.split()[:4]) + " 0") == "OK"
    # Descriptions that do not describe an array are refused before their bounds are used.
    for fields in ("ndims=4", "ndims=0"):
        assert rt.command("iec typedesc PLC_PRG.aNeg " + fields) == "OK"
        try:
            assert info_raw(client, "PLC_PRG.aNeg") == error_text(
                client, "PLC_PRG.aNeg", 2, "Could not get type description.", echo_members=False)
        finally:
            assert rt.command("iec typedesc PLC_PRG.aNeg clear") == "OK"


PARAMS = [
    ("Motors:Speed", '"right":"readwrite","type":"INT","size":2,"min":0,"max":3000'),
    ("Motors:On", '"right":"readwrite","type":"RTS_IEC_BOOL","size":1'),
    ("Motors:Neg", '"right":"readwrite","type":"SINT","size":1,"min":-100,"max":100'),
    # A WORD's minimum and the bounds of REAL and LREAL print signed; the bounds of the unsigned classes unsigned.
    ("Motors:Gain", '"right":"readwrite","type":"RTS_IEC_WORD","size":2,"min":-1,"max":65535'),
    ("Motors:Big", '"right":"readwrite","type":"RTS_IEC_DWORD","size":4,"min":0,"max":4000000000'),
    ("Motors:Count", '"right":"readwrite","type":"UDINT","size":4,"min":3000000000,"max":4000000000'),
    # REAL and LREAL: the parameter's range, the type's when it has none.
    ("Motors:Current", '"right":"readwrite","type":"REAL","size":4,"min":1,"max":10'),
    ("Ranges:Below", '"right":"readwrite","type":"REAL","size":4,"min":-10,"max":-5'),
    ("Ranges:Free", '"right":"readwrite","type":"REAL","size":4,"min":-3.402e+38,"max":3.402e+38'),
    ("Motors:Precise", '"right":"readwrite","type":"LREAL","size":8,"min":-5,"max":2e+09'),
    ("Ranges:Fine", '"right":"readwrite","type":"LREAL","size":8,"min":-7,"max":-2'),
    ("Ranges:Wide", '"right":"readwrite","type":"LREAL","size":8,'
                    '"min":-1.7976931348623157e+308,"max":1.7976931348623158e+308'),
    # Bounds in as many digits as the type needs: the shortest text that reads back as the bound.
    ("Ranges:Real8", '"right":"readwrite","type":"REAL","size":4,"min":-16777216,"max":16777216'),
    ("Ranges:Real9", '"right":"readwrite","type":"REAL","size":4,"min":5,"max":100000024'),
    ("Ranges:Long8", '"right":"readwrite","type":"LREAL","size":8,"min":-16777217,"max":87654321'),
    ("Ranges:Long9", '"right":"readwrite","type":"LREAL","size":8,"min":-5,"max":123456789'),
    ("Motors:Name", '"right":"readwrite","type":"STRING","size":31,"length":30'),
    ("Motors:Label", '"right":"readwrite","type":"WSTRING","size":42,"length":20'),
    ("Motors:Up", '"right":"readwrite","type":"TIME","size":4,"min":0,"max":86400000'),
    ("Motors:Tags", '"right":"readwrite","type":"ARRAY","size":33,"length":3,'
                    '"array_dim":[{"minRange":0,"maxRange":2}]'),
    ("motors:speed", '"right":"readwrite","type":"INT","size":2,"min":0,"max":3000'),
    ("Motors:Fixed", '"right":"readonly","type":"INT","size":2,"min":-32768,"max":32767'),
    ("Motors:Secret", '"right":"writeonly","type":"INT","size":2,"min":-32768,"max":32767'),
    ("Motors:Hidden", '"right":"none","type":"INT","size":2,"min":-32768,"max":32767'),
    ("Motors:Pos", '"right":"readwrite","type":"STRUCT","size":4'),
    (["Motors:Speed"], '"right":"readwrite","type":"INT","size":2,"min":0,"max":3000'),
    (["Motors:Speed", "x"], '"right":"readwrite","type":"INT","size":2,"min":0,"max":3000'),
    # Namespaces and structure forms.
    ("Motors:", '"type":"STRUCT","size":154,"right":"readwrite"'),
    ("Net:", '"type":"STRUCT","size":18,"right":"readwrite"'),
    (["Net:"], '"type":"STRUCT","size":18,"right":"readwrite"'),
    (["Motors:", "Speed"], '"type":"STRUCT","size":2,"right":"readwrite"'),
    (["Motors:", "Fixed"], '"type":"STRUCT","size":2,"right":"readonly"'),
    (["Motors:", "Speed", "Name", "Big"], '"type":"STRUCT","right":"readonly","size":37'),
    # Members of a structured parameter.
    (["Motors:Pos", "x"], '"type":"STRUCT","size":2,"right":"readwrite"'),
    (["Motors:Pos", "x", "y"], '"type":"STRUCT","right":"readonly","size":4'),
    # Calls of a namespace.
    ("Motors:Reset()", '"right":"readwrite","type":"CALL"'),
    (["Motors:Reset()", "x"], '"right":"readwrite","type":"CALL"'),
]


@pytest.mark.parametrize("paths,body", PARAMS)
def test_parameter(client, paths, body):
    assert info_raw(client, paths) == ok_text(client, paths, body)


# (parameter, a value just below the range getinfo answers, one just above it)
FLOAT_RANGES = [("Motors:Current", "0.99", "10.01"), ("Ranges:Below", "-10.01", "-4.99"),
                ("Motors:Precise", "-5.01", "2000000000.01"), ("Ranges:Fine", "-7.01", "-1.99"),
                ("Ranges:Real8", "-16777218", "16777218"), ("Ranges:Real9", "4.99", "100000030"),
                ("Ranges:Long8", "-16777217.5", "87654321.5"), ("Ranges:Long9", "-5.01", "123456789.01")]


@pytest.mark.parametrize("path,below,above", FLOAT_RANGES)
def test_float_parameter_range_is_the_one_set_enforces(client, path, below, above):
    info = json.loads(info_raw(client, path))["getinfo"]
    for bound in (info["min"], info["max"]):
        assert set_value(client, path, bound) == {"path": path, "value": bound}
    for text in (below, above):
        error = json.loads(set_raw(client, path, text))["set"]["error"]
        assert error["nr"] == 11
        shown = re.fullmatch(r"Value out of range \[(\S+), (\S+)\]\.", error["msg"]).groups()
        assert tuple(float(v) for v in shown) == (info["min"], info["max"])


PARAM_ERRORS = [
    ("Motors:Raw", 7, "Paramter of type: 5 not supported.", False),
    ("Nope:", 29, "Namespace not found.", True),
    ("Nope:x", 29, "Namespace not found.", True),
    ("Motors:Nothing", 27, "Parameter not found.", True),
    (["Motors:", "Nothing"], 27, "Parameter not found.", True),
    (["Motors:", "Speed", "Nothing"], 27, "Paramter 2 not found.", True),
    (["Motors:Nothing", "a"], 27, "Root Parameter not found.", True),
    ("Motors:Nothing()", 27, "Call not found.", True),
    ("Motors:Tune()", 27, "Call not found.", True),
    (["Motors:Pos", "z"], 27, "Parameter not found.", True),
    (["Motors:Pos", "x", "z"], 27, "Paramter 2 not found.", True),
]


@pytest.mark.parametrize("paths,nr,msg,echo_members", PARAM_ERRORS)
def test_parameter_error(client, paths, nr, msg, echo_members):
    assert info_raw(client, paths) == error_text(client, paths, nr, msg, echo_members)


PS_FAILURES = [
    # (injected result and scope, paths, nr, msg)
    ("2 Motors:", "Motors:", 14, "No namespace. Internal error."),
    ("16 Motors:", "Motors:Speed", 29, "Namespace not found."),
    ("5", "Motors:Speed", 29, "No Namespace."),
    ("2 Motors:Speed", "Motors:Speed", 14, "No Parameter. Internal error."),
    ("24 Motors:Speed", "Motors:Speed", 43, "Parameter not supported."),
    ("9 Motors:Speed", "Motors:Speed", 27, "No Namespace."),
    ("24 Motors:Reset()", "Motors:Reset()", 43, "Call not supported."),
    ("2 Motors:Pos", ["Motors:Pos", "x"], 14, "No Parameter. Internal error."),
    ("16 Motors:Pos", ["Motors:Pos", "x"], 27, "Root Parameter not found."),
    ("9 Motors:Pos", ["Motors:Pos", "x"], 9, "No Parameter."),
    ("2 Motors:Pos.x", ["Motors:Pos", "x"], 14, "No Parameter. Internal error."),
    ("2 Motors:Name", ["Motors:", "Speed", "Name"], 14, "Could not get paramter 2. Internal Error."),
    ("9 Motors:Name", ["Motors:", "Speed", "Name"], 9, "Could not get paramter 2."),
]


@pytest.mark.parametrize("inject,paths,nr,msg", PS_FAILURES)
def test_parameter_server_failures(rt, client, inject, paths, nr, msg):
    result, _, scope = inject.partition(" ")
    assert rt.command("iec psinject ParameterServerGetInfo %s %s" % (result, scope)) == "OK"
    try:
        assert info_raw(client, paths) == error_text(client, paths, nr, msg)
    finally:
        assert rt.command("iec psinject ParameterServerGetInfo 0 %s" % scope) == "OK"


def test_namespaces_by_owner(rt, client):
    # A client of the PLC login sees what "_VISU_" sees; the runtime user admin sees its own.
    assert info_raw(client, "Admin:") == error_text(client, "Admin:", 29, "Namespace not found.")
    assert info_raw(client, "Mixed:secret") == error_text(client, "Mixed:secret", 27, "Parameter not found.")
    assert info_raw(client, "Mixed:") == ok_text(client, "Mixed:", '"type":"STRUCT","size":2,"right":"readwrite"')
    admin = Client(rt.port, login=False)
    try:
        reply = admin.request({"login": {"name": "admin", "password": "admin-pw", "context": 1}})
        admin.token = reply["login"]["authtoken"]
        assert info_raw(admin, "Admin:Key") == ok_text(
            admin, "Admin:Key", '"right":"readwrite","type":"DINT","size":4,"min":-2147483648,"max":2147483647')
        assert info_raw(admin, "Mixed:") == ok_text(admin, "Mixed:", '"type":"STRUCT","size":6,"right":"readwrite"')
    finally:
        admin.close()


def test_without_parameter_server():
    r = Runtime(APP, parameter_server=False)
    try:
        c = r.client()
        for paths in ("Motors:", "Motors:Speed", ["Motors:", "Speed"]):
            assert info_raw(c, paths) == error_text(c, paths, 26, "No ParameterServer-Component available.")
        assert info_raw(c, "PLC_PRG.b") == ok_text(c, "PLC_PRG.b", '"type":"RTS_IEC_BOOL","size":1,' + RW)
        c.close()
    finally:
        r.stop()


def test_checks_of_the_request(rt, client):
    t = client.token
    bad_paths = "\"msg\":\"Invalid type of 'paths'. ARRAY or STRING is expected.\"}}}"
    cases = [
        ('{"uuid":"1","getinfo":{"paths":"PLC_PRG.i"}}',
         '{"uuid":"1","getinfo":{"paths":"PLC_PRG.i","error":{"nr":12,"msg":"No \'authtoken\' found."}}}'),
        ('{"uuid":"2","getinfo":{"authtoken":"%s"}}' % t,
         '{"uuid":"2","getinfo":{"authtoken":"%s","error":{"nr":12,"msg":"No \'paths\' found."}}}' % t),
        ('{"uuid":"3","getinfo":{"paths":"PLC_PRG.i","authtoken":"%s"}}' % t.swapcase(),
         '{"uuid":"3","getinfo":{"paths":"PLC_PRG.i","authtoken":"%s", "error":{"nr":17,'
         '"msg":"\'authtoken\' not valid."}}}' % t.swapcase()),
        ('{"uuid":"4","getinfo":{"paths":"PLC_PRG.i","authtoken":"%s"}}' % t[:-1],
         '{"uuid":"4","getinfo":{"paths":"PLC_PRG.i","authtoken":"%s", "error":{"nr":17,'
         '"msg":"\'authtoken\' not valid."}}}' % t[:-1]),
    ]
    for k, paths in enumerate(["7", "[]", '["PLC_PRG.i",5]', '[["PLC_PRG.i"]]', '{"a":1}', "null"]):
        cases.append(('{"uuid":"x%d","getinfo":{"paths":%s,"authtoken":"%s"}}' % (k, paths, t),
                      '{"uuid":"x%d","getinfo":{"paths":%s,"authtoken":"%s","error":{"nr":12,%s' % (
                          k, paths, t, bad_paths)))
    # The last of several keys counts; the reply's texts are escaped.
    cases.append(('{"uuid":"a\\"b","getinfo":{"paths":"x","paths":"PLC_PRG.b","authtoken":"%s"}}' % t,
                  '{"uuid":"a\\"b","getinfo":{"paths":"PLC_PRG.b","type":"RTS_IEC_BOOL","size":1,%s}}' % RW))
    for req, want in cases:
        raw = client.send_text(req)
        assert raw == want
        json.loads(raw)
    anon = rt.client(login=False)
    try:
        assert anon.send_text('{"uuid":"5","getinfo":{"paths":"PLC_PRG.i"}}') == \
            '{"uuid":"5","getinfo":{"paths":"PLC_PRG.i","error":{"nr":16,"msg":"Please log in."}}}'
        assert anon.send_text('{"uuid":"6","getinfo":{}}') == \
            '{"uuid":"6","getinfo":{"error":{"nr":16,"msg":"Please log in."}}}'
    finally:
        anon.close()
    log = rt.command("log 300") + "\n".join(rt.log())
    assert t.swapcase() not in log and t[:-1] not in log


CALLS = [
    # Without an Info callable (or one without code) every client may call it.
    ("Start()", '"right":"readwrite"'),
    ("dp:start()", '"right":"readwrite"'),
    ("Bare()", '"right":"readwrite"'),
    # The Info callable's answer and its pairs: names escaped, values as JSON or as a string.
    ("Guarded()", '"right":"readwrite","unit":"rpm","a\\"b":"not json \u00e9"'),
    ("Locked()", '"right":"none","why":"no"'),
    ("Failing()", '"right":"none"'),
    ("Untouched()", '"right":"none"'),
    # More pairs reported than there is room for: only the room's.
    ("Over()", '"right":"readwrite","v1":1,"v2":2'),
]


@pytest.fixture(scope="module")
def callables_ready(rt):
    c = rt.client()
    deadline = time.monotonic() + 20 * SLOW
    while '"nr":39' in info_raw(c, "Start()") and time.monotonic() < deadline:
        time.sleep(0.05)
    c.close()


@pytest.mark.parametrize("paths,body", CALLS)
def test_callable(rt, client, callables_ready, paths, body):
    assert info_raw(client, paths) == ok_text(client, paths, body)


def test_callable_checks(rt, client, callables_ready):
    assert info_raw(client, "Nope()") == error_text(client, "Nope()", 39, "Call not found.")
    # The Info callable learns who asks.
    info_raw(client, "Guarded()")
    last = json.loads(rt.command("plc last InfoAllow")[3:])
    assert last["user"] == USER and last["numParams"] == 0
    # Pairs that do not fit the reply are refused as a whole.
    assert info_raw(client, "Many()") == error_text(client, "Many()", 25, "Buffer too small (200 KBytes).",
                                                    echo_members=False)
    assert rt.command("mem fail 1") == "OK"
    assert info_raw(client, "Guarded()") == error_text(client, "Guarded()", 6, "Could not allocate 486 bytes memory.")
    assert info_raw(client, "Guarded()") == ok_text(client, "Guarded()", CALLS[3][1])


@pytest.mark.parametrize("mode", ["-1", "0"])
def test_no_application_interface(rt, client, mode):
    paths = ["PLC_PRG.i", "PLC_PRG.f()", "DP:PLC_PRG.i"]
    assert rt.command("iec interface " + mode) == "OK"
    try:
        # The first request after the application went away is preceded by the unregall push.
        client.ws.send('{"uuid":"0","alive":{"authtoken":"%s"}}' % client.token)
        assert json.loads(client.ws.recv())["unregall"] == 2
        client.ws.recv()
        for p in paths:
            assert info_raw(client, p) == error_text(client, p, 8, "No CoDeSys Interface.")
        # The ParameterServer side does not need the application.
        assert info_raw(client, "Net:Port") == ok_text(
            client, "Net:Port", '"right":"readwrite","type":"UINT","size":2,"min":0,"max":65535')
    finally:
        rt.command("iec interface normal")
    assert info_raw(client, "PLC_PRG.b") == ok_text(client, "PLC_PRG.b", '"type":"RTS_IEC_BOOL","size":1,' + RW)
