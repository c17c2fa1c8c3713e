#!/usr/bin/python3
"""Benchmark of the OPC UA bridge: its CPU time at rest and per "get", its answers per second, and its "get"
latency against direct OPC UA reads, for one build or two side by side.

    /usr/bin/python3 bench/bridge_bench.py [--bin-dir build/release/bin | --before DIR --after DIR]
        [--tools-dir DIR] [--repeat 1] [--cases idle,load,rate,read,slow]
        [--idle-seconds 5] [--load-seconds 5] [--rate-seconds 5] [--settle-seconds 1]
        [--reads 2000] [--rounds 4] [--node 2|Double] [--slow-ms 1000] [--slow-seconds 8]

CPU figures are the utime + stime of the brisa-runtime process (/proc/<pid>/stat) over a window, in % of
one core; the threads named after the session tasks ("BrisaOPCUASession", cut to 15 bytes) and the server
task ("BrisaTask") are also shown on their own (/proc/<pid>/task/*/stat). The cases run on two runtimes
per build (one per TaskInterval), with the keep-alive off (PingTime=0) so that idle sessions stay idle:

  default TaskInterval (10000 us), against the project's OPC UA test server:
    idle   the runtime without sessions, with 30 idle "KorvelWS" sessions, 1 and 30 idle "kWSOPCUA"
           sessions (limit: 30 bridge sessions <= 1.5 x 30 "KorvelWS" sessions);
    load   10 bridge sessions idle, one of them sending a "get" every 100 ms (its latency), then each
           of them: CPU ms per "get" above the idle level (limit <= 0.3 ms) and the latency;
    rate   one session asking back to back, bridge against "KorvelWS" (a "get" of an INT of the
           application): answers per second (limit: bridge >= 0.9 x "KorvelWS");
  TaskInterval 0:
    read   the two reads a "get" stands for (Value, then UserAccessLevel) and the one Read of both that
           the bridge sends, made directly by an open62541 client (ua_direct_read, connected for the whole
           run), against the bridge's "get" of the same node, in rounds after a warm-up (limit: "get" p50
           <= 1.5 x the two direct reads' p50); "alive" shows the way through the bridge without an
           OPC UA call; the session task's CPU while the session is idle;
    slow   the session's "get" while another bridge session asks a server that answers every request
           --slow-ms late (limit: p99 at most twice the p99 of the "read" rounds, i.e. unchanged).

--bin-dir holds the runtime and the components measured (--before/--after: two builds, run in turn,
--repeat times, with a side-by-side table at the end); --tools-dir the test server and the direct reader
(they need not change between builds; default: this checkout's build/release/bin if it has them, else
the first build's).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time

from bench_util import RELEASE_BIN, cpu_seconds, percentile, thread_cpu

SESSION_THREAD = "BrisaOPCUASess"  # prefix of the session tasks' thread names
SERVER_THREAD = "BrisaTask"
KORVEL_NODE = "PLC_PRG.i"
APP = {"name": "BridgeBench", "types": {}, "variables": [{"name": KORVEL_NODE, "type": "INT", "value": 42}]}


# ---- the runtime's CPU

class Cpu:
    """CPU of a process over a window: total, session tasks and server task, in % of one core."""

    def __init__(self, pid):
        self.pid = pid
        self.t0 = time.monotonic()
        self.total0 = cpu_seconds("/proc/%d/stat" % pid)
        self.threads0 = thread_cpu(pid)

    def end(self):
        total = cpu_seconds("/proc/%d/stat" % self.pid) - self.total0
        threads = thread_cpu(self.pid)
        self.seconds = time.monotonic() - self.t0
        self.cpu_s = total
        groups = {"sessions": [0, 0.0], "server": [0, 0.0]}
        for tid, (name, times) in threads.items():
            group = "sessions" if name.startswith(SESSION_THREAD) else "server" if name == SERVER_THREAD else None
            if group:
                groups[group][0] += 1
                groups[group][1] += sum(times) - sum(self.threads0.get(tid, (name, (0.0, 0.0)))[1])
        self.pct = 100.0 * total / self.seconds
        self.sessions, self.session_pct = groups["sessions"][0], 100.0 * groups["sessions"][1] / self.seconds
        self.server_pct = 100.0 * groups["server"][1] / self.seconds
        return self

    def text(self):
        return "%5.1f %% of a core (session tasks (%d): %.1f %%; server task: %.1f %%) over %.1f s" % (
            self.pct, self.sessions, self.session_pct, self.server_pct, self.seconds)


def cpu_window(rt, seconds, work=None):
    """The runtime's CPU while work() runs (None: while nothing happens for the seconds)."""
    cpu = Cpu(rt.rt.proc.pid)
    result = work() if work else time.sleep(seconds)
    return cpu.end(), result


# ---- processes

def use_bin(path):
    """The harness takes its programs from BRISA_BIN_DIR when it starts them."""
    os.environ["BRISA_BIN_DIR"] = path


def start_ua(tools):
    from uaserver import UAServer
    use_bin(tools)
    return UAServer().start()


class Bench:
    """One build's runs: its runtime program and components from bin_dir, the tools from tools."""

    def __init__(self, bin_dir, tools, args):
        self.bin_dir, self.tools, self.args = bin_dir, tools, args

    def runtime(self, task_interval=None):
        from bridge_client import bridge_settings
        from get_support import Runtime
        own = {"MaxClients": self.args.sessions + 10, "PingTime": 0, "EnableLogger": None}
        if task_interval is not None:
            own["TaskInterval"] = task_interval
        use_bin(self.bin_dir)
        return Runtime(APP, sections=bridge_settings({"CmpBrisa": own}))

    @staticmethod
    def stop(rt):
        rt.stop()
        shutil.rmtree(rt.rt.dir, ignore_errors=True)

    def settle(self):
        time.sleep(self.args.settle_seconds)


def close_bridge(conns, ua, left):
    """Closes the sessions and waits until the server holds `left` sessions."""
    from brisa import eventually
    for ws, _ in conns:
        ws.close()
    if not eventually(lambda: ua.session_count() == left, 20):
        print("  (the OPC UA server still holds %d sessions, not %d)" % (ua.session_count(), left))


# ---- requests

class DirectReader:
    """ua_direct_read, connected once: reads("two"|"one", n) -> the times in ms."""

    def __init__(self, tools, url, node):
        self.proc = subprocess.Popen([os.path.join(tools, "ua_direct_read"), url, node], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def reads(self, mode, count):
        self.proc.stdin.write("%s %d\n" % (mode, count))
        self.proc.stdin.flush()
        times = []
        for line in self.proc.stdout:
            line = line.strip()
            if line == "END":
                return times
            if line.startswith("ERR"):
                break
            times.append(float(line) / 1000.0)
        raise SystemExit("bridge_bench: ua_direct_read failed")

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait(30) != 0:
            raise SystemExit("bridge_bench: a direct read failed")


def get_request(token, node):
    return json.dumps({"uuid": "b", "get": {"paths": node, "authtoken": token}}, separators=(",", ":"))


def ask(ws, request):
    t0 = time.perf_counter()
    ws.send(request)
    reply = ws.recv()
    if '"value":' not in reply:
        raise SystemExit("bridge_bench: unexpected reply " + reply)
    return (time.perf_counter() - t0) * 1000.0


def bridge_gets(ws, token, node, count):
    """Through websocket-client (Python framing and masking on every request)."""
    request = get_request(token, node)
    return [ask(ws, request) for _ in range(count)]


def back_to_back(ws, request, seconds):
    """Requests one after the other for the seconds: (answers per second, times in ms)."""
    times = []
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        times.append(ask(ws, request))
    return len(times) / (time.monotonic() - t0), times


def paced_gets(conns, node, period_s, seconds):
    """Each session in a thread of its own sends a "get" every period_s for the seconds (the sessions'
    starts spread over one period); returns the times in ms of all of them."""
    times = [[] for _ in conns]
    start = time.monotonic() + 0.05
    end = start + seconds

    def work(k):
        ws, token = conns[k]
        request = get_request(token, node)
        due = start + k * period_s / len(conns)
        while due < end:
            time.sleep(max(0.0, due - time.monotonic()))
            times[k].append(ask(ws, request))
            due = max(due + period_s, time.monotonic())

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(conns))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [x for lst in times for x in lst]


def lean_gets(ws, token, node, count, payload=None, expect=b'"value":'):
    """On the same connection's socket: one prepared frame sent, the reply frame read, so that the
    figure is the bridge's and not the Python client's."""
    payload = payload or get_request(token, node).encode()
    assert len(payload) <= 125
    frame = bytes([0x81, 0x80 | len(payload)]) + b"\0\0\0\0" + payload  # masked with the key 0
    sock = ws.sock
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        sock.sendall(frame)
        data = sock.recv(65536)
        while len(data) < 2 or len(data) < 2 + (data[1] & 0x7F):
            data += sock.recv(65536)
        times.append((time.perf_counter() - t0) * 1000.0)
        if data[0] != 0x81 or (data[1] & 0x7F) > 125 or expect not in data:
            raise SystemExit("bridge_bench: unexpected reply %r" % data)
    return times


def lean_alives(ws, count):
    """"alive" requests as prepared frames: the way through the bridge without an OPC UA call."""
    return lean_gets(ws, None, None, count, b'{"uuid":"a","alive":{}}', b'"alive"')


def beside_slow_server(rt, ws, token, node, tools, delay_ms, seconds):
    """The session's "get" times while another bridge session asks, one "get" after the other, a server
    that answers every request delay_ms late."""
    from bridge_client import session
    slow_ua = start_ua(tools)
    slow, slow_token = session(rt, slow_ua)
    slow_ua.command("delay all %d" % delay_ms)
    stop = threading.Event()
    slow_gets = []

    def ask_slowly():
        request = get_request(slow_token, "2|Steady")
        while not stop.is_set():
            t0 = time.perf_counter()
            slow.send(request)
            slow.recv()
            slow_gets.append((time.perf_counter() - t0) * 1000.0)

    worker = threading.Thread(target=ask_slowly, daemon=True)
    worker.start()
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        times += bridge_gets(ws, token, node, 10)
    stop.set()
    worker.join(delay_ms / 1000.0 * 3 + 10)
    slow.close()
    slow_ua.stop()
    return times, slow_gets


def row(label, ms):
    ms = sorted(ms)
    return "%-30s %7d %9.3f %9.3f %9.3f %9.3f" % (label, len(ms), percentile(ms, 50), percentile(ms, 90),
                                                  percentile(ms, 99), ms[-1])


def p50(ms):
    return percentile(ms, 50)


# ---- the cases; each fills figures (a dict) and prints its lines

def idle_case(b, ua, rt, f):
    """No session, 30 "KorvelWS", 1 and 30 bridge sessions, each idle for the window; leaves `load_sessions`
    bridge sessions open and returns them."""
    from bridge_client import session
    from get_support import Client
    a = b.args
    b.settle()
    cpu, _ = cpu_window(rt, a.idle_seconds)
    print("  idle, no session:            " + cpu.text())
    f["idle_none"] = cpu.pct
    korvel = [Client(rt.port) for _ in range(a.sessions)]
    b.settle()
    cpu, _ = cpu_window(rt, a.idle_seconds)
    print("  idle, %2d \"KorvelWS\":         %s" % (a.sessions, cpu.text()))
    f["idle_korvel"] = cpu.pct
    for c in korvel:
        c.close()
    conns = [session(rt, ua)]
    b.settle()
    cpu, _ = cpu_window(rt, a.idle_seconds)
    print("  idle,  1 bridge session:     " + cpu.text())
    f["idle_bridge1"] = cpu.pct
    conns += [session(rt, ua) for _ in range(a.sessions - 1)]
    b.settle()
    cpu, _ = cpu_window(rt, a.idle_seconds)
    print("  idle, %2d bridge sessions:    %s" % (a.sessions, cpu.text()))
    f["idle_bridge"], f["idle_bridge_tasks"] = cpu.pct, cpu.session_pct
    f["idle_ratio"] = cpu.pct / f["idle_korvel"] if f["idle_korvel"] else float("inf")
    print("  idle: %d bridge sessions cost %.2f x %d \"KorvelWS\" sessions (limit 1.5)" % (
        a.sessions, f["idle_ratio"], a.sessions))
    close_bridge(conns[a.load_sessions:], ua, a.load_sessions)
    return conns[:a.load_sessions]


def load_case(b, ua, rt, f, conns):
    """The sessions idle, then each a "get" every period; returns them."""
    from bridge_client import session
    a = b.args
    conns += [session(rt, ua) for _ in range(a.load_sessions - len(conns))]
    b.settle()
    idle, _ = cpu_window(rt, a.idle_seconds)
    print("  idle, %2d bridge sessions:    %s" % (len(conns), idle.text()))
    one, times = cpu_window(rt, 0, lambda: paced_gets(conns[:1], a.node, a.period_ms / 1000.0, a.load_seconds))
    f["paced1_p50"] = p50(times)
    print("  one of them, a \"get\" every %d ms: %d gets, p50 %.2f ms, p99 %.2f ms; %s" % (
        a.period_ms, len(times), f["paced1_p50"], percentile(times, 99), one.text()))
    loaded, times = cpu_window(rt, 0, lambda: paced_gets(conns, a.node, a.period_ms / 1000.0, a.load_seconds))
    above = loaded.cpu_s - idle.cpu_s / idle.seconds * loaded.seconds
    f["load_idle"], f["load_cpu"] = idle.pct, loaded.pct
    f["load_rate"], f["load_p50"], f["load_p99"] = len(times) / loaded.seconds, p50(times), percentile(times, 99)
    f["cpu_per_get"] = 1000.0 * above / len(times) if times else float("nan")
    print("  %2d sessions, a \"get\" every %d ms: %s" % (len(conns), a.period_ms, loaded.text()))
    print("    %d gets, %.1f a second, p50 %.2f ms, p99 %.2f ms; CPU per \"get\" above idle %.3f ms (limit 0.3)" % (
        len(times), f["load_rate"], f["load_p50"], f["load_p99"], f["cpu_per_get"]))
    return conns


def rate_case(b, ua, rt, f, conns):
    """One bridge session, then one "KorvelWS" session, asking back to back."""
    from bridge_client import session
    from get_support import Client
    from protocol_client import request_text
    a = b.args
    close_bridge(conns[1:], ua, 1 if conns else 0)
    ws, token = conns[0] if conns else session(rt, ua)
    bridge_gets(ws, token, a.node, 20)
    rate, times = back_to_back(ws, get_request(token, a.node), a.rate_seconds)
    f["rate_bridge"], f["rate_bridge_p50"] = rate, p50(times)
    ws.close()
    c = Client(rt.port)
    request = request_text("get", "k", c.token, paths=json.dumps(KORVEL_NODE))
    back_to_back(c.ws, request, 0.2)
    rate, times = back_to_back(c.ws, request, a.rate_seconds)
    c.close()
    f["rate_korvel"], f["rate_korvel_p50"] = rate, p50(times)
    f["rate_ratio"] = f["rate_bridge"] / f["rate_korvel"]
    print("  back to back: bridge %.1f answers/s (p50 %.2f ms), \"KorvelWS\" %.1f answers/s (p50 %.2f ms): "
          "%.2f x (limit 0.9)" % (f["rate_bridge"], f["rate_bridge_p50"], f["rate_korvel"], f["rate_korvel_p50"],
                                  f["rate_ratio"]))


def default_interval_cases(b, f):
    cases = b.args.cases
    ua = start_ua(b.tools)
    rt = b.runtime()
    try:
        print(" default TaskInterval:")
        conns = idle_case(b, ua, rt, f) if "idle" in cases else []
        if "load" in cases:
            conns = load_case(b, ua, rt, f, conns)
        if "rate" in cases:
            rate_case(b, ua, rt, f, conns)
        else:
            for ws, _ in conns:
                ws.close()
    finally:
        Bench.stop(rt)
        ua.stop()


def read_cases(b, f):
    """TaskInterval 0: the "get" against the direct reads, then beside a slow server."""
    from bridge_client import session
    a = b.args
    ua = start_ua(b.tools)
    rt = b.runtime(0)
    direct = DirectReader(b.tools, ua.url, a.node)
    per_round = max(1, a.reads // a.rounds)
    two, one, lean, bridge, alive = [], [], [], [], []
    beside = None
    print(" TaskInterval 0:")
    try:
        ws, token = session(rt, ua)
        # Warm-up, left out of the figures: the first reads of a connection are slower.
        direct.reads("two", 200)
        direct.reads("one", 200)
        lean_gets(ws, token, a.node, 200)
        bridge_gets(ws, token, a.node, 200)
        lean_alives(ws, 200)
        if "read" in a.cases:
            b.settle()
            cpu, _ = cpu_window(rt, a.idle_seconds)
            print("  idle,  1 bridge session:     " + cpu.text())
            f["ti0_idle_tasks"] = cpu.session_pct
            for _ in range(a.rounds):
                two += direct.reads("two", per_round)
                one += direct.reads("one", per_round)
                lean += lean_gets(ws, token, a.node, per_round)
                bridge += bridge_gets(ws, token, a.node, per_round)
                alive += lean_alives(ws, per_round)
        if "slow" in a.cases and a.slow_ms > 0:
            if not bridge:
                bridge = bridge_gets(ws, token, a.node, per_round)
            beside = beside_slow_server(rt, ws, token, a.node, b.tools, a.slow_ms, a.slow_seconds)
        ws.close()
    finally:
        direct.close()
        Bench.stop(rt)
        ua.stop()
    if two:
        print("  %-30s %7s %9s %9s %9s %9s" % ("", "count", "p50 ms", "p90 ms", "p99 ms", "max ms"))
        for label, ms in (("direct Value, then UAL read", two), ("direct Read of both", one),
                          ("bridge get, prepared frames", lean), ("bridge get, websocket-client", bridge),
                          ("bridge alive, prepared frames", alive)):
            print("  " + row(label, ms))
        f["two_p50"], f["one_p50"], f["lean_p50"], f["ws_p50"] = p50(two), p50(one), p50(lean), p50(bridge)
        f["read_ratio"], f["read_ratio_one"] = f["lean_p50"] / f["two_p50"], f["lean_p50"] / f["one_p50"]
        for ref, label in (("two_p50", "the two direct reads"), ("one_p50", "the direct Read of both")):
            print("  ratio of the p50s to %s: %.2f (prepared frames), %.2f (websocket-client)" % (
                label, f["lean_p50"] / f[ref], f["ws_p50"] / f[ref]))
    if beside is not None:
        times, slow_gets = beside
        f["alone_p50"], f["alone_p99"] = p50(bridge), percentile(bridge, 99)
        f["beside_p50"], f["beside_p99"] = p50(times), percentile(times, 99)
        f["beside_ratio"] = f["beside_p99"] / f["alone_p99"]
        print("  while another bridge session's server answers every request %d ms late:" % a.slow_ms)
        print("  " + row("bridge get, websocket-client", times))
        print("  " + row("the slow session's get", slow_gets))
        print("  p99 %.3f ms against %.3f ms without the slow server: %.2f x (limit 2)" % (
            f["beside_p99"], f["alone_p99"], f["beside_ratio"]))


def run_build(b):
    """The build's figures; a run that fails keeps those it got, so that the other build's still show."""
    f = {}
    try:
        if {"idle", "load", "rate"} & set(b.args.cases):
            default_interval_cases(b, f)
        if {"read", "slow"} & set(b.args.cases):
            read_cases(b, f)
    except (Exception, SystemExit) as e:
        print("  the run failed: %s" % (str(e).splitlines() or [type(e).__name__])[0])
    sys.stdout.flush()
    return f


# ---- the side-by-side table

# (label, key, format, limit text, check)
TABLE = [
    ("idle, no session: CPU %", "idle_none", "%.1f", "", None),
    ("idle, 30 \"KorvelWS\" sessions: CPU %", "idle_korvel", "%.1f", "", None),
    ("idle, 1 bridge session: CPU %", "idle_bridge1", "%.1f", "", None),
    ("idle, 30 bridge sessions: CPU %", "idle_bridge", "%.1f", "", None),
    ("  of it the session tasks %", "idle_bridge_tasks", "%.1f", "", None),
    ("idle: 30 bridge / 30 \"KorvelWS\"", "idle_ratio", "%.2f", "<= 1.5", lambda v: v <= 1.5),
    ("idle, 10 bridge sessions: CPU %", "load_idle", "%.1f", "", None),
    ("1 session, get every 100 ms: p50 ms", "paced1_p50", "%.2f", "", None),
    ("10 sessions, get every 100 ms: CPU %", "load_cpu", "%.1f", "", None),
    ("  their get p50 ms", "load_p50", "%.2f", "", None),
    ("CPU per get above idle, ms", "cpu_per_get", "%.3f", "<= 0.3", lambda v: v <= 0.3),
    ("back to back: bridge answers/s", "rate_bridge", "%.1f", "", None),
    ("back to back: \"KorvelWS\" answers/s", "rate_korvel", "%.1f", "", None),
    ("bridge / \"KorvelWS\" answers/s", "rate_ratio", "%.2f", ">= 0.9", lambda v: v >= 0.9),
    ("TI 0: direct two reads p50 ms", "two_p50", "%.3f", "", None),
    ("TI 0: bridge get p50 ms", "lean_p50", "%.3f", "", None),
    ("TI 0: get / two direct reads", "read_ratio", "%.2f", "<= 1.5", lambda v: v <= 1.5),
    ("TI 0: get / direct Read of both", "read_ratio_one", "%.2f", "", None),
    ("TI 0: idle session's task CPU %", "ti0_idle_tasks", "%.1f", "", None),
    ("other get p99 ms, no slow server", "alone_p99", "%.3f", "", None),
    ("other get p99 ms, beside slow server", "beside_p99", "%.3f", "", None),
    ("  beside / without", "beside_ratio", "%.2f", "<= 2", lambda v: v <= 2.0),
]


def cell(runs, key, fmt):
    values = [r[key] for r in runs if key in r]
    if not values:
        return "-"
    lo, hi = fmt % min(values), fmt % max(values)
    return lo if lo == hi else lo + "-" + hi


def holds(runs, key, check):
    values = [r[key] for r in runs if key in r]
    if check is None or not values:
        return ""
    good = sum(1 for v in values if check(v))
    return "yes" if good == len(values) else "no" if good == 0 else "%d/%d" % (good, len(values))


def print_table(builds, results):
    labels = [label for label, _ in builds]
    print()
    heads = ["holds " + label for label in labels] if len(labels) > 1 else ["holds"]
    print("%-38s" % "figure" + "".join("%16s" % label for label in labels) + "%9s" % "limit" +
          "".join("%14s" % head for head in heads))
    for text, key, fmt, limit, check in TABLE:
        if not any(key in r for runs in results.values() for r in runs):
            continue
        line = "%-38s" % text + "".join("%16s" % cell(results[label], key, fmt) for label in labels)
        line += "%9s" % limit + "".join("%14s" % holds(results[label], key, check) for label in labels)
        print(line.rstrip())


def tools_default(builds):
    if os.path.exists(os.path.join(RELEASE_BIN, "ua_direct_read")):
        return RELEASE_BIN
    return builds[0][1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin-dir", action="append", default=None,
                    help="a build to measure (twice: before and after)")
    ap.add_argument("--before", help="the build before (with --after)")
    ap.add_argument("--after", help="the build after (with --before)")
    ap.add_argument("--tools-dir", default=None)
    ap.add_argument("--repeat", type=int, default=1, help="runs of each build, in turn")
    ap.add_argument("--cases", default="idle,load,rate,read,slow")
    ap.add_argument("--idle-seconds", type=float, default=5.0, help="each idle window")
    ap.add_argument("--load-seconds", type=float, default=5.0, help="the window of the paced gets")
    ap.add_argument("--rate-seconds", type=float, default=5.0, help="each back-to-back window")
    ap.add_argument("--settle-seconds", type=float, default=1.0, help="pause before each idle window")
    ap.add_argument("--sessions", type=int, default=30, help="idle sessions of each kind")
    ap.add_argument("--load-sessions", type=int, default=10)
    ap.add_argument("--period-ms", type=int, default=100, help="each loaded session's period")
    ap.add_argument("--reads", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--node", default="2|Double")
    ap.add_argument("--slow-ms", type=int, default=1000,
                    help="delay of the other session's server in the slow case (0: leave it out)")
    ap.add_argument("--slow-seconds", type=float, default=8.0)
    args = ap.parse_args()
    args.cases = [c for c in args.cases.split(",") if c]
    if args.before or args.after:
        if not (args.before and args.after) or args.bin_dir:
            ap.error("--before and --after go together, without --bin-dir")
        builds = [("before", args.before), ("after", args.after)]
    else:
        dirs = args.bin_dir or [os.environ.get("BRISA_BIN_DIR", RELEASE_BIN)]
        if len(dirs) > 2:
            ap.error("at most two builds")
        builds = list(zip(["before", "after"] if len(dirs) == 2 else ["build"], dirs))
    builds = [(label, os.path.abspath(d)) for label, d in builds]
    args.load_sessions = min(args.load_sessions, args.sessions)
    tools = os.path.abspath(args.tools_dir or tools_default(builds))
    use_bin(tools)  # the harness's modules read it when imported
    results = {label: [] for label, _ in builds}
    for n in range(args.repeat):
        for label, path in builds:
            print("== %s (%s), run %d of %d" % (label, path, n + 1, args.repeat))
            results[label].append(run_build(Bench(path, tools, args)))
    print_table(builds, results)


if __name__ == "__main__":
    main()
