"""End-to-end "set" through the PLC program: its write check (veto, text and allow, plain and as a
function block, spellings of a path) and its write notification."""
import json

import pytest

from set_support import (PASSWORD, Client, Runtime, USER, password_hash, plc, plc_last, read, runtime_fixture,
                         set_raw, started)

VARS = [
    {"name": "PLC_PRG.b", "type": "BOOL"},
    {"name": "PLC_PRG.i", "type": "INT", "value": 3},
    {"name": "PLC_PRG.r", "type": "REAL", "value": 1.5},
    {"name": "PLC_PRG.s", "type": "STRING(100)", "value": "old"},
    {"name": "PLC_PRG.ws", "type": "WSTRING(10)"},
    {"name": "PLC_PRG.locked", "type": "INT"},
]


def app(**parts):
    return {"name": "PlcSet", "variables": VARS, "plc": plc(**parts)}


def make(**parts):
    return started(Runtime(app(**parts)))


vetoing = runtime_fixture(app(write_check={"result": 3}, write_notify=True))


def test_veto_comes_first_also_for_unknown_symbols(vetoing):
    c = vetoing.client()
    try:
        for path in ("PLC_PRG.i", "PLC_PRG.nothing", "dp:PLC_PRG.$PLC_PRG.x$"):
            assert set_raw(c, path, "9") == (
                '{"uuid":"1","set":{"path":%s,"value":9,"error":{"nr":9,"msg":"No right to set the symbol.",'
                '"ext":"3"}}}' % json.dumps(path))
            assert plc_last(vetoing, "SetCheck") == {"path": path, "user": USER, "local": 1, "instance": False}
        assert read(vetoing, "PLC_PRG.i") == 3
        assert vetoing.command("plc calls Notify") == "OK 0"
    finally:
        c.close()


allowing = runtime_fixture(app(write_check={"result": 0, "set_last_error_string": "careful", "instance": True},
                                write_notify={"instance": True}))


# (path, value as sent, old text, new text); a WSTRING write is not notified.
NOTICES = [
    ("PLC_PRG.b", "true", "false", "true"),
    ("dp:PLC_PRG.i", "-7", "3", "-7"),
    ("PLC_PRG.r", "0.25", "1.5", "0.25"),
    ("PLC_PRG.s", '"' + "n" * 90 + '"', "old", "n" * 80),
    ("PLC_PRG.ws", '"w"', None, None),
]


@pytest.mark.parametrize("path,text,old,new", NOTICES)
def test_text_of_the_check_does_not_spoil_the_write_and_the_notification(allowing, path, text, old, new):
    c = allowing.client()
    try:
        calls = int(allowing.command("plc calls NotifyFb")[3:])
        assert set_raw(c, path, text) == '{"uuid":"1","set":{"path":%s,"value":%s}}' % (json.dumps(path), text)
        assert plc_last(allowing, "SetCheckFb")["instance"] is True
        if old is None:
            assert allowing.command("plc calls NotifyFb") == "OK %d" % calls
            return
        assert allowing.command("plc calls NotifyFb") == "OK %d" % (calls + 1)
        assert plc_last(allowing, "NotifyFb") == {"path": path, "user": USER, "client": "127.0.0.1", "old": old,
                                                  "new": new, "result": 0, "instance": True}
    finally:
        c.close()


def test_refused_and_failed_writes_are_not_notified(allowing):
    c = allowing.client()
    try:
        calls = allowing.command("plc calls NotifyFb")
        for path, text in (("PLC_PRG.i", "99999"), ("PLC_PRG.nothing", "1"), ("PLC_PRG.b", "2")):
            assert '"error"' in set_raw(c, path, text)
        assert allowing.command("iec inject IecVarAccSetValue3 PLC_PRG.i 1") == "OK"
        try:
            assert '"nr":5' in set_raw(c, "PLC_PRG.i", "1")
        finally:
            allowing.command("iec inject IecVarAccSetValue3 PLC_PRG.i 0")
        assert allowing.command("plc calls NotifyFb") == calls
        # A read-back that fails after the write is notified, then answered 5.
        assert allowing.command("iec inject IecVarAccGetValue3 PLC_PRG.i 1") == "OK"
        try:
            assert '"nr":5,"msg":"Could not set the value."' in set_raw(c, "PLC_PRG.i", "12")
        finally:
            allowing.command("iec inject IecVarAccGetValue3 PLC_PRG.i 0")
        assert allowing.command("plc calls NotifyFb") != calls
        assert read(allowing, "PLC_PRG.i") == 12
    finally:
        c.close()


def test_spellings_of_a_path_do_not_pass_the_check():
    rt = make(write_check={"result": 5, "refuse_paths": ["PLC_PRG.locked"]})
    try:
        c = rt.client()
        assert set_raw(c, "PLC_PRG.i", "1") == '{"uuid":"1","set":{"path":"PLC_PRG.i","value":1}}'
        for path in ("PLC_PRG.locked", "DP:plc_prg.LOCKED", ":PLC_PRG.Locked"):
            assert set_raw(c, path, "1") == (
                '{"uuid":"1","set":{"path":%s,"value":1,"error":{"nr":9,"msg":"No right to set the symbol.",'
                '"ext":"5"}}}' % json.dumps(path))
            assert plc_last(rt, "SetCheck")["path"] == "PLC_PRG.locked"
        assert read(rt, "PLC_PRG.locked") == 0
        c.close()
    finally:
        rt.stop()


def test_the_check_reads_user_and_path_in_its_code_page():
    name = "j\u00fcrgen"
    rt = make(write_check={"result": 3}, login={"users": [{"name": name, "hash": password_hash(PASSWORD)}]})
    try:
        c = Client(rt.port, login=False)
        c.token = c.request({"login": {"name": name, "password": PASSWORD}})["login"]["authtoken"]
        path = "PLC_PRG.n\u00e4he"
        assert json.loads(set_raw(c, path, "1"))["set"]["error"]["nr"] == 9
        assert plc_last(rt, "SetCheck") == {"path": path, "user": name, "local": 1, "instance": False}
        c.close()
    finally:
        rt.stop()


def test_a_check_that_cannot_run_allows_nothing(vetoing):
    c = vetoing.client()
    assert vetoing.command("iec plccalls off") == "OK"
    try:
        body = json.loads(set_raw(c, "PLC_PRG.i", "4"))["set"]
    finally:
        vetoing.command("iec plccalls on")
        c.close()
    assert body["error"]["nr"] == 9 and body["error"]["ext"] not in ("", "0")
    assert read(vetoing, "PLC_PRG.i") == 3


def test_a_write_check_that_writes_no_result_refuses():
    rt = make(write_check={"result": 0})
    try:
        assert json.loads(rt.command('call fc_registercallback {"kind":1,"function":"Ignore"}')[3:])["result"] == 0
        c = rt.client()
        reply = json.loads(set_raw(c, "PLC_PRG.i", "9"))
        assert reply["set"]["error"]["nr"] == 9, reply
        assert read(rt, "PLC_PRG.i") == 3
        c.close()
    finally:
        rt.stop()
