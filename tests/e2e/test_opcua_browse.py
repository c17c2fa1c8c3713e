""""browse" on OPC UA nodes."""

import json

import pytest

from bridge_client import ask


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


def test_login_and_token(bridge):
    _, ws, token = bridge
    assert browse(ws, {"path": "", "authtoken": token + "x"})["error"]["nr"] == 17
    assert browse(ws, {"path": ""})["error"] == {"nr": 12, "msg": "No 'authtoken' found."}
    ask(ws, json.dumps({"uuid": "o", "logout": {"name": "hmi"}}))
    assert browse(ws, {"path": "", "authtoken": token})["error"] == {"nr": 16, "msg": "Please log in."}
