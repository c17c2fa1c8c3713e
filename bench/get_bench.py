#!/usr/bin/python3
"""Benchmark of the "get" request: round trips per second and latency percentiles for 1 and
30 concurrent clients against brisa-runtime, with the default TaskInterval and with 0; or two builds
side by side, their runs taken in turn, with one TaskInterval.

    /usr/bin/python3 bench/get_bench.py [--bin-dir build/bin] [--seconds 3] [--clients 1,30]
    /usr/bin/python3 bench/get_bench.py --before DIR --after DIR [--task-interval 0] [--clients 1] [--rounds 5]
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
    args = bench_util.options(__doc__, [("--seconds", float, 3.0), ("--clients", str, "1,30"),
                                        ("--before", str, None, "bin folder of the build before"),
                                        ("--after", str, None, "bin folder of the build after"),
                                        ("--task-interval", int, 0, "TaskInterval of the side-by-side runs"),
                                        ("--rounds", int, 5, "runs of each build, side by side")],
                              bin_dir=os.path.join(bench_util.HERE, "..", "build", "bin"))
    counts = [int(x) for x in args.clients.split(",") if x]
    if args.before or args.after:
        bench_util.compare_table(APP, {"before": args.before, "after": args.after}, counts, args.seconds, args.rounds,
                                 {"TaskInterval": args.task_interval}, "gets/s", get)
        return
    bench_util.rate_table(APP, counts, args.seconds, "gets/s", get)


if __name__ == "__main__":
    main()
