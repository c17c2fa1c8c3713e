"""End-to-end "set" of ParameterServer parameters: every supported type within the bounds the
ParameterServer reports (its type's range for one described without bounds), string lists that grow and
shrink, the error replies, and the demo's parameters."""
import json
import re

import pytest

from demo_support import ROOT, demo_app
from set_support import Runtime, plc, running, runtime_fixture, set_raw

P = [
    {"name": "Flag", "type": "BOOL"},
    {"name": "B", "type": "BYTE", "min": 0, "max": 1000},
    {"name": "W", "type": "WORD", "min": 10, "max": 70000},
    {"name": "SI", "type": "SINT", "min": 0, "max": 100},
    {"name": "SI2", "type": "SINT", "min": -1000, "max": 1000},
    {"name": "I", "type": "INT", "min": -100, "max": 100},
    {"name": "D", "type": "DINT", "min": 0, "max": 100},
    {"name": "DW", "type": "DWORD", "min": 0, "max": 10},
    {"name": "T", "type": "TIME", "min": 0, "max": 1000},
    {"name": "TD", "type": "TOD", "min": 5, "max": 9},
    # Without bounds, or with one: the type's range stands for what is not given.
    {"name": "FB", "type": "BYTE"}, {"name": "FW", "type": "UINT", "min": 10}, {"name": "FD", "type": "UDINT"},
    {"name": "FS", "type": "SINT", "max": 5}, {"name": "FI", "type": "INT"}, {"name": "FL", "type": "DINT"},
    {"name": "FT", "type": "TIME"}, {"name": "FR", "type": "REAL", "min": 5}, {"name": "FR2", "type": "LREAL", "max": -5},
    {"name": "R", "type": "REAL"},
    {"name": "R2", "type": "REAL", "min": 5, "max": 10},
    {"name": "LR", "type": "LREAL", "min": 5, "max": 10},
    {"name": "R3", "type": "REAL", "min": -10, "max": -5},
    {"name": "LR3", "type": "LREAL", "min": -10, "max": -5},
    {"name": "R8", "type": "REAL", "min": -5, "max": 16777217},
    {"name": "S", "type": "STRING(10)"},
    {"name": "WS", "type": "WSTRING(10)"},
    {"name": "L", "type": "ARRAY[0..3] OF STRING(5)", "value": ["x"]},
    {"name": "LI", "type": "LINT"},
    {"name": "BA", "type": "ARRAY[0..1] OF BYTE"},
    {"name": "RO", "type": "INT", "access": "r"},
]
APP = {"name": "SetParams", "variables": [], "plc": plc(),
       "parameterserver": {"namespaces": [{"name": "Dev", "parameters": P}]}}


rt = runtime_fixture(APP)


def ps_read(rt, name):
    reply = rt.command("ps read Dev:" + name)
    assert reply.startswith("OK "), reply
    return json.loads(reply[3:])


def E(nr, msg):
    return (nr, msg)


RANGE = "Value out of range [%s, %s]."
BOOL = "Invalid value for the paramter type.Only true or false are allowed."
# (parameter, value as sent, value read by the console afterwards, or (nr, msg))
CASES = [
    ("Flag", '"TRUE"', True), ("Flag", "false", False), ("Flag", "1", E(13, BOOL)), ("Flag", '"true "', E(13, BOOL)),
    ("B", "255", 255), ("B", "256", E(11, RANGE % (0, 255))), ("B", "-1", E(11, RANGE % (0, 255))),
    ("W", "65535", 65535), ("W", "9", E(11, RANGE % (10, 65535))),
    ("SI", "100", 100), ("SI", "-1", E(11, RANGE % (0, 100))),
    ("SI2", "-128", -128), ("SI2", "200", E(11, RANGE % (-128, 127))),
    ("I", "-100", -100), ("I", "101", E(11, RANGE % (-100, 100))),
    ("D", "100", 100), ("D", '"050"', 50), ("D", "0", 0), ("D", "101", E(11, RANGE % (0, 100))),
    ("D", '"0100"', E(11, RANGE % (0, 100))), ("D", '"+100"', E(11, RANGE % (0, 100))),
    ("D", '" 0"', E(11, RANGE % (0, 100))), ("D", "2147483648", E(11, RANGE % (0, 100))),
    ("DW", "9.7", 9), ("DW", '"nan"', E(11, RANGE % (0, 10))), ("DW", "-1", E(11, RANGE % (0, 10))),
    ("T", "1000", 1000), ("T", "1001", E(11, "Time out of range [0, 1000] ms.")),
    ("TD", "4", E(11, "TimeOfDay - Milliseconds since 00:00 - out of range [5, 9].")),
    ("FB", "255", 255), ("FB", "0", 0), ("FB", "256", E(11, RANGE % (0, 255))),
    ("FW", "65535", 65535), ("FW", "9", E(11, RANGE % (10, 65535))),
    ("FD", "4294967295", 4294967295), ("FD", "4294967296", E(11, RANGE % (0, 4294967295))),
    ("FS", "-128", -128), ("FS", "6", E(11, RANGE % (-128, 5))),
    ("FI", "-32768", -32768), ("FI", "32768", E(11, RANGE % (-32768, 32767))),
    ("FL", "2147483647", 2147483647), ("FL", "-2147483648", -2147483648),
    ("FL", '"+2147483647"', E(11, RANGE % (-2147483648, 2147483647))),
    ("FT", "5000", 5000), ("FT", "-1", E(11, "Time out of range [0, 4294967295] ms.")),
    ("FR", "2147483520", 2147483520.0), ("FR", "4", E(11, RANGE % (5, "2.1474836e+09"))),
    ("FR2", "-2e9", -2e9), ("FR2", "-4", E(11, RANGE % (-2147483648, -5))),
    ("R", "1e30", 1e30), ("R", '"abc"', E(11, RANGE % ("1.401e-45", "3.403e+38"))),
    ("R", '"inf"', E(11, RANGE % ("1.401e-45", "3.403e+38"))), ("R", "1e39", E(11, RANGE % ("1.401e-45", "3.403e+38"))),
    # The signed value lies within the bounds.
    ("R2", "7", 7.0), ("R2", "5", 5.0), ("R2", "0", E(11, RANGE % (5, 10))), ("R2", "-7", E(11, RANGE % (5, 10))),
    ("R2", "4", E(11, RANGE % (5, 10))), ("R2", "11", E(11, RANGE % (5, 10))),
    ("LR", "0", E(11, RANGE % (5, 10))), ("LR", "9.5", 9.5), ("LR", "-9.5", E(11, RANGE % (5, 10))),
    ("R3", "-7", -7.0), ("R3", "-10", -10.0), ("R3", "7", E(11, RANGE % (-10, -5))),
    ("R3", "0", E(11, RANGE % (-10, -5))), ("R3", "-4", E(11, RANGE % (-10, -5))),
    ("LR3", "-5", -5.0), ("LR3", "-9.5", -9.5), ("LR3", "9.5", E(11, RANGE % (-10, -5))),
    ("LR3", "-10.5", E(11, RANGE % (-10, -5))),
    # Bounds of more digits are named whole, as "getinfo" answers them (a REAL's as the nearest REAL).
    ("R8", "16777216", 16777216.0), ("R8", "16777220", E(11, RANGE % (-5, 16777216))),
    ("S", '"0123456789"', "0123456789"), ("S", '"01234567890"', E(11, "Max. 10 characters are allowed.")),
    ("S", '"h\u00e9llo \\"q\\""', "h\u00e9llo \"q\""), ("S", "12", "12"),
    ("WS", '"a\\\\\\"b\u20ac"', "a\\\"b\u20ac"), ("WS", '""', ""),
    ("WS", '"abcdefghijk"', E(11, "Max. 10 wide characters are allowed.")),
    # Each entry is stored as its text, a number's too, as in an ARRAY OF STRING variable.
    ("L", '["a","b\\"c"]', ["a", "b\"c"]), ("L", '["L1",2,true]', ["L1", "2", "true"]), ("L", '["1","2","3","4"]', ["1", "2", "3", "4"]), ("L", '["z"]', ["z"]),
    ("L", '["1","2","3","4","5"]', E(5, "Could not set the value.")),
    ("L", '[["x"]]', E(5, "Could not be set. Error in JSON Object.")),
    ("L", '"a"', E(13, "Invalid JSON for the value.An Array is expected.")),
    ("LI", "1", E(7, "Paramter of type: 9 not supported to be set.")),
    ("BA", "[1,2]", E(7, "Paramter of type: 26 not supported to be set.")),
    ("RO", "1", E(9, "No right to set the paramter.")),
]


@pytest.mark.parametrize("name,text,expected", CASES)
def test_parameters(rt, client, name, text, expected):
    path = "Dev:" + name
    before = ps_read(rt, name)
    got = set_raw(client, path, text)
    if isinstance(expected, tuple):
        nr, msg = expected
        quoted = text if (nr != 11 or not msg.startswith("Max.") or text.startswith('"')) else '"%s"' % text
        assert got == '{"uuid":"1","set":{"path":"%s","value":%s,"error":{"nr":%d,"msg":"%s"}}}' % (
            path, quoted, nr, msg)
        assert ps_read(rt, name) == before
        return
    assert got == '{"uuid":"1","set":{"path":"%s","value":%s}}' % (path, text)
    value = ps_read(rt, name)
    if isinstance(expected, float):
        assert value == pytest.approx(expected, rel=1e-6)
    else:
        assert value == expected


def test_the_parameter_server_gets_the_image(rt, client):
    set_raw(client, "Dev:S", '"ab"')
    last = json.loads(rt.command("ps last ParameterServerSet")[3:])
    assert last["owner"] == "_VISU_" and last["namespace"] == "Dev" and last["count"] == 1
    assert last["records"][0]["name"] == "S" and last["records"][0]["typeClass"] == 16
    assert last["records"][0]["bytes"] == "6162" + "00" * 9
    set_raw(client, "Dev:L", '["ab","c"]')
    rec = json.loads(rt.command("ps last ParameterServerSet")[3:])["records"][0]
    assert rec["size"] == len('["ab","c"]') and rec["bytes"].startswith("616200630000")


def object_error(path, text, token, nr, msg):
    return '{"uuid":"1","set":{"path":"%s","value":%s,"authtoken":"%s","error":{"nr":%d,"msg":"%s"}}}' % (
        path, text, token, nr, msg)


# (path, ParameterServer injection or None, nr, msg), all answered with the command's members
LOOKUPS = [
    ("Dev:Nothing", None, 27, "Parameter not found."),
    ("Nope:B", None, 29, "Namespace not found."),
    ("Dev:" + "N" * 81, None, 27, "Parameter not found."),
    ("Dev:B", "ParameterServerGetInfo 2 Dev:", 14, "No namespace. Internal error."),
    ("Dev:B", "ParameterServerGetInfo 1 Dev:", 29, "No Namespace."),
    ("Dev:B", "ParameterServerGetInfo 2 Dev:B", 14, "No Parameter. Internal error."),
    ("Dev:B", "ParameterServerGetInfo 1 Dev:B", 27, "No Parameter."),
]


@pytest.mark.parametrize("path,inject,nr,msg", LOOKUPS)
def test_lookups(rt, client, path, inject, nr, msg):
    if inject:
        assert rt.command("iec psinject " + inject) == "OK"
    try:
        assert set_raw(client, path, "1") == object_error(path, "1", client.token, nr, msg)
    finally:
        if inject:
            rt.command("iec psinject %s 0" % inject.split()[0])


def test_refused_by_the_parameter_server(rt, client):
    assert rt.command("iec psinject ParameterServerSet 1") == "OK"
    try:
        assert set_raw(client, "Dev:B", "3") == (
            '{"uuid":"1","set":{"path":"Dev:B","value":3,"error":{"nr":5,"msg":"Could not set the value."}}}')
    finally:
        rt.command("iec psinject ParameterServerSet 0")


def test_without_parameter_server():
    r = Runtime(APP, parameter_server=False)
    try:
        c = r.client()
        assert set_raw(c, "Dev:B", "1") == object_error("Dev:B", "1", c.token, 26,
                                                         "No ParameterServer-Component available.")
        c.close()
    finally:
        r.stop()


def readme_unbounded_example():
    """The README's example of a parameter described without bounds: its path and getinfo's range."""
    text = " ".join((ROOT / "README.md").read_text().split())
    found = re.search(r'the demo\'s `(\w+:\w+)` \(an? (\w+) described without them\) answers "getinfo" with '
                      r'`("min":[^`]*)`', text)
    assert found, "the README shows what a parameter without bounds answers"
    return found.groups()


def test_the_demo_parameters_take_their_own_values():
    """Each writable parameter of the demo set to its initial value; what "getinfo" answers for the README's
    example of one described without bounds."""
    app = demo_app()
    app["plc"] = plc()
    with running(app) as r:
        c = r.client()
        for ns in app["parameterserver"]["namespaces"]:
            for p in ns["parameters"]:
                if p.get("access", "rw") != "rw":
                    continue
                path = "%s:%s" % (ns["name"], p["name"])
                text = json.dumps(p["value"], ensure_ascii=False)
                assert set_raw(c, path, text) == '{"uuid":"1","set":{"path":"%s","value":%s}}' % (path, text)
                assert json.loads(r.command("ps read " + path)[3:]) == p["value"], path
        path, type_name, shown = readme_unbounded_example()
        ns, name = path.split(":")
        described = next(p for n in app["parameterserver"]["namespaces"] if n["name"] == ns
                         for p in n["parameters"] if p["name"] == name)
        assert described["type"] == type_name and "min" not in described and "max" not in described
        reply = c.raw("getinfo", paths=json.dumps(path))
        assert reply.endswith(',"type":"%s","size":4,%s}}' % (type_name, shown)), reply
        c.close()
