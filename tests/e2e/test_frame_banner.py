"""Start-up of the main component: the banner shows the settings as corrected."""

import pytest

from frame_util import banner, component_lines, texts

STARS = "*" * 62
HEAD = [STARS, "                   Korvel WebSockets Server                   ",
        "              WebSockets Interface to CoDeSys and OS data     "]


def init_texts(rt):
    """The component's lines without the server task's start, which its thread logs at any point."""
    return [t for t in texts(rt) if not t.startswith("Brisa Thread started.")]


# Settings of section CmpBrisa (and SysTask) -> lines the banner must show.
CASES = [
    ({"MaxClients": 45, "RefreshTime": -3, "PingTime": -5, "PingInterval": 0, "PingRetry": -1},
     ["      MaxClients : 30", "      RefreshTime : 0 ms", "      PingTime : 5000 ms",
      "      PingInterval : 1000 ms", "      PingRetry : 3"]),
    ({"MaxClients": 0, "PingTime": 0, "PingInterval": 1, "KATime": -1, "KAInterval": -2, "KARetry": -4},
     ["      MaxClients : 0", "      PingTime : 0 ms", "      PingInterval : 1 ms", "      KATime : 0 ms",
      "      KAInterval : 0 ms", "      KARetry : 0"]),
    ({"KATime": 7000, "KAInterval": 500, "KARetry": 2, "RefreshTime": 250},
     ["      KATime : 7000 ms", "      KAInterval : 500 ms", "      KARetry : 2", "      RefreshTime : 250 ms"]),
    ({"ConnectionType": 7}, ["      ConnectionType : WRONG_CONNECTION_TYPE_SET"]),
    ({"TaskPriority": -1}, ["      Comm Cycle: Called every main cycle period."]),
    ({"TaskPriority": 300}, ["      Comm Cycle: Called every main cycle period."]),
    ({"TaskPriority": 0, "TaskInterval": 500},
     ["      Runtime system management task, like scheduler", "      TaskPriority : 0",
      "      TaskInterval : 500 microseconds", "      TaskStackSize : 256 KB"]),
    ({"TaskPriority": 80, "TaskInterval": -1000}, ["      TaskInterval : 10000 microseconds"]),
    ({"TaskPriority": 40}, ["      Realtime task. Reserved for IEC-tasks!", "      TaskPriority : 40"]),
    ({"TaskPriority": 130}, ["      Normal task.", "      TaskPriority : 130"]),
    ({"TaskPriority": 254}, ["      Task with very low priority."]),
    ({"TaskPriority": 255}, ["      Task with lowest priority. Idle with TaskInterval"]),
    ({"SysTask": {"StackSize": 65536}}, ["      TaskStackSize : 192 KB"]),
    ({"SysTask": {"StackSize": 0}}, ["      TaskStackSize : 256 KB"]),
]


def settings_of(case):
    own = {k: v for k, v in case.items() if not isinstance(v, dict)}
    other = {k: v for k, v in case.items() if isinstance(v, dict)}
    return {"CmpBrisa": own, **other}


@pytest.mark.parametrize("case,expected", CASES)
def test_banner_shows_corrected_settings(brisa, case, expected):
    rt = brisa(settings=settings_of(case))
    lines = banner(rt)
    assert lines[:3] == HEAD
    assert lines[3] == f"      Port : {rt.port}"
    for line in expected:
        assert line in lines, f"{line!r} not in {lines}"


def test_banner_defaults_and_order(brisa):
    rt = brisa()
    assert banner(rt) == HEAD + [
        f"      Port : {rt.port}",
        "      ConnectionType : WS Only",
        "      MaxClients : 30",
        "      RefreshTime : 0 ms",
        "      PingTime : 5000 ms",
        "      PingInterval : 1000 ms",
        "      PingRetry : 3",
        "      KATime : 0 ms",
        "      KAInterval : 0 ms",
        "      KARetry : 0",
        "      Task right below realtime tasks.",
        "      TaskPriority : 80",
        "      TaskInterval : 10000 microseconds",
        "      TaskStackSize : 256 KB",
    ]
    lines = init_texts(rt)
    assert lines[lines.index("Init OK") - 1] == STARS


def test_without_own_port_the_banner_shows_the_web_server_port(brisa):
    rt = brisa(settings={"CmpBrisa": {"PortNr": None}})
    assert banner(rt)[3] == f"      Port : {rt.web_port}"
    assert "Init OK" in texts(rt)


def test_local_clients_end_at_the_first_invalid_one(brisa):
    rt = brisa(settings={"CmpBrisa": {"LocalClient.1": "192.168.1.10", "LocalClient.2": "abc",
                                      "LocalClient.3": "10.0.0.1"}})
    lines = banner(rt)
    assert "      LocalClient.1 : 192.168.1.10" in lines
    assert not any("LocalClient.3" in line for line in lines)
    assert ("ERROR", "LocalClient.2 : abc is not valid") in component_lines(rt)


def test_more_than_ten_local_clients(brisa):
    clients = {f"LocalClient.{n}": f"10.0.0.{n}" for n in range(1, 12)}
    rt = brisa(settings={"CmpBrisa": clients})
    lines = banner(rt)
    assert [line for line in lines if "LocalClient." in line] == [
        f"      LocalClient.{n} : 10.0.0.{n}" for n in range(1, 11)]
    assert ("WARNING", "Maximum 10 LocalClients are allowed.") in component_lines(rt)


def test_failed_listen_fails_the_start_up(brisa):
    rt = brisa(settings={"NetTest": {"FailListen": 1}})
    rt.wait_log(r"Could not initialize the Websocket server")
    assert ("ERROR", "      Could not initialize the Websocket server.") in component_lines(rt)
    lines = texts(rt)
    assert "Init OK" not in lines
    assert "kWS_SOCKET init failed." not in lines  # own log only
    assert rt.stop() == 0
    assert "Server exited cleanly." in texts(rt)


def test_port_in_use_fails_the_start_up(brisa):
    import socket
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        rt = brisa(settings={"CmpBrisa": {"PortNr": port}})
        rt.wait_log(r"Could not initialize the Websocket server")
        lines = init_texts(rt)
        assert "Init OK" not in lines
        i = lines.index("      Could not initialize the Websocket server.")
        assert lines[i + 1] == STARS
        # The component stays loaded and stops cleanly.
        assert rt.stop() == 0
        assert "Server exited cleanly." in texts(rt)


def test_secure_websocket_without_tls_support(brisa):
    rt = brisa(settings={"CmpBrisa": {"ConnectionType": 1}, "ComponentManager": {"Hide.1": "TlsCreateContext"}})
    lines = banner(rt)
    assert "      ConnectionType : WS Only" in lines
    assert ("WARNING", "Connection Type WSS_ONLY(1) not supported. Switched to WS_ONLY.") in component_lines(rt)
    assert "Init OK" in texts(rt)


@pytest.mark.parametrize("settings,first,memtrace", [
    ({"EnableLogger": 1}, "Log enabled. Filter: 7FFFFFFF", True),
    ({"EnableLogger": 1, "LogFilter": 1}, "Log enabled. Filter: 1", False),
])
def test_own_log(brisa, settings, first, memtrace):
    from frame_util import own_log
    rt = brisa(settings={"CmpBrisa": settings})
    rt.wait_log("Init OK")
    rt.stop()
    lines = own_log(rt)
    assert lines[0].endswith(": " + first)
    assert any("MEMTRACE" in line for line in lines) == memtrace
    assert any(line.endswith(": Server exited cleanly.") for line in lines)


def test_no_own_log_unless_enabled(brisa):
    from frame_util import own_log
    rt = brisa()
    rt.wait_log("Init OK")
    rt.stop()
    assert own_log(rt) == []
