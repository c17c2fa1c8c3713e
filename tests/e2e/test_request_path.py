"""The request path of "KorvelWS" and "PeltoWS": the checks every handler makes before its work
(login, authtoken, keys and their types), with their exact replies and log lines, the lookup of
keys inside the command's object only, and the echo of request text into replies."""

import json

import pytest

from protocol_client import ask, connect, error_tail as error, in_order, log_lines, login, password_hash

USERS = {"Users": {"User.1": "admin:" + password_hash("pw")}}
APP = {"name": "App", "types": {"St": {"struct": [["a", "INT"], ["id", "INT"]]}},
       "variables": [{"name": "PLC_PRG.x", "type": "INT", "value": 5},
                     {"name": "PLC_PRG.y", "type": "INT", "value": 6},
                     {"name": "PLC_PRG.st", "type": "St", "value": {"a": 1, "id": 2}}],
       "simulation": []}


NO_TOKEN = error(12, "No 'authtoken' found.")
BAD_TOKEN = error(17, "'authtoken' not valid.")
LOG_IN = error(16, "Please log in.")
PATHS_TYPE = error(12, "Invalid type of 'paths'. ARRAY or STRING is expected.")

# (command, command value with T for the session token, logged in, reply after the command's key with
# T for the token, log line or None). The uuid is "1".
PROLOGUES = [
    ("get", '{"paths":"PLC_PRG.x"}', False, '{"paths":"PLC_PRG.x",' + LOG_IN, "No 'get' allowed without 'login'."),
    ("get", '{}', True, '{' + NO_TOKEN, "get.'authtoken' not found."),
    ("get", '{"paths":"PLC_PRG.x"}', True, '{"paths":"PLC_PRG.x",' + NO_TOKEN, "get.'authtoken' not found."),
    ("get", '{"authtoken":"T"}', True, '{"authtoken":"T",' + error(12, "No 'paths' found."), "get.'paths' not found."),
    ("get", '{"authtoken":"bad"}', True, '{"authtoken":"bad",' + error(12, "No 'paths' found."),
     "get.'paths' not found."),
    ("get", '{"paths":"PLC_PRG.x","authtoken":"bad"}', True, '{"paths":"PLC_PRG.x","authtoken":"bad", ' + BAD_TOKEN,
     "get.authtoken '***' not valid."),
    ("get", '{"paths":5,"authtoken":"T"}', True, '{"paths":5,"authtoken":"T",' + PATHS_TYPE,
     "get. Invalid token type for 'paths'.(0)"),
    ("get", '{"paths":[],"authtoken":"T"}', True, '{"paths":[],"authtoken":"T",' + PATHS_TYPE,
     "get. Invalid token type for 'paths'.(2)"),
    ("get", '{"paths":[1],"authtoken":"T"}', True, '{"paths":[1],"authtoken":"T",' + PATHS_TYPE,
     "get. Invalid token type for 'paths'.(2)"),
    ("getinfo", '{"paths":"PLC_PRG.x"}', False, '{"paths":"PLC_PRG.x",' + LOG_IN, None),
    ("getinfo", '{}', True, '{' + NO_TOKEN, None),
    ("getinfo", '{"authtoken":"T"}', True, '{"authtoken":"T",' + error(12, "No 'paths' found."), None),
    ("getinfo", '{"paths":"PLC_PRG.x"}', True, '{"paths":"PLC_PRG.x",' + NO_TOKEN, None),
    ("getinfo", '{"paths":"PLC_PRG.x","authtoken":"bad"}', True,
     '{"paths":"PLC_PRG.x","authtoken":"bad", ' + BAD_TOKEN, "getinfo.authtoken '***' not valid."),
    ("getinfo", '{"paths":{"a":1},"authtoken":"T"}', True, '{"paths":{"a":1},"authtoken":"T",' + PATHS_TYPE,
     "getinfo. Invalid token type for 'paths'.(1)"),
    ("browse", '{"path":""}', False, '{"path":"",' + LOG_IN, "No 'browse' allowed without 'login'."),
    ("browse", '5', True, '{' + error(12, "Invalid type of 'browse'. OBJECT is expected."),
     "browse. Invalid token type for 'browse'.(0)"),
    ("browse", '{}', True, '{' + NO_TOKEN, "browse.authtoken not found."),
    ("browse", '{"path":"","authtoken":"bad"}', True, '{"path":"","authtoken":"bad", ' + BAD_TOKEN,
     "browse.authtoken '***' not valid."),
    ("browse", '{"authtoken":"T"}', True, '{"authtoken":"T",' + error(12, "Invalid type of 'path'. Only STRING is "
                                                                         "expected."), None),
    ("browse", '{"path":5,"authtoken":"T"}', True,
     '{"path":5,"authtoken":"T",' + error(12, "Invalid type of 'path'. Only STRING is expected."),
     "browse. Invalid token type for 'path'.(0)"),
    ("set", '{"path":"PLC_PRG.x","value":1}', False, '{"path":"PLC_PRG.x","value":1,' + LOG_IN,
     "No 'set' allowed without 'login'."),
    ("set", '{}', True, '{' + NO_TOKEN, "set.authtoken not found."),
    ("set", '{"authtoken":"T"}', True, '{"authtoken":"T",' + error(12, "No 'path' found."), "set.'path' not found."),
    ("set", '{"authtoken":"T","path":"PLC_PRG.x"}', True,
     '{"authtoken":"T","path":"PLC_PRG.x",' + error(12, "No 'value' found."), "set.'value' not found."),
    ("set", '{"path":"PLC_PRG.x","value":1,"authtoken":"bad"}', True,
     '{"path":"PLC_PRG.x","value":1,"authtoken":"bad", ' + BAD_TOKEN, "set.authtoken '***' not valid."),
    ("set", '{"path":5,"value":1,"authtoken":"T"}', True,
     '{"path":5,"value":1,"authtoken":"T",' + error(12, "Invalid type of 'path'. STRING is expected."),
     "set. Invalid token type for 'paths'. STRING expected. (0)"),
    ("reg", '{"paths":"PLC_PRG.x"}', False, '{' + LOG_IN, "No 'reg' allowed without 'login'."),
    ("reg", '{}', True, '{' + error(12, "No 'paths' and no 'authtoken' found."),
     "reg. No 'authtoken' and no 'paths' found."),
    ("reg", '{"authtoken":"T"}', True, '{"authtoken":"T",' + error(12, "No 'paths' found."), "reg. No 'paths' found."),
    ("reg", '{"authtoken":5}', True, '{"authtoken":"5",' + error(12, "No 'paths' found."), "reg. No 'paths' found."),
    ("reg", '{"authtoken":{"a":1}}', True, '{"authtoken":{"a":1},' + error(12, "No 'paths' found."),
     "reg. No 'paths' found."),
    ("reg", '{"paths":"PLC_PRG.x"}', True, '{"paths":"PLC_PRG.x",' + NO_TOKEN, "reg. No 'authtoken' found."),
    ("reg", '{"paths":5,"refresh_min":1}', True, '{"paths":5,"refresh_min":1,' + NO_TOKEN,
     "reg. No 'authtoken' found."),
    ("reg", '{"paths":"PLC_PRG.x","authtoken":"bad"}', True, '{"paths":"PLC_PRG.x","authtoken":"bad", ' + BAD_TOKEN,
     "reg.authtoken '***' not valid."),
    ("reg", '{"paths":[1],"refresh_min":1,"authtoken":"bad"}', True,
     '{"paths":[1],"refresh_min":1,"authtoken":"bad", ' + BAD_TOKEN, "reg.authtoken '***' not valid."),
    ("reg", '{"paths":5,"authtoken":"T"}', True, '{"paths":5,"authtoken":"T",' + PATHS_TYPE,
     "reg. Invalid token type for 'paths'. ARRAY or STRING is expected.(0)"),
    ("unreg", '{"paths":"PLC_PRG.x"}', False, '{' + LOG_IN, "No 'unreg' allowed without 'login'."),
    ("unreg", '{}', True, '{' + error(12, "No 'paths' and no 'authtoken' found."),
     "unreg. No 'authtoken' and no 'paths' found."),
    ("unreg", '{"authtoken":"T"}', True, '{"authtoken":"T",' + error(12, "No 'paths' found."),
     "unreg. No 'paths' found."),
    ("unreg", '{"paths":["PLC_PRG.x"]}', True, '{"paths":["PLC_PRG.x"],' + NO_TOKEN, "unreg. No 'authtoken' found."),
    ("unreg", '{"paths":"PLC_PRG.x","authtoken":"bad"}', True,
     '{"paths":"PLC_PRG.x","authtoken":"bad", ' + BAD_TOKEN, "unreg.authtoken '***' not valid."),
    ("unreg", '{"paths":[],"authtoken":"T"}', True, '{"paths":[],"authtoken":"T",' + PATHS_TYPE,
     "unreg. Invalid token type for 'paths'. ARRAY or STRING is expected.(2)"),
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


def sessions(brisa):
    """A runtime, a logged-in session with its token and one that is not logged in."""
    rt = brisa(settings=USERS, app=APP)
    ws, anonymous = connect(rt), connect(rt)
    token = login(ws, "admin", "pw", context=1)["login"]["authtoken"]
    return rt, ws, anonymous, token


def test_checks_before_the_work(brisa):
    rt, ws, anonymous, token = sessions(brisa)
    for command, body, logged_in, reply, _ in PROLOGUES:
        request = '{"uuid":"1","%s":%s}' % (command, body.replace('"T"', '"%s"' % token))
        expected = '{"uuid":"1","%s":%s' % (command, reply.replace('"T"', '"%s"' % token))
        assert ask(ws if logged_in else anonymous, request) == expected, request
    assert in_order([log for *_, log in PROLOGUES if log], log_lines(rt, 2000))
