"""The runtime program: start, console, orderly stop by console and by signal."""

import json
import signal
import time

import pytest


def test_console_and_quit(brisa):
    rt = brisa()
    rt.wait_log(r"\[10182042\] INFO: Init OK")
    lines = json.loads(rt.ok("log 200"))
    assert any("Component CmpBrisa loaded" in line for line in lines)
    assert rt.console("nonsense").startswith("ERR")
    assert rt.console("event state sideways").startswith("ERR")
    for command in ("event state run", "event state stop", "event exception 5", "event exception",
                    "event onlinechange", "event download", "event delete", "event download"):
        rt.ok(command)
    assert rt.stop() == 0
    rt.wait_log(r"Server exited cleanly")
    rt.wait_log(r"Heap: no blocks left")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_in_order(brisa, sig):
    rt = brisa()
    rt.wait_log(r"Init OK")
    assert rt.signal(sig) == 0
    rt.wait_log(r"Runtime stopping \(signal\)")
    rt.wait_log(r"Runtime stopped")


def test_eof_on_stdin_does_not_stop(brisa):
    rt = brisa(stdin_open=False)
    rt.wait_log(r"Init OK")
    time.sleep(0.5)
    assert rt.running()
    assert rt.signal(signal.SIGTERM) == 0


def test_missing_component_is_skipped(brisa):
    rt = brisa(settings={"ComponentManager": {"Component.2": "NoSuchCmp"}})
    rt.wait_log(r"Component NoSuchCmp not loaded")
    rt.wait_log(r"Init OK")
    assert rt.stop() == 0


def test_refused_component_is_unloaded(brisa):
    rt = brisa(settings={"ComponentManager": {"Hide.1": "SettgRemoveKey"}})
    rt.wait_log(r"Component CmpBrisa refused: ImportFunctions returned 16")
    assert not any("Init OK" in line for line in rt.log())
    assert rt.stop() == 0


def test_console_events_reach_the_component(brisa):
    rt = brisa()
    rt.wait_log(r"Init OK")
    rt.ok("event exception 5")
    rt.ok("event exception 6 noapp")
    rt.ok("event exception")
    lines = json.loads(rt.ok("log 100"))
    for text in ("Application Exception.(Code: 5, App: App)", "Application Exception.(Code: 6, App: ??)",
                 "Application Exception."):
        assert any(line.endswith(": " + text) for line in lines), text
    assert rt.stop() == 0


def test_console_task_and_heap_controls(brisa):
    rt = brisa()
    rt.wait_log(r"Brisa Thread started")
    tasks = json.loads(rt.ok("task list"))
    assert "BrisaTask" in [t["name"] for t in tasks]
    rt.ok("task exception BrisaTask 9")
    rt.wait_log(r"\*EXCEPTION\* <task>BrisaTask</task><code>9</code>")
    assert rt.console("task exception NoSuchTask 9").startswith("ERR")
    heap = json.loads(rt.ok("mem"))
    assert heap["CmpBrisa"]["blocks"] > 0
    assert rt.stop() == 0
