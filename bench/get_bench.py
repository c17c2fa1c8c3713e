#!/usr/bin/python3
"""Benchmark of the "get" request: round trips per second and latency percentiles for 1 and
30 concurrent clients against brisa-runtime, with the default TaskInterval and with 0.

    /usr/bin/python3 bench/get_bench.py [--bin-dir build/bin] [--seconds 3] [--clients 1,30]
"""
import os

import bench_util

APP = {
    "name": "BenchApp",
    "types": {"Pair": {"struct": [["a", "INT"], ["b", "REAL"]]}},
    "variables": [
        {"name": "PLC_PRG.i", "type": "INT", "value": 42},
        {"name": "PLC_PRG.s", "type": "STRING(40)", "value": "benchmark"},
        {"name": "PLC_PRG.arr", "type": "ARRAY[0..99] OF DINT"},
        {"name": "PLC_PRG.st", "type": "Pair", "value": {"a": 1, "b": 2.5}},
    ],
    "parameterserver": {"namespaces": [{"name": "Motors", "parameters": [
        {"name": "Speed", "type": "INT", "value": 1500}, {"name": "Name", "type": "STRING(20)", "value": "m1"}]}]},
}

PATHS = ["PLC_PRG.i", "PLC_PRG.s", "PLC_PRG.arr", "PLC_PRG.st", "Motors:Speed"]


def get(c, i):
    return '"value":' in c.get_raw(PATHS[i % len(PATHS)])


def main():
    args = bench_util.options(__doc__, [("--seconds", float, 3.0), ("--clients", str, "1,30")],
                              bin_dir=os.path.join(bench_util.HERE, "..", "build", "bin"))
    counts = [int(x) for x in args.clients.split(",") if x]
    bench_util.rate_table(APP, counts, args.seconds, "gets/s", get)


if __name__ == "__main__":
    main()
