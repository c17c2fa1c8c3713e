"""The component's export tables: IEC library functions by name, the web server's handlers."""

import json

import pytest

from frame_util import connect, own_log


IEC_FUNCTIONS = [
    "setparameterfun", "setlasterrorfun", "removelocalclientfun", "removealllocalclientsfun", "registerrpfun",
    "registercallbackfun", "getstatefun", "getparameterfun", "getalllocalclientsfun", "call",
    "addlocalclientfun", "fc_setparameter", "fc_setlasterrorstring", "fc_setlasterror", "fc_removelocalclient",
    "fc_removealllocalclients", "fc_registerrp", "fc_registercallback", "fc_msgonchange", "fc_getstate",
    "fc_getparameter", "fc_getalllocalclients", "fc_addlocalclient",
]


def test_every_iec_function_is_found_by_name(brisa):
    rt = brisa()
    for name in IEC_FUNCTIONS:
        reply = rt.console(f"call {name} {{}}")
        assert reply.startswith("OK "), f"{name}: {reply}"
        assert "result" in json.loads(reply[3:])


@pytest.mark.parametrize("protocol,handler_lines", [("KorvelWS", False), ("PeltoWS", True)])
def test_web_server_hands_upgrades_over(brisa, protocol, handler_lines):
    rt = brisa(settings={"CmpBrisa": {"EnableLogger": 1, "PortNr": None}})
    ws = connect(rt, protocol, port=rt.web_port)
    ws.send('{"uuid":"3","alive":1}')
    assert json.loads(ws.recv())["uuid"] == "3"
    ws.close()
    rt.stop()
    own = [line.split(": ", 1)[-1] for line in own_log(rt)]
    assert ("PeltoWS Server request start" in own) == handler_lines
    assert ("PeltoWS Server request ready" in own) == handler_lines
