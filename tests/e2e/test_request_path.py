"""The request path of "KorvelWS" and "PeltoWS": the checks every handler makes before its work
(login, authtoken, keys and their types), with their exact replies and log lines, the lookup of
keys inside the command's object only, and the echo of request text into replies."""

import json

import pytest

from protocol_client import ask, ask_strict, connect, error_tail as error, login, password_hash
from request_checks import BAD_TOKEN, LOG_IN, NO_TOKEN, PATHS_TYPE, browse_checks, check_all, paths_checks, reg_checks, \
    set_checks

# A STRING of Latin-1 characters, quotes, a backslash and a control character.
TEXT = 'q"\\\u00e4\u00ff\x01'
USERS = {"Users": {"User.1": "admin:" + password_hash("pw")}}
APP = {"name": "App",
       "types": {"In": {"struct": [["d", "INT"], ["e", "INT"]]},
                 "St": {"struct": [["a", "INT"], ["id", "INT"], ["c", "In"]]}},
       "variables": [{"name": "PLC_PRG.x", "type": "INT", "value": 5},
                     {"name": "PLC_PRG.y", "type": "INT", "value": 6},
                     {"name": "PLC_PRG.st", "type": "St", "value": {"a": 1, "id": 2, "c": {"d": 3, "e": 4}}},
                     {"name": "PLC_PRG.locked", "type": "INT", "access": "none"},
                     {"name": "PLC_PRG.wo", "type": "INT", "access": "w"},
                     {"name": "PLC_PRG.lockedArr", "type": "ARRAY[0..2] OF INT", "access": "none"},
                     {"name": "PLC_PRG.lockedSt", "type": "St", "access": "w"},
                     {"name": "PLC_PRG.arr", "type": "ARRAY[0..2] OF INT", "value": [7, 8, 9]},
                     {"name": "PLC_PRG.txt", "type": "STRING(20)", "value": TEXT}],
       "parameterserver": {"namespaces": [{"name": "Texts", "parameters": [
           {"name": "T", "type": "STRING(20)", "value": TEXT}]},
           {"name": "Ma\u00dfe", "parameters": [{"name": "H\u00f6he", "type": "INT", "value": 3, "min": 0, "max": 9},
                                                 {"name": "Breite", "type": "INT", "value": 4}]}]},
       "simulation": []}


# The checks of the commands that only these sub-protocols have (request_checks has the rows).
PROLOGUES = paths_checks("get", "PLC_PRG.x") + paths_checks("getinfo", "PLC_PRG.x") + set_checks("PLC_PRG.x") + \
    reg_checks("reg", "PLC_PRG.x") + reg_checks("unreg", "PLC_PRG.x") + browse_checks(False) + [
    ("regmsg", '{"kind":1}', False, '{"kind":1,' + LOG_IN, "No 'regMsg' allowed without 'login'."),
    ("regmsg", '{"kind":1}', True, '{"kind":1,' + NO_TOKEN, "regmsg. No 'authtoken' found."),
    ("regmsg", '{"kind":1,"authtoken":"bad"}', True, '{"kind":1,"authtoken":"bad", ' + BAD_TOKEN,
     "regmsg.authtoken '***' not valid."),
    ("unregmsg", '{"kind":2}', False, '{"kind":2,' + LOG_IN, "No 'unregMsg' allowed without 'login'."),
    ("unregmsg", '{"kind":2}', True, '{"kind":2,' + NO_TOKEN, "unregmsg. No 'authtoken' found."),
    ("unregmsg", '{"kind":2,"authtoken":"bad"}', True, '{"kind":2,"authtoken":"bad", ' + BAD_TOKEN,
     "unregmsg.authtoken '***' not valid."),
    ("call", '{"proc":"Echo"}', False, '{' + LOG_IN, "No 'call' allowed without 'login'."),
    ("call", '{}', True, '{' + error(12, "No 'proc' and no 'authtoken' found."),
     "call. No 'authtoken' and no 'proc' found."),
    ("call", '{"authtoken":"T"}', True, '{"authtoken":"T",' + error(12, "No 'proc' found."), "call. No 'proc' found."),
    ("call", '{"proc":"Echo"}', True, '{"proc":"Echo",' + NO_TOKEN, "call. No 'authtoken' found."),
    ("call", '{"proc":"Echo","authtoken":"bad"}', True, '{"proc":"Echo","authtoken":"bad", ' + BAD_TOKEN,
     "call.authtoken '***' not valid."),
    ("call", '{"proc":5,"authtoken":"T"}', True,
     '{"proc":5,"authtoken":"T",' + error(12, "Invalid type of 'proc'. STRING is expected."),
     "call. Invalid token type for 'proc'. STRING is expected.(0)"),
    ("call", '{"proc":"Echo","parameter":5,"authtoken":"T"}', True,
     '{"proc":"Echo","parameter":5,"authtoken":"T",' + error(12, "Invalid token type for 'parameter'. OBJECT is "
                                                                 "expected."),
     "call. Invalid token type for 'parameter'. OBJECT is expected.(0)"),
    ("login", '{}', True, '{' + error(12, "Invalid request. No name found."), None),
    ("logout", '{"name":"admin"}', False, '{' + LOG_IN, None),
    ("logout", '{}', True, '{' + error(12, "Invalid request. No 'name' token found."), None),
    ("refresh", '{"min":1}', False, '{"min":1,' + LOG_IN, "No 'refresh' allowed without 'login'."),
    ("refresh", '{}', False, '{' + LOG_IN, "No 'refresh' allowed without 'login'."),
    ("alive", '{}', False, '{' + LOG_IN, "No 'alive' allowed without 'login'."),
    ("unregall", '{}', False, '{' + LOG_IN, None),
]



def undecodable(command):
    """A path that stands for no text (a NUL, half a surrogate pair) names nothing: nr 12, as for "set"."""
    rows = []
    for paths in ('"PLC_PRG.x\\u0000"', '["PLC_PRG.st","c.\\ud800"]'):
        body = '{"paths":%s,"authtoken":"T"}' % paths
        rows.append((command, body, True, body[:-1] + "," + PATHS_TYPE,
                     "%s. A path of 'paths' is no valid JSON string." % command))
    return rows


PROLOGUES += [row for command in ("get", "getinfo", "reg", "unreg") for row in undecodable(command)] + [
    ("set", '{"path":"PLC_PRG.x\\udc00","value":1,"authtoken":"T"}', True,
     '{"path":"PLC_PRG.x\\udc00","value":1,"authtoken":"T",' + error(12, "Invalid type of 'path'. STRING is expected."),
     "set. The 'path' is no valid JSON string."),
]


def sessions(brisa):
    """A runtime, a logged-in session with its token and one that is not logged in."""
    rt = brisa(settings=USERS, app=APP)
    ws, anonymous = connect(rt), connect(rt)
    token = login(ws, "admin", "pw", context=1)["login"]["authtoken"]
    return rt, ws, anonymous, token


def test_checks_before_the_work(brisa):
    rt, ws, anonymous, token = sessions(brisa)
    check_all(rt, ws, anonymous, token, PROLOGUES)


# Keys beside the command's object belong to the request, not to the command.
OUTSIDE = [
    ('{"uuid":"1","set":{"path":"PLC_PRG.x","value":1,"authtoken":"T"},"value":99}',
     '{"uuid":"1","set":{"path":"PLC_PRG.x","value":1}}'),
    ('{"uuid":"1","get":{"paths":"PLC_PRG.x","authtoken":"T"},"paths":"PLC_PRG.y"}',
     '{"uuid":"1","get":{"paths":"PLC_PRG.x","value":1}}'),
    ('{"uuid":"1","get":{"paths":"PLC_PRG.y"},"authtoken":"T"}', '{"uuid":"1","get":{"paths":"PLC_PRG.y",' + NO_TOKEN),
    ('{"uuid":"1","getinfo":{"paths":"PLC_PRG.y"},"authtoken":"T"}',
     '{"uuid":"1","getinfo":{"paths":"PLC_PRG.y",' + NO_TOKEN),
    ('{"uuid":"1","browse":{"path":""},"authtoken":"T"}', '{"uuid":"1","browse":{"path":"",' + NO_TOKEN),
    ('{"uuid":"1","reg":{"paths":"PLC_PRG.y"},"authtoken":"T"}', '{"uuid":"1","reg":{"paths":"PLC_PRG.y",' + NO_TOKEN),
    ('{"uuid":"1","unreg":{"paths":"PLC_PRG.y"},"authtoken":"T"}',
     '{"uuid":"1","unreg":{"paths":"PLC_PRG.y",' + NO_TOKEN),
    ('{"uuid":"1","set":{"path":"PLC_PRG.y","value":1},"authtoken":"T"}',
     '{"uuid":"1","set":{"path":"PLC_PRG.y","value":1,' + NO_TOKEN),
    ('{"uuid":"1","regmsg":{"kind":1},"authtoken":"T"}', '{"uuid":"1","regmsg":{"kind":1,' + NO_TOKEN),
    ('{"uuid":"1","call":{"proc":"Echo"},"authtoken":"T"}', '{"uuid":"1","call":{"proc":"Echo",' + NO_TOKEN),
    ('{"uuid":"1","login":{"name":"admin","context":1},"password":"pw"}',
     '{"uuid":"1","login":{"name":"admin", "error":{"nr":1,"msg":"Invalid user/password.","ext":"0"}}}'),
    ('{"uuid":"1","logout":{},"name":"admin"}', '{"uuid":"1","logout":{' + error(12, "Invalid request. No 'name' "
                                                                             "token found.")),
]


def test_keys_beside_the_command_are_not_its_keys(brisa):
    rt, ws, _, token = sessions(brisa)
    for request, reply in OUTSIDE:
        assert ask(ws, request.replace('"T"', '"%s"' % token)) == reply.replace('"T"', '"%s"' % token), request
    assert rt.ok("read PLC_PRG.x") == "1"


# Request text that goes back into a reply is strict JSON as sent, else an escaped JSON string.
ECHOES = [
    (b'{"uuid":"4","reg":{"authtoken":{a:1}}}',
     '{"uuid":"4","reg":{"authtoken":"{a:1}",' + error(12, "No 'paths' found.")),
    (b'{"uuid":"4","unreg":{"authtoken":"a\n\xff"}}',
     '{"uuid":"4","unreg":{"authtoken":"a\\u000a\\u00ff",' + error(12, "No 'paths' found.")),
    (b'{"uuid":"4","call":{"authtoken":[x]}}', '{"uuid":"4","call":{"authtoken":"[x]",' + error(12, "No 'proc' found.")),
    (b'{"uuid":"4","call":{"proc":{"\xc3":1}}}', '{"uuid":"4","call":{"proc":"{\\"\\u00c3\\":1}",' + NO_TOKEN),
    (b'{"uuid":"a\x01\xfe","get":{}}', '{"uuid":"a\\u0001\\u00fe","get":{' + NO_TOKEN),
]


def test_echoes_are_strict_json(brisa):
    _, ws, _, _ = sessions(brisa)
    for request, reply in ECHOES:
        assert ask_strict(ws, request) == reply, request


# Error messages that name request text carry it escaped: (console command before, request, reply).
NAMED = [
    ("iec inject IecVarAccGetValue3 * 5", b'{"uuid":"4","get":{"paths":"PLC_PRG.arr[\t1]","authtoken":"T"}}',
     '{"uuid":"4","get":{"paths":"PLC_PRG.arr[\\u00091]",'
     + error(30, "Could not get the value for 'PLC_PRG.arr[\\u00091]'.")),
]


# A "paths" of control characters grows sixfold when escaped; its echo still stands whole.
LONG = "PLC_PRG.arr[" + "\t" * 6000 + "1]"
NAMED.append(("iec inject IecVarAccGetValue3 * 5",
              b'{"uuid":"4","get":{"paths":"%s","authtoken":"T"}}' % LONG.encode(),
              '{"uuid":"4","get":{"paths":"%s",' % LONG.replace("\t", "\\u0009")
              + error(30, "Could not get the value for '%s'." % LONG[:255].replace("\t", "\\u0009"))))


def test_error_messages_that_name_request_text_are_strict_json(brisa):
    rt, ws, _, token = sessions(brisa)
    for command, request, reply in NAMED:
        rt.ok(command)
        assert ask_strict(ws, request.replace(b'"T"', b'"%s"' % token.encode())) == reply, request


def test_reg_needs_the_read_right(brisa):
    rt, ws, _, token = sessions(brisa)
    for paths in ("PLC_PRG.locked", "PLC_PRG.wo", "PLC_PRG.lockedArr[1]", "PLC_PRG.lockedSt.a",
                  ["PLC_PRG.lockedSt", "a"], ["PLC_PRG.lockedArr"]):
        text = json.dumps(paths, separators=(",", ":"))
        refused = '{"uuid":"1","%s":{"paths":%s,' + error(10, "No right to get the symbol.")
        assert ask(ws, '{"uuid":"1","get":{"paths":%s,"authtoken":"%s"}}' % (text, token)) == refused % ("get", text)
        assert ask(ws, '{"uuid":"1","reg":{"paths":%s,"authtoken":"%s"}}' % (text, token)) == refused % ("reg", text)
    # Nothing was registered.
    assert ask(ws, '{"uuid":"1","unreg":{"paths":"PLC_PRG.locked","authtoken":"%s"}}' % token) == \
        '{"uuid":"1","unreg":{"paths":"PLC_PRG.locked",' + error(19, "Symbol not registered.")


def request(ws, token, command, paths):
    text = json.dumps(paths, separators=(",", ":"))
    return ask(ws, '{"uuid":"1","%s":{"paths":%s,"authtoken":"%s"}}' % (command, text, token))


def test_unreg_of_the_main_path_of_a_member_registration(brisa):
    rt, ws, _, token = sessions(brisa)
    assert request(ws, token, "reg", ["PLC_PRG.st", "id"]) == \
        '{"uuid":"1","reg":{"paths":["PLC_PRG.st","id"],"value":{"id":2}}}'
    # The main path names every member registered under it.
    assert request(ws, token, "unreg", "PLC_PRG.st") == '{"uuid":"1","unreg":{"paths":"PLC_PRG.st"}}'
    assert request(ws, token, "unreg", ["PLC_PRG.st", "id"]) == \
        '{"uuid":"1","unreg":{"paths":["PLC_PRG.st","id"],' + error(19, "Symbol not registered.")
    # No push follows a change: the next frame is the reply of the next request.
    rt.ok("write PLC_PRG.st.id 9")
    assert request(ws, token, "get", "PLC_PRG.st.id") == '{"uuid":"1","get":{"paths":"PLC_PRG.st.id","value":9}}'


@pytest.mark.parametrize("registered,asked,msg", [
    ("c.d", "C", "Could not register subpath (C). Members of subpath already registered(c.d)."),
    ("c", "C.D", "Could not register subpath (C.D). c already registered."),
])
def test_subpath_conflicts_ignore_letter_case(brisa, registered, asked, msg):
    _, ws, _, token = sessions(brisa)
    assert '"value"' in request(ws, token, "reg", ["PLC_PRG.st", registered])
    assert request(ws, token, "reg", ["PLC_PRG.st", asked]) == \
        '{"uuid":"1","reg":{"paths":["PLC_PRG.st","%s"],%s' % (asked, error(23, msg))


def test_a_failed_reg_leaves_the_entry_as_it_was(brisa):
    _, ws, _, token = sessions(brisa)
    assert request(ws, token, "reg", ["PLC_PRG.st", "id"]) == \
        '{"uuid":"1","reg":{"paths":["PLC_PRG.st","id"],"value":{"id":2}}}'
    # Refused once the member tree was built: the delta does not fit an INT.
    assert ask(ws, '{"uuid":"1","reg":{"paths":["PLC_PRG.st","c.d"],"delta":99999,"authtoken":"%s"}}' % token) == \
        '{"uuid":"1","reg":{"paths":["PLC_PRG.st","c.d"],"error":{"nr":11,"msg":"\'delta\' out of range."}}}'
    # The refused member is no part of what the entry shows.
    assert request(ws, token, "reg", ["PLC_PRG.st", "a"]) == \
        '{"uuid":"1","reg":{"paths":["PLC_PRG.st","a"],"value":{"a":1}}}'


def pushed_ids(ws, token, rt, writes):
    """Writes each value of "id" in turn and returns the values of "id" pushed meanwhile; after the last
    write, round trips (each one service cycle at least) go on until it was pushed, at most 20."""
    ids = []

    def round_trip():
        ws.send('{"uuid":"g","get":{"paths":"PLC_PRG.x","authtoken":"%s"}}' % token)
        while True:
            frame = json.loads(ws.recv())
            if "upd" in frame:
                ids.append(frame["upd"]["value"])
            if frame.get("uuid") == "g":
                return

    for value in writes:
        rt.ok("write PLC_PRG.st.id %d" % value)
        for _ in range(2):
            round_trip()
    for _ in range(20):
        if writes[-1] in ids:
            break
        round_trip()
    return ids


# A refused "reg" leaves the settings of members already registered as they were: (the first reg's setting,
# the refused reg's setting, the writes of "id" one after the other, the pushes of "id" that follow).
KEPT = [
    ('"delta":5', '"delta":99999', [3, 8], [8]),
    ('"refresh_min":0', '"refresh_min":1000000,"delta":99999', [3], [3]),
]


@pytest.mark.parametrize("first,refused,writes,pushed", KEPT)
def test_a_refused_reg_keeps_the_settings_of_registered_members(brisa, first, refused, writes, pushed):
    rt, ws, _, token = sessions(brisa)
    reg = '{"uuid":"1","reg":{"paths":%s,%s,"authtoken":"%s"}}'
    assert ask(ws, reg % ('["PLC_PRG.st","id"]', first, token)) == \
        '{"uuid":"1","reg":{"paths":["PLC_PRG.st","id"],"value":{"id":2}}}'
    assert ask(ws, reg % ('["PLC_PRG.st","id","c.d"]', refused, token)) == \
        '{"uuid":"1","reg":{"paths":["PLC_PRG.st","id","c.d"],' + error(11, "'delta' out of range.")
    assert pushed_ids(ws, token, rt, writes) == pushed


# A STRING's text in a reply: UTF-8, quotes and backslashes escaped, control characters as \u escapes.
TEXT_JSON = '"q\\"\\\\\u00e4\u00ff\\u0001"'


def test_strings_go_out_as_utf8_json_text(brisa):
    rt, ws, _, token = sessions(brisa)
    for command, path in (("get", "PLC_PRG.txt"), ("get", "Texts:T"), ("reg", "PLC_PRG.txt"), ("reg", "Texts:T")):
        assert request(ws, token, command, path) == \
            '{"uuid":"1","%s":{"paths":"%s","value":%s}}' % (command, path, TEXT_JSON)
    rt.ok('write PLC_PRG.txt "x\\u00e4\\u0001"')
    pushed = ws.recv()
    assert pushed.startswith('{"upd":{"paths":["PLC_PRG.txt"],"value":"x\u00e4\\u0001"}'), pushed


# Every path of every command is decoded as "set" decodes its path; the replies echo the request's text
# as sent. Steps in order: (command, "paths" as sent, the reply behind the command's key).
NAME = json.dumps("Ma\u00dfe:H\u00f6he")  # escaped, as Python's JSON encoder sends it
DECODED = [
    ("get", '"PLC_PRG.\\u0078"', '{"paths":"PLC_PRG.\\u0078","value":5}}'),
    ("get", '["PLC_PRG.st","\\u0061","c.\\u0064"]', '{"paths":["PLC_PRG.st","\\u0061","c.\\u0064"],'
                                                      '"value":{"\\u0061":1,"c.\\u0064":3}}}'),
    ("getinfo", '"PLC_PRG.\\u0078"',
     '{"paths":"PLC_PRG.\\u0078","type":"INT","size":2,"min":-32768,"max":32767,"right":"readwrite"}}'),
    ("getinfo", '["PLC_PRG.st","\\u0061","c.d"]',
     '{"paths":["PLC_PRG.st","\\u0061","c.d"],"type":"STRUCT","size":4,"right":"readwrite"}}'),
    ("get", NAME, '{"paths":%s,"value":3}}' % NAME),
    ("getinfo", NAME, '{"paths":%s,"right":"readwrite","type":"INT","size":2,"min":0,"max":9}}' % NAME),
    ("get", '["Ma\\u00dfe:","H\\u00f6he","Breite"]',
     '{"paths":["Ma\\u00dfe:","H\\u00f6he","Breite"],"value":{"H\\u00f6he":3,"Breite":4}}}'),
    ("getinfo", '["Ma\\u00dfe:","H\\u00f6he"]',
     '{"paths":["Ma\\u00dfe:","H\\u00f6he"],"type":"STRUCT","size":2,"right":"readwrite"}}'),
    ("reg", NAME, '{"paths":%s,"value":3}}' % NAME),
    ("unreg", json.dumps("Ma\u00dfe:H\u00f6he", ensure_ascii=False), '{"paths":"Ma\u00dfe:H\u00f6he"}}'),
    ("reg", '["PLC_PRG.st","\\u0061"]', '{"paths":["PLC_PRG.st","\\u0061"],"value":{"a":1}}}'),
    ("unreg", '["PLC_PRG.st","a"]', '{"paths":["PLC_PRG.st","a"]}}'),
    # Paths that name nothing answer as before, with the path as sent.
    ("get", '"PLC_PRG.\\u0071q"', '{"paths":"PLC_PRG.\\u0071q","authtoken":"T",' + error(4, "Symbol not found.")),
    ("getinfo", '"PLC_PRG.\\u0071q"',
     '{"paths":"PLC_PRG.\\u0071q","authtoken":"T",' + error(4, "Symbol not found.")),
    ("reg", '"PLC_PRG.\\u0071q"', '{"paths":"PLC_PRG.\\u0071q",' + error(4, "Symbol not found.")),
    ("unreg", '"PLC_PRG.\\u0071q"', '{"paths":"PLC_PRG.\\u0071q",' + error(19, "Symbol not registered.")),
    ("reg", '["PLC_PRG.st","\\u0071"]',
     '{"paths":["PLC_PRG.st","\\u0071"],"error":[{"nr":4,"msg":"Symbol \'PLC_PRG.st.q\' not found."}]}}'),
]


def test_every_path_is_decoded(brisa):
    rt, ws, _, token = sessions(brisa)
    for command, paths, reply in DECODED:
        text = '{"uuid":"1","%s":{"paths":%s,"authtoken":"%s"}}' % (command, paths, token)
        assert ask(ws, text) == '{"uuid":"1","%s":%s' % (command, reply.replace('"T"', '"%s"' % token)), text
    # "set" and "get" of a parameter by its escaped name meet.
    assert ask(ws, '{"uuid":"1","set":{"path":%s,"value":7,"authtoken":"%s"}}' % (NAME, token)) == \
        '{"uuid":"1","set":{"path":%s,"value":7}}' % NAME
    assert ask(ws, '{"uuid":"1","get":{"paths":"Ma\u00dfe:H\u00f6he","authtoken":"%s"}}' % token) == \
        '{"uuid":"1","get":{"paths":"Ma\u00dfe:H\u00f6he","value":7}}'
    # A registration by an escaped path is pushed under its text, and unregistered by the plain one.
    assert ask(ws, '{"uuid":"1","reg":{"paths":"PLC_PRG.\\u0078","authtoken":"%s"}}' % token) == \
        '{"uuid":"1","reg":{"paths":"PLC_PRG.\\u0078","value":5}}'
    rt.ok("write PLC_PRG.x 6")
    assert json.loads(ws.recv())["upd"] == {"paths": ["PLC_PRG.x"], "value": 6}
    assert request(ws, token, "unreg", "PLC_PRG.x") == '{"uuid":"1","unreg":{"paths":"PLC_PRG.x"}}'
