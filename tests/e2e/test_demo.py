"""The demo as the README shows it: scripts/run.sh on its copy of the demo settings, the README's Python
examples and console session against the demo configuration, examples/hmi.html in headless Chromium, and
scripts/brisa-passwd making a new runtime user."""

import hashlib
import json
import os
import re
import select
import shutil
import socket
import subprocess
import textwrap

import pytest
import websocket

from brisa import SANITIZER_MARKS, SLOW, bin_dir, eventually, free_port, plc_started
from demo_support import DEMO_UA_URL, DEMO_WEB_PORT, ROOT, demo_app, demo_settings
from protocol_client import ask_json, password_hash, session

README = (ROOT / "README.md").read_text()


def readme_python_examples():
    """The README's examples run as `/usr/bin/python3 - <<'PY'` ... `PY`, as program texts."""
    found = re.findall(r"^( *)/usr/bin/python3 - <<'PY'\n(.*?)^\1PY$", README, re.S | re.M)
    return [textwrap.dedent(body) for _, body in found]


def readme_console_session():
    """(command, reply) pairs of the README's console session (the block that starts the demo's copy)."""
    block = re.search(r"^ *\$ build/run/bin/brisa-runtime --config build/demo/brisa\.ini 2>/dev/null\n"
                      r" *Runtime started\n((?: {4}\S.*\n)+)", README, re.M).group(1)
    lines = [line.strip() for line in block.splitlines()]
    return list(zip(lines[0::2], lines[1::2]))


def readme_request_row(command):
    """The example texts in backticks of the README's request table row of a command."""
    row = re.search(rf'^\| "{command}" \|.*$', README, re.M).group(0)
    return [text for text in re.findall(r"`([^`]+)`", row) if text.startswith("{")]


def shown_reply_pattern(text):
    """A reply as the README shows it, as a pattern: a number after "value": stands for any number,
    <22 characters> for a push's uuid."""
    pattern = re.sub(r'("value":)-?\d+', r'\1-?\\d+', re.escape(text))
    return pattern.replace(re.escape("<22 characters>"), '[^"]{22}')


def readme_other_port_recipe():
    """The README's commands that run the demo on another port, and that port."""
    block = re.search(r"^### Other ports\n\n.*?\n\n((?: {4}[^\n]*\n)+)", README, re.M | re.S).group(1)
    return textwrap.dedent(block), int(re.search(r"WebServerPortNr=(\d+)/", block).group(1))


def repo_copy(tmp_path):
    """The scripts and configuration of the repository, copied: scripts/run.sh runs there."""
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    for name in ("run.sh", "make-cert.sh"):
        shutil.copy2(ROOT / "scripts" / name, repo / "scripts" / name)
    shutil.copytree(ROOT / "config", repo / "config")
    return repo


def run_sh(repo, port, stdin_lines, env, command=None):
    """Runs repo/scripts/run.sh (or the command) with the programs of the build, sends the console lines once
    the runtime started, and returns (exit code, stdout lines, stderr text, whether its web port refuses
    127.0.0.2)."""
    proc = subprocess.Popen(command or [str(repo / "scripts" / "run.sh")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=repo)
    out = []
    for line in proc.stdout:
        out.append(line.rstrip("\n"))
        if line.startswith("Runtime started"):
            break
    bound_to_loopback = None
    if out and out[-1] == "Runtime started":
        socket.create_connection(("127.0.0.1", port), timeout=10 * SLOW).close()
        try:
            socket.create_connection(("127.0.0.2", port), timeout=10 * SLOW).close()
            bound_to_loopback = False
        except ConnectionRefusedError:
            bound_to_loopback = True
    rest, err = proc.communicate("".join(line + "\n" for line in stdin_lines), timeout=60 * SLOW)
    return proc.returncode, out + rest.splitlines(), err, bound_to_loopback


def test_run_sh_runs_on_a_kept_copy_of_the_demo_settings(tmp_path):
    repo = repo_copy(tmp_path)
    tracked = repo / "config" / "brisa.ini"
    port = free_port()
    tracked.write_text(tracked.read_text().replace(f"WebServerPortNr={DEMO_WEB_PORT}\n", f"WebServerPortNr={port}\n"))
    before = tracked.read_text()
    env = dict(os.environ, BRISA_RUN_BIN_DIR=str(bin_dir()))
    copy = repo / "build" / "demo" / "brisa.ini"

    code, out, err, loopback = run_sh(repo, port, ['call fc_setparameter {"id": 2, "value": 500}', "quit"], env)
    assert code == 0 and not any(mark in err for mark in SANITIZER_MARKS), err
    assert out[-2:] == ['OK {"result":0}', "OK"], out
    assert f"run.sh: made {copy} from config/brisa.ini" in err
    assert loopback is True, "the demo's web server listens beyond loopback"
    assert tracked.read_text() == before
    assert "RefreshTime=500" in copy.read_text()
    # The component's own log: where run.sh says it is, with the component's lines.
    log = repo / "build" / "demo" / "log" / "BrisaLog.log"
    assert f"the component's log is {log}" in err
    assert "Log enabled." in log.read_text()

    code, out, err, _ = run_sh(repo, port, ["read PLC_PRG.counter", "quit"], env)
    assert code == 0 and not any(mark in err for mark in SANITIZER_MARKS), err
    assert "made" not in err
    assert "RefreshTime=500" in copy.read_text()
    assert tracked.read_text() == before


def test_readme_recipe_for_another_port(tmp_path):
    """The README's commands for a taken port 8080, run as written (with a free port for theirs)."""
    repo = repo_copy(tmp_path)
    recipe, shown = readme_other_port_recipe()
    port = free_port()
    env = dict(os.environ, BRISA_RUN_BIN_DIR=str(bin_dir()))
    command = ["bash", "-e", "-c", recipe.replace(str(shown), str(port))]
    code, out, err, _ = run_sh(repo, port, ["read PLC_PRG.setpoint", "quit"], env, command)
    assert code == 0 and not any(mark in err for mark in SANITIZER_MARKS), err
    assert out[-2:] == ["OK 100", "OK"], err  # the demo's application was found
    log = repo / "build" / f"demo-{port}" / "log" / "BrisaLog.log"
    assert f"the component's log is {log}" in err
    assert "Log enabled." in log.read_text()


@pytest.fixture
def demo_ua_server():
    """The demo OPC UA server as the README starts it (scripts/ua-server.sh), on a free port: its URL."""
    port = free_port()
    proc = subprocess.Popen([str(ROOT / "scripts" / "ua-server.sh"), str(port)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=dict(os.environ, BRISA_RUN_BIN_DIR=str(bin_dir())))
    assert proc.stdout.readline().strip() == "READY"
    yield f"opc.tcp://127.0.0.1:{port}"
    proc.communicate("stop\n", timeout=20 * SLOW)


@pytest.fixture
def demo(brisa, demo_ua_server):
    """The demo runtime (its web port a free one), with the bridge's endpoint the demo OPC UA server."""
    rt = brisa(settings=demo_settings(demo_ua_server), app=demo_app())
    rt.ua_url = demo_ua_server
    return plc_started(rt)


def test_readme_python_examples(demo):
    examples = readme_python_examples()
    assert len(examples) >= 2
    for code in examples:
        code = code.replace(f"127.0.0.1:{DEMO_WEB_PORT}", f"127.0.0.1:{demo.web_port}").replace(DEMO_UA_URL, demo.ua_url)
        run = subprocess.run(["/usr/bin/python3", "-"], input=code, capture_output=True, text=True,
                             timeout=30 * SLOW)
        assert run.returncode == 0, code + run.stderr
        replies = [json.loads(line) for line in run.stdout.splitlines()]
        # Each printed reply is the one its comment in the README shows, up to the "..." of changing values.
        shown = re.findall(r"print\(ws\.recv\(\)\) +# (.*)$", code, re.M)
        assert len(shown) == len(replies), (code, run.stdout)
        for text, line in zip(shown, run.stdout.splitlines()):
            pattern = ".*".join(re.escape(part) for part in text.split("..."))
            assert re.fullmatch(pattern, line), (text, line)


def demo_login(demo):
    """A "KorvelWS" connection to the demo logged in as its operator: (ws, authtoken)."""
    ws = websocket.create_connection(f"ws://127.0.0.1:{demo.web_port}/KorvelWS", subprotocols=["KorvelWS"],
                                     timeout=10 * SLOW)
    ws.send(json.dumps({"uuid": "1", "login": {"name": "operator", "password": "brisa"}}))
    return ws, json.loads(ws.recv())["login"]["authtoken"]


def test_readme_reg_row(demo):
    """The "reg" row of the README's request table as the demo answers it: the reply, then a push."""
    shown = readme_request_row("reg")
    assert len(shown) == 2
    request = json.loads(shown[0])
    ws, token = demo_login(demo)
    try:
        ws.send(json.dumps({"uuid": request["uuid"], "reg": {"paths": request["reg"]["paths"], "authtoken": token}}))
        got = [ws.recv(), ws.recv()]
    finally:
        ws.close()
    for text, line in zip(shown, got):
        assert re.fullmatch(shown_reply_pattern(text), line), (text, line)


def row_request(command, text, token):
    """The request of a reply that a README row shows, as it shows it, and the pattern of that reply: the
    same text, up to the "..." of an echo."""
    if command == "browse":
        uuid, path = re.match(r'\{"uuid":"([^"]*)","browse":\{"path": "([^"]*)"', text).groups()
        request = json.dumps({"uuid": uuid, "browse": {"path": path, "authtoken": token}})
    else:
        reply = json.loads(text)
        request = json.dumps({"uuid": reply["uuid"], command: {"paths": reply[command]["paths"], "authtoken": token}},
                             separators=(",", ":"))
    return request, ".*".join(re.escape(part) for part in text.split("..."))


@pytest.mark.parametrize("command", ["getinfo", "browse"])
def test_readme_request_row_replies(demo, command):
    """The "getinfo" and "browse" rows' replies, each asked for as it shows it."""
    shown = readme_request_row(command)
    assert len(shown) >= 2
    ws, token = demo_login(demo)
    try:
        for text in shown:
            request, pattern = row_request(command, text, token)
            ws.send(request)
            got = ws.recv()
            assert re.fullmatch(pattern, got), (text, got)
    finally:
        ws.close()


def readme_bridge_answers():
    """The (request, reply) pairs that the README's section on the OPC UA bridge writes as "`request` answers
    `reply`"."""
    section = README.split('## The OPC UA bridge ("kWSOPCUA")', 1)[1].split("\n## ", 1)[0]
    return re.findall(r"`(\{[^`]*\})` answers\s+`(\{[^`]*\})`", section)


def test_readme_bridge_answers(demo):
    """The bridge's replies that the README shows, each to its request as shown: the same text."""
    pairs = readme_bridge_answers()
    assert len(pairs) >= 2
    ws = websocket.create_connection(f"ws://127.0.0.1:{demo.web_port}/kWSOPCUA/'{demo.ua_url}'",
                                     subprotocols=["kWSOPCUA"], timeout=10 * SLOW)
    try:
        ws.send(json.dumps({"uuid": "1", "login": {"name": "hmi", "password": ""}}))
        assert "authtoken" in json.loads(ws.recv())["login"]
        for request, reply in pairs:
            ws.send(request)
            assert ws.recv() == reply, request
    finally:
        ws.close()


def readme_example_app():
    """The example application of the README's "Application description", its operator's password "brisa"."""
    section = README.split("## Application description", 1)[1]
    block = re.search(r"\n\n(    \{\n.*?\n    \})\n", section, re.S).group(1)
    app = json.loads(textwrap.dedent(block).replace("pbkdf2-sha256$20000$...$...", password_hash("brisa")))
    return app


def test_readme_example_application_structure_with_an_enumeration(brisa):
    """What the README says of its example's `PLC_PRG.motor`, whose member `state` is an enumeration."""
    shown = re.search(r'`(\{"name":"Pump","state":null,"speed":0\})` for that `PLC_PRG.motor`', README)
    assert shown, "the README shows the registration's value"
    rt = brisa(app=readme_example_app())
    ws, token = session(rt, "operator", "brisa")
    try:
        def request(command, paths):
            return ask_json(ws, {"uuid": "2", command: {"paths": paths, "authtoken": token}})[command]
        assert request("get", "PLC_PRG.motor") == {"paths": "PLC_PRG.motor",
                                               "error": {"nr": 0, "msg": "Conversion failed."}}
        members = ["PLC_PRG.motor", "name", "speed"]
        assert request("get", members) == {"paths": members, "value": {"name": "Pump", "speed": 0}}
        assert request("reg", "PLC_PRG.motor") == {"paths": "PLC_PRG.motor", "value": json.loads(shown.group(1))}
    finally:
        ws.close()


def readme_error_texts(nr):
    """The "msg" texts of the README's error table row of nr, as patterns (%d, %ld, %s stand for any text)."""
    row = next(line for line in README.splitlines()
               if re.match(rf"^\| (\d+, )?{nr}(, \d+)? \| ", line))
    texts = re.findall(r'"([^"]*)"', row.rsplit(" | ", 1)[1])
    return [re.escape(t).replace("%ld", ".+").replace("%d", ".+").replace("%s", ".+") for t in texts]


PS_GET_FAILS = ("iec psinject ParameterServerGet 5 Net:Host", "iec psinject ParameterServerGet 0 Net:Host")
UUID_FAILS = ("util uuid fail", "util uuid ok")
# (the console's commands before and after the request, or None; the request's command; the reply's nr)
README_ERRORS = [
    (None, {"login": {"password": "brisa"}}, 12),
    (None, {"logout": {}}, 12),
    (UUID_FAILS, {"login": {"name": "operator", "password": "brisa"}}, 14),
    (None, {"get": {"paths": "Motors:Nothing"}}, 27),
    (None, {"reg": {"paths": "Motors:Nothing"}}, 27),
    # A folder has no value.
    (None, {"get": {"paths": "PLC_PRG"}}, 10),
    (None, {"reg": {"paths": "PLC_PRG"}}, 10),
    # Members of a "reg" that are not found: a list of errors.
    (None, {"reg": {"paths": ["PLC_PRG.motor", "nosuch"]}}, 4),
    (None, {"reg": {"paths": ["Motors:", "Nothing"]}}, 27),
    (None, {"set": {"path": "Motors:Nothing", "value": 1}}, 27),
    (PS_GET_FAILS, {"get": {"paths": "Net:Host"}}, 30),
    (PS_GET_FAILS, {"reg": {"paths": "Net:Host"}}, 30),
    (None, {"set": {"path": "PLC_PRG.setpoint", "value": "abc"}}, 11),
    (None, {"set": {"path": "PLC_PRG.setpoint", "value": 1.5}}, 11),
    # An array's and a structure's value that does not convert (the structure's message ends with a blank).
    (None, {"set": {"path": "PLC_PRG.values", "value": [1]}}, 5),
    (None, {"set": {"path": "PLC_PRG.motor", "value": {"name": "x"}}}, 5),
    # A namespace whose parameters the ParameterServer does not list: its own result as "nr".
    (("iec psinject ParameterServerGet 3 Net:", "iec psinject ParameterServerGet 0 Net:"),
     {"browse": {"path": "Net:"}}, 3),
]


def test_readme_error_texts(demo):
    """Replies of the demo to requests that the error table's texts describe: each text is in its row (the
    ParameterServer's own numbers in the paragraph below the table)."""
    passed_on = re.search(r"^One reply passes a number of the ParameterServer's own.*?\n\n", README, re.M | re.S)
    ws, token = demo_login(demo)
    try:
        for commands, request, nr in README_ERRORS:
            (name, keys), = request.items()
            if name != "login":
                keys = dict(keys, authtoken=token)
            if commands:
                assert demo.console(commands[0]) == "OK"
            ws.send(json.dumps({"uuid": "2", name: keys}))
            error = json.loads(ws.recv())[name]["error"]
            if commands:
                assert demo.console(commands[1]) == "OK"
            if isinstance(keys.get("paths"), list):
                assert isinstance(error, list) and len(error) == 1, (request, error)
                error, = error
            assert error["nr"] == nr, (request, error)
            if nr == 3:
                texts = [re.escape(t) for t in re.findall(r'"([^"]*)"', passed_on.group(0))]
            else:
                texts = readme_error_texts(nr)
            assert any(re.fullmatch(t, error["msg"]) for t in texts), (request, error, texts)
            if isinstance(keys.get("paths"), list):
                assert re.search(r"`%s`" % re.escape('"error":[%s]' % json.dumps(error, separators=(",", ":"))),
                                 README), error
    finally:
        ws.close()


def test_readme_console_session(demo):
    session = readme_console_session()
    assert session[-1] == ("quit", "OK")
    for command, reply in session[:-1]:
        assert demo.console(command) == reply, command


# ---- the example page in headless Chromium

def chromium():
    exe = os.environ.get("BRISA_CHROMIUM") or shutil.which("chromium")
    assert exe, "chromium is not installed (scripts/setup.sh installs it; BRISA_CHROMIUM names another)"
    return exe


class Page:
    """One page in headless Chromium, driven through its DevTools protocol."""

    def __init__(self, url, profile):
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium does not start as root otherwise
        self.log = profile.parent / "chromium.log"
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen([chromium(), *flags, url], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        active = profile / "DevToolsActivePort"  # its first line: the port, once Chromium listens
        assert eventually(lambda: active.exists() and active.read_text().count("\n") >= 1 or self.proc.poll() is not None,
                          30) and self.proc.poll() is None, "chromium did not start:\n" + self.log.read_text()[-3000:]
        port = int(active.read_text().splitlines()[0])
        import urllib.request
        targets = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10).read())
        page = next(t for t in targets if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=10 * SLOW, suppress_origin=True)
        self.next = 0

    def evaluate(self, expression):
        self.next += 1
        self.ws.send(json.dumps({"id": self.next, "method": "Runtime.evaluate",
                                 "params": {"expression": expression, "returnByValue": True}}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next:
                return msg["result"]["result"].get("value")

    def state(self):
        return self.evaluate("document.getElementById('state').dataset.state")

    def wait_state(self, states, bound=30):
        eventually(lambda: self.state() in states, bound)
        return self.state()

    def close(self):
        self.ws.close()
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def readme_hmi_query():
    """The query of the HMI page's address that the README shows, and the user it names."""
    query = re.search(r"`hmi\.html(\?ws=ws://127\.0\.0\.1:\d+/KorvelWS&[^`]*)`", README).group(1)
    return query, re.search(r"&user=(\w+)", query).group(1)


@pytest.mark.parametrize("query", ["default", "readme"])
def test_hmi_page_in_chromium(demo, tmp_path, query):
    # The page's own default user, and the README's query (on the demo's port) with its user.
    user, query_text = "operator", f"?ws=ws://127.0.0.1:{DEMO_WEB_PORT}/KorvelWS"
    if query == "readme":
        query_text, user = readme_hmi_query()
    url = (ROOT / "examples" / "hmi.html").as_uri() + query_text.replace(f":{DEMO_WEB_PORT}/", f":{demo.web_port}/")
    page = Page(url, tmp_path / "profile")
    try:
        state = page.wait_state({"done", "failed"})
        texts = page.evaluate("JSON.stringify(Object.fromEntries(['state', 'login', 'read', 'write', 'readback', "
                              "'refused'].map((id) => [id, document.getElementById(id).textContent])))")
        rows = page.evaluate("JSON.stringify([...document.getElementById('pushes').rows].slice(1).map("
                             "(r) => [...r.cells].map((c) => c.textContent)))")
    finally:
        page.close()
    shown = json.loads(texts)
    assert state == "done", shown
    assert shown["login"] == "logged in as " + user
    assert shown["read"] == "100"
    assert shown["write"] == "set to 101"
    assert shown["readback"] == "101"
    assert demo.ok("read PLC_PRG.setpoint") == "101"
    assert shown["refused"] == "error 9: No right to set the symbol."
    pushes = {path: (value, int(count)) for path, value, count in json.loads(rows)}
    assert set(pushes) == {"PLC_PRG.fastCounter", "PLC_PRG.ramp", "GVL.temperature"}
    assert all(count >= 3 for _, count in pushes.values()), pushes


# ---- scripts/brisa-passwd and a new runtime user, as "Users and passwords" adds one

PASSWD = ROOT / "scripts" / "brisa-passwd"
HASH_LINE = r"pbkdf2-sha256\$1000\$[0-9a-f]{32}\$[0-9a-f]{64}\n"


def test_brisa_passwd_reads_the_password_from_a_pipe(brisa):
    run = subprocess.run([str(PASSWD), "--iterations", "1000"], input="n3w pass\u00e9\n".encode(),
                         capture_output=True, timeout=30 * SLOW)
    assert (run.returncode, run.stderr) == (0, b""), run.stderr
    line = run.stdout.decode()
    assert re.fullmatch(HASH_LINE, line), line
    # The hash as the next User.N line: the runtime's check takes the password piped in, line end left out.
    settings = demo_settings()
    settings["Users"]["User.2"] = "newuser:" + line.strip()
    rt = brisa(settings=settings, app=demo_app())
    ws = websocket.create_connection(f"ws://127.0.0.1:{rt.web_port}/KorvelWS", subprotocols=["KorvelWS"],
                                     timeout=10 * SLOW)
    def login(password):
        ws.send(json.dumps({"uuid": "1", "login": {"name": "newuser", "password": password, "context": 1}}))
        return json.loads(ws.recv())["login"]

    try:
        assert login("n3w pass\u00e9\n")["error"]["nr"] == 1
        assert login("n3w pass\u00e9")["context"] == 1
    finally:
        ws.close()


@pytest.mark.parametrize("given,message", [
    (b"", "brisa-passwd: no password on standard input (one line expected)\n"),
    (b"\xffpw\n", "brisa-passwd: the password on standard input is not UTF-8\n"),
])
def test_brisa_passwd_refuses_a_pipe_without_a_password(given, message):
    run = subprocess.run([str(PASSWD)], input=given, capture_output=True, timeout=30 * SLOW)
    assert (run.returncode, run.stdout, run.stderr.decode()) == (1, b"", message)


def test_brisa_passwd_asks_twice_on_a_terminal():
    """On a terminal (a pty, in a session of its own, so that its own /dev/tty is none) it keeps its prompts."""
    for answers, code in ((["s3cret", "s3cret"], 0), (["s3cret", "other"], 1)):
        master, slave = os.openpty()
        proc = subprocess.Popen([str(PASSWD), "--iterations", "1000"], stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        os.close(slave)
        try:
            prompts = b""
            for prompt, answer in zip((b"Password: ", b"Again: "), answers):
                # The prompt comes once the terminal's echo is off and its pending input discarded.
                while not prompts.endswith(prompt):
                    assert select.select([proc.stderr], [], [], 30 * SLOW)[0], prompts
                    chunk = os.read(proc.stderr.fileno(), 100)
                    assert chunk, prompts
                    prompts += chunk
                os.write(master, answer.encode() + b"\n")
            out, err = proc.communicate(timeout=30 * SLOW)
        finally:
            os.close(master)
        # Behind the prompts the line end of each answer, which the terminal did not echo.
        assert proc.returncode == code
        if code == 0:
            assert re.fullmatch(HASH_LINE, out.decode()) and err == b"\n", (out, err)
            _, iterations, salt, digest = out.decode().strip().split("$")
            assert hashlib.pbkdf2_hmac("sha256", b"s3cret", bytes.fromhex(salt), int(iterations)).hex() == digest
        else:
            assert (out, err) == (b"", b"\nbrisa-passwd: the passwords differ\n")
