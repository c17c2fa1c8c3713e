#!/usr/bin/python3
"""Benchmark of "getinfo" and "browse": round trips per second, latency percentiles and reply
size for one client against brisa-runtime (TaskInterval=0), request kind by request kind.

    /usr/bin/python3 bench/describe_bench.py [--bin-dir build/release/bin] [--seconds 2] [--entries 1000]
"""
import json
import sys
import time

import bench_util
from bench_util import percentile


def application(entries):
    return {
        "name": "DescribeBench",
        "types": {"Point": {"struct": [["x", "INT"], ["y", "INT"], ["name", "STRING(20)"]]}},
        "variables": [{"name": "PLC_PRG.i", "type": "INT"},
                      {"name": "PLC_PRG.pt", "type": "Point"},
                      {"name": "PLC_PRG.arr", "type": "ARRAY[1..%d] OF INT" % entries}] +
                     [{"name": "Big.v%05d" % k, "type": "DINT"} for k in range(entries)],
        "parameterserver": {"namespaces": [{"name": "Many", "parameters": [
            {"name": "p%05d" % k, "type": "INT", "min": 0, "max": 100} for k in range(entries)]}]},
    }


CASES = [
    ("getinfo INT", "getinfo", {"paths": "PLC_PRG.i"}),
    ("getinfo member sum", "getinfo", {"paths": ["PLC_PRG.pt", "x", "name"]}),
    ("getinfo parameter", "getinfo", {"paths": "Many:p00001"}),
    ("browse roots", "browse", {"path": ""}),
    ("browse structure", "browse", {"path": "DP:PLC_PRG.pt"}),
    ("browse folder", "browse", {"path": "Big"}),
    ("browse array", "browse", {"path": "DP:PLC_PRG.arr"}),
    ("browse namespace", "browse", {"path": "Many:"}),
]


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed")
        data += chunk
    return bytes(data)


def recv_frame(sock):
    """The payload of one unmasked server frame, read straight from the socket (the client
    library's reader would dominate the time of large replies)."""
    head = read_exact(sock, 2)
    n = head[1] & 0x7F
    if n == 126:
        n = int.from_bytes(read_exact(sock, 2), "big")
    elif n == 127:
        n = int.from_bytes(read_exact(sock, 8), "big")
    return read_exact(sock, n).decode("utf-8", "replace")


def main():
    args = bench_util.options(__doc__, [
        ("--seconds", float, 2.0), ("--entries", int, 1000, "entries of the large folder, array and namespace")])
    with bench_util.runtime(application(args.entries), settings={"TaskInterval": 0}) as rt:
        c = rt.client()
        print("%-20s %10s %9s %9s %9s %10s" % ("request", "replies/s", "p50 ms", "p99 ms", "max ms", "bytes"))
        for label, command, body in CASES:
            text = json.dumps({"uuid": "b", command: dict(body, authtoken=c.token)})
            lat = []
            size = 0
            stop_at = time.monotonic() + args.seconds
            while time.monotonic() < stop_at:
                t0 = time.perf_counter()
                c.ws.send(text)
                reply = recv_frame(c.ws.sock)
                lat.append(time.perf_counter() - t0)
                size = len(reply)
            if '"error"' in reply:
                print("%-20s %s" % (label, reply[:200]))
                continue
            ms = sorted(x * 1000.0 for x in lat)
            print("%-20s %10.1f %9.2f %9.2f %9.2f %10d" % (label, len(ms) / args.seconds, percentile(ms, 50),
                                                          percentile(ms, 99), ms[-1], size))
            sys.stdout.flush()
        c.close()


if __name__ == "__main__":
    main()
