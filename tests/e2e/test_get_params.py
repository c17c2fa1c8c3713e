"""End-to-end "get" of ParameterServer parameters: one, several, a whole namespace, and the
error replies."""
import json

import pytest

from get_support import Client, Runtime, password_hash, runtime_fixture

MOTORS = [
    {"name": "Speed", "type": "INT", "value": 1500},
    {"name": "On", "type": "BOOL", "value": True},
    {"name": "Neg", "type": "SINT", "value": -1},
    {"name": "Delta", "type": "INT", "value": -2},
    {"name": "Big", "type": "DWORD", "value": 3000000000},
    {"name": "Current", "type": "REAL", "value": 2.5},
    {"name": "Limit", "type": "REAL", "value": "inf"},
    {"name": "Precise", "type": "LREAL", "value": 0.1},
    {"name": "Name", "type": "STRING(30)", "value": "M\"1\\ \u00fc"},
    {"name": "Label", "type": "WSTRING(20)", "value": "\u20ac\"x"},
    {"name": "Up", "type": "TIME", "value": 4000000000},
    {"name": "Tags", "type": "ARRAY[0..3] OF STRING(10)", "value": ["a", "b\"", "\u00fc"]},
]

APP = {
    "name": "ParamApp",
    "variables": [{"name": "PLC_PRG.i", "type": "INT", "value": 1}],
    "parameterserver": {"namespaces": [
        {"name": "Motors", "parameters": MOTORS},
        {"name": "Empty", "parameters": []},
        {"name": "Private", "owners": ["someone"], "parameters": [{"name": "x", "type": "INT", "value": 1}]},
        {"name": "Visu", "owners": ["_VISU_"], "parameters": [{"name": "x", "type": "INT", "value": 2},
                                                              {"name": "y", "type": "INT", "value": 3,
                                                               "owners": ["someone"]}]},
        {"name": "Odd", "parameters": [{"name": "Raw", "type": "LWORD", "value": 1},
                                       {"name": "Ok", "type": "INT", "value": 3}]},
        {"name": "Mixed", "parameters": [{"name": "open", "type": "INT", "value": 1},
                                         {"name": "secret", "type": "INT", "value": 42, "owners": ["admin"]}]},
        {"name": "N" * 80, "parameters": [{"name": "x", "type": "INT", "value": 80}]},
        {"name": "Late", "parameters": [{"name": "x", "type": "INT", "value": 7}]},
    ]},
}

MOTOR_VALUES = {
    "Speed": 1500, "On": True, "Neg": -1, "Delta": -2, "Big": 3000000000, "Current": 2.5, "Limit": None,
    "Precise": 0.1, "Name": "M\"1\\ \u00fc", "Label": "\u20ac\"x", "Up": 4000000000, "Tags": ["a", "b\"", "\u00fc"],
}


ADMIN = {"Users": {"User.1": "admin:" + password_hash("admin-pw")}}


rt = runtime_fixture(APP, sections=ADMIN)


@pytest.mark.parametrize("name", sorted(MOTOR_VALUES))
def test_one_parameter(client, name):
    path = "Motors:" + name
    assert json.loads(client.get_raw(path)) == {"uuid": str(client.n), "get": {"paths": path,
                                                                                "value": MOTOR_VALUES[name]}}


def test_texts_on_the_wire(client):
    assert client.get_raw("Motors:Speed") == '{"uuid":"%d","get":{"paths":"Motors:Speed","value":1500}}' % client.n
    assert client.get_raw("Motors:Big").endswith('"value":3000000000}}')
    assert client.get_raw("Motors:Limit").endswith('"value":null}}')
    assert client.get_raw("Motors:Name").endswith(r'"value":"M\"1\\ ' + "\u00fc" + '"}}')
    # Names match without regard to letter case.
    assert client.get("mOTORS:speed")["value"] == 1500


def test_whole_namespace(client):
    raw = client.get_raw("Motors:")
    assert json.loads(raw)["get"] == {"paths": "Motors:", "value": MOTOR_VALUES}
    assert list(json.loads(raw)["get"]["value"]) == [p["name"] for p in MOTORS]
    assert client.get(["Motors:"])["value"] == MOTOR_VALUES
    assert client.get("Empty:") == {"paths": "Empty:", "value": {}}
    assert client.get("Visu:") == {"paths": "Visu:", "value": {"x": 2}}


def test_one_parameter_wrapped_and_several(client):
    assert client.get(["Motors:", "speed"]) == {"paths": ["Motors:", "speed"], "value": {"speed": 1500}}
    paths = ["Motors:", "speed", "name", "Neg", "Label", "Up"]
    raw = client.get_raw(paths)
    # STRING and WSTRING parameters are keyed by their own names, the others as requested.
    assert json.loads(raw)["get"]["value"] == {"speed": 1500, "Name": MOTOR_VALUES["Name"], "Neg": -1,
                                               "Label": MOTOR_VALUES["Label"], "Up": 4000000000}
    assert '"value":{"speed":1500,"Name":' in raw


def test_owners_see_only_their_parameters(rt, client):
    admin = Client(rt.port, login=False)
    try:
        reply = admin.request({"login": {"name": "admin", "password": "admin-pw", "context": 1}})
        admin.token = reply["login"]["authtoken"]
        assert admin.get("Mixed:") == {"paths": "Mixed:", "value": {"open": 1, "secret": 42}}
        assert admin.get("Mixed:secret")["value"] == 42
        # A session of the PLC program asks as "_VISU_": what it may not see stays out.
        assert client.get("Mixed:") == {"paths": "Mixed:", "value": {"open": 1}}
        assert client.get("Mixed:secret")["error"]["nr"] == 27
        assert admin.get("Mixed:") == {"paths": "Mixed:", "value": {"open": 1, "secret": 42}}
        assert admin.get("Mixed:secret")["value"] == 42
    finally:
        admin.close()


def test_each_owner_gets_its_own_view_whoever_asks_first():
    app = dict(APP, parameterserver={"namespaces": APP["parameterserver"]["namespaces"] + [
        {"name": "AdminOnly", "owners": ["admin"], "parameters": [{"name": "x", "type": "INT", "value": 5}]}]})
    r = Runtime(app, sections=ADMIN)
    try:
        visu = r.client()
        admin = Client(r.port, login=False)
        admin.token = admin.request({"login": {"name": "admin", "password": "admin-pw", "context": 1}})[
            "login"]["authtoken"]
        # The PLC program's session reads first: the runtime user still sees everything it may.
        assert visu.get("Mixed:") == {"paths": "Mixed:", "value": {"open": 1}}
        assert admin.get("Mixed:") == {"paths": "Mixed:", "value": {"open": 1, "secret": 42}}
        assert admin.get("Mixed:secret")["value"] == 42
        # The runtime user reads first: the other session still does not see its namespace.
        assert admin.get("AdminOnly:x")["value"] == 5
        assert visu.get("AdminOnly:x")["error"]["nr"] == 29
        assert visu.get("AdminOnly:")["error"]["nr"] == 29
        assert visu.get("Mixed:") == {"paths": "Mixed:", "value": {"open": 1}}
        # A longer name is not the namespace of its first 80 characters, even once that one is read.
        assert visu.get("N" * 80 + ":x")["value"] == 80
        assert visu.get("N" * 81 + ":")["error"]["nr"] == 29
        assert visu.get("N" * 81 + ":x")["error"]["nr"] == 29
        visu.close()
        admin.close()
    finally:
        r.stop()


ERRORS = [
    ("Motors:Nope", 27, "Parameter not found."),
    (["Motors:", "Speed", "Nope"], 27, "Parameter 2 not found."),
    ("Nowhere:x", 29, "Namespace not found."),
    ("Nowhere:", 29, "Namespace not found."),
    # one character more than a namespace name may have: not the namespace of its first 80
    ("N" * 81 + ":", 29, "Namespace not found."),
    ("N" * 81 + ":x", 29, "Namespace not found."),
    # A session logged in by the PLC program asks as "_VISU_".
    ("Private:x", 29, "Namespace not found."),
    ("Visu:y", 27, "Parameter not found."),
    ("Odd:Raw", 28, "Type 5 not supported for a parameter."),
    ("Odd:", 28, "Type 5 not supported for a parameter."),
    (["Motors:", "Speed", "Tags"], 28, "Type 26 not supported for a parameter."),
]


@pytest.mark.parametrize("paths,nr,msg", ERRORS)
def test_error_replies(client, paths, nr, msg):
    raw = client.get_raw(paths)
    assert raw == '{"uuid":"%d","get":{"paths":%s,"authtoken":"%s","error":{"nr":%d,"msg":"%s"}}}' % (
        client.n, json.dumps(paths), client.token, nr, msg)


def test_a_failed_parameter_count_is_answered_and_not_kept(rt, client):
    assert rt.command("iec psinject ParameterServerGet 5 Late: count") == "OK"
    try:
        for paths in ("Late:", "Late:x"):
            assert client.get_raw(paths) == (
                '{"uuid":"%d","get":{"paths":"%s","authtoken":"%s","error":{"nr":2,'
                '"msg":"Could not get the size of the service parameters."}}}' % (client.n, paths, client.token))
    finally:
        assert rt.command("iec psinject ParameterServerGet 0 Late: count") == "OK"
    assert client.get("Late:") == {"paths": "Late:", "value": {"x": 7}}
    assert client.get("Late:x")["value"] == 7


WITHOUT_PARAMETER_SERVER = [
    # The six functions hidden from the component manager.
    ("hidden", APP, {"parameter_server": False}),
    # The runtime's ParameterServer switched off.
    ("disabled", APP, {"sections": {"ParameterServer": {"Enabled": 0}}}),
    # An application that declares no parameters.
    ("undeclared", {k: v for k, v in APP.items() if k != "parameterserver"}, {}),
]


@pytest.mark.parametrize("how,app,kwargs", WITHOUT_PARAMETER_SERVER, ids=[w[0] for w in WITHOUT_PARAMETER_SERVER])
def test_without_parameter_server(how, app, kwargs):
    r = Runtime(app, **kwargs)
    try:
        c = r.client()
        for path in ("Motors:Speed", "Motors:", "Nowhere:x"):
            raw = c.get_raw(path)
            assert raw == ('{"uuid":"%d","get":{"paths":"%s","authtoken":"%s","error":{"nr":26,'
                           '"msg":"No ParameterServer-Component available."}}}' % (c.n, path, c.token))
        # IEC variables are still served.
        assert c.get("PLC_PRG.i")["value"] == 1
        c.close()
    finally:
        r.stop()
