"""End-to-end "set" of STRING, WSTRING, ARRAY and structure variables: escapes, non-ASCII texts and
lengths at the limit, shapes of arrays and members of structures, and what the runtime does behind
the write (short writes, another value stored)."""
import json

import pytest

from set_support import plc, read, runtime_fixture, set_raw

APP = {
    "name": "SetValues",
    "types": {
        "Pair": {"struct": [["a", "INT"], ["b", "BOOL"]]},
        "Outer": {"struct": [["x", "DINT"], ["p", "Pair"], ["t", "STRING(5)"], ["arr", "ARRAY[0..1] OF INT"]]},
    },
    "variables": [
        {"name": "PLC_PRG.s3", "type": "STRING(3)"},
        {"name": "PLC_PRG.s10", "type": "STRING(10)"},
        {"name": "PLC_PRG.s255", "type": "STRING(255)"},
        {"name": "PLC_PRG.s300", "type": "STRING(300)"},
        {"name": "PLC_PRG.w10", "type": "WSTRING(10)", "value": "old"},
        {"name": "PLC_PRG.w300", "type": "WSTRING(300)"},
        {"name": "PLC_PRG.a", "type": "ARRAY[1..3] OF INT"},
        {"name": "PLC_PRG.m", "type": "ARRAY[1..2, 0..2] OF BYTE"},
        {"name": "PLC_PRG.c", "type": "ARRAY[1..2, 1..2, 1..2] OF BOOL"},
        {"name": "PLC_PRG.as", "type": "ARRAY[0..1] OF STRING(4)"},
        {"name": "PLC_PRG.ap", "type": "ARRAY[0..1] OF Pair"},
        {"name": "PLC_PRG.p", "type": "Pair"},
        {"name": "PLC_PRG.o", "type": "Outer"},
    ],
    "plc": plc(),
}


rt = runtime_fixture(APP)


def reply(path, value_text, error=None):
    body = '"path":%s,"value":%s' % (json.dumps(path), value_text)
    if error:
        body += ',"error":%s' % error
    return '{"uuid":"1","set":{%s}}' % body


def err(nr, msg, ext=None):
    e = '{"nr":%d,"msg":"%s"' % (nr, msg)
    return e + (',"ext":"%s"}' % ext if ext is not None else "}")


# (path, value as sent, value read back by the console, or the error of the reply)
TEXTS = [
    ("PLC_PRG.s10", '"0123456789"', "0123456789"),
    ("PLC_PRG.s10", '"01234567890"', err(11, "Max. 10 characters are allowed.")),
    ("PLC_PRG.s10", '"caf\u00e9 \\u00e9\\n"', "caf\u00e9 \u00e9\n"),
    ("PLC_PRG.s10", '"a\\\\b\\"c\\/"', "a\\b\"c/"),
    ("PLC_PRG.s10", "12", "12"),
    ("PLC_PRG.s10", '"\u20ac"', "?"),
    ("PLC_PRG.s10", '""', ""),
    # The length is counted after the escapes are decoded.
    ("PLC_PRG.s3", '"\\"\\"\\""', "\"\"\""),
    ("PLC_PRG.s3", '"abcd"', err(11, "Max. 3 characters are allowed.")),
    ("PLC_PRG.s255", '"%s"' % ("x" * 255), "x" * 255),
    ("PLC_PRG.s255", '"%s"' % ("x" * 256), err(11, "Max. 255 characters are allowed.")),
    ("PLC_PRG.s300", '"%s"' % ("y" * 300), "y" * 300),
    ("PLC_PRG.w10", '"\u20ac\u00e4\\"\\\\abcdef"', "\u20ac\u00e4\"\\abcdef"),
    ("PLC_PRG.w10", '"\U0001F600abcdefgh"', "\U0001F600abcdefgh"),
    ("PLC_PRG.w10", '"\U0001F600abcdefghi"', err(11, "Max. 10 wide characters are allowed.")),
    ("PLC_PRG.w10", '"abcdefghijk"', err(11, "Max. 10 wide characters are allowed.")),
    ("PLC_PRG.w10", '""', ""),
    ("PLC_PRG.w10", "7", "7"),
    ("PLC_PRG.w300", '"%s"' % ("\u00e9" * 300), "\u00e9" * 300),
]


@pytest.mark.parametrize("path,text,expected", TEXTS)
def test_texts(rt, client, path, text, expected):
    before = read(rt, path)
    got = set_raw(client, path, text)
    if expected.startswith('{"nr"'):
        quoted = text if text.startswith('"') else '"%s"' % text
        assert got == reply(path, quoted, expected)
        assert read(rt, path) == before
    else:
        assert got == reply(path, text)
        assert read(rt, path) == expected


# (path, value as sent, value read back, or the error)
SHAPES = [
    ("PLC_PRG.a", "[1,-2,3]", [1, -2, 3]),
    ("PLC_PRG.a", "[ 4 , 5 , 6 ]", [4, 5, 6]),
    ("PLC_PRG.a", "[1,2]", err(5, "Could not be set. Error in JSON Object.", "")),
    ("PLC_PRG.a", "[1,2,3,4]", err(5, "Could not be set. Error in JSON Object.", "")),
    ("PLC_PRG.a", "[1,2,70000]", err(5, "Could not be set. Error in JSON Object.", "")),
    ("PLC_PRG.a", '"[1,2,3]"', err(5, "Could not be set. Error in JSON Object.", "")),
    ("PLC_PRG.a", "5", err(13, "Invalid JSON for the value.An Array is expected.")),
    ("PLC_PRG.m", "[[1,2,3],[4,5,6]]", [[1, 2, 3], [4, 5, 6]]),
    ("PLC_PRG.m", "[[1,2],[3,4],[5,6]]", err(5, "Could not be set. Error in JSON Object.", "")),
    ("PLC_PRG.m", "[[1,2,3],[4,5,6,7]]", err(5, "Could not be set. Error in JSON Object.", "")),
    ("PLC_PRG.c", "[[[true,false],[false,true]],[[true,true],[\"FALSE\",false]]]",
     [[[True, False], [False, True]], [[True, True], [False, False]]]),
    ("PLC_PRG.as", '["ab\\"","\u00e9"]', ["ab\"", "\u00e9"]),
    # A number (or a literal) for a STRING element is stored as its text, as in an ARRAY OF STRING parameter.
    ("PLC_PRG.as", '["ab",12]', ["ab", "12"]),
    ("PLC_PRG.as", '["abcde","x"]', err(5, "Could not be set. Error in JSON Object.", "")),
    ("PLC_PRG.ap", '[{"a":1,"b":true},{"A":2,"B":false}]', [{"a": 1, "b": True}, {"a": 2, "b": False}]),
    ("PLC_PRG.ap", '[{"a":1,"b":true},{"b":false,"a":2}]', err(5, "Could not be set. Error in JSON Object.", "")),
    ("PLC_PRG.p", '{"a":-5,"b":true}', {"a": -5, "b": True}),
    ("PLC_PRG.p", '{"a":5}', err(5, "Could not be set. Error in JSON Object. ", "")),
    ("PLC_PRG.p", '{"a":5,"b":1}', err(5, "Could not be set. Error in JSON Object. ", "")),
    ("PLC_PRG.p", '"{\\"a\\":5,\\"b\\":true}"', err(5, "Could not be set. Error in JSON Object. ", "")),
    ("PLC_PRG.p", "5", err(13, "Invalid JSON for the value.An Object is expected.")),
    ("PLC_PRG.o", '{"x":-2147483648,"p":{"a":1,"b":false},"t":"hi","arr":[7,8]}',
     {"x": -2147483648, "p": {"a": 1, "b": False}, "t": "hi", "arr": [7, 8]}),
    ("PLC_PRG.o", '{"x":1,"p":{"a":1,"b":false},"t":"toolong","arr":[7,8]}',
     err(5, "Could not be set. Error in JSON Object. ", "")),
    ("PLC_PRG.o", '{"x":1,"p":{"a":1,"b":false},"t":"hi","arr":[7,8,9]}',
     err(5, "Could not be set. Error in JSON Object. ", "")),
]


@pytest.mark.parametrize("path,text,expected", SHAPES)
def test_arrays_and_structures(rt, client, path, text, expected):
    before = read(rt, path)
    got = set_raw(client, path, text)
    if isinstance(expected, str):
        assert got == reply(path, text, expected)
        assert read(rt, path) == before
    else:
        assert got == reply(path, text)
        assert read(rt, path) == expected


# What the runtime does behind the write: (path, value, injection, reply's error)
BEHIND = [
    ("PLC_PRG.a", "[1,2,3]", "short 4", err(20, "4 Bytes written instead of 6 Bytes.")),
    ("PLC_PRG.p", '{"a":1,"b":true}', "short 1", err(20, "1 Bytes written instead of 4 Bytes.")),
    ("PLC_PRG.s10", '"abc"', "short 2", err(20, "2 Bytes written instead of 11 Bytes.")),
    ("PLC_PRG.s10", '"abc"', "other", '{"nr":5,"msg":"Another value read than to set.","ext":""}'),
    ("PLC_PRG.w10", '"w\\"x"', "other", '{"nr":5,"msg":"Another value read than to set.","ext":""}'),
]


@pytest.mark.parametrize("path,text,form,error", BEHIND)
def test_what_the_runtime_does_behind_the_write(rt, client, path, text, form, error):
    assert rt.command("iec inject IecVarAccSetValue3 %s %s" % (path, form)) == "OK"
    try:
        got = json.loads(set_raw(client, path, text))["set"]
    finally:
        assert rt.command("iec inject IecVarAccSetValue3 %s 0" % path) == "OK"
    assert got["error"] == json.loads(error)
    if form == "other":
        # The read-back is echoed, escaped as JSON: the first byte's lowest bit flipped.
        assert got["value"] == read(rt, path)
        assert got["value"] == {"PLC_PRG.s10": "`bc", "PLC_PRG.w10": "v\"x"}[path]


def test_short_read_back_with_result_0_agrees(rt, client):
    assert rt.command("iec inject IecVarAccGetValue3 PLC_PRG.s10 short 1") == "OK"
    try:
        assert set_raw(client, "PLC_PRG.s10", '"zz"') == reply("PLC_PRG.s10", '"zz"')
    finally:
        rt.command("iec inject IecVarAccGetValue3 PLC_PRG.s10 0")
    assert read(rt, "PLC_PRG.s10") == "zz"


@pytest.mark.parametrize("path,text,msg", [
    ("PLC_PRG.s300", '"abc"', "Could not allocate memory for 301 Bytes."),
    ("PLC_PRG.w300", '"abc"', "Could not allocate memory for 602 Bytes."),
    ("PLC_PRG.p", '{"a":1,"b":true}', "Could not allocate memory for 8 Bytes for the structure members."),
])
def test_no_memory_for_an_image(rt, client, path, text, msg):
    before = read(rt, path)
    assert rt.command("mem fail 1") == "OK"
    got = set_raw(client, path, text)
    assert got == reply(path, text, err(6, msg))
    assert read(rt, path) == before


ODD = ["null", "[1]", "[[[[1]]]]", '{"a":{"b":[1,{"c":2}]}}', '"\\u0000"', '"\\ud83d"', '"\\udc00x"', '"\\t\\n\\u001f"',
       "1e999999", "-1e-999999", '"%s"' % ("\\\"" * 3000), "[" + ",".join(['"x"'] * 400) + "]", '""', "{}", "[]"]


@pytest.mark.parametrize("path", ["PLC_PRG.s3", "PLC_PRG.w10", "PLC_PRG.a", "PLC_PRG.m", "PLC_PRG.as", "PLC_PRG.p",
                                  "PLC_PRG.o", "PLC_PRG.ap"])
def test_odd_values_get_a_valid_reply(rt, client, path):
    for text in ODD:
        body = json.loads(set_raw(client, path, text))["set"]
        assert body["path"] == path and set(body) <= {"path", "value", "error"}
    # The connection still serves.
    assert set_raw(client, "PLC_PRG.s10", '"ok"') == reply("PLC_PRG.s10", '"ok"')
