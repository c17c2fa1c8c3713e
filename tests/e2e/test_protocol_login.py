"""Login, the session token, logout, "alive", "refresh" and the PLC program's last error."""

import json
import re
import time

import pytest

from brisa import SLOW
from frame_util import closed_by_server
from protocol_client import VIAS, ask, ask_json, connect, log_lines, login, password_hash

NOT_LOGGED_IN = '{"error":{"nr":16,"msg":"Please log in."}}}'
REFUSED = '"error":{"nr":1,"msg":"Invalid user/password.","ext":"%s"}}}'
TOKEN = r'"authtoken":"[A-Za-z0-9+/]{22}"'


def plc_app(**login_options):
    options = {"users": [{"name": "plcuser", "hash": password_hash("plc-pw")}], "refuse_result": 7}
    options.update(login_options)
    return {"name": "App", "variables": [{"name": "PLC_PRG.x", "type": "INT", "value": 3}],
            "plc": {"login": options}}


def started(brisa, **kw):
    """A runtime whose PLC program has registered its login check (it does so after its start delay)."""
    rt = brisa(**kw)
    rt.wait_log(r"callback 0 registered \(0\)")
    return rt


RUNTIME_USERS = {"Users": {"User.1": "admin:" + password_hash("admin-pw")}}


def accepted(reply, uuid, name, context):
    return re.fullmatch(r'\{"uuid":"%s","login":\{"name":"%s", %s,"local":true,"context":%d\}\}'
                        % (uuid, re.escape(name), TOKEN, context), reply)


@pytest.mark.parametrize("via", VIAS)
def test_login_through_the_plc_callback(brisa, via):
    rt = started(brisa, app=plc_app(), settings=RUNTIME_USERS)
    ws = connect(rt, via, "PeltoWS" if via == "web" else "KorvelWS")
    cases = [
        ('{"uuid":"L","login":{"name":"plcuser","password":"plc-pw"}}', "ok", 0),
        ('{"uuid":"L","login":{"name":"PLCUSER","password":"plc-pw","context":0}}', "ok", 0),
        ('{"uuid":"L","login":{"name":"plcuser","password":"wrong"}}',
         '{"uuid":"L","login":{"name":"plcuser", ' + REFUSED % "7", None),
        ('{"uuid":"L","login":{"name":"plcuser"}}', '{"uuid":"L","login":{"name":"plcuser", ' + REFUSED % "7", None),
        ('{"uuid":"L","login":{"name":"plcuser","password":"plc-pw","context":2}}',
         '{"uuid":"L","login":{"name":"plcuser", ' + REFUSED % "0", None),
        ('{"uuid":"L","login":{"password":"plc-pw"}}',
         '{"uuid":"L","login":{"error":{"nr":12,"msg":"Invalid request. No name found."}}}', None),
        ('{"uuid":"L","login":{"name":"%s","password":"x"}}' % ("n" * 65),
         '{"uuid":"L","login":{"name":"%s", ' % ("n" * 65) + REFUSED % "7", None),
    ]
    for n in (66, 300):
        cases.append(('{"uuid":"L","login":{"name":"%s","password":"x","context":1}}' % ("n" * n),
                      '{"uuid":"L","login":{"name":"%s", "error":{"nr":21,"msg":"User name tool long. '
                      'Max 65 bytes are allowed."}}}' % ("n" * n), None))
    for request, reply, context in cases:
        got = ask(ws, request)
        if reply == "ok":
            name = json.loads(request)["login"]["name"]
            assert accepted(got, "L", name, context), got
        else:
            assert got == reply, request
    ws.close()


@pytest.mark.parametrize("via", VIAS)
def test_login_through_the_runtime_users(brisa, via):
    rt = brisa(settings=RUNTIME_USERS)
    ws = connect(rt, via)
    assert accepted(ask(ws, '{"uuid":"R","login":{"name":"admin","password":"admin-pw","context":1}}'),
                    "R", "admin", 1)
    # "context" read as the number its text starts with, of any JSON type, kept as an unsigned byte: 257 is 1
    for context in ('257', '"1"', '" +1"', '1.5', '-255', '4294967297'):
        request = '{"uuid":"R","login":{"name":"admin","password":"admin-pw","context":%s}}' % context
        assert accepted(ask(ws, request), "R", "admin", 1), context
    for name, password in (("admin", "wrong"), ("admin", ""), ("nobody", "admin-pw")):
        request = json.dumps({"uuid": "R", "login": {"name": name, "password": password, "context": 1}},
                             separators=(",", ":"))
        assert ask(ws, request) == '{"uuid":"R","login":{"name":"%s", ' % name + REFUSED % "0"
    ws.close()


def test_context_1_without_the_runtime_user_check(brisa):
    settings = {"Users": dict(RUNTIME_USERS["Users"], Enabled=0)}
    rt = started(brisa, app=plc_app(), settings=settings)
    ws = connect(rt)
    assert ask(ws, '{"uuid":"R","login":{"name":"admin","password":"admin-pw","context":1}}') == (
        '{"uuid":"R","login":{"name":"admin", ' + REFUSED % "0")
    # The PLC program's check is not affected.
    assert accepted(ask(ws, '{"uuid":"R","login":{"name":"plcuser","password":"plc-pw"}}'), "R", "plcuser", 0)
    ws.close()


def test_login_without_a_registered_callback(brisa):
    rt = brisa()
    ws = connect(rt)
    assert ask(ws, '{"uuid":7,"login":{"name":"u","password":"p"}}') == (
        '{"uuid":"7","login":{"name":"u", "context":0,"error":{"nr":42,"msg":"Please register in IEC '
        'Application a callback function for validating a login."}}}')
    ws.close()


# A login check that gives no verdict refuses; "ext" is never the 0 of an accepting check. (the check's
# registration, "ext", whether the runtime's call failed)
NO_VERDICT = [
    ('"code":4660', "16", True),          # no PLC function: the runtime refuses the call (its 16)
    ('"function":"Throw"', "1", True),    # the check fails: the runtime answers the call as failed (its 1)
    ('"function":"Ignore"', "-1", False),  # the check runs and leaves its result word as it was given
]


def test_a_login_check_without_a_verdict_refuses(brisa):
    rt = started(brisa, app=plc_app())
    ws = connect(rt)
    for registration, ext, failed in NO_VERDICT:
        assert json.loads(rt.ok('call fc_registercallback {"kind":0,%s}' % registration))["result"] == 0
        assert ask(ws, '{"uuid":"F","login":{"name":"plcuser","password":"plc-pw"}}') == (
            '{"uuid":"F","login":{"name":"plcuser", ' + REFUSED % ext), registration
        line = "login. Calling the login callback failed.(%s)" % ext
        assert any(line in entry for entry in log_lines(rt)) == failed, registration
        assert ask(ws, '{"uuid":"F","alive":1}') == '{"uuid":"F","alive":' + NOT_LOGGED_IN
    ws.close()


PLC_PASSWORD = r'q\"\\/\u00e9'      # JSON text of the password  q"\/é


# Names and passwords as JSON strings: escapes are decoded; the PLC program gets its STRING code page.
def test_login_texts_are_decoded_json_strings(brisa):
    plain = json.loads('"%s"' % PLC_PASSWORD)
    # the PLC program reads its STRINGs in their code page: the hash is over the password's characters
    app = plc_app(users=[{"name": "plcuser", "hash": password_hash(plain)}])
    runtime_pw = r'r\"\\\u20ac'       # r"\€
    settings = {"Users": {"User.1": "admin:" + password_hash(json.loads('"%s"' % runtime_pw))}}
    rt = started(brisa, app=app, settings=settings)
    ws = connect(rt)
    cases = [
        (r'"plcuser"', '"%s"' % PLC_PASSWORD, 0, True),
        (r'"\u0070lc\u0075ser"', '"%s"' % PLC_PASSWORD, 0, True),
        (r'"plcuser"', r'"q\"\\/\u00e8"', 0, False),
        (r'"plcuser"', r'"q\"\\/\u00e9\u0000"', 0, False),
        (r'"admin"', '"%s"' % runtime_pw, 1, True),
        (r'"adm\u0069n"', '"%s"' % runtime_pw, 1, True),
        (r'"admin"', r'"r\"\\"', 1, False),
    ]
    for name, password, context, ok in cases:
        request = '{"uuid":"T","login":{"name":%s,"password":%s,"context":%d}}' % (name, password, context)
        reply = json.loads(ask(ws, request))
        assert ("authtoken" in reply["login"]) == ok, request
        if ok:
            # the session's user is the decoded name: a logout by the plain name matches
            plain_name = json.loads(name)
            assert json.loads(ask(ws, '{"uuid":"O","logout":{"name":"%s"}}' % plain_name))["logout"] == {
                "name": plain_name}
    ws.close()


# JSON string texts and the text they stand for; None: a lone half of a surrogate pair or a NUL,
# which stand for no text.
STRING_TEXTS = [
    (r"\u00e9\ud83d\ude00", "\u00e9\U0001F600"),
    (r"\ud83d", None), (r"\ud83dx", None), (r"\ud83d\u0041", None), (r"\ude00", None), (r"\ude00\ud83d", None),
    (r"\u0000", None), (r"a\u0000b", None),
]


def lenient(escaped):
    """What a decoder that let them through would read: a half as U+FFFD, the text cut at a NUL."""
    return re.sub("[\ud800-\udfff]", "\ufffd", json.loads('"%s"' % escaped)).split("\0")[0]


# Login, "set" and "browse" read JSON strings by one rule: a text that stands for none is refused,
# even where a user, a value or a namespace of its lenient reading exists.
def test_json_strings_decode_by_one_rule(brisa):
    texts = [(escaped, plain if plain is not None else lenient(escaped)) for escaped, plain in STRING_TEXTS]
    app = plc_app()
    app["variables"].append({"name": "PLC_PRG.s", "type": "STRING(10)", "value": "old"})
    app["parameterserver"] = {"namespaces": [{"name": "n%d%s" % (k, t), "parameters": [{"name": "p", "type": "INT"}]}
                                             for k, (_, t) in enumerate(texts)]}
    users = {"User.%d" % (k + 1): "u%d:%s" % (k, password_hash("pw" + t)) for k, (_, t) in enumerate(texts)}
    rt = started(brisa, app=app, settings={"Users": users})
    ws = connect(rt)
    token = login(ws, "plcuser", "plc-pw")["login"]["authtoken"]
    for k, (escaped, plain) in enumerate(STRING_TEXTS):
        other = connect(rt)
        reply = json.loads(ask(other, '{"uuid":"L","login":{"name":"u%d","password":"pw%s","context":1}}'
                               % (k, escaped)))["login"]
        other.close()
        assert ("authtoken" in reply) == (plain is not None), escaped
        rt.ok('write PLC_PRG.s "old"')
        reply = json.loads(ask(ws, '{"uuid":"S","set":{"path":"PLC_PRG.s","value":"s%s","authtoken":"%s"}}'
                               % (escaped, token)))["set"]
        value = json.loads(rt.ok("read PLC_PRG.s"))
        if plain is None:
            assert reply["error"]["nr"] in (11, 13) and value == "old", escaped
        else:
            assert "error" not in reply and value == "s" + plain.encode("latin-1", "replace").decode("latin-1")
        reply = json.loads(ask(ws, '{"uuid":"B","browse":{"path":"n%d%s:","authtoken":"%s"}}'
                               % (k, escaped, token)))["browse"]
        listed = [] if plain is None else [{"name": "p", "fullpath": "n%d%s:p" % (k, plain), "nodeClass": 2,
                                            "typeClass": "INT"}]
        assert reply.get("value") == listed, escaped
    ws.close()


def get_error(ws, token, uuid="G"):
    body = {"paths": "PLC_PRG.x"}
    if token is not None:
        body["authtoken"] = token
    reply = ask_json(ws, {"uuid": uuid, "get": body})
    assert reply["uuid"] == uuid
    value = reply["get"]
    return value.get("error", {}).get("nr") if isinstance(value, dict) else None


def test_the_token_check_of_later_requests(brisa):
    rt = started(brisa, app=plc_app())
    ws = connect(rt)
    assert get_error(ws, "x") == 16
    first = login(ws, "plcuser", "plc-pw")["login"]["authtoken"]
    assert get_error(ws, first) not in (12, 16, 17)
    assert get_error(ws, None) == 12
    for bad in (first[:-1], "", first.lower() if first.lower() != first else first.upper(), first + "A"):
        assert get_error(ws, bad) == 17, bad
    second = login(ws, "plcuser", "plc-pw")["login"]["authtoken"]
    assert second != first
    assert get_error(ws, first) == 17
    assert get_error(ws, second) not in (12, 16, 17)
    # A failed login leaves the session with its token.
    assert login(ws, "plcuser", "wrong")["login"]["error"]["nr"] == 1
    assert get_error(ws, second) not in (12, 16, 17)
    ws.close()


@pytest.mark.parametrize("via", VIAS)
def test_logout(brisa, via):
    rt = started(brisa, app=plc_app())
    ws = connect(rt, via)
    assert ask(ws, '{"uuid":"O","logout":{"name":"plcuser"}}') == '{"uuid":"O","logout":' + NOT_LOGGED_IN
    token = login(ws, "plcuser", "plc-pw")["login"]["authtoken"]
    assert ask(ws, '{"uuid":"O","logout":{}}') == (
        '{"uuid":"O","logout":{"error":{"nr":12,"msg":"Invalid request. No \'name\' token found."}}}')
    for name in ("bob", "plcuse", ""):
        assert ask(ws, '{"uuid":"O","logout":{"name":"%s"}}' % name) == (
            '{"uuid":"O","logout":{"name":"%s", "error":{"nr":3,"msg":"User not logged in."}}}' % name)
    assert ask(ws, '{"uuid":"O","logout":{"name":"PlcUser","name":"x"}}') == '{"uuid":"O","logout":{"name":"PlcUser"}}'
    for request in ('{"uuid":"O","alive":1}', '{"uuid":"O","unregall":1}', '{"uuid":"O","refresh":{}}'):
        key = next(k for k in json.loads(request) if k != "uuid")
        assert ask(ws, request) == '{"uuid":"O","%s":' % key + NOT_LOGGED_IN
    assert get_error(ws, token) == 16
    ws.close()


def alive(ws):
    return ask(ws, '{"uuid":"A","alive":1}')


def test_alive_reports_the_application_state(brisa):
    rt = started(brisa, app=plc_app())
    ws = connect(rt)
    assert alive(ws) == '{"uuid":"A","alive":' + NOT_LOGGED_IN
    assert any("No 'alive' allowed without 'login'." in line for line in log_lines(rt))
    login(ws, "plcuser", "plc-pw")
    assert alive(ws) == '{"uuid":"A","alive":0}'  # no state-change event yet
    rt.ok("event state stop")
    assert alive(ws) == '{"uuid":"A","alive":2}'
    rt.ok("event state run")
    assert alive(ws) == '{"uuid":"A","alive":1}'
    assert ask(ws, '{"uuid":"A","alive":{"x":1}}') == '{"uuid":"A","alive":1}'
    ws.close()


def refresh(ws, body):
    return ask(ws, '{"uuid":"r","refresh":%s}' % body)


MIN_RANGE = '"error":{"nr":13,"msg":"Invalid value for \'min\'. Valid range:[0,4294967295]."}}}'


def test_refresh(brisa):
    rt = started(brisa, app=plc_app(), settings={"CmpBrisa": {"RefreshTime": 250}})
    ws = connect(rt, "web", "PeltoWS")
    assert refresh(ws, '{"min":5}') == '{"uuid":"r","refresh":{"min":5,"error":{"nr":16,"msg":"Please log in."}}}'
    assert refresh(ws, '{}') == '{"uuid":"r","refresh":' + NOT_LOGGED_IN
    assert refresh(ws, '{ \n}') == '{"uuid":"r","refresh":' + NOT_LOGGED_IN
    assert any("No 'refresh' allowed without 'login'." in line for line in log_lines(rt))
    login(ws, "plcuser", "plc-pw")
    assert refresh(ws, '{}') == '{"uuid":"r","refresh":{"min":250}}'
    for body, value in (('{"min":1.9}', 1), ('{"min":4294967295}', 4294967295), ('{"min":"17"}', 17),
                        ('{"min":0}', 250), ('{"min":3e2,"min":40}', 40), ("1", 40)):
        assert refresh(ws, body) == '{"uuid":"r","refresh":{"min":%d}}' % value, body
    for body in ('{"min":-1}', '{"min":4294967296}', '{"min":"abc"}', '{"min":"nan"}', '{"min":"12x"}',
                 '{"min":""}'):
        assert refresh(ws, body) == '{"uuid":"r","refresh":{%s,' % body[1:-1] + MIN_RANGE, body
    # Members that are not strict JSON are not echoed.
    assert refresh(ws, '{min:abc,"min":-1}') == '{"uuid":"r","refresh":{' + MIN_RANGE
    assert refresh(ws, '{}') == '{"uuid":"r","refresh":{"min":40}}'
    assert any("Invalid value for 'refresh.min'. Valid range:[0,4294967295]." in line for line in log_lines(rt))
    ws.close()


def connect_when_served(rt, dropped, timeout=20):
    """Waits until the server dropped the session `dropped` (it drops every session on the service cycle
    after an application change), then connects again; returns a client that is answered."""
    assert closed_by_server(dropped, timeout * SLOW)
    deadline = time.monotonic() + timeout * SLOW
    while True:
        try:
            ws = connect(rt)
            if alive(ws) == '{"uuid":"A","alive":' + NOT_LOGGED_IN:
                return ws
        except Exception:
            if time.monotonic() > deadline:
                raise
        time.sleep(0.05)


def test_application_change_empties_the_callback_slots(brisa):
    rt = started(brisa, app=plc_app(), settings=RUNTIME_USERS)
    ws = connect(rt)
    assert "authtoken" in login(ws, "plcuser", "plc-pw")["login"]
    rt.app_path.write_text(json.dumps({"name": "App2", "variables": []}))
    rt.ok("event download")
    ws2 = connect_when_served(rt, ws)
    assert login(ws2, "plcuser", "plc-pw")["login"]["error"]["nr"] == 42
    # Without an application there is no IEC interface for "refresh".
    rt.ok("event delete")
    ws3 = connect_when_served(rt, ws2)
    assert login(ws3, "admin", "admin-pw", context=1)["login"]["context"] == 1
    assert refresh(ws3, '{"min":7}') == (
        '{"uuid":"r","refresh":{"min":7,"error":{"nr":8,"msg":"No CoDeSys Interface."}}}')
    assert refresh(ws3, '{}') == '{"uuid":"r","refresh":{"error":{"nr":8,"msg":"No CoDeSys Interface."}}}'
    for w in (ws, ws2, ws3):
        w.close()


def test_last_error_set_by_plc_code(brisa):
    rt = started(brisa, app=plc_app(set_last_error=-7, set_last_error_string="Fehler 12"))
    ws = connect(rt)
    assert "authtoken" in login(ws, "plcuser", "plc-pw")["login"]
    lines = log_lines(rt)
    # PLC code called by the server for the login: no request has named the serving task yet,
    # so the text is refused, and said so in the runtime's log.
    assert any(re.search(r"SetLastError\(-7\) CurrentThreadID: [0-9A-F]{8}, ServerThread: FFFFFFFF", line)
               for line in lines)
    assert any("SetLastErrorString(Fehler 12) CurrentThreadID:" in line for line in lines)
    # From a PLC task the functions always answer 22.
    assert json.loads(rt.ok('call fc_setlasterror {"code":5}'))["result"] == 22
    assert json.loads(rt.ok('call setlasterrorfun {"code":5}'))["result"] == 22
    assert json.loads(rt.ok('call fc_setlasterrorstring {"text":"x"}'))["result"] == 22
    # Callback kinds: registercallbackfun takes only 0 and 1.
    for fn, kind, result in (("registercallbackfun", 2, 24), ("registercallbackfun", 1, 0),
                             ("fc_registercallback", 4, 0), ("fc_registercallback", 5, 24),
                             ("fc_registercallback", -1, 24)):
        reply = json.loads(rt.ok('call %s {"kind":%d,"function":"Ignore"}' % (fn, kind)))
        assert reply["result"] == result, (fn, kind)
    ws.close()


def test_a_login_without_a_token_fails(brisa):
    rt = started(brisa, app=plc_app(), settings={"SysUtil": {"FailUUID": 1}})
    ws = connect(rt)
    assert ask(ws, '{"uuid":"T","login":{"name":"plcuser","password":"plc-pw"}}') == (
        '{"uuid":"T","login":{"name":"plcuser", "error":{"nr":14,"msg":"Could not create a session token."}}}')
    assert alive(ws) == '{"uuid":"A","alive":' + NOT_LOGGED_IN
    ws.close()
