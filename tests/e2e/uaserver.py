"""The project's OPC UA test server (tests/ua/ua_test_server) for the end-to-end tests.

    ua = UAServer(); ua.start()     # waits for "READY"; the port is the one the kernel gave the server
    ua.url                          # "opc.tcp://127.0.0.1:<port>" (UAServer(port) for a port of one's own)
    ua.command("write Steady 5")    # runs a stdin command, asserts its "OK" line
    ua.session_count()              # sessions the server holds, activated or not
    ua.answers("read"); ua.reads("Steady")  # answers of a service made so far; reads of a node taken so far
    ua.read_requests("datatype")    # Read requests received so far that read the attribute
    ua.hold("publish"); ua.release("publish")  # a service's answers kept back until told, then sent
    ua.unpublished()                # monitored items whose first value no publish answer carried yet
    ua.value("Array")               # the node's value as the server holds it: {"Type": 6, "Body": [11, 22, 33]}
    ua.close_sessions(); ua.stop(); ua.kill()

The fixture `ua_server` of conftest.py starts one per test and stops it afterwards.
"""

import json
import subprocess
import threading
import time

from brisa import SLOW, bin_dir


class UAServer:
    def __init__(self, port=None):
        self.port = port  # known once started
        self.url = None
        self.proc = None
        self._cond = threading.Condition()
        self._out = []
        self._seen = 0

    def start(self, timeout=20):
        self.proc = subprocess.Popen([str(bin_dir() / "ua_test_server"), str(self.port or 0)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        threading.Thread(target=self._reader, daemon=True).start()
        # Without a port of its own it prints the one the kernel gave it. A port that another process listens on
        # is refused: the server ends without a line.
        if not self.port:
            self.port = int(self._wait(lambda line: line.startswith("PORT "), "PORT", timeout).split()[1])
        self.url = f"opc.tcp://127.0.0.1:{self.port}"
        self._wait_line("READY", timeout)
        return self

    def _reader(self):
        for line in self.proc.stdout:
            with self._cond:
                self._out.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _wait(self, matches, what, timeout=10):
        deadline = time.monotonic() + timeout * SLOW
        with self._cond:
            while True:
                for i in range(self._seen, len(self._out)):
                    if matches(self._out[i]):
                        self._seen = i + 1
                        return self._out[i]
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"ua_test_server: no line {what!r}; got {self._out[-5:]}")
                self._cond.wait(min(left, 0.2))

    def _wait_line(self, text, timeout=10):
        return self._wait(lambda line: line == text or line == "ERR " + text[3:], text, timeout)

    def command(self, line, ok=True):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        got = self._wait_line("OK " + line)
        assert got.startswith("OK") == ok, f"{line!r} -> {got!r}"

    def _answer(self, command, reply):
        """Runs a command answered by a line "<reply> <text>" before its "OK" line; returns the text."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        line = self._wait(lambda text: text.startswith(reply + " ") or text == "ERR " + command, reply)
        assert line != "ERR " + command, f"ua_test_server refused {command!r}"
        self._wait_line("OK " + command)
        return line[len(reply) + 1:]

    def _count(self, command, reply):
        """Runs a command answered by a line "<reply> <n>" before its "OK" line; returns n."""
        return int(self._answer(command, reply))

    def value(self, node):
        """The value of the node (string id of ns 2) as the server holds it: {"Type": <type>, "Body": <value>},
        an array's body a list."""
        return json.loads(self._answer(f"value {node}", "VALUE"))

    def session_count(self):
        return self._count("sessions", "SESSIONS")

    def answers(self, service):
        """The answers of a service ("read", "browse", ...) the server sent so far."""
        return self._count(f"answers {service}", "ANSWERS")

    def reads(self, node):
        """How often the server looked up a session's right to read the node (string id of ns 2): every Read
        of its Value or UserAccessLevel it took, answered yet or late."""
        return self._count(f"reads {node}", "READS")

    def read_requests(self, attribute):
        """The Read requests the server received so far that read the attribute ("value", "datatype",
        "displayname", "useraccesslevel") of one node at least."""
        return self._count(f"read-requests {attribute}", "READ-REQUESTS")

    def hold(self, service):
        """Keeps the service's answers back (the others go on past them) until release(service)."""
        self.command(f"hold {service}")

    def release(self, service):
        """Sends the service's held answers, in the order made, and holds no more."""
        self.command(f"release {service}")

    def unpublished(self):
        """The monitored items made so far (on open connections) whose first value no publish answer has
        carried yet, held ones included."""
        return self._count("unpublished", "UNPUBLISHED")

    def close_sessions(self):
        self.command("close-sessions")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.write("stop\n")
                self.proc.stdin.flush()
            except OSError:
                pass
            try:
                self.proc.wait(10 * SLOW)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
