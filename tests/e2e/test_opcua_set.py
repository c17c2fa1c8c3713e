""""set" on OPC UA nodes: the conversion by the node's type, access rights and the PLC program's write check."""

import json

import pytest

from bridge_client import ask, bridge_settings, session
from brisa import plc_started as started
from protocol_client import request_text

USER, PASSWORD = "korvel", "s3cr3t-pw"


def app(write_check=None):
    plc = {}
    if write_check is not None:
        plc["write_check"] = write_check
    return {"name": "App", "types": {}, "variables": [], "simulation": [], "plc": plc}


@pytest.fixture
def bridge(brisa, ua_server):
    rt = started(brisa(settings=bridge_settings(), app=app({"result": 0})))
    ws, token = session(rt, ua_server)
    yield rt, ws, token
    ws.close()


def set_raw(ws, token, path, value_text, uuid="s"):
    return json.loads(ask(ws, request_text("set", uuid, token, path=json.dumps(path), value=value_text)))


def get(ws, token, path):
    return json.loads(ask(ws, json.dumps({"uuid": "g", "get": {"paths": path, "authtoken": token}})))["get"]["value"]


RANGE = {
    "SByte": "Value out of range [-128, 127].", "Byte": "Value out of range [0, 255].",
    "Int16": "Value out of range [-32768, 32767].", "UInt16": "Value out of range [0, 65535].",
    "Int32": "Value out of range [-2147483648, 2147483647].", "UInt32": "Value out of range [0, 4294967295].",
    "Float": "Value out of range [1.401e-45, 3.403e+38].",
    "Double": "Value out of range [2.2250738585072014e-308, 1.7976931348623158e+308].",
}
BOOL_MSG = "Invalid value for the symbol type.Only true or false are allowed."
E11, E13 = ("refused", 11), ("refused", 13)


@pytest.mark.parametrize("node,text,result", [
    ("Boolean", "false", False), ("Boolean", '"TRUE"', True), ("Boolean", '"fAlSe"', False),
    ("Boolean", "1", E13), ("Boolean", '"truex"', E13),
    ("SByte", "-128", -128), ("SByte", "127", 127), ("SByte", "128", E11), ("SByte", '" 5"', 5),
    ("Byte", "255", 255), ("Byte", "-1", E11), ("Byte", '"0x10"', E11),
    ("Int16", "-32768", -32768), ("Int16", "32768", E11), ("UInt16", "65535", 65535), ("UInt16", "1.5", E11),
    ("Int32", "-2147483648", -2147483648), ("Int32", "2147483647", 2147483647),
    ("Int32", '"+2147483647"', E11), ("Int32", '"02147483647"', E11), ("Int32", "2147483648", E11),
    ("Int32", '"+5"', 5),
    ("UInt32", "1e3", 1000), ("UInt32", '"0x10"', 16), ("UInt32", "1.9", 1), ("UInt32", "4294967295", 4294967295),
    ("UInt32", "-1", E11), ("UInt32", "4294967295.5", E11), ("UInt32", '"nan"', E11), ("UInt32", '"inf"', E11),
    ("Float", "0", 0), ("Float", "1.5e-45", 1.401298e-45), ("Float", "-3.402e38", -3.402e+38),
    ("Float", "3.4021e38", E11), ("Float", "3.4028234e38", E11),  # above 3.402e+38, below the message's bound
    ("Float", "1e-46", E11), ("Float", "3.41e38", E11), ("Float", '"nan"', E11), ("Float", '"-inf"', E11),
    ("Double", "-2.5e300", -2.5e300), ("Double", "1e-310", E11), ("Double", '"inf"', E11), ("Double", "1e999", E11),
    ("String", '"new \\"text\\" \\\\ \\u00e9"', 'new "text" \\ é'), ("String", "5", "5"),
])
def test_conversion_by_type(bridge, node, text, result):
    rt, ws, token = bridge
    reply = set_raw(ws, token, f"2|{node}", text)["set"]
    if isinstance(result, tuple):
        msg = BOOL_MSG if result == E13 else RANGE[node]
        assert reply == {"path": f"2|{node}", "value": json.loads(text), "error": {"nr": result[1], "msg": msg}}
    else:
        # The value comes back as a text, a number too.
        echoed = json.loads(text) if text.startswith('"') else text
        assert reply == {"path": f"2|{node}", "value": echoed}
        assert get(ws, token, f"2|{node}") == result


def test_strings_that_stand_for_no_text_are_refused(bridge):
    rt, ws, token = bridge
    before = get(ws, token, "2|String")
    for text in ('"a\\u0000b"', '"\\ud83d"', '"x\\udc00"'):
        reply = set_raw(ws, token, "2|String", text)["set"]
        assert reply == {"path": "2|String", "value": json.loads(text),
                         "error": {"nr": 13, "msg": "Invalid value for the symbol type."}}, text
    assert get(ws, token, "2|String") == before


@pytest.mark.parametrize("path,nr,msg", [
    ("2|ReadOnly", 9, "No right to set the symbol."),
    ("2|DateTime", 7, "Symbol of type: 12 not supported to be set."),
    ("2|Int64", 7, "Symbol of type: 7 not supported to be set."),
    ("2|NoSuchNode", 4, "Symbol not found."),
])
def test_refused_nodes(bridge, path, nr, msg):
    rt, ws, token = bridge
    reply = set_raw(ws, token, path, "5")["set"]
    assert reply["error"] == {"nr": nr, "msg": msg}
    if nr == 9:
        assert get(ws, token, path) == -123456


@pytest.mark.parametrize("node,text", [("Array", "5"), ("Array", "[1, 2, 3]"), ("EmptyArray", "5")])
def test_array_nodes_are_refused_and_keep_their_value(bridge, ua_server, node, text):
    # Only scalars are written, and a scalar would replace the whole array.
    rt, ws, token = bridge
    before = ua_server.value(node)
    reply = set_raw(ws, token, f"2|{node}", text)["set"]
    assert reply == {"path": f"2|{node}", "value": json.loads(text),
                     "error": {"nr": 7, "msg": "Symbol of type: 5 not supported to be set."}}
    assert ua_server.value(node) == before


def test_escaped_path(bridge):
    rt, ws, token = bridge
    reply = set_raw(ws, token, 'q"id', "1")
    assert reply["set"]["error"]["nr"] == 4   # no namespace: not a node path
    reply = set_raw(ws, token, '2|q"id', "42")
    assert reply == {"uuid": "s", "set": {"path": '2|q"id', "value": "42"}}
    assert get(ws, token, '2|q"id') == 42
    assert json.loads(rt.ok("plc last SetCheck"))["path"] == '2|q"id'


def test_request_checks(bridge):
    rt, ws, token = bridge
    cases = [
        ({}, 12, "No 'authtoken' found."),
        ({"authtoken": token}, 12, "No 'path' found."),
        ({"authtoken": token, "path": "2|Int32"}, 12, "No 'value' found."),
        ({"authtoken": token, "path": 5, "value": 1}, 12, "Invalid type of 'path'. STRING is expected."),
        ({"authtoken": token[1:], "path": "2|Int32", "value": 1}, 17, "'authtoken' not valid."),
    ]
    for body, nr, msg in cases:
        reply = json.loads(ask(ws, json.dumps({"uuid": "c", "set": body})))
        assert reply == {"uuid": "c", "set": dict(body, error={"nr": nr, "msg": msg})}, body


@pytest.mark.parametrize("user", [None, USER])
def test_write_check_veto_and_its_user(brisa, ua_server, user):
    rt = started(brisa(settings=bridge_settings(), app=app({"result": 3, "refuse_paths": ["2|Steady", "2|Nothing"]})))
    kw = {"user": USER, "password": PASSWORD} if user else {}
    ws, token = session(rt, ua_server, **kw)   # logged in as "hmi"
    for path in ("2|Steady", "2|Nothing"):      # asked before the node is read
        reply = set_raw(ws, token, path, "5")["set"]
        assert reply == {"path": path, "value": 5, "error": {"nr": 9, "msg": "No right to set the symbol.", "ext": "3"}}
        seen = json.loads(rt.ok("plc last SetCheck"))
        assert seen["path"] == path and seen["user"] == (user or "")
    assert get(ws, token, "2|Steady") == 1
    assert set_raw(ws, token, "2|Int32", "5")["set"] == {"path": "2|Int32", "value": "5"}
    ws.close()


def test_server_that_takes_one_node_per_read(bridge, ua_server):
    # A legal operation limit: a Read of Value and UserAccessLevel together is refused as a whole.
    _, ws, token = bridge
    ua_server.command("limit read 1")

    def get(path):
        return json.loads(ask(ws, json.dumps({"uuid": "g", "get": {"paths": path, "authtoken": token}})))["get"]

    assert get("2|Steady") == {"paths": "2|Steady", "value": 1}
    assert set_raw(ws, token, "2|Steady", "5") == {"uuid": "s", "set": {"path": "2|Steady", "value": "5"}}
    assert get("2|Steady")["value"] == 5
    # The access level read on its own still tells a node that cannot be written.
    assert set_raw(ws, token, "2|ReadOnly", "5")["set"]["error"]["nr"] == 9
