"""The registry pools: cached ParameterServer namespaces are released at the stop."""

from frame_util import own_log, texts
from get_support import Client, PASSWORD, USER, password_hash

APP = {
    "name": "PoolApp", "types": {}, "variables": [], "simulation": [],
    "plc": {"login": {"users": [{"name": USER, "hash": password_hash(PASSWORD)}]}},
    "parameterserver": {"namespaces": [
        {"name": "Motors", "parameters": [{"name": "Speed", "type": "INT", "value": 1500},
                                          {"name": "Name", "type": "STRING(30)", "value": "m1"}]},
        {"name": "Net", "parameters": [{"name": "Port", "type": "UINT", "value": 502}]},
    ]},
}


def test_cached_namespaces_are_freed_at_the_stop(brisa):
    rt = brisa(settings={"CmpBrisa": {"EnableLogger": 1}}, app=APP)
    rt.wait_log(r"callback 0 registered \(0\)")
    client = Client(rt.port)
    assert client.get("Motors:Speed")["value"] == 1500
    assert client.get("Net:Port")["value"] == 502
    client.close()
    assert rt.stop() == 0
    own = [line.split(": ", 1)[-1] for line in own_log(rt)]
    assert sum(t.startswith("DP_Mem_2: to deallocate") for t in own) == 2
    assert sum(t.startswith("DP_Mem_1: to deallocate") for t in own) >= 2
    assert sum(t.startswith("MemPool1: to deallocate") for t in own) == 1
    assert sum(t.startswith("MemPool3: to deallocate") for t in own) == 1
    assert any("Heap: no blocks left" in line for line in rt.log())
    assert "Server exited cleanly." in texts(rt)
