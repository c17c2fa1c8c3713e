"""The PLC program's edits of the configured local clients and its view of both lists."""

import configparser

import pytest

from frame_util import call, texts

ERR_RESTART_NEEDED = 0x8600
START = {"LocalClient.1": "192.168.1.10", "LocalClient.2": "10.0.0.2", "LocalClient.3": "10.0.0.3"}


def configured(rt):
    ini = configparser.ConfigParser(strict=False)
    ini.optionxform = str.lower
    ini.read(rt.ini_path)
    out, n = [], 1
    while ini.has_option("CmpBrisa", f"localclient.{n}"):
        out.append(ini.get("CmpBrisa", f"localclient.{n}"))
        n += 1
    return out


@pytest.mark.parametrize("suffix", ["fc_", "fun"])
def test_add_and_remove(brisa, suffix):
    add = "fc_addlocalclient" if suffix == "fc_" else "addlocalclientfun"
    remove = "fc_removelocalclient" if suffix == "fc_" else "removelocalclientfun"
    rt = brisa(settings={"CmpBrisa": dict(START)})
    assert call(rt, add, address="192.168.1.20") == {"result": ERR_RESTART_NEEDED}
    assert call(rt, add, address="10.0.0.2") == {"result": 0}
    for bad in ("abc", "255.255.255.255", ""):
        assert call(rt, add, address=bad) == {"result": 2}
    assert configured(rt) == ["192.168.1.10", "10.0.0.2", "10.0.0.3", "192.168.1.20"]
    assert call(rt, remove, address="10.0.0.2") == {"result": ERR_RESTART_NEEDED}
    assert configured(rt) == ["192.168.1.10", "10.0.0.3", "192.168.1.20"]
    assert call(rt, remove, address="1.2.3.4") == {"result": 0}
    assert configured(rt) == ["192.168.1.10", "10.0.0.3", "192.168.1.20"]
    assert any(t.startswith("AddLocalClient. Invalid IP abc. Error Code:") for t in texts(rt))


@pytest.mark.parametrize("function", ["fc_removealllocalclients", "removealllocalclientsfun"])
def test_remove_all(brisa, function):
    rt = brisa(settings={"CmpBrisa": dict(START)})
    assert call(rt, function) == {"result": ERR_RESTART_NEEDED}
    assert configured(rt) == []
    assert call(rt, function) == {"result": 0}


@pytest.mark.parametrize("function", ["fc_getalllocalclients", "getalllocalclientsfun"])
def test_get_all(brisa, function):
    rt = brisa(settings={"CmpBrisa": dict(START)})
    assert call(rt, "fc_addlocalclient", address="10.0.0.4") == {"result": ERR_RESTART_NEEDED}
    # Size queries and buffers that are too small.
    assert call(rt, function, source=1, count=0) == {"result": 0, "count": 4, "elemSize": 81}
    assert call(rt, function, source=0, count=0) == {"result": 0, "count": 3, "elemSize": 81}
    assert call(rt, function, source=1, count=3) == {"result": 15, "count": 4, "elemSize": 81}
    assert call(rt, function, source=1, count=10, elemSize=15) == {"result": 15, "count": 4, "elemSize": 81}
    assert call(rt, function, source=1, count=10, elemSize=12) == {"result": 15, "count": 4, "elemSize": 81}
    assert call(rt, function, source=1, count=10, null_buffer=True)["result"] == 2
    assert call(rt, function, source=2, count=0)["result"] == 2  # no such list
    # The configured list has the new entry; the active one is what the server read at start.
    full = call(rt, function, source=1, count=10, elemSize=20)
    assert full == {"result": 0, "count": 4, "elemSize": 20,
                    "clients": ["192.168.1.10", "10.0.0.2", "10.0.0.3", "10.0.0.4"]}
    active = call(rt, function, source=0, count=5, elemSize=16)
    assert active == {"result": 0, "count": 3, "elemSize": 16, "clients": ["192.168.1.10", "10.0.0.2", "10.0.0.3"]}


def test_entry_longer_than_the_element(brisa):
    rt = brisa(settings={"CmpBrisa": {"LocalClient.1": "10.0.0.1", "LocalClient.2": "192.168.100.1000"}})
    # The second text needs 17 bytes: the buffer is cleared and the size needed reported.
    assert call(rt, "fc_getalllocalclients", source=1, count=2, elemSize=16) == {
        "result": 15, "count": 2, "elemSize": 17}
    assert call(rt, "fc_getalllocalclients", source=1, count=2, elemSize=17) == {
        "result": 0, "count": 2, "elemSize": 17, "clients": ["10.0.0.1", "192.168.100.1000"]}
    # The active list ended at the text that is no address.
    assert call(rt, "fc_getalllocalclients", source=0, count=0) == {"result": 0, "count": 1, "elemSize": 81}
