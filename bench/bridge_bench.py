#!/usr/bin/python3
"""Benchmark of the OPC UA bridge's "get": one "kWSOPCUA" client, TaskInterval 0, sequential reads
of one Double node of the project's OPC UA test server, against the same reads made directly by an
open62541 client (ua_direct_read): the two reads a "get" stands for (Value, then UserAccessLevel) and
the one Read with both attributes that the bridge sends. The direct client and the bridge session
each stay connected for the whole run, are warmed up first, and run in rounds, side by side, against
the same server; the ratios of the p50s are the figures. "alive" requests show the way through the
bridge without an OPC UA call. A second part measures the session's "get" while another bridge
session asks a server that answers every request --slow-ms late.

    /usr/bin/python3 bench/bridge_bench.py [--bin-dir build/release/bin] [--tools-dir build/release/bin]
                                           [--reads 2000] [--rounds 4] [--node 2|Double]

--bin-dir holds the runtime and the components measured; --tools-dir the test server and the
direct reader (they need not change between a before and an after run).
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

from bench_util import HERE, percentile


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


def bridge_gets(ws, token, node, count):
    """Through websocket-client (Python framing and masking on every request)."""
    request = get_request(token, node)
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        ws.send(request)
        reply = ws.recv()
        times.append((time.perf_counter() - t0) * 1000.0)
        if '"value":' not in reply:
            raise SystemExit("bridge_bench: unexpected reply " + reply)
    return times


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


def beside_slow_server(rt, ws, token, node, tools_env, bin_env, delay_ms, seconds):
    """The session's "get" times while another bridge session asks, one "get" after the other, a server
    that answers every request delay_ms late."""
    import threading
    os.environ["BRISA_BIN_DIR"] = tools_env
    from uaserver import UAServer
    from bridge_client import session
    slow_ua = UAServer().start()
    os.environ["BRISA_BIN_DIR"] = bin_env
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.path.join(HERE, "..", "build", "release", "bin")
    ap.add_argument("--bin-dir", default=os.environ.get("BRISA_BIN_DIR", build))
    ap.add_argument("--tools-dir", default=build)
    ap.add_argument("--reads", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--node", default="2|Double")
    ap.add_argument("--slow-ms", type=int, default=1000,
                    help="delay of the other session's server in the second part (0: leave it out)")
    ap.add_argument("--slow-seconds", type=float, default=8.0)
    args = ap.parse_args()
    tools = os.path.abspath(args.tools_dir)
    os.environ["BRISA_BIN_DIR"] = tools
    from uaserver import UAServer  # reads BRISA_BIN_DIR when it starts the server

    ua = UAServer().start()
    os.environ["BRISA_BIN_DIR"] = os.path.abspath(args.bin_dir)
    from brisa import Runtime
    from bridge_client import bridge_settings, session

    per_round = max(1, args.reads // args.rounds)
    two, one, lean, bridge, alive = [], [], [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        rt = Runtime(tmp, settings=bridge_settings({"CmpBrisa": {"TaskInterval": 0, "EnableLogger": None}})).start()
        direct = DirectReader(tools, ua.url, args.node)
        try:
            ws, token = session(rt, ua)
            # Warm-up, left out of the figures: the first reads of a connection are slower.
            direct.reads("two", 200)
            direct.reads("one", 200)
            lean_gets(ws, token, args.node, 200)
            bridge_gets(ws, token, args.node, 200)
            lean_alives(ws, 200)
            for _ in range(args.rounds):
                two += direct.reads("two", per_round)
                one += direct.reads("one", per_round)
                lean += lean_gets(ws, token, args.node, per_round)
                bridge += bridge_gets(ws, token, args.node, per_round)
                alive += lean_alives(ws, per_round)
            beside = None
            if args.slow_ms > 0:
                beside = beside_slow_server(rt, ws, token, args.node, tools, os.path.abspath(args.bin_dir),
                                            args.slow_ms, args.slow_seconds)
            ws.close()
        finally:
            direct.close()
            rt.stop()
            ua.stop()
    print("%-30s %7s %9s %9s %9s %9s" % ("", "count", "p50 ms", "p90 ms", "p99 ms", "max ms"))
    print(row("direct Value, then UAL read", two))
    print(row("direct Read of both", one))
    print(row("bridge get, prepared frames", lean))
    print(row("bridge get, websocket-client", bridge))
    print(row("bridge alive, prepared frames", alive))
    p50 = {name: percentile(sorted(ms), 50) for name, ms in (("two", two), ("one", one), ("lean", lean),
                                                               ("bridge", bridge))}
    for ref, label in (("two", "the two direct reads"), ("one", "the direct Read of both")):
        print("ratio of the p50s to %s: %.2f (prepared frames), %.2f (websocket-client)" % (
            label, p50["lean"] / p50[ref], p50["bridge"] / p50[ref]))
    if beside is not None:
        times, slow_gets = beside
        print()
        print("while another bridge session's server answers every request %d ms late:" % args.slow_ms)
        print(row("bridge get, websocket-client", times))
        print(row("the slow session's get", slow_gets))


if __name__ == "__main__":
    main()
