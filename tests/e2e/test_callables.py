"""Callables: fc_registerrp, registerrpfun, the IEC call and the "call" request with its rights
check and the ParameterServer services."""

import json

import pytest

from brisa import SLOW, eventually
from frame_util import closed_by_server
from protocol_client import ask, ask_json, connect, login, password_hash, session

PAIRS = [{"name": "right", "value": '"rw"'}, {"name": "a\"b", "value": "not json \u00e9"}]
CALLABLES = [
    {"name": "Echo1", "numValues": 3, "function": "Echo"},
    {"name": "EchoB", "numValues": 3, "function": "EchoFb", "instance": True},
    {"name": "EchoN", "numValues": 3, "function": "Echo", "instance": "native"},
    {"name": "Guarded", "numValues": 2, "function": "Echo"},
    {"name": "GuardedInfo", "numValues": 2, "function": "InfoAllow", "values": PAIRS},
    {"name": "Locked", "function": "Recorder"},
    {"name": "LockedInfo", "numValues": 2, "function": "InfoRefuse", "values": PAIRS, "result": 3},
    {"name": "Failing", "function": "Recorder"},
    {"name": "FailingInfo", "function": "Throw"},
    {"name": "Untouched", "function": "Recorder"},
    {"name": "UntouchedInfo", "function": "Ignore"},
    {"name": "Texts", "numValues": 2, "function": "InfoAllow"},
    {"name": "Over", "numValues": 2, "function": "OverCount"},
    {"name": "Rereg", "numValues": 1, "function": "Reregister"},
    {"name": "NoCode", "numValues": 1, "function": ""},
    {"name": "Rec", "function": "Recorder"},
    {"name": "Thrower", "numValues": 1, "function": "Throw"},
    {"name": "Motors.Fixed", "numValues": 1, "function": "Echo"},
]
SERVICES = [
    {"name": "Echo", "echo": True},
    {"name": "Fixed", "values": {"x": 1}},
    {"name": "Long", "values": {"t": "y" * 90, "u": "y" * 78}},
    {"name": "Secret", "echo": True, "owners": ["admin"]},
    {"name": "Bad", "echo": True, "result": 2},
    {"name": "Cut", "values": {}},  # filled with CUTS below
]
# Strings longer than a pair's 80 characters, as a service's values and as a callable's parameters that
# Echo answers: cut inside their quotes, on a whole character or escape, they stay strings. (name, string,
# characters it keeps; a pair holds Latin-1, so \u20ac comes back as "?")
CUTS = [
    ("object", json.dumps({"k%d" % i: "v" for i in range(8)}, separators=(",", ":")), 54),
    ("digits", "1" * 79, 78),
    ("true", "true" + " " * 76, 78),
    ("quote", "x" * 77 + '"yy', 77),
    ("backslash", "x" * 77 + "\\zz", 77),
    ("latin1", "x" * 76 + "\u00e9" + "z" * 9, 78),
    ("euro", "x" * 76 + "\u20ac" * 3, 78),
    ("newline", "x" * 75 + "\n" + "z" * 9, 77),
    ("control", "x" * 74 + "\x01" + "z" * 9, 74),
]
SERVICES[-1]["values"] = {name: text for name, text, _ in CUTS}
CUT = {name: text[:kept].replace("\u20ac", "?") for name, text, kept in CUTS}
USERS = [{"name": "u", "hash": password_hash("pw")}]
RUNTIME_USERS = {"Users": {"User.1": "admin:" + password_hash("admin-pw")}}


def app(callables=CALLABLES, **plc):
    return {"name": "CallApp", "variables": [],
            "parameterserver": {"namespaces": [{"name": "Motors", "parameters": [], "services": SERVICES}]},
            "plc": {"start_delay_ms": 20, "login": {"users": USERS}, "callables": callables, **plc}}


def call(ws, token, proc, parameter=None):
    body = {"proc": proc, "authtoken": token}
    if parameter is not None:
        body["parameter"] = parameter
    return ask_json(ws, {"uuid": "c", "call": body})["call"]


def error(nr, msg, **echo):
    return {**echo, "error": {"nr": nr, "msg": msg}}


T = "TOKEN"  # stands for the session's token in the expected replies

CALL_CASES = [
    ("Echo1", {"s": "t", "n": 12.5, "b": True}, {"result": 0, "values": {"s": "t", "n": 12.5, "b": True}}),
    ("echo1", {"a": 1, "b": 2, "c": 3, "d": 4}, {"result": 0, "values": {"a": 1, "b": 2, "c": 3}}),
    ("EchoB", {"x": "y"}, {"result": 0, "values": {"x": "y"}}),
    ("EchoN", {"x": None}, {"result": 0, "values": {"x": None}}),
    ("Echo1", None, {"result": 0}),
    ("Echo1", {}, {"result": 0}),
    # A nested value is one parameter: its text, the members inside it are stepped over.
    ("Echo1", {"o": {"p": [1, {"q": 2}]}, "z": 0}, {"result": 0, "values": {"o": {"p": [1, {"q": 2}]}, "z": 0}}),
    ("Guarded", {"k": "v"}, {"result": 0, "values": {"k": "v"}}),
    ("Over", None, {"result": 0, "values": {"v1": 1, "v2": 2}}),
    # Texts of the PLC program that are no JSON are sent as strings.
    ("Texts", None, {"result": 0, "values": {"right": "rw", "a\"b": "not json \u00e9"}}),
    # A service gets a string without its quotes: the echo reads the text "12" as the number 12.
    ("Motors.Echo", {"s": "txt", "q": "12", "n": 5}, {"result": 0, "values": {"s": "txt", "q": 12, "n": 5}}),
    # A service's string is passed without its quotes and comes back whole up to the pair's 80 characters.
    *[("Motors.Echo", {"s": "x" * n}, {"result": 0, "values": {"s": "x" * min(n, 80)}}) for n in (78, 79, 80, 100)],
    # A long string of a service is cut inside its quotes: 78 characters and the two quotes.
    ("Motors.Long", None, {"result": 0, "values": {"t": "y" * 78, "u": "y" * 78}}),
    ("Motors.Cut", None, {"result": 0, "values": CUT}),
    # A registered name with a period runs when the service query lets it.
    ("Motors.Fixed", {"a": 1}, {"result": 0, "values": {"a": 1}}),
    ("Locked", None, error(45, "No right to call it for the user 'u'.")),
    ("Failing", None, error(45, "No right to call it for the user 'u'.")),
    ("Untouched", None, error(45, "No right to call it for the user 'u'.")),
    ("Motors.Secret", None, error(45, "No right to call it.")),
    ("Motors.Bad", None, error(44, "Invalid parameter(s).")),
    ("Motors.Nope", None, error(39, "Call not found.")),
    ("Nope", None, error(39, "Call not found.")),
    ("NoCode", {"a": 1}, error(40, "No callback registered.", authtoken=T, parameter={"a": 1})),
]


@pytest.mark.parametrize("proc,parameter,expected", CALL_CASES)
def test_call(brisa, proc, parameter, expected):
    rt = brisa(app=app())
    ws, token = session(rt)
    expected = {"proc": proc, **{k: (token if v == T else v) for k, v in expected.items()}}
    assert call(ws, token, proc, parameter) == expected


def test_echo_answers_a_long_string_as_a_string(brisa):
    rt = brisa(app=app())
    ws, token = session(rt)
    for name, text, _ in CUTS:
        for proc in ("Echo1", "EchoB"):
            body = {"proc": proc, "authtoken": token, "parameter": {"v": text}}
            reply = json.loads(ask(ws, json.dumps({"uuid": "c", "call": body}, ensure_ascii=False)))["call"]
            assert reply == {"proc": proc, "result": 0, "values": {"v": CUT[name]}}, name


def test_what_a_callable_receives(brisa):
    rt = brisa(app=app())
    ws, token = session(rt)
    local = login(ws, "u", "pw")["login"]["local"]
    token = login(ws, "u", "pw")["login"]["authtoken"]
    parameter = {"s": "a\"b", "n": -1, "o": {"k": [1, 2]}, "long": "x" * 100}
    assert call(ws, token, "Rec", parameter) == {"proc": "Rec", "result": 0}
    got = json.loads(rt.ok("plc last Recorder"))
    assert got["user"] == "u" and got["isLocal"] == (1 if local else 0)
    assert got["numParams"] == 4 and got["values"] is False and got["instance"] == 0
    assert got["params"] == [{"name": "s", "value": '"a\\"b"'}, {"name": "n", "value": "-1"},
                             {"name": "o", "value": '{"k":[1,2]}'}, {"name": "long", "value": '"' + "x" * 79}]
    assert call(ws, token, "Rec") == {"proc": "Rec", "result": 0}
    assert json.loads(rt.ok("plc last Recorder"))["nullParams"] is True
    # Refused by its Info: the callable itself never runs.
    calls = rt.ok("plc calls Recorder")
    assert call(ws, token, "Locked")["error"]["nr"] == 45
    assert rt.ok("plc calls Recorder") == calls
    info = json.loads(rt.ok("plc last InfoRefuse"))
    assert (info["user"], info["numParams"], info["result"]) == ("u", 0, 1)  # a refusing result preset
    # Echo records too; the function block method gets its own instance; a callable that fails reports it.
    call(ws, token, "Echo1", {"x": 1})
    got = json.loads(rt.ok("plc last Echo"))
    assert (got["user"], got["params"], got["instance"]) == ("u", [{"name": "x", "value": "1"}], 0)
    call(ws, token, "EchoB", {"x": 1})
    assert json.loads(rt.ok("plc last EchoFb"))["instance"] != 0
    assert call(ws, token, "Thrower")["result"] != 0


def test_texts_reach_the_plc_in_its_code_page(brisa):
    # Names, values and the user go to the PLC program as STRINGs, cut at 80 characters, and come back.
    rt = brisa(app=app(login={"users": [{"name": "j\u00fcrgen", "hash": password_hash("pw")}]}))
    ws, token = session(rt, "j\u00fcrgen")

    def raw_call(proc, parameter):
        body = {"proc": proc, "authtoken": token, "parameter": parameter}
        return json.loads(ask(ws, json.dumps({"uuid": "c", "call": body}, ensure_ascii=False)))["call"]

    texts = {"k": "Gr\u00fc\u00dfe \u00bd", "\u00e4\"b": "\\"}
    for proc in ("Echo1", "Motors.Echo"):
        assert raw_call(proc, texts) == {"proc": proc, "result": 0, "values": texts}
    assert raw_call("Rec", {"l\u00e4nge": "\u00e9" * 100}) == {"proc": "Rec", "result": 0}
    got = json.loads(rt.ok("plc last Recorder"))
    assert got["user"] == "j\u00fcrgen"
    assert got["params"] == [{"name": "l\u00e4nge", "value": '"' + "\u00e9" * 79}]
    # A text that stands for none is no parameter.
    for proc in ("Echo1", "Motors.Echo"):
        for parameter in ('{"k\\ud83d":1}', '{"k":"\\u0000"}'):
            body = '{"proc":"%s","authtoken":"%s","parameter":%s}' % (proc, token, parameter)
            reply = json.loads(ask(ws, '{"uuid":"c","call":%s}' % body))["call"]
            if proc == "Echo1" and "u0000" in parameter:
                assert reply == {"proc": proc, "result": 0, "values": {"k": "\0"}}  # JSON text as sent
            else:
                assert reply == {"proc": proc, "error": {"nr": 44, "msg": "Invalid parameter(s)."}}, parameter


def test_values_beyond_the_room_are_left_out_and_logged(brisa):
    callables = [{"name": "Over", "numValues": 2, "function": "OverCount"},
                 {"name": "Fits", "numValues": 2, "function": "Echo"},
                 {"name": "Quiet", "function": "Recorder"},
                 {"name": "QuietInfo", "numValues": 1, "function": "OverCount"}]
    rt = brisa(app=app(callables=callables))
    ws, token = session(rt)
    # The reply carries the room's values; the count beyond it is the callable's fault, which the log names.
    assert call(ws, token, "Over") == {"proc": "Over", "result": 0, "values": {"v1": 1, "v2": 2}}
    assert call(ws, token, "Fits", {"a": 1, "b": 2}) == {"proc": "Fits", "result": 0, "values": {"a": 1, "b": 2}}
    info = ask_json(ws, {"uuid": "g", "getinfo": {"paths": "Quiet()", "authtoken": token}})["getinfo"]
    assert info == {"paths": "Quiet()", "right": "readwrite", "v1": 1}
    warnings = [line for line in json.loads(rt.ok("log 300")) if "values, room for" in line]
    assert len(warnings) == 2, warnings
    assert "call. 'Over' reported 7 values, room for 2: the others are left out." in warnings[0]
    assert "getinfo. 'QuietInfo' reported 6 values, room for 1: the others are left out." in warnings[1]


def test_request_rules(brisa):
    rt = brisa(app=app())
    session(rt)  # the program's login check is registered
    ws = connect(rt)
    assert ask_json(ws, {"uuid": "1", "call": {"proc": "Echo1"}}) == {
        "uuid": "1", "call": error(16, "Please log in.")}
    token = login(ws, "u", "pw")["login"]["authtoken"]
    cases = [
        ({}, error(12, "No 'proc' and no 'authtoken' found.")),
        ({"authtoken": token}, error(12, "No 'proc' found.", authtoken=token)),
        ({"proc": "Echo1"}, error(12, "No 'authtoken' found.", proc="Echo1")),
        ({"proc": "Echo1", "authtoken": "bad"},
         error(17, "'authtoken' not valid.", proc="Echo1", authtoken="bad")),
        ({"proc": 5, "authtoken": token}, error(12, "Invalid type of 'proc'. STRING is expected.", proc=5,
                                                 authtoken=token)),
        ({"proc": "Echo1", "authtoken": token, "parameter": [1]},
         error(12, "Invalid token type for 'parameter'. OBJECT is expected.", proc="Echo1", authtoken=token,
               parameter=[1])),
    ]
    for body, expected in cases:
        assert ask_json(ws, {"uuid": "2", "call": body}) == {"uuid": "2", "call": expected}, body
    assert '"authtoken":"bad", "error"' in ask(ws, json.dumps({"uuid": "3", "call": {"proc": "E", "authtoken": "bad"}}))
    assert not any(token in line for line in json.loads(rt.ok("log 300")))


def test_registrations_from_the_plc(brisa):
    rt = brisa(app=app())
    ws, token = session(rt)
    # The same name in another letter case updates the one record.
    assert json.loads(rt.ok('call registerrpfun {"name": "ECHO1", "numValues": 1, "function": "Echo"}')) == {
        "result": 0}
    assert call(ws, token, "Echo1", {"a": 1, "b": 2}) == {"proc": "Echo1", "result": 0, "values": {"a": 1}}
    assert rt.console('call fc_registerrp {"name": "X", "function": "Echo", "instance": true}').startswith("ERR")
    assert rt.console('call fc_registerrp {"name": "X", "function": "Login"}').startswith("ERR")
    # A callable that registers another one while it runs.
    assert call(ws, token, "Rereg", {"name": "Fresh"}) == {"proc": "Rereg", "result": 0, "values": {"registered": 0}}
    assert call(ws, token, "Fresh", {"q": 1}) == {"proc": "Fresh", "result": 0, "values": {"q": 1}}


def test_iec_call(brisa):
    starts = [
        {"name": "Echo1", "params": [{"name": "a", "value": "1"}, {"name": "b", "value": '"x"'}]},
        {"name": "Echo1", "size_query": True},
        {"name": "Echo1", "numParams": 2, "null_params": True},
        {"name": "Echo1", "null_count": True},
        {"name": "Nope"},
        {"name": "NoCode"},
        {"name": "Rec", "numValues": 0},
        {"name": "Locked"},  # no rights check for the PLC program
    ]
    rt = brisa(app=app(start_calls=starts))
    assert eventually(lambda: json.loads(rt.ok("plc startcalls")) != [])
    got = [(c["result"], c["numValues"], c["values"]) for c in json.loads(rt.ok("plc startcalls"))]
    assert got == [
        (0, 2, [{"name": "a", "value": "1"}, {"name": "b", "value": '"x"'}]),
        (0, 3, []),
        (0x8000, 4, []),
        (0x8000, 4, []),
        (16, 4, []),
        (16, 4, []),
        (0, 0, []),
        (0, 0, []),
    ]
    rec = json.loads(rt.ok("plc last Recorder"))
    assert (rec["user"], rec["isLocal"]) == ("Administrator", 1)
    # The console's call runs on the PLC task too.
    reply = json.loads(rt.ok('call call {"name": "EchoN", "params": [{"name": "k", "value": 7}]}'))
    assert reply == {"result": 0, "numValues": 1, "values": [{"name": "k", "value": "7"}]}


def test_pool_exhaustion(brisa):
    rt = brisa(app=app(callables=[]), settings={"MemPool": {"Grow": 0}})
    results = [json.loads(rt.ok(f'call fc_registerrp {{"name": "C{i}", "function": "Echo"}}'))["result"]
               for i in range(21)]
    assert results[:20] == [0] * 20 and results[20] != 0
    # Known names are still updated.
    assert json.loads(rt.ok('call fc_registerrp {"name": "c3", "function": "Echo"}')) == {"result": 0}


def test_no_old_code_after_download(brisa):
    rt = brisa(app=app(start_delay_ms=1500), settings=RUNTIME_USERS)
    assert eventually(lambda: "values" in call(*session(rt), "Echo1", {"a": 1}))
    old, _ = session(rt)
    rt.ok("event download")
    with pytest.raises(Exception):  # the server drops every session at the change
        old.recv()
    # Before the program registered again: the old code is gone, the record answers 40.
    ws, token = session(rt, "admin", "admin-pw", 1)
    reply = call(ws, token, "Echo1", {"a": 1})
    assert reply["error"]["nr"] == 40
    assert eventually(lambda: "values" in call(ws, token, "Echo1", {"a": 1}))


def test_change_keeps_what_the_restarted_program_registered(brisa):
    # Service cycles 500 ms apart: the program starts again (without delay) before the server's
    # next cycle after the change has cleaned up.
    rt = brisa(app=app(start_delay_ms=0), settings={"CmpBrisa": {"TaskInterval": 500000}})
    old = connect(rt)
    ask(old, '{"uuid":"a","alive":1}')  # answered in a cycle: the next one is 500 ms away
    rt.ok("event download")
    # Two jobs on the PLC task, one after the other: the program has started again since the change.
    for _ in range(2):
        rt.ok('call fc_msgonchange {"kind": 99}')
    assert not any("New Application." in line for line in json.loads(rt.ok("log 400"))), "the clean-up came first"
    assert closed_by_server(old, 20 * SLOW)
    reply = json.loads(rt.ok('call call {"name": "Echo1", "params": [{"name": "k", "value": "7"}]}'))
    assert reply["result"] == 0 and reply["values"] == [{"name": "k", "value": "7"}]
    assert "authtoken" in login(connect(rt), "u", "pw")["login"]
