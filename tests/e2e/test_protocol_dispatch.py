"""Dispatch of requests: the replies of the dispatcher, closing on bad JSON, request traces."""

import json
import re

import pytest

from protocol_client import (VIAS, ask, ask_json, close_code, connect, frame_opcode, log_lines, login,
                             password_hash)

ERR22 = '"error":{"nr":22,"msg":"Unknown request."}}'
ERR12 = '"error":{"nr":12,"msg":"Invalid request. No \'uuid\' found."}}'
NOT_LOGGED_IN = '{"error":{"nr":16,"msg":"Please log in."}}}'

# Request text -> exact reply.
DISPATCH_CASES = [
    ('{"uuid":"1","bogus":1}', '{"uuid":"1","bogus":1, ' + ERR22),
    ('{"get":{"paths":"x"}}', '{"get":{"paths":"x"}, ' + ERR12),
    ('{"uuid":"1","get":5}', '{"uuid":"1","get":5, ' + ERR22),
    ('{"uuid":{"a":1},"alive":1}', '{"uuid":{"a":1},"alive":1, ' + ERR12),
    ('{"x":{"uuid":"1","alive":1}}', '{"x":{"uuid":"1","alive":1}, ' + ERR22),
    ('{}', '{' + ERR22),
    # Text that is not strict JSON is not echoed; the reply still parses.
    ('{uuid:1,alive:1}', '{' + ERR22),
    ('{"uuid":"u1","x":1,,}', '{"uuid":"u1", ' + ERR22),
    ('{"uuid":"x","bogus":abc}', '{"uuid":"x", ' + ERR22),
    ('{"get":{"paths":"x"}} ', '{' + ERR12),
    # Text that tokenizes but is no object.
    ('[1,2]', '{' + ERR22),
    ('hello world', '{' + ERR22),
    # uuid forms and the order of keys
    ('{"uuid":7,"alive":1}', '{"uuid":"7","alive":' + NOT_LOGGED_IN),
    ('{"alive":{},"uuid":"z"}', '{"uuid":"z","alive":' + NOT_LOGGED_IN),
    ('{"uuid":a"b,"alive":1}', '{"uuid":"a\\"b","alive":' + NOT_LOGGED_IN),
    ('{"uuid":"e\\u0041","alive":1}', '{"uuid":"e\\u0041","alive":' + NOT_LOGGED_IN),
    ('{"alive":1,"unregall":1,"uuid":"o"}', '{"uuid":"o","unregall":' + NOT_LOGGED_IN),
    ('{"uuid":"o","alive":1,"unregall":1}', '{"uuid":"o","alive":' + NOT_LOGGED_IN),
]


@pytest.mark.parametrize("via", VIAS)
def test_dispatcher_replies(brisa, via):
    rt = brisa()
    ws = connect(rt, via, "PeltoWS" if via == "web" else "KorvelWS")
    for request, reply in DISPATCH_CASES:
        assert ask(ws, request) == reply, request
    ws.close()


# Keywords whose handlers other parts of the server provide: recognised, answered with the
# request's uuid under the command's key, never silence.
LATER_COMMANDS = ["get", "getinfo", "reg", "unreg", "set", "browse", "regmsg", "unregmsg", "call"]


def test_every_keyword_is_answered(brisa):
    rt = brisa()
    ws = connect(rt)
    for keyword in LATER_COMMANDS:
        text = ask(ws, json.dumps({"uuid": "k-" + keyword, keyword: {}}))
        reply = json.loads(text)
        assert reply["uuid"] == "k-" + keyword
        assert keyword in reply, reply
        error = reply[keyword].get("error") if isinstance(reply[keyword], dict) else None
        if error is not None and error["nr"] == 22:
            assert error == {"nr": 22, "msg": "Request not supportted."}
            assert text == '{"uuid":"k-%s","%s":{"error":{"nr":22,"msg":"Request not supportted."}}}' % (
                keyword, keyword)
    ws.close()


BAD_TEXTS = [
    '{"uuid":"1","alive":',              # open object
    '{"uuid":"1","alive":1]',            # wrong bracket
    '{"uuid":"1\\x","alive":1}',         # bad escape
    "[" + ",".join(["1"] * 1280) + "]",  # 1281 tokens
]


@pytest.mark.parametrize("via", VIAS)
@pytest.mark.parametrize("text", BAD_TEXTS, ids=["open", "bracket", "escape", "tokens"])
def test_bad_json_closes_with_1002(brisa, via, text):
    rt = brisa()
    ws = connect(rt, via)
    ws.send(text)
    assert close_code(ws) == 1002
    # The server goes on serving others.
    other = connect(rt, via)
    assert ask(other, '{"uuid":"2","alive":1}') == '{"uuid":"2","alive":' + NOT_LOGGED_IN
    other.close()


def padded(total):
    head = '{"uuid":"p","alive":1,"pad":"'
    return head + "x" * (total - len(head) - 2) + '"}'


def test_long_requests(brisa):
    rt = brisa()
    ws = connect(rt)
    text = padded(32767)
    assert len(text) == 32767
    assert ask(ws, text) == '{"uuid":"p","alive":' + NOT_LOGGED_IN
    # 32,768 bytes and more cannot be tokenized with 16-bit offsets: refused unread, as too big.
    ws.send(padded(32768))
    assert close_code(ws) == 1009
    lines = log_lines(rt)
    assert any("=>" + text in line for line in lines)  # the trace holds the whole request
    assert any("Request of 32768 bytes refused. Max 32767 bytes are allowed." in line for line in lines)
    ws2 = connect(rt)
    ws2.send(padded(60000))
    assert close_code(ws2) == 1009


def test_traces_never_show_secrets(brisa):
    users = {"Users": {"User.1": "admin:" + password_hash("Sesam-0815")}}
    rt = brisa(settings=users)
    ws = connect(rt)
    reply = login(ws, "admin", "Sesam-0815", context=1)
    token = reply["login"]["authtoken"]
    ask_json(ws, {"uuid": "g", "get": {"authtoken": token, "paths": "PLC_PRG.x"}})
    ask_json(ws, {"uuid": "g", "get": {"authtoken": token + "x", "paths": "PLC_PRG.x"}})
    ws.send('{"uuid":"b","login":{"name":"admin","password":"Sesam-0815"')
    assert close_code(ws) == 1002
    lines = log_lines(rt)
    traces = [line for line in lines if "=>" in line]
    assert any('"password":"***"' in line for line in traces)
    assert any('"authtoken":"***"' in line for line in traces)
    assert any("Error JSON parsing" in line and '"password":"***"' in line for line in lines)
    assert any("get.authtoken '***' not valid." in line for line in lines)
    assert not any("Sesam-0815" in line or token in line for line in lines)


UNREGALL_PUSH = r'\{"uuid":"[A-Za-z0-9+/]{22}","unregall":2\}'
NO_INTERFACE = '{"error":{"nr":8,"msg":"No CoDeSys Interface."}}}'


@pytest.mark.parametrize("mode", ["-1", "0"])
def test_vanished_interface_pushes_unregall_2(brisa, mode):
    settings = {"Users": {"User.1": "admin:" + password_hash("admin-pw")}, "CmpBrisa": {"RefreshTime": 500}}
    rt = brisa(settings=settings, app={"name": "App", "variables": [{"name": "PLC_PRG.x", "type": "INT", "value": 3}]})
    ws = connect(rt)
    other = connect(rt, "web", "PeltoWS")
    assert login(ws, "admin", "admin-pw", context=1)["login"]["context"] == 1
    assert ask(ws, '{"uuid":"r1","refresh":{}}') == '{"uuid":"r1","refresh":{"min":500}}'
    rt.ok("iec interface " + mode)
    # The first request after the symbols vanished: the push, then the request's own reply.
    ws.send('{"uuid":"r2","refresh":{}}')
    push = ws.recv()
    assert re.fullmatch(UNREGALL_PUSH, push), push
    assert ws.recv() == '{"uuid":"r2","refresh":' + NO_INTERFACE
    # The handle is known to be invalid now: no further push, for this session or another.
    assert ask(ws, '{"uuid":"r3","refresh":{}}') == '{"uuid":"r3","refresh":' + NO_INTERFACE
    assert ask(other, '{"uuid":"o","alive":1}') == '{"uuid":"o","alive":' + NOT_LOGGED_IN
    rt.ok("iec interface normal")
    assert ask(ws, '{"uuid":"r4","refresh":{}}') == '{"uuid":"r4","refresh":{"min":500}}'
    assert ask(ws, '{"uuid":"u","unregall":1}') == '{"uuid":"u","unregall":1}'
    ws.close()
    other.close()


def test_replies_are_well_formed_utf8(brisa):
    # A client may send bytes that are no UTF-8 as a request in a binary frame (see frame_opcode); what
    # is echoed of them must not make the reply unreadable for anybody.
    rt = brisa()
    ws = connect(rt)
    cases = [
        (b'{"uuid":"\xc3\xa9","alive":1}', '{"uuid":"\u00e9","alive":' + NOT_LOGGED_IN),
        (b'{"uuid":"a\xff","alive":1}', '{"uuid":"a\\u00ff","alive":' + NOT_LOGGED_IN),
        (b'{"uuid":"\xed\xa0\x80","alive":1}', '{"uuid":"\\u00ed\\u00a0\\u0080","alive":' + NOT_LOGGED_IN),
        (b'{"uuid":"\xc3","bogus":1}', '{"uuid":"\\u00c3", ' + ERR22),
        (b'{"uuid":"L","login":{"name":"n\xfe"}}',
         '{"uuid":"L","login":{"name":"n\\u00fe", "context":0,"error":{"nr":42,"msg":"Please register in IEC '
         'Application a callback function for validating a login."}}}'),
    ]
    for request, reply in cases:
        ws.send(request, opcode=frame_opcode(request))
        got = ws.recv()
        json.loads(got)
        assert got == reply, request
    ws.close()
