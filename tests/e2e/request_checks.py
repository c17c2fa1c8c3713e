"""The checks that the handlers of every sub-protocol make before their work, as rows of cases:
(command, command value with T for the session token, logged in, the reply behind the command's key
with T for the token, the log line or None). The uuid of every request is "1"."""

import websocket

from protocol_client import ask, error_tail as error, log_lines

NO_TOKEN = error(12, "No 'authtoken' found.")
NO_PATHS = error(12, "No 'paths' found.")
BAD_TOKEN = error(17, "'authtoken' not valid.")
LOG_IN = error(16, "Please log in.")
PATHS_TYPE = error(12, "Invalid type of 'paths'. ARRAY or STRING is expected.")


def login_log(command):
    return "No '%s' allowed without 'login'." % command


def paths_checks(command, path):
    """"get" and "getinfo": the command's members are echoed. "getinfo" logs no line for a missing
    login, a missing or wrong authtoken or "paths"."""
    p = '"%s"' % path
    quiet = command == "getinfo"

    def log(line):
        return None if quiet else line

    rows = [
        ('{"paths":%s}' % p, False, '{"paths":%s,' % p + LOG_IN, log(login_log(command))),
        ('{}', True, '{' + NO_TOKEN, log("%s.'authtoken' not found." % command)),
        ('{"paths":%s}' % p, True, '{"paths":%s,' % p + NO_TOKEN, log("%s.'authtoken' not found." % command)),
        ('{"authtoken":"T"}', True, '{"authtoken":"T",' + NO_PATHS, log("%s.'paths' not found." % command)),
        ('{"authtoken":"bad"}', True, '{"authtoken":"bad",' + NO_PATHS, log("%s.'paths' not found." % command)),
        ('{"paths":%s,"authtoken":"bad"}' % p, True, '{"paths":%s,"authtoken":"bad", ' % p + BAD_TOKEN,
         log("%s.authtoken '***' not valid." % command)),
    ]
    for paths, jtype in (("5", 0), ('{"a":1}', 1), ("[]", 2), ("[1]", 2)):
        rows.append(('{"paths":%s,"authtoken":"T"}' % paths, True, '{"paths":%s,"authtoken":"T",' % paths + PATHS_TYPE,
                     "%s. Invalid token type for 'paths'.(%d)" % (command, jtype)))
    return [(command,) + row for row in rows]


def set_checks(path):
    p = '"%s"' % path
    rows = [
        ('{"path":%s,"value":1}' % p, False, '{"path":%s,"value":1,' % p + LOG_IN, login_log("set")),
        ('{}', True, '{' + NO_TOKEN, "set.authtoken not found."),
        ('{"authtoken":"T"}', True, '{"authtoken":"T",' + error(12, "No 'path' found."), "set.'path' not found."),
        ('{"authtoken":"T","path":%s}' % p, True, '{"authtoken":"T","path":%s,' % p + error(12, "No 'value' found."),
         "set.'value' not found."),
        ('{"path":%s,"value":1,"authtoken":"bad"}' % p, True,
         '{"path":%s,"value":1,"authtoken":"bad", ' % p + BAD_TOKEN, "set.authtoken '***' not valid."),
        ('{"path":5,"value":1,"authtoken":"T"}', True,
         '{"path":5,"value":1,"authtoken":"T",' + error(12, "Invalid type of 'path'. STRING is expected."),
         "set. Invalid token type for 'paths'. STRING expected. (0)"),
    ]
    return [("set",) + row for row in rows]


# The log lines of "reg" and "unreg" that differ.
REG_LOGS = {
    "reg": ("reg. No 'authtoken' and no 'paths' found.", "reg. No 'paths' found.", "reg. No 'authtoken' found."),
    "unreg": ("unreg.no 'paths' and no 'authtoken' not found.", "unreg.paths not found.", "unreg.authtoken not found."),
}


def reg_checks(command, path):
    """"reg" and "unreg": the keys are echoed, "paths" as sent and "authtoken" as a string."""
    p = '"%s"' % path
    neither, no_paths, no_token = REG_LOGS[command]
    invalid = "%s.authtoken '***' not valid." % command
    rows = [
        ('{"paths":%s}' % p, False, '{' + LOG_IN, login_log(command)),
        ('{}', True, '{' + error(12, "No 'paths' and no 'authtoken' found."), neither),
        ('{"authtoken":"T"}', True, '{"authtoken":"T",' + NO_PATHS, no_paths),
        ('{"authtoken":5}', True, '{"authtoken":"5",' + NO_PATHS, no_paths),
        ('{"authtoken":{"a":1}}', True, '{"authtoken":"{\\"a\\":1}",' + NO_PATHS, no_paths),
        ('{"paths":%s}' % p, True, '{"paths":%s,' % p + NO_TOKEN, no_token),
        ('{"paths":5,"refresh_min":1}', True, '{"paths":5,' + NO_TOKEN, no_token),
        ('{"paths":[x]}', True, '{"paths":"[x]",' + NO_TOKEN, no_token),
        ('{"paths":%s,"authtoken":"bad"}' % p, True, '{"paths":%s,"authtoken":"bad", ' % p + BAD_TOKEN, invalid),
        ('{"paths":[1],"refresh_min":1,"authtoken":"bad"}', True, '{"paths":[1],"authtoken":"bad", ' + BAD_TOKEN,
         invalid),
    ]
    for paths, jtype in (("5", 0), ("[]", 2)):
        rows.append(('{"paths":%s,"authtoken":"T"}' % paths, True, '{"paths":%s,"authtoken":"T",' % paths + PATHS_TYPE,
                     "%s. Invalid token type for 'paths'. ARRAY or STRING is expected.(%d)" % (command, jtype)))
    return [(command,) + row for row in rows]


def browse_checks(bridge):
    """"browse": "KorvelWS" and "PeltoWS" refuse a value that is no object and want "path"; "kWSOPCUA"
    finds no keys in such a value and refuses a missing "path" as one of another type."""
    msg = error(12, "Invalid type of 'path'. %sSTRING is expected." % ("" if bridge else "Only "))
    if bridge:
        no_object = ('5', True, '{' + NO_TOKEN, "browse.authtoken not found.")
    else:
        no_object = ('5', True, '{' + error(12, "Invalid type of 'browse'. OBJECT is expected."),
                     "browse. Invalid token type for 'browse'.(0)")
    rows = [
        ('{"path":""}', False, '{"path":"",' + LOG_IN, login_log("browse")),
        no_object,
        ('{}', True, '{' + NO_TOKEN, "browse.authtoken not found."),
        ('{"path":"","authtoken":"bad"}', True, '{"path":"","authtoken":"bad", ' + BAD_TOKEN,
         "browse.authtoken '***' not valid."),
        ('{"authtoken":"T"}', True, '{"authtoken":"T",' + msg,
         "browse. Invalid token type for 'path'.(-1)" if bridge else None),
        ('{"path":5,"authtoken":"T"}', True, '{"path":5,"authtoken":"T",' + msg,
         "browse. Invalid token type for 'path'.(0)"),
    ]
    return [("browse",) + row for row in rows]


def row_lines(rt, start):
    """The texts of the log lines from index start on, less the trace line of each request."""
    return [line.split(": ", 1)[1] for line in log_lines(rt, 100000)[start:] if " REQTRACE " not in line]


def accepted(ws):
    """Returns once the server has answered a ping on ws: the lines it logs after sending the upgrade's
    answer (the connection's accept) are in the log by then."""
    ws.ping(b"accepted")
    while ws.recv_data(control_frame=True) != (websocket.ABNF.OPCODE_PONG, b"accepted"):
        pass


def check_all(rt, ws, anonymous, token, rows):
    """Sends every row's request (from the logged-in session or the other one) and asserts its exact
    reply and that it wrote the row's log line and no other one."""
    for conn in (ws, anonymous):
        accepted(conn)
    for command, body, logged_in, reply, log in rows:
        request = '{"uuid":"1","%s":%s}' % (command, body.replace('"T"', '"%s"' % token))
        expected = '{"uuid":"1","%s":%s' % (command, reply.replace('"T"', '"%s"' % token))
        start = len(log_lines(rt, 100000))
        assert ask(ws if logged_in else anonymous, request) == expected, request
        lines = row_lines(rt, start)
        assert lines == ([log] if log else []), (request, lines)
