#!/usr/bin/python3
"""Benchmark of the OPC UA bridge's "get": one "kWSOPCUA" client, TaskInterval 0, sequential reads
of one Double node of the project's OPC UA test server, against the two OPC UA reads the bridge
makes for it (Value and UserAccessLevel) made directly by an open62541 client (ua_direct_read).
Both run in rounds, side by side, against the same server; the ratio of the p50s is the figure.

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


def direct_reads(tools, url, node, count):
    out = subprocess.run([os.path.join(tools, "ua_direct_read"), url, node, str(count)], check=True,
                         capture_output=True, text=True).stdout
    return [float(x) / 1000.0 for x in out.split()]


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


def lean_gets(ws, token, node, count):
    """On the same connection's socket: one prepared frame sent, the reply frame read, so that the
    figure is the bridge's and not the Python client's."""
    payload = get_request(token, node).encode()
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
        if data[0] != 0x81 or (data[1] & 0x7F) > 125 or b'"value":' not in data:
            raise SystemExit("bridge_bench: unexpected reply %r" % data)
    return times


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
    args = ap.parse_args()
    tools = os.path.abspath(args.tools_dir)
    os.environ["BRISA_BIN_DIR"] = tools
    from uaserver import UAServer  # reads BRISA_BIN_DIR when it starts the server

    ua = UAServer().start()
    os.environ["BRISA_BIN_DIR"] = os.path.abspath(args.bin_dir)
    from brisa import Runtime
    from bridge_client import bridge_settings, session

    per_round = max(1, args.reads // args.rounds)
    direct, lean, bridge = [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        rt = Runtime(tmp, settings=bridge_settings({"CmpBrisa": {"TaskInterval": 0, "EnableLogger": None}})).start()
        try:
            ws, token = session(rt, ua)
            bridge_gets(ws, token, args.node, 50)  # warm-up: the read cache slot, the connection
            direct_reads(tools, ua.url, args.node, 50)
            for _ in range(args.rounds):
                direct += direct_reads(tools, ua.url, args.node, per_round)
                lean += lean_gets(ws, token, args.node, per_round)
                bridge += bridge_gets(ws, token, args.node, per_round)
            ws.close()
        finally:
            rt.stop()
            ua.stop()
    print("%-30s %7s %9s %9s %9s %9s" % ("", "count", "p50 ms", "p90 ms", "p99 ms", "max ms"))
    print(row("direct Value+UAL reads", direct))
    print(row("bridge get, prepared frames", lean))
    print(row("bridge get, websocket-client", bridge))
    p50 = percentile(sorted(direct), 50)
    print("ratio of the p50s to the direct reads: %.2f (prepared frames), %.2f (websocket-client)" % (
        percentile(sorted(lean), 50) / p50, percentile(sorted(bridge), 50) / p50))


if __name__ == "__main__":
    main()
