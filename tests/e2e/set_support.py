"""Shared parts of the "set" tests: a runtime with a PLC program, and a client that sends "set"."""
import json

from brisa import plc_started as started  # noqa: F401  (re-exported)
from get_support import Client, PASSWORD, USER, Runtime, password_hash, running, runtime_fixture  # noqa: F401


def plc(**parts):
    """The "plc" object of an application: the login check and the given parts."""
    p = {"login": {"users": [{"name": USER, "hash": password_hash(PASSWORD)}]}}
    p.update(parts)
    return p


def set_raw(client, path, value_text, uuid="1", token=None):
    """Sends a "set" with the value's JSON text as it stands; returns the reply text (valid JSON)."""
    return client.raw("set", token, uuid, path=json.dumps(path, ensure_ascii=False), value=value_text)


def set_value(client, path, value):
    return json.loads(set_raw(client, path, json.dumps(value, ensure_ascii=False)))["set"]


def read(rt, path):
    """The variable's value as the runtime's console reads it."""
    reply = rt.command("read " + path)
    assert reply.startswith("OK "), reply
    return json.loads(reply[3:])


def plc_last(rt, function):
    reply = rt.command("plc last " + function)
    assert reply.startswith("OK "), reply
    return json.loads(reply[3:])
