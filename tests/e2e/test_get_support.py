"""Shared parts of the "get" tests: a runtime program with a test application, and a client."""
import hashlib
import json
import os
import queue
import socket
import subprocess
import tempfile
import threading
import time

import websocket

BIN_DIR = os.environ.get("BRISA_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
SANITIZE = os.environ.get("BRISA_SANITIZE", "0") in ("1", "ON", "TRUE", "true")
USER, PASSWORD = "tester", "secret"
PARAMETER_SERVER_FUNCTIONS = ["ParameterServerGet", "ParameterServerSet", "ParameterServerGetInfo",
                              "ParameterServerCall", "ParameterServerGetNamespace",
                              "ParameterServerGetCountOfNamespaces"]


def password_hash(password, salt=b"0123456789abcdef", iterations=1000):
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
    return "pbkdf2-sha256$%d$%s$%s" % (iterations, salt.hex(), digest.hex())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Runtime:
    """brisa-runtime with the given application description and [CmpBrisa] settings."""

    def __init__(self, app, settings=None, parameter_server=True):
        self.dir = tempfile.mkdtemp(prefix="brisa-get-")
        self.port = free_port()
        app = dict(app)
        app.setdefault("plc", {"login": {"users": [{"name": USER, "hash": password_hash(PASSWORD)}]}})
        with open(os.path.join(self.dir, "app.json"), "w") as f:
            json.dump(app, f)
        cmp = {"PortNr": self.port, "WebServerPortNr": free_port()}
        cmp.update(settings or {})
        hidden = [] if parameter_server else PARAMETER_SERVER_FUNCTIONS
        lines = ["[ComponentManager]", "Component.1=CmpBrisa"]
        lines += ["Hide.%d=%s" % (i + 1, name) for i, name in enumerate(hidden)]
        lines += ["[Application]", "File=app.json",
                 "[Log]", "Dir=log", "[CmpWebServer]", "WebServerPortNr=%d" % cmp.pop("WebServerPortNr"),
                 "[ParameterServer]", "Enabled=%d" % (1 if parameter_server else 0), "[CmpBrisa]"]
        lines += ["%s=%s" % kv for kv in cmp.items()]
        self.config = os.path.join(self.dir, "brisa.ini")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "brisa-runtime"), "--config", self.config],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=self.dir, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read_stdout, daemon=True).start()
        self._wait_ready()

    def _read_stdout(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def _wait_ready(self):
        deadline = time.monotonic() + (60 if SANITIZE else 20)
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("brisa-runtime ended: " + self.proc.stderr.read())
            try:
                c = self.client(login=False)
                c.close()
                return
            except (OSError, websocket.WebSocketException):
                time.sleep(0.05)
        raise RuntimeError("brisa-runtime did not open its port")

    def command(self, line):
        """One console command; returns its reply line."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + (60 if SANITIZE else 20)
        while time.monotonic() < deadline:
            try:
                reply = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if reply.startswith("OK") or reply.startswith("ERR"):
                return reply
        raise RuntimeError("no console reply to " + line)

    def client(self, login=True):
        return Client(self.port, login)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=60 if SANITIZE else 20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.proc.stderr.read()
        assert "Sanitizer" not in err and "runtime error" not in err, err
        assert self.proc.returncode == 0, err


class Client:
    """A "KorvelWS" client (websocket-client)."""

    def __init__(self, port, login=True):
        self.ws = websocket.create_connection("ws://127.0.0.1:%d/KorvelWS" % port, subprotocols=["KorvelWS"],
                                              timeout=30 if SANITIZE else 10)
        self.n = 0
        self.token = None
        if login:
            reply = self.request({"login": {"name": USER, "password": PASSWORD}})
            self.token = reply["login"]["authtoken"]

    def send_text(self, text):
        self.ws.send(text)
        return self.ws.recv()

    def request(self, body):
        self.n += 1
        msg = dict(uuid=str(self.n))
        msg.update(body)
        raw = self.send_text(json.dumps(msg))
        reply = json.loads(raw)
        assert reply["uuid"] == str(self.n)
        return reply

    def get_raw(self, paths, token=None):
        """The reply text of a "get"."""
        self.n += 1
        req = '{"uuid":"%d","get":{"paths":%s,"authtoken":"%s"}}' % (
            self.n, json.dumps(paths, ensure_ascii=False), self.token if token is None else token)
        return self.send_text(req)

    def get(self, paths):
        return json.loads(self.get_raw(paths))["get"]

    def close(self):
        self.ws.close()
