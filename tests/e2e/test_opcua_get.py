""""get" on OPC UA nodes: the value text of every shown type, the read cache and the request checks."""

import json

import pytest

from bridge_client import ask, bridge_settings, session


def get(ws, paths, token, uuid="g"):
    return ask(ws, json.dumps({"uuid": uuid, "get": {"paths": paths, "authtoken": token}}, separators=(",", ":")))


@pytest.mark.parametrize("node,value", [
    ("Boolean", "true"), ("SByte", "-5"), ("Byte", "200"), ("Int16", "-1234"), ("UInt16", "54321"),
    ("Int32", "-123456"), ("UInt32", "3000000000"), ("Int64", "-9000000000"), ("UInt64", "18000000000000000000"),
    ("Float", "1.5"), ("FloatMax", "3.402823e+38"), ("FloatNaN", "null"), ("Double", "2.25"),
    ("DoubleInf", "null"), ("DoubleNegInf", "null"),
    ("String", r'"hello \"world\""'), ("StringQuoted", r'"quote \" back \\ slash"'), ("StringEmpty", '""'),
    ("StringControl", r'"tab\u0009line\u000a"'),
    ("LocalizedText", '{"locale":"en","text":"text"}'), ("TextNoLocale", "null"),
    ("TextQuoted", '{"locale":"de-DE","text":"\\"Grüße\\""}'),
    ("Array", "11"), ("EmptyArray", "null"), ("ReadOnly", "-123456"),
    ('q\\"id', "1"), ("back\\\\id", "1"), ("CaseNode", "1"), ("casenode", "2"),
])
def test_value_text_by_type(bridge, node, value):
    _, ws, token = bridge
    path = json.loads(f'"2|{node}"')
    assert get(ws, path, token) == '{"uuid":"g","get":{"paths":%s,"value":%s}}' % (json.dumps(path, ensure_ascii=False), value)


@pytest.mark.parametrize("path,value", [
    ("2|42", 42), ("2|-1", -1), ("2|-2147483648", -2147483648), ("2|042", 2042), ("2|+42", 3042),
    ("2|2147483648", 6042), ("2|4294967295", 7042), ("2|a|b", 8042), ("0|2255", "http://opcfoundation.org/UA/"),
])
def test_node_path_identifiers(bridge, path, value):
    _, ws, token = bridge
    assert json.loads(get(ws, path, token))["get"]["value"] == value


def test_unsupported_type_and_unknown_node(bridge):
    _, ws, token = bridge
    assert json.loads(get(ws, "2|DateTime", token))["get"]["error"] == {
        "nr": 7, "msg": "OPCUA Data type 12 not supportted."}
    for path in ("2|NoSuchNode", "x|1", "2", "2|Folder"):
        assert json.loads(get(ws, path, token))["get"]["error"] == {"nr": 4, "msg": "Symbol not found."}, path


def test_paths_array_reads_its_first_element(bridge):
    _, ws, token = bridge
    reply = get(ws, ["2|Steady", "2|Int32"], token)
    assert reply == '{"uuid":"g","get":{"paths":["2|Steady","2|Int32"],"value":1}}'


def test_values_are_read_again_at_every_get(bridge, ua_server):
    _, ws, token = bridge
    for v in ("5", "-7", "123"):
        ua_server.command(f"write Steady {v}")
        assert json.loads(get(ws, "2|Steady", token))["get"]["value"] == int(v)


def test_many_distinct_paths_wrap_the_cache(bridge):
    _, ws, token = bridge
    # 1000 slots: the 1001st path takes slot 0 over; every read stays right.
    for n in range(1005):
        path = "2|Steady" if n == 0 else f"2|Big.{n % 120:03d}" if n < 120 else f"0|{n}"
        reply = json.loads(get(ws, path, token))["get"]
        assert "value" in reply or reply["error"]["nr"] == 4
    assert json.loads(get(ws, "2|Steady", token))["get"]["value"] == 1
    assert json.loads(get(ws, "2|Big.007", token))["get"]["value"] == 7


def test_request_checks(brisa, ua_server):
    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, ua_server)
    cases = [
        ({"paths": "2|Steady"}, 12, "No 'authtoken' found."),
        ({"authtoken": token}, 12, "No 'paths' found."),
        ({"paths": 5, "authtoken": token}, 12, "Invalid type of 'paths'. ARRAY or STRING is expected."),
        ({"paths": [], "authtoken": token}, 12, "Invalid type of 'paths'. ARRAY or STRING is expected."),
        ({"paths": "2|Steady", "authtoken": token[:-1]}, 17, "'authtoken' not valid."),
        ({"paths": "2|Steady", "authtoken": token.swapcase()}, 17, "'authtoken' not valid."),
    ]
    for body, nr, msg in cases:
        reply = json.loads(ask(ws, json.dumps({"uuid": "c", "get": body})))
        assert reply["get"]["error"] == {"nr": nr, "msg": msg}, body
        # The members are echoed as sent.
        for key, value in body.items():
            assert reply["get"][key] == value
    assert json.loads(ask(ws, '{"uuid":"c","get":{}}')) == {
        "uuid": "c", "get": {"error": {"nr": 12, "msg": "No 'authtoken' found."}}}
    ask(ws, json.dumps({"uuid": "o", "logout": {"name": "hmi"}}))
    reply = json.loads(ask(ws, json.dumps({"uuid": "c", "get": {"paths": "2|Steady", "authtoken": token}})))
    assert reply["get"]["error"] == {"nr": 16, "msg": "Please log in."}
    ws.close()
