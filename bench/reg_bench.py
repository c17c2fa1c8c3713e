#!/usr/bin/python3
"""Benchmark of registrations: "upd" pushes per second against the limit of one push per session and
service cycle, change-to-push latency and server CPU time per push; then "reg"/"unreg" churn with the
component's heap at start and end.

    /usr/bin/python3 bench/reg_bench.py [--bin-dir build/release/bin] [--clients 30] [--seconds 10]
                                        [--churn-seconds 300]
"""
import argparse
import json
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

N_SCALARS = 100
N_ARRAY = 1000
PERIOD_MS = 10  # the PLC task's cycle: every value changes every cycle

APP = {
    "name": "RegBench",
    "types": {"Pair": {"struct": [["a", "INT"], ["b", "REAL"], ["t", "STRING(20)"]]}},
    "variables": [{"name": "PLC_PRG.v%d" % i, "type": "INT"} for i in range(N_SCALARS)] + [
        {"name": "PLC_PRG.arr", "type": "ARRAY[0..%d] OF INT" % (N_ARRAY - 1)},
        {"name": "PLC_PRG.probe", "type": "DINT"},
        {"name": "PLC_PRG.st", "type": "Pair"},
        {"name": "PLC_PRG.txt", "type": "STRING(40)", "value": "churn"},
    ],
    "simulation": [{"name": "PLC_PRG.v%d" % i, "increment": 1, "period_ms": PERIOD_MS} for i in range(N_SCALARS)] +
                  [{"name": "PLC_PRG.arr[%d]" % i, "increment": 1, "period_ms": PERIOD_MS} for i in range(N_ARRAY)],
}

PROBE = re.compile(r'"paths":\["PLC_PRG\.probe"\],"value":(-?\d+)')


def percentile(values, p):
    if not values:
        return float("nan")
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return values[k]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def heap(rt):
    return json.loads(rt.command("mem")[3:]).get("CmpBrisa", {"blocks": 0, "bytes": 0})


def pushes(rt, n_clients, seconds):
    clients = [rt.client() for _ in range(n_clients)]
    for c in clients:
        for p in ["PLC_PRG.v%d" % i for i in range(N_SCALARS)] + ["PLC_PRG.arr", "PLC_PRG.probe"]:
            c.n += 1
            c.ws.send(json.dumps({"uuid": str(c.n), "reg": {"paths": p, "authtoken": c.token}}))
            while True:  # pushes of earlier registrations may come first
                msg = json.loads(c.ws.recv())
                if msg.get("uuid") == str(c.n):
                    assert "value" in msg["reg"], msg
                    break
    sent = {}
    counts = [0] * n_clients
    latencies = []
    lock = threading.Lock()
    stop = threading.Event()

    def reader(k):
        ws = clients[k].ws
        ws.settimeout(2)
        while not stop.is_set():
            try:
                text = ws.recv()
            except Exception:
                continue
            now = time.perf_counter()
            if text.startswith('{"upd"'):
                counts[k] += 1
                m = PROBE.search(text)
                if m:
                    with lock:
                        t0 = sent.get(int(m.group(1)))
                        if t0 is not None:
                            latencies.append(now - t0)

    threads = [threading.Thread(target=reader, args=(k,), daemon=True) for k in range(n_clients)]
    for t in threads:
        t.start()
    time.sleep(1.0)  # settle: every registration has had its first pushes
    base = list(counts)
    pid = rt.rt.proc.pid
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    seq = 0
    while time.monotonic() - t0 < seconds:
        seq += 1
        with lock:
            sent[seq] = time.perf_counter()
        rt.command("write PLC_PRG.probe %d" % seq)
        time.sleep(0.1)
    elapsed = time.monotonic() - t0
    cpu1 = cpu_seconds(pid)
    total = sum(counts) - sum(base)
    stop.set()
    for t in threads:
        t.join(5)
    for c in clients:
        c.close()
    return total / elapsed, (cpu1 - cpu0) / total if total else float("nan"), sorted(latencies), seq


def churn(rt, seconds):
    c = rt.client()
    cases = [["PLC_PRG.st", "a", "t"], "PLC_PRG.st", "PLC_PRG.arr", "PLC_PRG.txt", "PLC_PRG.v1"]
    pid = rt.rt.proc.pid
    rounds = 0
    start = None
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        for paths in cases:
            for cmd in ("reg", "unreg"):
                c.n += 1
                body = {"paths": paths if cmd == "reg" else (paths[0] if isinstance(paths, list) else paths),
                        "authtoken": c.token}
                c.ws.send(json.dumps({"uuid": str(c.n), cmd: body}))
                while json.loads(c.ws.recv()).get("uuid") != str(c.n):
                    pass
        rounds += 1
        if start is None:
            start = (heap(rt), rss_kb(pid))
    end = (heap(rt), rss_kb(pid))
    c.close()
    return rounds, start, end


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin-dir", default=os.environ.get("BRISA_BIN_DIR", os.path.join(HERE, "..", "build", "release",
                                                                                      "bin")))
    ap.add_argument("--clients", type=int, default=30)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--churn-seconds", type=float, default=300.0)
    args = ap.parse_args()
    os.environ["BRISA_BIN_DIR"] = os.path.abspath(args.bin_dir)
    from get_support import Runtime  # reads BRISA_BIN_DIR

    # Clients that wait for their turn to register stay silent: no keep-alive closes them.
    rt = Runtime(APP, settings={"MaxClients": 30, "PingTime": 0})
    try:
        rate, cpu, lat, probes = pushes(rt, args.clients, args.seconds)
        limit = args.clients * 1000.0 / PERIOD_MS
        ms = [x * 1000.0 for x in lat]
        print("pushes: %d clients x (%d scalars + %d-element array), all changing every %d ms"
              % (args.clients, N_SCALARS, N_ARRAY, PERIOD_MS))
        print("  upd/s %.0f (limit one per session per cycle: %.0f/s, %.0f%%)" % (rate, limit, 100.0 * rate / limit))
        print("  server CPU per push %.1f us" % (cpu * 1e6))
        print("  change-to-push latency of %d probe writes x %d clients (%d pushes): p50 %.1f ms, p90 %.1f ms, "
              "p99 %.1f ms, max %.1f ms" % (probes, args.clients, len(ms), percentile(ms, 50), percentile(ms, 90),
                                            percentile(ms, 99), ms[-1] if ms else float("nan")))
        sys.stdout.flush()
        rounds, start, end = churn(rt, args.churn_seconds)
        print("churn: %d rounds of 5 reg/unreg pairs in %.0f s" % (rounds, args.churn_seconds))
        print("  CmpBrisa heap after the first round: %d blocks, %d bytes; at the end: %d blocks, %d bytes"
              % (start[0]["blocks"], start[0]["bytes"], end[0]["blocks"], end[0]["bytes"]))
        print("  process RSS after the first round: %d kB; at the end: %d kB" % (start[1], end[1]))
    finally:
        rt.stop()


if __name__ == "__main__":
    main()
