#!/usr/bin/python3
"""Benchmark of registrations: change-to-push latency of a probe among steady registrations; "upd"
pushes against the limit of one push per session and service cycle, the server task's work per cycle
and the "updmsg" latency while every registration changes in every cycle; the same for one session;
then "reg"/"unreg" churn with the component's heap at start and end.

    /usr/bin/python3 bench/reg_bench.py [--bin-dir build/release/bin] [--clients 30] [--seconds 10]
                                        [--churn-seconds 300] [--runs steady,flood,korvel,one,churn]

"korvel" is the flood with "KorvelWS" clients and no message list.

Every client's reader runs from before its registrations; the measured window starts once all
registrations are answered and one settling second has passed.
"""
import argparse
import json
import os
import re
import sys
import threading
import time

from bench_util import HERE, cpu_seconds, percentile, thread_cpu

N_SCALARS = 100
PERIOD_MS = 10  # the PLC task's cycle and the server's TaskInterval
PROBE_EVERY_S = 0.1
MSG_EVERY_S = 0.2

STEADY = ["PLC_PRG.s%d" % i for i in range(N_SCALARS)]
FLOOD = ["PLC_PRG.v%d" % i for i in range(N_SCALARS)]


def app(password_hash, user, password):
    return {
        "name": "RegBench",
        "types": {"Pair": {"struct": [["a", "INT"], ["b", "REAL"], ["t", "STRING(20)"]]}},
        "variables": [{"name": p, "type": "INT"} for p in STEADY + FLOOD] + [
            {"name": "PLC_PRG.arr", "type": "ARRAY[0..999] OF INT"},
            {"name": "PLC_PRG.probe", "type": "DINT"},
            {"name": "PLC_PRG.st", "type": "Pair"},
            {"name": "PLC_PRG.txt", "type": "STRING(40)", "value": "churn"},
        ],
        "simulation": [{"name": p, "increment": 1, "period_ms": PERIOD_MS} for p in FLOOD],
        "plc": {"login": {"users": [{"name": user, "hash": password_hash(password)}]},
                "messages": [{"kind": 4, "fields": [["Text", "STRING(10)"], ["Prio", "INT"]], "capacity": 5,
                              "records": [["m0", 1]]}]},
    }


PROBE = re.compile(r'"paths":\["PLC_PRG\.probe"\],"value":(-?\d+)')
MSG = re.compile(r'"updmsg":\{"kind":4,"msgs":\[\{"Text":"m(\d+)"')


def server_task_cpu(before, after):
    """(user, system) CPU seconds of the server task between two snapshots: the thread named after it, or
    (for runtime programs that do not name their threads) the busiest one."""
    deltas = {tid: (after[tid][0], (after[tid][1][0] - before[tid][1][0], after[tid][1][1] - before[tid][1][1]))
              for tid in after if tid in before}
    named = [d for name, d in deltas.values() if name == "BrisaTask"]
    return named[0] if named else max((d for _, d in deltas.values()), key=sum)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def heap(rt):
    return json.loads(rt.command("mem")[3:]).get("CmpBrisa", {"blocks": 0, "bytes": 0})


class Reader(threading.Thread):
    """Reads one client's frames from before its first registration: replies, pushes, latencies."""

    def __init__(self, client, marks):
        super().__init__(daemon=True)
        self.c = client
        self.marks = marks  # shared: {"probe": {seq: t}, "msg": {seq: t}}
        self.replies = set()
        self.upd = 0
        self.probe_lat = []
        self.msg_lat = []
        self.stop = threading.Event()
        self.cond = threading.Condition()

    def run(self):
        ws = self.c.ws
        ws.settimeout(1)
        while not self.stop.is_set():
            try:
                text = ws.recv()
            except Exception:
                continue
            now = time.perf_counter()
            if text.startswith('{"upd"'):
                self.upd += 1
                self.latency(PROBE, text, "probe", self.probe_lat, now)
                continue
            if self.latency(MSG, text, "msg", self.msg_lat, now):
                continue
            uuid = json.loads(text).get("uuid")
            with self.cond:
                self.replies.add(uuid)
                self.cond.notify_all()

    def latency(self, pattern, text, kind, into, now):
        """True when the text is a push of that kind; its latency is kept when its change was marked."""
        m = pattern.search(text)
        if not m:
            return False
        t0 = self.marks[kind].get(int(m.group(1)))
        if t0 is not None:
            into.append(now - t0)
        return True

    def ask_all(self, requests):
        """Sends the requests back to back; waits for all their replies."""
        uuids = []
        for command, body in requests:
            self.c.n += 1
            uuids.append(str(self.c.n))
            self.c.ws.send(json.dumps({"uuid": uuids[-1], command: dict(body, authtoken=self.c.token)}))
        with self.cond:
            self.cond.wait_for(lambda: all(u in self.replies for u in uuids), timeout=300)


def session_run(rt, n_clients, paths, seconds, protocol="KorvelWS", messages=False):
    """Clients registered to paths (and the probe); measures pushes, probe and message latencies."""
    marks = {"probe": {}, "msg": {}}
    readers = [Reader(rt.client(protocol=protocol), marks) for _ in range(n_clients)]
    for r in readers:
        r.start()
    requests = [("reg", {"paths": p}) for p in paths + ["PLC_PRG.probe"]]
    if messages:
        requests.append(("regmsg", {"kind": 4}))
    workers = [threading.Thread(target=r.ask_all, args=(requests,)) for r in readers]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    time.sleep(1.0)  # settle: every registration has had its first pushes
    pid = rt.rt.proc.pid
    base = [r.upd for r in readers]
    cpu0, threads0, t0 = cpu_seconds("/proc/%d/stat" % pid), thread_cpu(pid), time.monotonic()
    seq, next_msg = 0, t0
    while time.monotonic() - t0 < seconds:
        seq += 1
        marks["probe"][seq] = time.perf_counter()
        rt.command("write PLC_PRG.probe %d" % seq)
        if messages and time.monotonic() >= next_msg:
            marks["msg"][seq] = time.perf_counter()
            rt.command('plc messages 4 {"records": [["m%d", 1]]}' % seq)
            next_msg += MSG_EVERY_S
        time.sleep(PROBE_EVERY_S)
    elapsed = time.monotonic() - t0
    cpu1, task = cpu_seconds("/proc/%d/stat" % pid), server_task_cpu(threads0, thread_cpu(pid))
    counts = [r.upd - b for r, b in zip(readers, base)]
    for r in readers:
        r.stop.set()
    for r in readers:
        r.join(5)
        r.c.close()
    total = sum(counts)
    # Each cycle is its work w and a sleep of the interval: the task's share of a core is w / (w + interval).
    share = sum(task) / elapsed
    work_ms = PERIOD_MS * share / (1.0 - share) if share < 1 else float("inf")
    return {
        "user_ms": work_ms * task[0] / sum(task) if sum(task) else 0.0,
        "rate": total / elapsed,
        "per_session_cycle": total / elapsed / n_clients * PERIOD_MS / 1000.0,
        "cpu_per_push": (cpu1 - cpu0) / total if total else float("nan"),
        "work_ms": work_ms,
        "task_share": share,
        "cycles_per_s": 1000.0 / (PERIOD_MS + work_ms),
        "probe": [x * 1000.0 for r in readers for x in r.probe_lat],
        "probes_sent": seq,
        "msg": [x * 1000.0 for r in readers for x in r.msg_lat],
        "msgs_sent": len(marks["msg"]),
    }


def churn(rt, seconds):
    c = rt.client()
    cases = [["PLC_PRG.st", "a", "t"], "PLC_PRG.st", "PLC_PRG.arr", "PLC_PRG.txt", "PLC_PRG.s1"]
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


RUNS = ("steady", "flood", "korvel", "one", "churn")


def flood_text(f, n, limit, what):
    print("%s: %d %s x %d INT registrations, all changing every %d ms" % (what[0], n, what[1], N_SCALARS, PERIOD_MS))
    print("  upd/s %.0f (limit one per session per cycle: %.0f/s, %.0f %%), %.2f per session per %d ms"
          % (f["rate"], limit, 100.0 * f["rate"] / limit, f["per_session_cycle"], PERIOD_MS))
    print("  server task: %.2f ms of work per cycle (%.2f ms of it outside the kernel), %.1f cycles/s, %.1f %% of "
          "a core; process CPU per push %.1f us" % (f["work_ms"], f["user_ms"], f["cycles_per_s"],
                                                    100.0 * f["task_share"], f["cpu_per_push"] * 1e6))
    print("  probe change-to-push latency: " + lat_text(f["probe"], f["probes_sent"], n))


def lat_text(ms, sent, n_clients):
    return ("%d of %d x %d arrived: p50 %.1f ms (%.2f cycles), p99 %.1f ms (%.2f cycles), max %.1f ms"
            % (len(ms), sent, n_clients, percentile(ms, 50), percentile(ms, 50) / PERIOD_MS, percentile(ms, 99),
               percentile(ms, 99) / PERIOD_MS, max(ms) if ms else float("nan")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin-dir", default=os.environ.get("BRISA_BIN_DIR", os.path.join(HERE, "..", "build", "release",
                                                                                      "bin")))
    ap.add_argument("--clients", type=int, default=30)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--churn-seconds", type=float, default=300.0)
    ap.add_argument("--runs", default=",".join(RUNS), help="comma-separated subset of " + ",".join(RUNS))
    args = ap.parse_args()
    runs = args.runs.split(",")
    unknown = [r for r in runs if r not in RUNS]
    if unknown:
        ap.error("unknown run(s): " + ",".join(unknown))
    os.environ["BRISA_BIN_DIR"] = os.path.abspath(args.bin_dir)
    from get_support import PASSWORD, USER, Runtime, password_hash  # reads BRISA_BIN_DIR

    n = args.clients
    limit = n * 1000.0 / PERIOD_MS
    rt = Runtime(app(password_hash, USER, PASSWORD), settings={"MaxClients": 30})
    try:
        if "steady" in runs:
            s = session_run(rt, n, STEADY, args.seconds)
            print("steady: %d clients x %d unchanging INT registrations, probe written every %d ms"
                  % (n, N_SCALARS, PROBE_EVERY_S * 1000))
            print("  probe change-to-push latency: " + lat_text(s["probe"], s["probes_sent"], n))
            print("  server task: %.2f ms of work per cycle (%.2f ms of it outside the kernel), %.1f %% of a core"
                  % (s["work_ms"], s["user_ms"], 100.0 * s["task_share"]))
            sys.stdout.flush()

        if "flood" in runs:
            f = session_run(rt, n, FLOOD, args.seconds, protocol="PeltoWS", messages=True)
            flood_text(f, n, limit, ("flood", "PeltoWS clients"))
            print("  updmsg latency (list changed every %d ms): " % (MSG_EVERY_S * 1000) +
                  lat_text(f["msg"], f["msgs_sent"], n))
            sys.stdout.flush()

        if "korvel" in runs:
            k = session_run(rt, n, FLOOD, args.seconds, protocol="KorvelWS")
            flood_text(k, n, limit, ("flood without a message list", "KorvelWS clients"))
            sys.stdout.flush()

        if "one" in runs:
            o = session_run(rt, 1, FLOOD, args.seconds)
            print("one client x %d INT registrations, all changing every %d ms" % (N_SCALARS, PERIOD_MS))
            print("  upd/s %.1f with %.1f cycles/s of %.2f ms of work (expected: one push per cycle, at most %.1f/s)"
                  % (o["rate"], o["cycles_per_s"], o["work_ms"], 1000.0 / PERIOD_MS))
            sys.stdout.flush()

        if "churn" in runs:
            rounds, start, end = churn(rt, args.churn_seconds)
            print("churn: %d rounds of 5 reg/unreg pairs in %.0f s" % (rounds, args.churn_seconds))
            print("  CmpBrisa heap after the first round: %d blocks, %d bytes; at the end: %d blocks, %d bytes"
                  % (start[0]["blocks"], start[0]["bytes"], end[0]["blocks"], end[0]["bytes"]))
            print("  process RSS after the first round: %d kB; at the end: %d kB" % (start[1], end[1]))
    finally:
        rt.stop()


if __name__ == "__main__":
    main()
