"""The PLC program's parameter and state functions, called on a PLC task."""

import configparser

import pytest

from brisa import SLOW
from frame_util import call, closed_by_server, connect, own_log

ERR_OUT_OF_RANGE = 0x8301
ERR_RESTART_NEEDED = 0x8600

SETTINGS = {"CmpBrisa": {"EnableLogger": 1, "RefreshTime": 250, "PingRetry": 4, "KATime": 3000}}


def stored(rt, key):
    ini = configparser.ConfigParser(strict=False)
    ini.optionxform = str.lower
    ini.read(rt.ini_path)
    return ini.get("CmpBrisa", key.lower(), fallback=None)


@pytest.mark.parametrize("function", ["fc_getparameter", "getparameterfun"])
def test_get_running_values(brisa, function):
    rt = brisa(settings=SETTINGS)
    expected = [rt.port, 30, 250, 5000, 1000, 4, 3000, 0, 0, 0, 80, 10000]
    assert [call(rt, function, id=i) for i in range(12)] == [{"result": 0, "value": v} for v in expected]


def test_get_from_settings_and_refusals(brisa):
    rt = brisa(settings={"CmpBrisa": {"EnableLogger": 1, "PortNr": None, "MaxClients": 45}})
    # Sharing the web server's port: the running port is the web server's.
    assert call(rt, "fc_getparameter", id=0) == {"result": 0, "value": rt.web_port}
    # From the settings: the stored value, or the default with the settings' "absent" result.
    assert call(rt, "fc_getparameter", id=1, fromSettings=True) == {"result": 0, "value": 45}
    absent = call(rt, "fc_getparameter", id=0, fromSettings=True)
    assert absent["value"] == 8080 and absent["result"] != 0
    for bad in (12, -1):
        assert call(rt, "fc_getparameter", id=bad)["result"] == 2
    assert call(rt, "fc_getparameter", id=1, null_value=True)["result"] == 2
    rt.stop()
    log = "\n".join(own_log(rt))
    assert "Unknown Server Parameter 12 to get." in log
    assert "Unknown Server Parameter -1 to get." in log


# (id, value) -> result, value read back afterwards (None: not checked), stored text (None: nothing stored).
SET_CASES = [
    (1, 31, ERR_OUT_OF_RANGE, 30, None),
    (1, -1, ERR_OUT_OF_RANGE, 30, None),
    (1, 30, 0, 30, "30"),
    (3, -5, 0, -5, "-5"),
    (2, 100, 0, 100, "100"),
    (8, 2, 0, 2, "2"),
    (9, 2, ERR_OUT_OF_RANGE, 0, None),
    (9, 0, 0, 0, "0"),
    (9, 1, ERR_RESTART_NEEDED, 0, "1"),
    (10, 257, ERR_OUT_OF_RANGE, 80, None),
    (10, 80, 0, 80, "80"),
    (10, 256, ERR_RESTART_NEEDED, 80, "256"),
    (11, 500, ERR_RESTART_NEEDED, 10000, "500"),
    (0, 70000, ERR_OUT_OF_RANGE, None, None),
    (12, 1, 2, None, None),
]


KEYS = ["PortNr", "MaxClients", "RefreshTime", "PingTime", "PingInterval", "PingRetry", "KATime", "KAInterval",
        "KARetry", "ConnectionType", "TaskPriority", "TaskInterval"]


@pytest.mark.parametrize("function", ["fc_setparameter", "setparameterfun"])
@pytest.mark.parametrize("pid,value,result,readback,text", SET_CASES)
def test_set_parameter(brisa, function, pid, value, result, readback, text):
    rt = brisa(settings=SETTINGS)
    before = stored(rt, KEYS[pid]) if pid < 12 else None
    assert call(rt, function, id=pid, value=value) == {"result": result}
    if readback is not None:
        assert call(rt, "fc_getparameter", id=pid)["value"] == readback
    if pid < 12:
        assert stored(rt, KEYS[pid]) == (text if text is not None else before)


def test_set_port(brisa):
    rt = brisa(settings=SETTINGS)
    assert call(rt, "fc_setparameter", id=0, value=rt.port) == {"result": 0}
    assert call(rt, "fc_setparameter", id=0, value=rt.port + 1) == {"result": ERR_RESTART_NEEDED}
    assert stored(rt, "PortNr") == str(rt.port + 1)
    rt.stop()
    log = "\n".join(own_log(rt))
    assert f"Server Parameter Port via CoDeSys-Library changed from {rt.port} to {rt.port + 1}. Need restart." in log


def test_set_lines(brisa):
    rt = brisa(settings=SETTINGS)
    call(rt, "fc_setparameter", id=2, value=40)
    call(rt, "fc_setparameter", id=1, value=31)
    call(rt, "fc_setparameter", id=10, value=300)
    call(rt, "fc_setparameter", id=12, value=0)
    rt.stop()
    log = "\n".join(own_log(rt))
    for line in ("Server Parameter RefreshTime via CoDeSys-Library changed from 250 ms to 40 ms.",
                 "Server Parameter MaxClients via CoDeSys-Library could not be set to 31. Allowed: [0, 30].",
                 "Server Parameter TaskPriority via CoDeSys-Library could not be set to 300. "
                 "Allowed: [0=TASKPRIO_MAX, 256=TASKPRIO_IDLE+1].",
                 "Unknown Server Parameter 12 to set."):
        assert line in log


def refused(rt):
    try:
        ws = connect(rt)
    except Exception:
        return True  # closed during the handshake
    return closed_by_server(ws, 20 * SLOW)


def test_max_clients_takes_effect_at_once(brisa):
    rt = brisa(settings=SETTINGS)
    first = connect(rt)
    assert call(rt, "fc_setparameter", id=1, value=1) == {"result": 0}
    assert refused(rt)
    assert call(rt, "fc_setparameter", id=1, value=2) == {"result": 0}
    second = connect(rt)
    for ws in (first, second):
        ws.send('{"uuid":"1","alive":1}')
        assert '"uuid":"1"' in ws.recv()
        ws.close()


def test_without_transport_context(brisa):
    # The port is taken, so the start-up fails and there is no transport context.
    import socket
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        rt = brisa(settings={"CmpBrisa": {"PortNr": blocker.getsockname()[1]}})
        rt.wait_log("Could not initialize the Websocket server")
        assert call(rt, "fc_getparameter", id=1)["result"] == 1
        assert call(rt, "fc_setparameter", id=3, value=7) == {"result": 1}
        assert stored(rt, "PingTime") is None
        assert call(rt, "fc_setparameter", id=11, value=7) == {"result": 0}
        assert stored(rt, "TaskInterval") == "7"
        assert call(rt, "fc_getstate")["result"] == 1
        # The active local clients are the running server's: none to report, the configured ones are.
        assert call(rt, "fc_getalllocalclients", source=0, count=0)["result"] == 1
        configured = call(rt, "fc_getalllocalclients", source=1, count=0)
        assert (configured["result"], configured["count"]) == (0, 0)


def test_client_state(brisa):
    rt = brisa(settings=SETTINGS)
    assert call(rt, "fc_getstate") == {"result": 0, "count": 0, "clients": []}
    clients = [connect(rt) for _ in range(3)]
    state = call(rt, "fc_getstate")
    assert state["result"] == 0 and state["count"] == 3
    assert state["clients"] == [{"addr": "127.0.0.1", "refresh": 250}] * 3
    ex = call(rt, "getstatefun")
    assert ex["count"] == 3 and ex["clients"] == [{"addr": "127.0.0.1", "refresh": 250, "url": ""}] * 3
    assert call(rt, "getstatefun", size=4) == {"result": 0, "count": 3, "clients": []}
    for size in (723, 8404):
        assert call(rt, "fc_getstate", size=size)["result"] == 31
    assert call(rt, "getstatefun", size=724)["result"] == 31
    assert call(rt, "fc_getstate", null_buffer=True)["result"] == 2
    clients[0].close()
    for ws in clients[1:]:
        ws.close()
