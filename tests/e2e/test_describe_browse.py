"""End-to-end "browse": the roots, IEC folders, variables, structures and arrays, the
ParameterServer's namespaces and parameters (by owner), lists too large for the reply, and the
error replies."""
import json
from pathlib import Path

import pytest

from get_support import Client, Runtime, password_hash, runtime_fixture

APP = json.loads((Path(__file__).parent / "describe_app.json").read_text())
# Levels too large for one reply: a folder, an array (in the file) and a namespace.
APP["variables"] += [{"name": "Many.v%04d" % i, "type": "INT"} for i in range(3000)]
APP["parameterserver"]["namespaces"] += [
    {"name": "Lots", "parameters": [{"name": "p%04d" % i, "type": "INT"} for i in range(4000)]},
    {"name": 'Q"uote', "parameters": [{"name": 'x"y\\z', "type": "INT"}]},
    {"name": "N" * 80, "parameters": []},
    {"name": "Classes", "parameters": [{"name": "c%d" % c, "type": "INT", "class": c} for c in (0, 28, 39, 40, -1)]}]
ADMIN = {"Users": {"User.1": "admin:" + password_hash("admin-pw")}}

DP_ROOT = '{"name":"DP","fullpath":"DP:","nodeClass":1,"children":[]}'
PARA_ROOT = '{"name":"Parameters","fullpath":"PARA:","nodeClass":1,"children":[]}'


rt = runtime_fixture(APP, sections=ADMIN)


def browse_raw(c, path, token=None):
    return c.raw("browse", token, path=json.dumps(path))


def browse(c, path):
    reply = json.loads(browse_raw(c, path))["browse"]
    assert reply["path"] == path and reply["authtoken"] == c.token
    return reply["value"]


def head(c, path):
    return '{"uuid":"%d","browse":{"path":%s,"authtoken":"%s",' % (c.n, json.dumps(path), c.token)


def error_text(c, path, nr, msg):
    return head(c, path) + '"error":{"nr":%d,"msg":"%s"}}}' % (nr, msg)


def var(name, full, type_class, children=False):
    e = {"name": name, "fullpath": full, "nodeClass": 2, "typeClass": type_class}
    if children:
        e["children"] = []
    return e


def folder(name, full):
    return {"name": name, "fullpath": full, "nodeClass": 1, "typeClass": "", "children": []}


def namespace(name):
    return {"name": name, "fullpath": name + ":", "nodeClass": 1, "children": []}


# An enumeration and an alias of a scalar open to nothing, whatever class the runtime reports for them.
MOTOR = [("name", "STRING", False), ("state", "MotorState", False), ("speed", "INT", False),
         ("temps", "ARRAY", True), ("pos", "Point", True)]


def members(path, fields):
    return [var(n, path + "." + n, t, c) for n, t, c in fields]


LISTINGS = [
    ("DP:", [folder("PLC_PRG", "PLC_PRG"), folder("GVL", "GVL"), folder("Many", "Many")]),
    # A node of another kind: no type, nothing below it.
    ("dp:GVL", [var("limit", "GVL.limit", "LREAL"), folder("Inner", "GVL.Inner"),
                {"name": "task", "fullpath": "GVL.task", "nodeClass": 0, "typeClass": ""}]),
    ("GVL.task", []),
    ("GVL.Inner", [var("deep", "GVL.Inner.deep", "Point", True)]),
    ("GVL.Inner.deep", members("GVL.Inner.deep", [("x", "INT", False), ("y", "INT", False)])),
    ("DP:PLC_PRG.motor", members("DP:PLC_PRG.motor", MOTOR)),
    ("PLC_PRG.motors", [var("motors[1]", "PLC_PRG.motors[1]", "Motor", True),
                        var("motors[2]", "PLC_PRG.motors[2]", "Motor", True)]),
    ("PLC_PRG.motors[2]", members("PLC_PRG.motors[2]", MOTOR)),
    ("PLC_PRG.motors[2].temps", [var("temps[%d]" % i, "PLC_PRG.motors[2].temps[%d]" % i, "REAL")
                                 for i in (-1, 0, 1)]),
    ("DP:PLC_PRG.aNeg", [var("aNeg[%d]" % i, "DP:PLC_PRG.aNeg[%d]" % i, "INT") for i in (-3, -2, -1)]),
    ("DP:PLC_PRG.pts", [var("pts[%s]" % ix, "DP:PLC_PRG.pts[%s]" % ix, "Point", True)
                        for ix in ("0,0", "0,1", "1,0", "1,1")]),
    ("PLC_PRG.grid", [var("grid[%s]" % ix, "PLC_PRG.grid[%s]" % ix, "Point", True)
                      for ix in ("0,0", "0,1", "1,0", "1,1")]),
    ("DP:PLC_PRG.m3", [var("m3[%d,%d,%d]" % (i, j, k), "DP:PLC_PRG.m3[%d,%d,%d]" % (i, j, k), "BYTE")
                       for i in (1, 2) for j in (-1, 0) for k in (0, 1)]),
    # A name of 80 characters is listed whole.
    ("PARA:", [namespace(n) for n in ("Motors", "Net", "Mixed", "Lots", 'Q"uote', "N" * 80, "Classes")]),
    ("PARA:Net:", [var("Ip", "Net:Ip", "STRING"), var("Port", "Net:Port", "UINT")]),
    ("Net:", [var("Ip", "Net:Ip", "STRING"), var("Port", "Net:Port", "UINT")]),
    ("para:net:", [var("Ip", "net:Ip", "STRING"), var("Port", "net:Port", "UINT")]),
    ("Mixed:", [var("open", "Mixed:open", "INT")]),
    # No parameter opens to anything, an ARRAY (Tags) or a structure (Pos) neither; nor does its path.
    ("Motors:", [var(n, "Motors:" + n, t) for n, t in (
        ("Speed", "INT"), ("On", "BOOL"), ("Neg", "SINT"), ("Gain", "WORD"), ("Big", "DWORD"), ("Count", "UDINT"),
        ("Current", "REAL"), ("Precise", "LREAL"), ("Name", "STRING"), ("Label", "WSTRING"), ("Up", "TIME"),
        ("Tags", "ARRAY"), ("Raw", "LWORD"), ("Pos", "USERDEF"), ("Fixed", "INT"), ("Secret", "INT"),
        ("Hidden", "INT"))]),
    ("Motors:Tags", []), ("Motors:Pos", []),
    # Parameters carry the class name whatever their type; no class has no name.
    ("Classes:", [var("c%d" % c, "Classes:c%d" % c, t) for c, t in
                  ((0, "BOOL"), (28, "USERDEF"), (39, "MAX_TYPE"), (40, "Unknown"), (-1, "Unknown"))]),
    # Paths that lead nowhere: an empty list.
    ("x:y", []), ("PARA:Net", []), ("PLC_PRG.i", []), ("DP:PLC_PRG.nothing", []), ("PLC_PRG.state", []),
    ("PLC_PRG.pct", []),
    ("D:PLC_PRG", []),
]


@pytest.mark.parametrize("path,entries", LISTINGS)
def test_listing(client, path, entries):
    assert browse(client, path) == entries


def test_exact_texts(client):
    assert browse_raw(client, "") == head(client, "") + '"value":[' + DP_ROOT + "," + " " * 24 + PARA_ROOT + "]}}"
    assert browse_raw(client, "PLC_PRG.i") == head(client, "PLC_PRG.i") + '"value":[]}}'
    assert browse_raw(client, "Net:") == head(client, "Net:") + (
        '"value":[{"name":"Ip","fullpath":"Net:Ip","nodeClass":2,"typeClass":"STRING"},'
        '{"name":"Port","fullpath":"Net:Port","nodeClass":2,"typeClass":"UINT"}]}}')


def test_variables_of_a_program(client):
    entries = browse(client, "PLC_PRG")
    names = [e["name"] for e in entries]
    assert names == [v["name"].split(".", 1)[1] for v in APP["variables"] if v["name"].startswith("PLC_PRG.")]
    by_name = {e["name"]: e for e in entries}
    assert by_name["b"] == var("b", "PLC_PRG.b", "BOOL")
    assert by_name["dt"] == var("dt", "PLC_PRG.dt", "DATEANDTIME")
    assert by_name["a1"] == var("a1", "PLC_PRG.a1", "ARRAY", True)
    assert by_name["motor"] == var("motor", "PLC_PRG.motor", "Motor", True)
    assert by_name["grid"] == var("grid", "PLC_PRG.grid", "Grid", True)
    assert by_name["state"] == var("state", "PLC_PRG.state", "MotorState")
    assert by_name["pct"] == var("pct", "PLC_PRG.pct", "Percent")


def test_listed_paths_are_readable(client):
    # Every path a listing hands out can be browsed again and read by "get".
    for path in ("DP:PLC_PRG.pts", "DP:PLC_PRG.pts[1,0]", "PLC_PRG.m2", "GVL.Inner", "DP:PLC_PRG.motors[1]",
                 "PLC_PRG.motors[2].pos", "DP:PLC_PRG.motors[1].temps"):
        # (An ENUM has no value text.)
        for e in [e for e in browse(client, path) if e["typeClass"] != "MotorState"]:
            value = client.get(e["fullpath"])
            assert "value" in value, (e, value)
    assert client.get("DP:PLC_PRG.motors[1].name")["value"] == "Pump"
    assert client.get("PLC_PRG.motors[1].speed")["value"] == 7


def test_owner_dependent_namespaces(rt, client):
    assert browse_raw(client, "Admin:") == error_text(client, "Admin:", 29, "Namespace not found.")
    admin = Client(rt.port, login=False)
    try:
        admin.token = admin.request({"login": {"name": "admin", "password": "admin-pw", "context": 1}})["login"][
            "authtoken"]
        assert browse(admin, "PARA:") == [namespace(n) for n in
                                          ("Motors", "Net", "Admin", "Mixed", "Lots", 'Q"uote', "N" * 80, "Classes")]
        assert browse(admin, "Mixed:") == [var("open", "Mixed:open", "INT"), var("secret", "Mixed:secret", "DINT")]
        assert browse(admin, "PARA:Admin:") == [var("Key", "Admin:Key", "DINT")]
    finally:
        admin.close()
    # What another owner listed first does not widen this client's view.
    assert browse(client, "Mixed:") == [var("open", "Mixed:open", "INT")]
    assert browse_raw(client, "Admin:") == error_text(client, "Admin:", 29, "Namespace not found.")


def test_names_the_runtime_does_not_give(rt, client):
    # A child without a name is listed with an empty one; a member without one is left out.
    cases = [("GVL.limit", "dp:GVL", 0, var("", "GVL.limit", "LREAL")),
             ("GVL.Inner.deep.x", "GVL.Inner.deep", None, [var("y", "GVL.Inner.deep.y", "INT")])]
    for target, path, index, want in cases:
        assert rt.command("iec inject IecVarAccGetNodeName %s noname" % target) == "OK"
        try:
            got = browse(client, path)
            assert (got if index is None else got[index]) == want
        finally:
            assert rt.command("iec inject IecVarAccGetNodeName %s 0" % target) == "OK"


def test_lists_too_large_for_the_reply(client):
    for path in ("DP:PLC_PRG.huge", "Many", "Lots:"):
        assert browse_raw(client, path) == error_text(client, path, 25, "Browsing failed.")
    assert browse(client, "Net:")[0]["name"] == "Ip"


def test_runtime_failures(rt, client):
    cases = [
        ("iec inject IecVarAccGetNodeName PLC_PRG.b 7", "PLC_PRG", 7),
        ("iec inject IecVarAccGetNodeFullPath GVL.limit 9", "GVL", 9),
        ("iec inject IecVarAccBrowseDown GVL 5", "GVL", 5),
        ("iec inject IecVarAccGetTypeDesc * 11", "PLC_PRG.a1", 11),
        ("iec psinject ParameterServerGetNamespace 5", "PARA:", 5),
    ]
    for command, path, nr in cases:
        assert rt.command(command) == "OK"
        try:
            assert browse_raw(client, path) == error_text(client, path, nr, "Browsing failed.")
        finally:
            assert rt.command(command.rsplit(" ", 1)[0] + " 0") == "OK"
    # Descriptions that do not describe an array are refused before their bounds are used.
    for fields in ("ndims=4", "ndims=0"):
        assert rt.command("iec typedesc PLC_PRG.aNeg " + fields) == "OK"
        try:
            assert browse_raw(client, "PLC_PRG.aNeg") == error_text(client, "PLC_PRG.aNeg", 2, "Browsing failed.")
        finally:
            assert rt.command("iec typedesc PLC_PRG.aNeg clear") == "OK"
    assert rt.command("iec psinject ParameterServerGetNamespace 5 at 1") == "OK"
    try:
        assert browse_raw(client, "PARA:") == error_text(client, "PARA:", 5, "Browsing failed.")
    finally:
        rt.command("iec psinject ParameterServerGetNamespace 0")
    for result, nr, msg in ((2, 2, "Could not get the size of the service parameters."),
                            (5, 5, "Could not get the parameters."), (16, 29, "Namespace not found.")):
        assert rt.command("iec psinject ParameterServerGet %d" % result) == "OK"
        try:
            assert browse_raw(client, "Net:") == error_text(client, "Net:", nr, msg)
        finally:
            rt.command("iec psinject ParameterServerGet 0")


def test_checks_of_the_request(rt, client):
    t = client.token
    bad_path = "\"msg\":\"Invalid type of 'path'. Only STRING is expected.\"}}}"
    cases = [
        ('{"uuid":"1","browse":{"path":"DP:"}}',
         '{"uuid":"1","browse":{"path":"DP:","error":{"nr":12,"msg":"No \'authtoken\' found."}}}'),
        ('{"uuid":"2","browse":{"path":"DP:","authtoken":"%s"}}' % t.swapcase(),
         '{"uuid":"2","browse":{"path":"DP:","authtoken":"%s", "error":{"nr":17,'
         '"msg":"\'authtoken\' not valid."}}}' % t.swapcase()),
        ('{"uuid":"3","browse":{"path":"DP:","authtoken":"%s"}}' % t[:-1],
         '{"uuid":"3","browse":{"path":"DP:","authtoken":"%s", "error":{"nr":17,'
         '"msg":"\'authtoken\' not valid."}}}' % t[:-1]),
        ('{"uuid":"4","browse":{"authtoken":"%s"}}' % t,
         '{"uuid":"4","browse":{"authtoken":"%s","error":{"nr":12,%s' % (t, bad_path)),
        ('{"uuid":"5","browse":{"path":5,"authtoken":"%s"}}' % t,
         '{"uuid":"5","browse":{"path":5,"authtoken":"%s","error":{"nr":12,%s' % (t, bad_path)),
        ('{"uuid":"6","browse":{"path":["DP:"],"authtoken":"%s"}}' % t,
         '{"uuid":"6","browse":{"path":["DP:"],"authtoken":"%s","error":{"nr":12,%s' % (t, bad_path)),
        # A value that is no object is refused; members outside it are not looked at.
        ('{"uuid":"7","browse":"DP:","path":"DP:","authtoken":"%s"}' % t,
         '{"uuid":"7","browse":{"error":{"nr":12,"msg":"Invalid type of \'browse\'. OBJECT is expected."}}}'),
        ('{"uuid":"8","browse":[1,2]}',
         '{"uuid":"8","browse":{"error":{"nr":12,"msg":"Invalid type of \'browse\'. OBJECT is expected."}}}'),
        # The last of several keys counts.
        ('{"uuid":"9","browse":{"path":"DP:","path":"x:y","authtoken":"%s"}}' % t,
         '{"uuid":"9","browse":{"path":"DP:","path":"x:y","authtoken":"%s","value":[]}}' % t),
    ]
    for req, want in cases:
        raw = client.send_text(req)
        assert raw == want
        json.loads(raw)
    anon = rt.client(login=False)
    try:
        assert anon.send_text('{"uuid":"a","browse":{"path":""}}') == \
            '{"uuid":"a","browse":{"path":"","error":{"nr":16,"msg":"Please log in."}}}'
        assert anon.send_text('{"uuid":"b","browse":5}') == \
            '{"uuid":"b","browse":{"error":{"nr":16,"msg":"Please log in."}}}'
    finally:
        anon.close()
    log = rt.command("log 300") + "\n".join(rt.log())
    assert t.swapcase() not in log and t[:-1] not in log


def test_names_are_escaped(client):
    # Names with quotes and backslashes, from the request and from the ParameterServer.
    assert browse(client, 'PLC_PRG.motor\\"x') == []
    path = 'Mi"x\\:'
    assert browse_raw(client, path) == error_text(client, path, 29, "Namespace not found.")
    assert browse(client, 'Q"uote:') == [var('x"y\\z', 'Q"uote:x"y\\z', "INT")]
    # Escapes in the request are read as JSON reads them.
    for text, entries in (('N\\u0065t:', [var("Ip", "Net:Ip", "STRING"), var("Port", "Net:Port", "UINT")]),
                          ('GVL\\u0000.limit', [])):
        client.n += 1
        raw = client.send_text('{"uuid":"%d","browse":{"path":"%s","authtoken":"%s"}}' % (client.n, text, client.token))
        assert json.loads(raw)["browse"]["value"] == entries


@pytest.mark.parametrize("mode", ["-1", "0"])
def test_roots_by_what_the_runtime_offers(rt, client, mode):
    assert rt.command("iec interface " + mode) == "OK"
    try:
        client.ws.send('{"uuid":"0","alive":{"authtoken":"%s"}}' % client.token)
        assert json.loads(client.ws.recv())["unregall"] == 2
        client.ws.recv()
        assert browse_raw(client, "") == head(client, "") + '"value":[' + PARA_ROOT + "]}}"
        for path in ("DP:", "PLC_PRG"):
            assert browse_raw(client, path) == error_text(client, path, 8, "No CoDeSys Interface.")
        assert browse(client, "Net:")[1]["name"] == "Port"
    finally:
        rt.command("iec interface normal")
    assert browse(client, "")[0]["name"] == "DP"


def test_without_parameter_server():
    r = Runtime(APP, parameter_server=False)
    try:
        c = r.client(protocol="PeltoWS")
        assert browse_raw(c, "") == head(c, "") + '"value":[' + DP_ROOT + "]}}"
        assert browse(c, "PARA:") == []
        assert browse_raw(c, "Net:") == error_text(c, "Net:", 29, "Namespace not found.")
        assert browse(c, "GVL.Inner") == [var("deep", "GVL.Inner.deep", "Point", True)]
        assert r.command("iec interface -1") == "OK"
        c.ws.send('{"uuid":"0","alive":{"authtoken":"%s"}}' % c.token)
        assert json.loads(c.ws.recv())["unregall"] == 2
        c.ws.recv()
        assert browse_raw(c, "") == head(c, "") + '"value":[]}}'
        c.close()
    finally:
        r.stop()
