#!/usr/bin/python3
"""Benchmark of the "get" request: round trips per second and latency percentiles for 1 and
30 concurrent clients against brisa-runtime, with the default TaskInterval and with 0.

    /usr/bin/python3 bench/get_bench.py [--bin-dir build/bin] [--seconds 3] [--clients 1,30]
"""
import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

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


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def run_clients(rt, n_clients, seconds):
    clients = [rt.client() for _ in range(n_clients)]
    latencies = [[] for _ in range(n_clients)]
    errors = [0] * n_clients
    start = threading.Barrier(n_clients + 1)
    stop_at = [0.0]

    def work(k):
        c = clients[k]
        start.wait()
        i = 0
        while time.monotonic() < stop_at[0]:
            path = PATHS[i % len(PATHS)]
            i += 1
            t0 = time.perf_counter()
            reply = c.get_raw(path)
            latencies[k].append(time.perf_counter() - t0)
            if '"value":' not in reply:
                errors[k] += 1

    threads = [threading.Thread(target=work, args=(k,)) for k in range(n_clients)]
    for t in threads:
        t.start()
    stop_at[0] = time.monotonic() + seconds
    t_start = time.monotonic()
    start.wait()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t_start
    for c in clients:
        c.close()
    all_lat = sorted(x for lst in latencies for x in lst)
    return len(all_lat) / elapsed, all_lat, sum(errors)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin-dir", default=os.environ.get("BRISA_BIN_DIR", os.path.join(HERE, "..", "build", "bin")))
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--clients", default="1,30")
    args = ap.parse_args()
    os.environ["BRISA_BIN_DIR"] = os.path.abspath(args.bin_dir)
    from get_support import Runtime  # reads BRISA_BIN_DIR

    counts = [int(x) for x in args.clients.split(",") if x]
    print("%-22s %7s %10s %9s %9s %9s %9s %6s" % ("TaskInterval", "clients", "gets/s", "p50 ms", "p90 ms",
                                                   "p99 ms", "max ms", "errors"))
    for label, settings in (("default (10000 us)", {}), ("0", {"TaskInterval": 0})):
        settings = dict(settings, MaxClients=max(counts) + 2)
        rt = Runtime(APP, settings=settings)
        try:
            for n in counts:
                rate, lat, errors = run_clients(rt, n, args.seconds)
                ms = [x * 1000.0 for x in lat]
                print("%-22s %7d %10.1f %9.2f %9.2f %9.2f %9.2f %6d" % (
                    label, n, rate, percentile(ms, 50), percentile(ms, 90), percentile(ms, 99),
                    ms[-1] if ms else float("nan"), errors))
                sys.stdout.flush()
        finally:
            rt.stop()


if __name__ == "__main__":
    main()
