"""End-to-end "set" through the PLC program's write functions: a variable `<name>_CBS` holding a
PLC function makes that function do the write; what it reports decides the reply."""
import json

import pytest

from brisa import pointer_size
from set_support import plc, plc_last, read, runtime_fixture, set_raw

CBS = "TCallback"
APP = {
    "name": "SetCbs",
    "types": {"Pair": {"struct": [["a", "INT"], ["b", "BOOL"]]}},
    "variables": [
        {"name": "PLC_PRG.b", "type": "BOOL"}, {"name": "PLC_PRG.b_CBS", "type": CBS},
        {"name": "PLC_PRG.i", "type": "INT"}, {"name": "PLC_PRG.i_CBS", "type": CBS},
        {"name": "PLC_PRG.s", "type": "STRING(10)"}, {"name": "PLC_PRG.s_CBS", "type": CBS},
        {"name": "PLC_PRG.a", "type": "ARRAY[1..3] OF INT"}, {"name": "PLC_PRG.a_CBS", "type": CBS},
        {"name": "PLC_PRG.p", "type": "Pair"}, {"name": "PLC_PRG.p_CBS", "type": CBS},
        {"name": "PLC_PRG.n", "type": "INT"}, {"name": "PLC_PRG.n_CBS", "type": "DWORD"},
        # Write functions as the application description declares them.
        {"name": "PLC_PRG.k", "type": "INT"},
        {"name": "PLC_PRG.k_CBS", "type": "TCallback", "value": {"function": "WriteOkFb", "instance": True}},
        {"name": "PLC_PRG.z", "type": "INT"},
        {"name": "PLC_PRG.z_CBS", "type": "TCallback", "value": {"function": "WriteFail3", "cell": 0}},
    ],
    # The write check leaves a text behind: it must not spoil the write function's success.
    "plc": plc(write_check={"result": 0, "set_last_error_string": "from the check"}),
}


rt = runtime_fixture(APP)


def reply(path, value_text, error=None):
    body = '"path":"%s","value":%s' % (path, value_text)
    return '{"uuid":"1","set":{%s%s}}' % (body, ',"error":' + error if error else "")


def err(nr, msg, ext=None):
    return '{"nr":%d,"msg":"%s"%s}' % (nr, msg, ',"ext":"%s"' % ext if ext is not None else "")


def descriptor(setup):
    """The TCallback value of a case: a function (with its own instance), none, or a cell holding 0."""
    fn, _, inst = setup.partition(" ")
    if fn == "zero":
        return {"function": ""}
    if fn == "cell0":
        return {"function": "WriteOk", "cell": 0}
    return {"function": fn, "instance": inst == "instance"}


# (variable, function and form in its _CBS, value as sent, error or None, value stored, size and bytes
# the function receives)
CASES = [
    ("i", "WriteOk", "5", None, 5, (2, "0500")),
    ("i", "WriteOkFb instance", "-2", None, -2, (2, "feff")),
    ("i", "WriteZero", "6", err(20, "0 Bytes written instead of 2 Bytes."), 0, (2, "0600")),
    ("i", "WriteFail3", "7", err(5, "Could not be set.", "3"), 0, (2, "0700")),
    ("i", "WriteFail3Fb instance", "7", err(5, "Could not be set.", "3"), 0, (2, "0700")),
    ("i", "WriteLastError", "8", err(5, "Could not be set.", "-7"), 8, (2, "0800")),
    ("i", "WriteState", "9", None, 9, (2, "0900")),
    ("b", "WriteOk", "true", None, True, (1, "01")),
    # The read-back differs: the reply names the value read back (7 stored as 6).
    ("i", "WriteOther", "7", err(5, "Another value read than to set.", ""), 6, (2, "0700")),
    ("b", "WriteOther", "true", err(5, "Another value read than to set.", ""), False, (1, "01")),
    ("s", "WriteOk", '"a\\"b"', None, "a\"b", (11, "61226200000000000000" + "00")),
    ("s", "WriteFail3", "12", err(5, "Could not be set.", "3"), "", (11, "3132" + "00" * 9)),
    ("s", "WriteOther", '"abc"', err(5, "Another value read than to set.", ""), "`bc", None),
    ("a", "WriteOk", "[1,2,3]", None, [1, 2, 3], (6, "010002000300")),
    ("a", "WriteZero", "[1,2,3]", err(20, "0 Bytes written instead of 6 Bytes."), [0, 0, 0], None),
    ("p", "WriteOk", '{"a":4,"b":true}', None, {"a": 4, "b": True}, (4, "04000100")),
    ("p", "WriteFail3", '{"a":4,"b":true}', err(5, "Could not be set.", "3"), {"a": 0, "b": False}, None),
    # No function in the variable, or a cell that holds none: the runtime writes.
    ("i", "zero", "10", None, 10, None),
    ("i", "cell0", "11", None, 11, None),
]


@pytest.mark.parametrize("var,setup,text,error,stored,received", CASES)
def test_write_functions(rt, client, var, setup, text, error, stored, received):
    path = "PLC_PRG." + var
    rt.command("write %s %s" % (path, json.dumps({"i": 0, "b": False, "s": "", "a": [0, 0, 0],
                                                    "p": {"a": 0, "b": False}}[var])))
    assert rt.command("write %s_CBS %s" % (path, json.dumps(descriptor(setup)))) == "OK"
    got = set_raw(client, path, text)
    if error and "Another value" in error:
        body = json.loads(got)["set"]
        assert body["error"] == json.loads(error) and body["value"] == stored
    elif error and "Could not be set." in error:
        # The value as parsed.
        parsed = json.dumps(json.loads(text)) if var != "s" else text
        assert json.loads(got) == json.loads(reply(path, text if var in ("a", "p") else parsed, error))
    else:
        assert got == reply(path, text, error)
    assert read(rt, path) == stored
    fn = setup.split()[0]
    if received:
        last = plc_last(rt, fn)
        assert (last["size"], last["value"], last["path"]) == (received[0], received[1], path)
        assert last["instance"] == setup.endswith("instance")
    if fn == "WriteState":
        assert plc_last(rt, fn)["state"]["result"] == 0


# Faults of the _CBS variable itself: nothing is written.
def test_write_function_variable_faults(rt, client):
    rt.command("write PLC_PRG.i 1")
    # A variable of another size than a TCallback: 37 for a valid value, the value's own error otherwise.
    assert set_raw(client, "PLC_PRG.n", "5") == reply("PLC_PRG.n", "5", err(
        37, "Server und CoDeSys-Library are not compatible. Different size for TCallback."))
    assert set_raw(client, "PLC_PRG.n", "70000") == reply("PLC_PRG.n", "70000", err(
        11, "Value out of range [-32768, 32767]."))
    rt.command('write PLC_PRG.i_CBS {"function": "WriteOk"}')
    # A TCallback holds two addresses; the read stops after the first.
    word = pointer_size()
    short = "Could not get the value of the callback symbol. %d bytes read instead of %d." % (word, 2 * word)
    for form, msg in (("1", "Could not get the value of the callback symbol. Error Code 1."),
                      ("short %d" % word, short)):
        assert rt.command("iec inject IecVarAccGetValue3 PLC_PRG.i_CBS " + form) == "OK"
        try:
            assert set_raw(client, "PLC_PRG.i", "5") == reply("PLC_PRG.i", "5", err(38, msg))
        finally:
            rt.command("iec inject IecVarAccGetValue3 PLC_PRG.i_CBS 0")
    assert read(rt, "PLC_PRG.i") == 1 and read(rt, "PLC_PRG.n") == 0


def test_array_elements_never_look_for_a_write_function(rt, client):
    rt.command('write PLC_PRG.a_CBS {"function": "WriteFail3"}')
    calls = rt.command("plc calls WriteFail3")
    assert set_raw(client, "PLC_PRG.a[2]", "4") == reply("PLC_PRG.a[2]", "4")
    assert rt.command("plc calls WriteFail3") == calls
    assert read(rt, "PLC_PRG.a")[1] == 4



def test_write_functions_declared_by_the_description(rt, client):
    assert set_raw(client, "PLC_PRG.k", "21") == reply("PLC_PRG.k", "21")
    last = plc_last(rt, "WriteOkFb")
    assert (last["path"], last["value"], last["instance"]) == ("PLC_PRG.k", "1500", True)
    # A cell that holds 0: the runtime writes.
    calls = rt.command("plc calls WriteFail3")
    assert set_raw(client, "PLC_PRG.z", "22") == reply("PLC_PRG.z", "22")
    assert rt.command("plc calls WriteFail3") == calls
    assert (read(rt, "PLC_PRG.k"), read(rt, "PLC_PRG.z")) == (21, 22)
    # Clients never write the descriptor, nor a part of it.
    for path in ("PLC_PRG.k_CBS", "PLC_PRG.k_CBS.code", "dp:plc_prg.K_cbs.Instance"):
        assert set_raw(client, path, "0") == reply(path, "0", err(9, "No right to set the symbol."))
