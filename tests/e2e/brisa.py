"""Harness for end-to-end tests: runs brisa-runtime with a temporary configuration.

    rt = Runtime(tmp_path, settings={"CmpBrisa": {"MaxClients": 2}}, app={...})
    rt.start()                      # waits for "Runtime started"
    rt.console("read PLC_PRG.x")    # -> "OK 5" (the reply line)
    rt.ok("read PLC_PRG.x")         # -> "5" (asserts the reply starts with "OK")
    rt.wait_log(r"Init OK")         # -> the first stderr line matching the regex
    json.loads(rt.ok("log 100"))    # last 100 lines of every log, own logs and dropped lines too
    rt.stop()                       # "quit", then terminate after a bound; asserts exit 0

stderr carries the main log (handle 0) only; lines of logs made with LogCreate and lines with an
invalid handle are seen through the console's "log" command.
Settings are a dict of sections, each a dict of keys; they are merged over the defaults below
(a value None removes a default key). Defaults: the component CmpBrisa, free loopback ports in
[CmpBrisa] PortNr (rt.port) and [CmpWebServer] WebServerPortNr (rt.web_port), [Log] Dir=log and
[Application] File=app.json, which holds `app` as JSON (default: an empty application).
Everything lives in the folder given to Runtime (rt.dir). The program comes from
$BRISA_BIN_DIR. With BRISA_SANITIZE=1 or thread, stop() also asserts that no sanitizer report is in stderr.
The fixture `brisa` of conftest.py makes runtimes and stops those still running after the test.
"""

import fcntl
import functools
import json
import os
import random
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

# BRISA_SANITIZE: 1 for the ASan and UBSan build, "thread" for the ThreadSanitizer build.
TSAN = os.environ.get("BRISA_SANITIZE", "0") == "thread"
SANITIZE = TSAN or os.environ.get("BRISA_SANITIZE", "0") in ("1", "ON", "on", "true", "TRUE")
# Sanitizer builds start and stop more slowly. The harness's bounds are generous: they only matter when
# something hangs, and a busy machine (tests side by side) must not trip them.
SLOW = 4 if SANITIZE else 1
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "ERROR: ThreadSanitizer", "WARNING: ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer")

DEFAULT_APP = {"name": "App", "types": {}, "variables": [], "simulation": []}


def bin_dir():
    d = os.environ.get("BRISA_BIN_DIR")
    if d:
        return Path(d)
    return Path(__file__).resolve().parents[2] / "build" / "release" / "bin"


def pointer_size():
    """Bytes of an address in the runtime program: 4 or 8, by its ELF class."""
    with open(bin_dir() / "brisa-runtime", "rb") as f:
        head = f.read(5)
    assert head[:4] == b"\x7fELF", head
    return {1: 4, 2: 8}[head[4]]


def read_head(sock):
    """Bytes from sock up to and including the blank line of an HTTP head, or all until the peer closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


@functools.lru_cache(maxsize=None)
def _port_candidates():
    """The ports 10000 to 65535 outside the kernel's ephemeral range."""
    try:
        low, high = (int(v) for v in Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    return [p for p in range(10000, 65536) if not low <= p <= high]


# One byte-range lock per port in a file shared by the tests of a run: a port this process returned stays
# held until it exits (record locks end with their process), so no test side by side gets it too.
@functools.lru_cache(maxsize=None)
def _port_locks():
    path = Path(tempfile.gettempdir()) / f"brisa-test-ports-{os.getuid()}.lock"
    return os.open(path, os.O_RDWR | os.O_CREAT, 0o600)


_PORTS_HELD = set()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now and that stays this test's for its life: it
    lies outside the kernel's ephemeral range (an outgoing connection or a bind to port 0 elsewhere never takes
    it, say between two runtimes on it) and is locked against the other tests of the run."""
    candidates = _port_candidates()
    for port in random.sample(candidates, min(len(candidates), 500)):
        if port in _PORTS_HELD:
            continue
        try:
            fcntl.lockf(_port_locks(), fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        except OSError:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
                _PORTS_HELD.add(port)
                return port
            except OSError:
                pass
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(pred, bound=10):
    """True once pred() is true, polled until the bound (seconds, scaled by SLOW); else pred()'s last answer."""
    deadline = time.monotonic() + bound * SLOW
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def plc_started(rt, timeout=30):
    """Waits until the PLC program of rt (anything with console()) has registered its callbacks; returns rt."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        reply = rt.console("iec plcstate")
        if reply.startswith("OK ") and json.loads(reply[3:])["registered"]:
            return rt
        time.sleep(0.05)
    raise AssertionError("the PLC program did not start")


def write_ini(path, settings):
    lines = []
    for section, keys in settings.items():
        lines.append(f"[{section}]")
        for key, value in keys.items():
            if value is not None:
                lines.append(f"{key}={value}")
        lines.append("")
    Path(path).write_text("\n".join(lines))


class Runtime:
    def __init__(self, folder, settings=None, app=None, stdin_open=True):
        self.dir = Path(folder)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.web_port = free_port()
        merged = {
            "ComponentManager": {"Component.1": "CmpBrisa"},
            "Application": {"File": "app.json"},
            "Log": {"Dir": "log"},
            "CmpWebServer": {"WebServerPortNr": self.web_port},
            "CmpBrisa": {"PortNr": self.port},
        }
        for section, keys in (settings or {}).items():
            merged.setdefault(section, {}).update(keys)
        self.settings = merged
        self.ini_path = self.dir / "brisa.ini"
        self.app_path = self.dir / "app.json"
        write_ini(self.ini_path, merged)
        self.app_path.write_text(json.dumps(DEFAULT_APP if app is None else app))
        self.stdin_open = stdin_open
        self.proc = None
        self.returncode = None
        self._cond = threading.Condition()
        self._out = []   # stdout lines
        self._err = []   # stderr lines
        self._replies = 0  # stdout lines consumed as replies
        self._threads = []

    # ---- life cycle
    def start(self, timeout=30, wait_started=True):
        """Runs the program; waits for "Runtime started" unless wait_started is False."""
        exe = bin_dir() / "brisa-runtime"
        self.proc = subprocess.Popen(
            [str(exe), "--config", str(self.ini_path)], cwd=self.dir,
            stdin=subprocess.PIPE if self.stdin_open else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace", bufsize=1)
        for stream, sink in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            t = threading.Thread(target=self._reader, args=(stream, sink), daemon=True)
            t.start()
            self._threads.append(t)
        if not wait_started:
            return self
        deadline = time.monotonic() + timeout * SLOW
        with self._cond:
            while "Runtime started" not in self._out:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError("runtime did not start:\n" + "\n".join(self._err[-50:]))
                self._cond.wait(min(left, 0.2))
            self._replies = self._out.index("Runtime started") + 1
        return self

    def _reader(self, stream, sink):
        for line in stream:
            with self._cond:
                sink.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=30, check=True):
        """Asks the runtime to quit; terminates it after the bound. Returns the exit code."""
        if self.proc is None:
            return None
        if self.running() and self.stdin_open:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
        elif self.running():
            self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout, check)

    def signal(self, sig=signal.SIGTERM, timeout=30, check=True):
        """Sends a signal and waits for the exit. Returns the exit code."""
        self.proc.send_signal(sig)
        return self.wait(timeout, check)

    def wait(self, timeout=30, check=True):
        """Waits for the exit; after the bound SIGTERM, then SIGKILL, and an AssertionError."""
        try:
            self.returncode = self.proc.wait(timeout * SLOW)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            try:
                self.proc.wait(5 * SLOW)
            except subprocess.TimeoutExpired:
                self.proc.kill()
            self.returncode = self.proc.wait()
            for t in self._threads:
                t.join(5)
            raise AssertionError("runtime did not stop in time:\n" + "\n".join(self._err[-50:]))
        for t in self._threads:
            t.join(10)
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        if check:
            self.check_clean()
        return self.returncode

    def check_clean(self):
        # A report first: ThreadSanitizer's also changes the exit code, and the tail may not show it.
        if SANITIZE:
            for line in self._err:
                assert not any(m in line for m in SANITIZER_MARKS), "sanitizer report:\n" + "\n".join(self._err)
        tail = "\n".join(self._err[-80:])
        assert self.returncode == 0, f"exit code {self.returncode}:\n{tail}"

    # ---- console
    def console(self, command, timeout=30):
        """Sends one console line and returns the reply line."""
        assert self.running(), "runtime not running"
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout * SLOW
        with self._cond:
            while len(self._out) <= self._replies:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"no reply to {command!r}")
                self._cond.wait(min(left, 0.2))
            reply = self._out[self._replies]
            self._replies += 1
        return reply

    def ok(self, command, timeout=30):
        """Sends one console line, asserts an "OK" reply and returns the text after "OK "."""
        reply = self.console(command, timeout)
        assert reply == "OK" or reply.startswith("OK "), f"{command!r} -> {reply!r}"
        return reply[3:]

    # ---- log (stderr)
    def log(self):
        with self._cond:
            return list(self._err)

    def wait_log(self, regex, timeout=30, start=0):
        """First stderr line (from index start on) matching regex; AssertionError after the bound."""
        r = re.compile(regex)
        deadline = time.monotonic() + timeout * SLOW
        with self._cond:
            while True:
                for line in self._err[start:]:
                    if r.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._threads)):
                    raise AssertionError(f"no log line matching {regex!r}:\n" + "\n".join(self._err[-50:]))
                self._cond.wait(min(left, 0.2))
