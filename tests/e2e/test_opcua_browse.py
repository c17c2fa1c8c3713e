""""browse" on OPC UA nodes."""

import json

import pytest

from bridge_client import ask, bridge_settings, session


def browse(ws, body):
    return json.loads(ask(ws, json.dumps({"uuid": "b", "browse": body})))["browse"]


def test_root_and_objects(bridge):
    _, ws, token = bridge
    reply = browse(ws, {"path": "", "authtoken": token})
    assert reply["path"] == "" and reply["authtoken"] == token
    names = {e["name"]: e for e in reply["value"]}
    assert names["Objects"] == {"name": "Objects", "fullpath": "0|85", "nodeClass": 1}
    objects = {e["name"]: e for e in browse(ws, {"path": names["Objects"]["fullpath"], "authtoken": token})["value"]}
    # 4294967295 is written as a signed 32-bit number, and that path reads the same node.
    assert objects["NumericMax"]["fullpath"] == "2|-1"
    assert objects["q\"id"]["fullpath"] == "2|q\"id"
    for name in ("NumericMax", "q\"id", "Int32"):
        e = objects[name]
        assert e["nodeClass"] == 2 and e["typeClass"] == "Int32"
        got = json.loads(ask(ws, json.dumps({"uuid": "g", "get": {"paths": e["fullpath"], "authtoken": token}})))
        assert "value" in got["get"], name


def test_folder_with_property_and_method(bridge):
    _, ws, token = bridge
    assert browse(ws, {"path": "2|Folder", "authtoken": token})["value"] == [
        {"name": "Prop", "fullpath": "2|Folder.Prop", "nodeClass": 2, "typeClass": "Double", "property": True},
        {"name": "Var", "fullpath": "2|Folder.Var", "nodeClass": 2, "typeClass": "Int32"},
        {"name": "Object58", "fullpath": "2|58", "nodeClass": 1},
        {"name": "Method", "fullpath": "2|Folder.Method", "nodeClass": 4},
    ]


@pytest.mark.parametrize("path,result", [
    ("2|Big", [f"Big.{n:03d}" for n in range(120)]),        # more children than one server page
    ("2|Mixed", ["Mixed.Plain"]),                          # GUID and opaque children are left out
    ("2|Bare", []),
    ("2|Long", []),                                        # a node path over 255 bytes is left out
    ("2|Int32", []),
])
def test_children(bridge, path, result):
    _, ws, token = bridge
    got = [e["fullpath"].split("|", 1)[1] for e in browse(ws, {"path": path, "authtoken": token})["value"]]
    assert sorted(got) == result


@pytest.mark.parametrize("body,nr,msg", [
    ({"path": "2|Huge"}, 25, "Browsing failed."),         # more entries than a reply holds
    ({"path": "2|NoSuchNode"}, 4, "Symbol not found."),
    ({"path": "x|1"}, 2, "Browsing failed."),
    ({"path": 5}, 12, "Invalid type of 'path'. STRING is expected."),
    ({}, 12, "Invalid type of 'path'. STRING is expected."),
])
def test_failures(bridge, body, nr, msg):
    _, ws, token = bridge
    body = dict(body, authtoken=token)
    assert browse(ws, body) == dict(body, error={"nr": nr, "msg": msg})


def test_types_are_read_in_one_read_per_page(bridge, ua_server):
    _, ws, token = bridge
    for path, pages in [("2|Folder", 1), ("2|Big", 3)]:
        # The client's connectivity checks (Reads of a Value) may come between: not counted.
        attributes = ("datatype", "displayname")
        before = {a: ua_server.read_requests(a) for a in attributes}
        assert browse(ws, {"path": path, "authtoken": token})["value"]
        # The DataType of every child in one Read, the DisplayName of their data types in another.
        assert {a: ua_server.read_requests(a) - before[a] for a in attributes} == dict.fromkeys(attributes, pages), path


def test_browse_as_a_whole_ends_within_the_connect_timeout(brisa, ua_server):
    rt = brisa(settings=bridge_settings({"CmpKorvelOPCUAClient": {"ConnectTimeout": 1000}}))
    ws, token = session(rt, ua_server)
    ua_server.command("delay read 600")  # each read in time, the two of the browse not
    assert browse(ws, {"path": "2|Folder", "authtoken": token}) == {
        "path": "2|Folder", "authtoken": token, "error": {"nr": 1, "msg": "Browsing failed."}}
    ua_server.command("delay read 0")
    # The session goes on.
    assert json.loads(ask(ws, json.dumps({"uuid": "g", "get": {"paths": "2|Steady", "authtoken": token}})))["get"]["value"] == 1


def test_login_and_token(bridge):
    _, ws, token = bridge
    assert browse(ws, {"path": "", "authtoken": token + "x"})["error"]["nr"] == 17
    assert browse(ws, {"path": ""})["error"] == {"nr": 12, "msg": "No 'authtoken' found."}
    ask(ws, json.dumps({"uuid": "o", "logout": {"name": "hmi"}}))
    assert browse(ws, {"path": "", "authtoken": token})["error"] == {"nr": 16, "msg": "Please log in."}
