#!/usr/bin/python3
"""Benchmark of the "set" request: round trips per second and latency percentiles for 1 and 30
concurrent clients writing IEC variables and a parameter through the PLC program's write check and
notification, with the default TaskInterval and with 0.

    /usr/bin/python3 bench/set_bench.py [--bin-dir build/release/bin] [--seconds 3] [--clients 1,30]
"""
import json

import bench_util

APP = {
    "name": "SetBench",
    "types": {"Pair": {"struct": [["a", "INT"], ["b", "REAL"]]}},
    "variables": [
        {"name": "PLC_PRG.i", "type": "INT"},
        {"name": "PLC_PRG.s", "type": "STRING(40)"},
        {"name": "PLC_PRG.arr", "type": "ARRAY[0..99] OF DINT"},
        {"name": "PLC_PRG.st", "type": "Pair"},
    ],
    "parameterserver": {"namespaces": [{"name": "Motors", "parameters": [
        {"name": "Speed", "type": "INT", "min": 0, "max": 3000}]}]},
}

WRITES = [("PLC_PRG.i", "1234"), ("PLC_PRG.s", '"benchmark \\"set\\""'), ("PLC_PRG.arr", json.dumps(list(range(100)))),
          ("PLC_PRG.st", '{"a":1,"b":2.5}'), ("Motors:Speed", "1500")]


def write(c, i):
    path, value = WRITES[i % len(WRITES)]
    reply = c.send_text('{"uuid":"%d","set":{"path":"%s","value":%s,"authtoken":"%s"}}'
                        % (i + 1, path, value, c.token))
    return '"error"' not in reply


def main():
    args = bench_util.options(__doc__, [("--seconds", float, 3.0), ("--clients", str, "1,30")])
    from set_support import plc, started  # reads BRISA_BIN_DIR

    app = dict(APP, plc=plc(write_check={"result": 0}, write_notify=True))
    counts = [int(x) for x in args.clients.split(",") if x]
    bench_util.rate_table(app, counts, args.seconds, "sets/s", write, ready=started)


if __name__ == "__main__":
    main()
