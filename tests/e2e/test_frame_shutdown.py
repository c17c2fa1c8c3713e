"""The stop of the component while the server task is busy with a slow request."""

import json
import time

from brisa import SLOW
from frame_util import connect, own_log, texts
from protocol_client import password_hash

# A login check that takes seconds, however busy the machine is (a hash of many iterations would take
# longer than every bound of the stop under load).
APP = {"name": "App", "types": {}, "variables": [], "simulation": [],
       "plc": {"login": {"users": [{"name": "slow", "hash": password_hash("pw")}], "delay_ms": 4000}}}


def wait_own_log(rt, text, timeout=10):
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        if any(text in line for line in own_log(rt)):
            return
        time.sleep(0.02)
    raise AssertionError(f"{text!r} not in the own log")


def test_stop_waits_for_a_slow_service_cycle(brisa):
    rt = brisa(settings={"CmpBrisa": {"EnableLogger": 1}}, app=APP)
    rt.wait_log(r"callback 0 registered \(0\)")
    ws = connect(rt)
    ws.send(json.dumps({"uuid": "1", "login": {"name": "slow", "password": "x"}}))
    wait_own_log(rt, '"login"')
    # The task is inside the login check, longer than the 1000 ms the stop first waits.
    assert rt.stop() == 0
    lines = texts(rt)
    assert "Server exited cleanly." in lines
    assert not any("still running" in t for t in lines)
    own = [line.split(": ", 1)[-1] for line in own_log(rt)]
    assert not any("still running" in t for t in own)
    assert own.index("Brisa Thread finished.") < own.index("Server exited cleanly.")
