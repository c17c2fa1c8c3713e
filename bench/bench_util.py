"""Shared parts of the benchmark programs: options, the runtime, the client loop, percentiles and CPU times.

The e2e harness (tests/e2e) is put on the module path; import its modules only after options() has set
BRISA_BIN_DIR, as they read it.
"""
import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

RELEASE_BIN = os.path.join(HERE, "..", "build", "release", "bin")


def options(doc, extra=(), bin_dir=RELEASE_BIN):
    """Parses --bin-dir (default $BRISA_BIN_DIR, else bin_dir) and the extra options, given as
    (name, type, default) or (name, type, default, help); sets BRISA_BIN_DIR; returns the options."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--bin-dir", default=os.environ.get("BRISA_BIN_DIR", bin_dir))
    for name, kind, default, *text in extra:
        ap.add_argument(name, type=kind, default=default, help=text[0] if text else None)
    args = ap.parse_args()
    os.environ["BRISA_BIN_DIR"] = os.path.abspath(args.bin_dir)
    return args


def percentile(values, p):
    """The p-th percentile (nearest rank) of the values; nan for none."""
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))]


def cpu_times(path):
    """(user, system) CPU seconds of a process or thread: utime and stime of its /proc stat file."""
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def cpu_seconds(path):
    return sum(cpu_times(path))


def thread_cpu(pid):
    """{tid: (name, (user, system) CPU seconds)} of a process's threads (the name from comm: the runtime
    program names each task's thread after the task, cut to 15 bytes)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            out[tid] = (name, cpu_times("/proc/%d/task/%s/stat" % (pid, tid)))
        except OSError:
            pass
    return out


def runtime(app, **kwargs):
    """get_support.Runtime(app, **kwargs), started for a with block and stopped at its end."""
    from get_support import running  # reads BRISA_BIN_DIR

    return running(app, **kwargs)


def run_clients(rt, n_clients, seconds, step):
    """n logged-in clients calling step(client, i) back to back (i counts each client's calls from 0; step
    returns True for a good reply) for the time, all starting together. Returns (round trips per second,
    sorted latencies in seconds, bad replies)."""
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
            t0 = time.perf_counter()
            good = step(c, i)
            latencies[k].append(time.perf_counter() - t0)
            i += 1
            if not good:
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


def rate_table(app, counts, seconds, rate_name, step, ready=lambda rt: rt):
    """Prints round trips per second and latency percentiles of run_clients for each client count, with
    the default TaskInterval and with 0; ready(rt) runs once the runtime has started."""
    print("%-22s %7s %10s %9s %9s %9s %9s %6s" % ("TaskInterval", "clients", rate_name, "p50 ms", "p90 ms",
                                                   "p99 ms", "max ms", "errors"))
    for label, settings in (("default (10000 us)", {}), ("0", {"TaskInterval": 0})):
        settings = dict(settings, MaxClients=max(counts) + 2)
        with runtime(app, settings=settings) as rt:
            ready(rt)
            for n in counts:
                rate, lat, errors = run_clients(rt, n, seconds, step)
                ms = [x * 1000.0 for x in lat]
                print("%-22s %7d %10.1f %9.2f %9.2f %9.2f %9.2f %6d" % (
                    label, n, rate, percentile(ms, 50), percentile(ms, 90), percentile(ms, 99),
                    ms[-1] if ms else float("nan"), errors))
                sys.stdout.flush()


def compare_table(app, builds, counts, seconds, rounds, settings, rate_name, step):
    """Runs of two builds ({label: bin folder}) taken in turn, `rounds` times each, with the settings: each
    run's round trips per second and p50/p99 latency per client count, then per build and count the median
    of the runs' p50 and its ratio to the first build's."""
    print("%-8s %5s %7s %10s %9s %9s" % ("build", "round", "clients", rate_name, "p50 ms", "p99 ms"))
    p50 = {(label, n): [] for label in builds for n in counts}
    settings = dict(settings, MaxClients=max(counts) + 2)
    for r in range(rounds):
        for label, folder in builds.items():
            os.environ["BRISA_BIN_DIR"] = os.path.abspath(folder)
            with runtime(app, settings=settings) as rt:
                for n in counts:
                    rate, lat, errors = run_clients(rt, n, seconds, step)
                    ms = [x * 1000.0 for x in lat]
                    p50[(label, n)].append(percentile(ms, 50))
                    print("%-8s %5d %7d %10.1f %9.3f %9.3f%s" % (label, r + 1, n, rate, percentile(ms, 50),
                                                                  percentile(ms, 99),
                                                                  "  (%d errors)" % errors if errors else ""))
                    sys.stdout.flush()
    first = next(iter(builds))
    print("%-8s %7s %18s %12s" % ("build", "clients", "median p50 ms", "vs " + first))
    for n in counts:
        base = percentile(p50[(first, n)], 50)
        for label in builds:
            med = percentile(p50[(label, n)], 50)
            print("%-8s %7d %18.4f %11.1f%%" % (label, n, med, 100.0 * (med / base - 1.0)))
