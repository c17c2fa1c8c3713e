"""The server task: start, supervision and restart in hook 20, the communication-cycle mode, the stop."""

import json
import time

from brisa import SLOW
from frame_util import closed_by_server, connect, texts


def tasks(rt, name="BrisaTask"):
    return [t for t in json.loads(rt.ok("task list")) if t["name"] == name]


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("condition not reached")


def echo_alive(ws):
    ws.send('{"uuid":"7","alive":1}')
    reply = json.loads(ws.recv())
    assert reply["uuid"] == "7" and "alive" in reply


def test_task_serves_clients(brisa):
    rt = brisa()
    # The task runs on a thread of its own: it may log its start after the runtime's.
    wait_for(lambda: "Brisa Thread started. locale: C" in texts(rt))
    assert [t["status"] & 1 for t in tasks(rt)] == [1]
    ws = connect(rt)
    echo_alive(ws)
    ws.close()


def test_without_task_the_communication_cycle_serves(brisa):
    rt = brisa(settings={"CmpBrisa": {"TaskPriority": 256}})
    rt.wait_log("Init OK")
    assert tasks(rt) == []
    assert not any(t.startswith("Brisa Thread started") for t in texts(rt))
    ws = connect(rt)
    echo_alive(ws)
    ws.close()
    assert rt.stop() == 0
    assert "Server exited cleanly." in texts(rt)


def test_task_exception_is_logged_and_the_task_restarted(brisa):
    rt = brisa(settings={"CmpBrisa": {"EnableLogger": 1}})
    rt.wait_log("Init OK")
    old = tasks(rt)[0]["handle"]
    ws = connect(rt)
    rt.ok("task exception BrisaTask 7")
    rt.wait_log(r"\[10182042\] EXCEPTION err=7: \*EXCEPTION\* <task>BrisaTask</task><code>7</code> <IP>0x[0-9a-f]+</IP> "
                r"<BP>0x[0-9a-f]+</BP> <SP>0x[0-9a-f]+</SP>")
    # The next communication cycles find the task dead and start a new one.
    new = wait_for(lambda: [t for t in tasks(rt) if t["handle"] != old and t["status"] & 1])
    assert len(new) == 1
    wait_for(lambda: texts(rt).count("Brisa Thread started. locale: C") == 2)
    # Connections survive the restart; new ones are served by the new task.
    echo_alive(ws)
    ws2 = connect(rt)
    echo_alive(ws2)
    for w in (ws, ws2):
        w.close()
    assert rt.stop() == 0
    assert "Server exited cleanly." in texts(rt)
    own = (rt.dir / "log" / "BrisaLog.log").read_text()
    assert "EXCEPTION.LastRequest:" in own
    assert "Stopping communication thread..." in own
    assert "Communication thread stopped.(0-0)" in own


def test_stop_with_open_connections(brisa):
    rt = brisa()
    clients = [connect(rt) for _ in range(3)]
    for ws in clients:
        echo_alive(ws)
    assert rt.stop() == 0
    for ws in clients:
        assert closed_by_server(ws, 20 * SLOW)
    lines = texts(rt)
    assert lines.count("Server exited cleanly.") == 1
    assert not any("still running" in t for t in lines)
