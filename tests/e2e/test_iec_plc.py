"""The simulated application and PLC program through the runtime program's console."""

import json
import time

from brisa import SLOW, eventually
from protocol_client import ask, connect, password_hash

APP = {
    "name": "IecApp",
    "types": {"P": {"struct": [["x", "INT"], ["s", "STRING(4)"]]}},
    "variables": [
        {"name": "PLC_PRG.n", "type": "UDINT", "value": 0},
        {"name": "PLC_PRG.p", "type": "ARRAY[-1..0] OF P", "value": [{"x": 1, "s": "ab"}]},
        {"name": "PLC_PRG.r", "type": "LREAL", "value": "-inf"},
    ],
    "simulation": [{"name": "PLC_PRG.n", "increment": 3, "period_ms": 10}],
    "plc": {"start_delay_ms": 50,
            "login": {"users": [{"name": "u", "hash": password_hash("pw")}]}},
}


def test_values_simulation_and_writes(brisa):
    rt = brisa(app=APP)
    assert eventually(lambda: int(rt.ok("read PLC_PRG.n")) > 0)
    assert int(rt.ok("read PLC_PRG.n")) % 3 == 0
    assert json.loads(rt.ok("read PLC_PRG.p")) == [{"x": 1, "s": "ab"}, {"x": 0, "s": ""}]
    assert rt.ok("read PLC_PRG.r") == '"-inf"'
    cases = [
        ("PLC_PRG.p[0].s", '"toolong"', '"tool"'),
        ("plc_prg.P[-1].X", "-5", "-5"),
        ("PLC_PRG.r", "1.25", "1.25"),
    ]
    for path, value, expected in cases:
        rt.ok(f"write {path} {value}")
        assert rt.ok(f"read {path}") == expected, path
    for bad in ("write PLC_PRG.p[1].x 1", "write PLC_PRG.p[0].x 40000", "write PLC_PRG.p[0] 1",
                "read PLC_PRG.nope", "write PLC_PRG.r {"):
        assert rt.console(bad).startswith("ERR "), bad


def test_calls_run_on_the_plc_task(brisa):
    rt = brisa(app=APP)
    # A PLC task is never the server task: set-last-error is refused there.
    assert json.loads(rt.ok('call fc_setlasterror {"code": -7}')) == {"result": 22}
    assert json.loads(rt.ok('call fc_getparameter {"id": 0}')) == {"result": 0, "value": rt.port}
    assert json.loads(rt.ok('call fc_registercallback {"kind": 9, "function": "Login"}')) == {"result": 24}
    for bad in ('call fc_getparameter [1]', 'call fc_getparameter {"id": "x"}', 'call fc_setlasterror {',
                'call fc_getparameter {"id": 1e99}', 'call fc_setparameter {"id": 2, "value": 0.5}'):
        assert rt.console(bad).startswith("ERR "), bad
    assert json.loads(rt.ok('call fc_getparameter {"id": 1}'))["result"] == 0  # the PLC task still runs
    assert rt.console('call no_such_function {}').startswith("ERR ")


def test_callbacks_registered_again_after_an_application_change(brisa):
    rt = brisa(app=APP)
    registered = r"PLC: callback 0 registered \(0\)"
    rt.wait_log(registered)
    for event in ("download", "onlinechange"):
        start = len(rt.log())
        rt.ok(f"event {event}")
        rt.wait_log(registered, start=start)
    start = len(rt.log())
    rt.ok("event delete")
    assert rt.console("read PLC_PRG.n").startswith("ERR ")
    time.sleep(0.2 * SLOW)
    assert not any("callback 0 registered" in line for line in rt.log()[start:])


def test_login_check_registered_with_an_instance(brisa):
    app = dict(APP, plc={"start_delay_ms": 50, "login": {
        "users": [{"name": "u", "hash": password_hash("pw")}], "refuse_result": 9, "instance": True}})
    rt = brisa(app=app)
    rt.wait_log(r"PLC: callback 0 registered \(0\)")
    ws = connect(rt, "own", "KorvelWS")
    ok = json.loads(ask(ws, '{"uuid":"1","login":{"name":"U","password":"pw"}}'))
    assert len(ok["login"]["authtoken"]) == 22
    refused = json.loads(ask(ws, '{"uuid":"2","login":{"name":"u","password":"x"}}'))
    assert refused["login"]["error"]["ext"] == "9"
    ws.close()
