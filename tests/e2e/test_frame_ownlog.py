"""The component's own log "BrisaLog" keeps the bounds the component asks for: files of at most 100,000
bytes, three files (BrisaLog.log, BrisaLog.log.1, BrisaLog.log.2), 500 entries in memory, those its
filter drops included."""

import json
import re

from frame_util import connect

MAX_FILE, MAX_FILES, MAX_ENTRIES = 100000, 3, 500
OWN_ENTRY = re.compile(r" log=\d+(?: err=-?\d+)?: ")
OWN_OR_FILTERED = re.compile(r" log=\d+(?: err=-?\d+)?(?: \(dropped\))?: ")


def ask(ws, requests):
    """"get"s of a session without login, sent at once (the request trace holds each whole); their replies."""
    for uuid, path in requests:
        ws.send(json.dumps({"uuid": uuid, "get": {"paths": [path]}}))
    for uuid, _ in requests:
        reply = json.loads(ws.recv())
        assert reply["uuid"] == uuid, reply


def own_files(rt):
    return {p.name: p.stat().st_size for p in (rt.dir / "log").iterdir() if p.name.startswith("BrisaLog")}


def test_own_log_files_and_entries_keep_their_bounds(brisa):
    rt = brisa(settings={"CmpBrisa": {"EnableLogger": 1}})
    rt.wait_log("Init OK")
    ws = connect(rt)
    try:
        # More than three files' worth of long request traces, then more entries than the memory keeps.
        ask(ws, [("long%d" % i, "PLC_PRG." + "x" * 30000) for i in range(40)])
        ask(ws, [("short%d" % i, "PLC_PRG.nosuch") for i in range(2 * MAX_ENTRIES)] + [("newest", "PLC_PRG.newest")])
    finally:
        ws.close()
    files = own_files(rt)
    assert sorted(files) == ["BrisaLog.log", "BrisaLog.log.1", "BrisaLog.log.2"], files
    assert all(size <= MAX_FILE for size in files.values()), files
    current = (rt.dir / "log" / "BrisaLog.log").read_text(errors="replace").splitlines()
    traces = [line for line in current if ": =>" in line]
    assert '"uuid": "newest"' in traces[-1], traces[-1]
    # The console shows the newest 500 entries of the own log, the newest last.
    own = [line for line in json.loads(rt.ok("log 100000")) if OWN_ENTRY.search(line) and "(dropped)" not in line]
    assert len(own) == MAX_ENTRIES
    assert '"uuid": "newest"' in [line for line in own if ": =>" in line][-1]
    assert not any('"uuid": "long' in line for line in own)


def test_own_log_keeps_its_entries_bound_whatever_its_filter(brisa):
    # LogFilter 2 (warnings) drops the request traces and the refusals of the "get"s: they stay in
    # memory flagged, within the log's 500 entries.
    rt = brisa(settings={"CmpBrisa": {"EnableLogger": 1, "LogFilter": 2}})
    rt.wait_log("Init OK")
    ws = connect(rt)
    try:
        ask(ws, [("short%d" % i, "PLC_PRG.nosuch") for i in range(MAX_ENTRIES)] + [("newest", "PLC_PRG.newest")])
    finally:
        ws.close()
    own = [line for line in json.loads(rt.ok("log 100000")) if OWN_OR_FILTERED.search(line)]
    assert len(own) == MAX_ENTRIES
    assert '"uuid": "newest"' in [line for line in own if ": =>" in line][-1]
    current = rt.dir / "log" / "BrisaLog.log"
    assert "PLC_PRG.nosuch" not in (current.read_text() if current.exists() else "")
