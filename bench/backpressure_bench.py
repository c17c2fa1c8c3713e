#!/usr/bin/python3
"""Benchmark of a client that pipelines large requests and never reads: the component's heap while it
waits, and the "get" latency of the other sessions without and with such a client.

    /usr/bin/python3 bench/backpressure_bench.py [--bin-dir build/release/bin] [--clients 5] [--seconds 5]
                                                 [--requests 200]

The pipelining client sends its "get" requests of a value whose reply is about 120 KB in one TCP write
(receive window 4 KB) and reads nothing while the others measure; then it reads, and the replies it
gets are counted.
"""
import json
import socket
import threading
import time

import bench_util
from bench_util import percentile

N_BIG = 10000
APP = {
    "name": "BackPressureBench",
    "variables": [{"name": "PLC_PRG.big", "type": "ARRAY[0..%d] OF DINT" % (N_BIG - 1),
                   "value": [-1000000000 - i for i in range(N_BIG)]},
                  {"name": "PLC_PRG.x", "type": "INT", "value": 7}],
}


def heap(rt):
    return json.loads(rt.command("mem")[3:]).get("CmpBrisa", {"bytes": 0})["bytes"]


def getters(rt, n, seconds):
    """n clients sending "get" back to back; their latencies in ms, and the component's heap at its peak."""
    clients = [rt.client() for _ in range(n)]
    lat = []
    lock = threading.Lock()
    stop = time.monotonic() + seconds

    def run(c):
        mine = []
        while time.monotonic() < stop:
            t0 = time.perf_counter()
            c.get(["PLC_PRG.x"])
            mine.append((time.perf_counter() - t0) * 1000.0)
        with lock:
            lat.extend(mine)

    threads = [threading.Thread(target=run, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    peak = 0
    while any(t.is_alive() for t in threads):
        peak = max(peak, heap(rt))
        time.sleep(0.05)
    for c in clients:
        c.close()
    return lat, peak


OPTIONS = [("--clients", int, 5), ("--seconds", float, 5.0), ("--requests", int, 200)]


def main():
    args = bench_util.options(__doc__, OPTIONS)
    import websocket

    with bench_util.runtime(APP) as rt:
        quiet, quiet_peak = getters(rt, args.clients, args.seconds)
        hog = rt.client(sockopt=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
        frames = []
        for i in range(args.requests):
            text = json.dumps({"uuid": "h%d" % i, "get": {"paths": ["PLC_PRG.big"], "authtoken": hog.token}})
            frames.append(websocket.ABNF.create_frame(text, websocket.ABNF.OPCODE_TEXT).format())
        hog.ws.sock.sendall(b"".join(frames))
        busy, busy_peak = getters(rt, args.clients, args.seconds)
        # The pipelining client reads at last: how many of its replies it gets.
        got = 0
        hog.ws.settimeout(10)
        try:
            while got < args.requests:
                reply = json.loads(hog.ws.recv())
                if reply.get("uuid") == "h%d" % got and len(reply["get"]["value"]) == N_BIG:
                    got += 1
        except Exception as e:  # closed by the server, or no more replies
            ended = type(e).__name__
        else:
            ended = "all answered"
        hog.close()
        print("%d clients sending \"get\" back to back for %.0f s each (TaskInterval default)" % (args.clients,
                                                                                               args.seconds))
        for name, lat, peak in (("alone", quiet, quiet_peak), ("beside a client that pipelined %d requests of 120 KB "
                                                                "replies and reads nothing" % args.requests,
                                                                busy, busy_peak)):
            print("  %s: %d gets, p50 %.2f ms, p99 %.2f ms, max %.2f ms; CmpBrisa heap peak %d bytes"
                  % (name, len(lat), percentile(lat, 50), percentile(lat, 99), max(lat) if lat else float("nan"),
                     peak))
        print("  the pipelining client then read %d of its %d replies (%s)" % (got, args.requests, ended))


if __name__ == "__main__":
    main()
