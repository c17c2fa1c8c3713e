#!/usr/bin/python3
"""Benchmark of the "set" request: round trips per second and latency percentiles for 1 and 30
concurrent clients writing IEC variables and a parameter through the PLC program's write check and
notification, with the default TaskInterval and with 0.

    /usr/bin/python3 bench/set_bench.py [--bin-dir build/release/bin] [--seconds 3] [--clients 1,30]
"""
import argparse
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

from get_bench import percentile  # noqa: E402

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
            path, value = WRITES[i % len(WRITES)]
            i += 1
            t0 = time.perf_counter()
            reply = c.send_text('{"uuid":"%d","set":{"path":"%s","value":%s,"authtoken":"%s"}}'
                                % (i, path, value, c.token))
            latencies[k].append(time.perf_counter() - t0)
            if '"error"' in reply:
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
    ap.add_argument("--bin-dir", default=os.environ.get("BRISA_BIN_DIR", os.path.join(HERE, "..", "build", "release",
                                                                                       "bin")))
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--clients", default="1,30")
    args = ap.parse_args()
    os.environ["BRISA_BIN_DIR"] = os.path.abspath(args.bin_dir)
    from set_support import Runtime, plc, started  # reads BRISA_BIN_DIR

    app = dict(APP, plc=plc(write_check={"result": 0}, write_notify=True))
    counts = [int(x) for x in args.clients.split(",") if x]
    print("%-22s %7s %10s %9s %9s %9s %9s %6s" % ("TaskInterval", "clients", "sets/s", "p50 ms", "p90 ms",
                                                   "p99 ms", "max ms", "errors"))
    for label, settings in (("default (10000 us)", {}), ("0", {"TaskInterval": 0})):
        settings = dict(settings, MaxClients=max(counts) + 2)
        rt = started(Runtime(app, settings=settings))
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
