"""The request path of "kWSOPCUA": the checks every handler makes before its work, with their exact
replies and log lines, the dispatcher's replies, keys inside the command's object only, node paths
and the echo of request text into replies and pushes."""

import json

import pytest
import websocket

from bridge_client import ask, connect
from protocol_client import ask_strict, error_tail as error, frame_opcode, no_constant
from request_checks import BAD_TOKEN, LOG_IN, NO_PATHS, NO_TOKEN, browse_checks, check_all, paths_checks, reg_checks, set_checks

# The checks of the commands that only this sub-protocol has (request_checks has the rows).
PROLOGUES = paths_checks("get", "2|Steady") + set_checks("2|Steady") + reg_checks("reg", "2|Steady") + \
    reg_checks("unreg", "2|Steady") + browse_checks(True) + [
    ("reg", '{"paths":"2|Steady","refresh_min":"x","authtoken":"T"}', True,
     '{"paths":"2|Steady","refresh_min":"x","authtoken":"T",'
     + error(13, "Invalid value for 'refresh_min'. Valid range:[0,4294967295]."),
     "Invalid value for 'reg.refresh_min'. Valid range:[0,4294967295]."),
    ("unreg", '{"paths":"2|Nope","authtoken":"T"}', True,
     '{"paths":"2|Nope",' + error(19, "Symbol not registered."), None),
    ("unregall", '{}', False, '{' + LOG_IN, None),
]

UNKNOWN = '"error":{"nr":22,"msg":"Request not supportted."}'
NO_UUID = '"error":{"nr":12,"msg":"Invalid request. No \'uuid\' found."}'
# Request text -> exact reply of the dispatcher.
DISPATCH = [
    ('{"uuid":"1","getinfo":{}}', '{"uuid":"1", ' + UNKNOWN + '}'),
    ('{"uuid":"1","get":[1]}', '{"uuid":"1", ' + UNKNOWN + '}'),
    ('{"uuid":"1","x":{"a":1}}', '{"uuid":"1","x":{"a":1, ' + UNKNOWN + '}}'),
    ('{"uuid":"1","x":{}}', '{"uuid":"1", ' + UNKNOWN + '}'),
    ('{"get":{"paths":"2|Steady"}}', '{"get":{"paths":"2|Steady"}, ' + NO_UUID + '}'),
    ('{"x":1}', '{' + UNKNOWN + '}'),
    ('{uuid:1,x:{}}', '{' + UNKNOWN + '}'),
]


def test_checks_before_the_work(bridge, ua_server):
    rt, ws, token = bridge
    anonymous = connect(rt, ua_server.url)
    check_all(rt, ws, anonymous, token, PROLOGUES)
    for request, reply in DISPATCH:
        assert ask(ws, request) == reply, request
    anonymous.close()


# Keys beside the command's object belong to the request, not to the command.
OUTSIDE = [
    ('{"uuid":"1","set":{"path":"2|Steady","value":3,"authtoken":"T"},"value":99}',
     '{"uuid":"1","set":{"path":"2|Steady","value":"3"}}'),
    ('{"uuid":"1","get":{"paths":"2|Steady","authtoken":"T"},"paths":"2|Int32"}',
     '{"uuid":"1","get":{"paths":"2|Steady","value":3}}'),
    ('{"uuid":"1","get":{"paths":"2|Steady"},"authtoken":"T"}', '{"uuid":"1","get":{"paths":"2|Steady",' + NO_TOKEN),
    ('{"uuid":"1","reg":{"paths":"2|Steady"},"authtoken":"T"}', '{"uuid":"1","reg":{"paths":"2|Steady",' + NO_TOKEN),
    ('{"uuid":"1","unreg":{"paths":"2|Steady"},"authtoken":"T"}',
     '{"uuid":"1","unreg":{"paths":"2|Steady",' + NO_TOKEN),
    ('{"uuid":"1","browse":{"path":""},"authtoken":"T"}', '{"uuid":"1","browse":{"path":"",' + NO_TOKEN),
    ('{"uuid":"1","browse":5,"path":"","authtoken":"T"}', '{"uuid":"1","browse":{' + NO_TOKEN),
]


def test_keys_beside_the_command_are_not_its_keys(bridge):
    _, ws, token = bridge
    for request, reply in OUTSIDE:
        assert ask(ws, request.replace('"T"', '"%s"' % token)) == reply.replace('"T"', '"%s"' % token), request


# Request text that goes back into a reply is strict JSON as sent, else an escaped JSON string.
ECHOES = [
    (b'{"uuid":"1","reg":{"authtoken":{"x":"y"}}}',
     '{"uuid":"1","reg":{"authtoken":"{\\"x\\":\\"y\\"}",' + NO_PATHS),
    (b'{"uuid":"1","unreg":{"paths":"2|a\nb","authtoken":T}}',
     '{"uuid":"1","unreg":{"paths":"2|a\\u000ab",' + error(19, "Symbol not registered.")),
    (b'{"uuid":"1","unreg":{"paths":"2|a\xff","authtoken":"bad"}}',
     '{"uuid":"1","unreg":{"paths":"2|a\\u00ff","authtoken":"bad", ' + BAD_TOKEN),
    (b'{"uuid":"1","reg":{"paths":["2|a\x01"]}}', '{"uuid":"1","reg":{"paths":"[\\"2|a\\u0001\\"]",' + NO_TOKEN),
    (b'{"uuid":"1","get":{"paths":["2|Steady","\n"],"authtoken":T}}',
     '{"uuid":"1","get":{"paths":"[\\"2|Steady\\",\\"\\u000a\\"]","value":1}}'),
    (b'{"uuid":"1","set":{"path":"2|ReadOnly","value":"\xfe\n","authtoken":T}}',
     '{"uuid":"1","set":{"path":"2|ReadOnly","value":"\\u00fe\\u000a",' + error(9, "No right to set the symbol.")),
    (b'{"uuid":"1","set":{"path":"2|Int16","value":x\\y,"authtoken":T}}',
     '{"uuid":"1","set":{"path":"2|Int16","value":"x\\\\y",' + error(11, "Value out of range [-32768, 32767].")),
]


def test_echoes_are_strict_json(bridge):
    _, ws, token = bridge
    for request, reply in ECHOES:
        assert ask_strict(ws, request.replace(b"T}", b'"%s"}' % token.encode())) == reply, request


def recv_strict(ws):
    """The next text frame: valid UTF-8 (checked by the client library) and strict JSON."""
    while True:
        opcode, data = ws.recv_data()
        if opcode == websocket.ABNF.OPCODE_TEXT:
            text = data.decode("utf-8")
            return text, json.loads(text, parse_constant=no_constant)


@pytest.mark.parametrize("uuid,answered", [
    (b"a" * 22 + "\u00e9".encode(), "a" * 22),  # a character is not cut
    (b"b" * 20 + b"\\u00e9", "b" * 20),           # neither is an escape
    (b"c\n\xffd", "c\\u000a\\u00ffd"),             # control characters and other bytes as escapes
    (b"d" * 12 + b"\\uD83D\\uDE00", "d" * 12),      # a surrogate pair is one unit: not cut in two
    (b"e" * 11 + b"\\uD83D\\uDE00x", "e" * 11 + "\\uD83D\\uDE00"),
    (b"f" * 21 + b"\\n", "f" * 21 + "\\n"),       # an escape that fits
])
def test_the_uuid_of_a_registration(bridge, uuid, answered):
    _, ws, token = bridge
    request = b'{"uuid":"%s","reg":{"paths":"2|Steady","authtoken":"%s"}}' % (uuid, token.encode())
    ws.send(request, opcode=frame_opcode(request))
    text, answer = recv_strict(ws)
    assert text == '{"uuid":"%s","reg":{"paths":"2|Steady", "value":1}}' % answered


def test_node_paths_over_255_characters_are_refused(bridge, ua_server):
    _, ws, token = bridge
    ua_server.command("add " + "P" * 253)
    near = "2|" + "P" * 253
    assert ask(ws, '{"uuid":"1","get":{"paths":"%s","authtoken":"%s"}}' % (near, token)).endswith('"value":77}}')
    far = "2|" + "P" * 260
    not_found = error(4, "Symbol not found.")
    for command, body, reply in [
        ("get", '{"paths":"%s","authtoken":"T"}' % far, '{"paths":"%s","authtoken":"T",' % far + not_found),
        ("set", '{"path":"%s","value":5,"authtoken":"T"}' % far,
         '{"path":"%s","value":5,"authtoken":"T",' % far + not_found),
        ("reg", '{"paths":"%s","authtoken":"T"}' % far, '{"paths":"%s","authtoken":"T",' % far + not_found),
        ("unreg", '{"paths":"%s","authtoken":"T"}' % far, '{"paths":"%s",' % far + not_found),
        ("browse", '{"path":"%s","authtoken":"T"}' % far, '{"path":"%s","authtoken":"T",' % far + not_found),
    ]:
        request = '{"uuid":"1","%s":%s}' % (command, body.replace('"T"', '"%s"' % token))
        expected = '{"uuid":"1","%s":%s' % (command, reply.replace('"T"', '"%s"' % token))
        assert ask(ws, request) == expected, command
    # Nothing was written.
    assert ask(ws, '{"uuid":"1","get":{"paths":"%s","authtoken":"%s"}}' % (near, token)).endswith('"value":77}}')


# Node paths as JSON encoders write them: every escape stands for its character.
ESCAPED = [r"2|gr\u00fc\u00dfe", "2|grüße", r"2|gr\u00FC\u00DFe", r"2|a\/b", "2|a/b"]
# Paths that stand for no node path: an escaped NUL, lone surrogates.
NO_PATH = [r"2|a\u0000b", r"2|\ud800", r"2|\udc00x"]


def test_node_paths_are_decoded_as_json_strings(bridge):
    _, ws, token = bridge

    def asks(command, body):
        text = '{"uuid":"1","%s":%s}' % (command, body.replace('"T"', '"%s"' % token))
        return json.loads(ask_strict(ws, text.encode()))[command]

    for path in ESCAPED:
        value = 32 if "b" in path[-1] else 31
        assert asks("get", '{"paths":"%s","authtoken":"T"}' % path) == {"paths": json.loads('"%s"' % path),
                                                                         "value": value}, path
        assert "error" not in asks("set", '{"path":"%s","value":%d,"authtoken":"T"}' % (path, value)), path
        assert asks("reg", '{"paths":"%s","authtoken":"T"}' % path)["value"] == value, path
        assert "error" not in asks("unreg", '{"paths":"%s","authtoken":"T"}' % path), path
    # The folder's children, its path written with escapes.
    names = [c["name"] for c in asks("browse", r'{"path":"2|\u0046older","authtoken":"T"}')["value"]]
    assert "Var" in names
    for path in NO_PATH:
        for command, key in [("get", "paths"), ("set", "path"), ("reg", "paths"), ("browse", "path")]:
            body = '{"%s":"%s","value":1,"authtoken":"T"}' % (key, path)
            assert asks(command, body)["error"] == {"nr": 4, "msg": "Symbol not found."}, (command, path)
        assert asks("unreg", '{"paths":"%s","authtoken":"T"}' % path)["error"]["nr"] == 4, path
