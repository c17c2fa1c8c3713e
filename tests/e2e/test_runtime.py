"""The runtime program: start, console, orderly stop by console and by signal, and the bounds of both."""

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from brisa import SANITIZE, SANITIZER_MARKS, SLOW, bin_dir


def test_console_and_quit(brisa):
    rt = brisa()
    rt.wait_log(r"\[10182042\] INFO: Init OK")
    lines = json.loads(rt.ok("log 200"))
    assert any("Component CmpBrisa loaded" in line for line in lines)
    assert rt.console("nonsense").startswith("ERR")
    assert rt.console("event state sideways").startswith("ERR")
    for command in ("event state run", "event state stop", "event exception 5", "event exception",
                    "event onlinechange", "event download", "event delete", "event download"):
        rt.ok(command)
    assert rt.stop() == 0
    rt.wait_log(r"Server exited cleanly")
    rt.wait_log(r"Heap: no blocks left")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_in_order(brisa, sig):
    rt = brisa()
    rt.wait_log(r"Init OK")
    assert rt.signal(sig) == 0
    rt.wait_log(r"Runtime stopping \(signal\)")
    rt.wait_log(r"Runtime stopped")


def test_eof_on_stdin_does_not_stop(brisa):
    rt = brisa(stdin_open=False)
    rt.wait_log(r"Init OK")
    time.sleep(0.5)
    assert rt.running()
    assert rt.signal(signal.SIGTERM) == 0


def test_missing_component_is_skipped(brisa):
    rt = brisa(settings={"ComponentManager": {"Component.2": "NoSuchCmp"}})
    rt.wait_log(r"Component NoSuchCmp not loaded")
    rt.wait_log(r"Init OK")
    assert rt.stop() == 0


def test_refused_component_is_unloaded(brisa):
    rt = brisa(settings={"ComponentManager": {"Hide.1": "SettgRemoveKey"}})
    rt.wait_log(r"Component CmpBrisa refused: ImportFunctions returned 16")
    assert not any("Init OK" in line for line in rt.log())
    assert rt.stop() == 0


def test_console_events_reach_the_component(brisa):
    rt = brisa()
    rt.wait_log(r"Init OK")
    rt.ok("event exception 5")
    rt.ok("event exception 6 noapp")
    rt.ok("event exception")
    lines = json.loads(rt.ok("log 100"))
    for text in ("Application Exception.(Code: 5, App: App)", "Application Exception.(Code: 6, App: ??)",
                 "Application Exception."):
        assert any(line.endswith(": " + text) for line in lines), text
    assert rt.stop() == 0


def test_console_task_and_heap_controls(brisa):
    rt = brisa()
    rt.wait_log(r"Brisa Thread started")
    tasks = json.loads(rt.ok("task list"))
    assert "BrisaTask" in [t["name"] for t in tasks]
    rt.ok("task exception BrisaTask 9")
    rt.wait_log(r"\*EXCEPTION\* <task>BrisaTask</task><code>9</code>")
    assert rt.console("task exception NoSuchTask 9").startswith("ERR")
    heap = json.loads(rt.ok("mem"))
    assert heap["CmpBrisa"]["blocks"] > 0
    assert rt.stop() == 0


def test_paths_are_relative_to_the_settings_file(brisa, tmp_path):
    """Started from another folder with a relative --config: the application, the log folder and a
    component path are found beside the settings file; quit exits 0."""
    app = {"name": "RelApp", "types": {}, "variables": [{"name": "PLC_PRG.n", "type": "INT", "value": 1234}],
           "simulation": []}
    rt = brisa(settings={"ComponentManager": {"Component.1.Path": "cmp/libCmpBrisa.so"},
                         "CmpBrisa": {"EnableLogger": 1}}, app=app, start=False)
    (rt.dir / "cmp").mkdir()
    os.symlink(bin_dir() / "libCmpBrisa.so", rt.dir / "cmp" / "libCmpBrisa.so")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    config = os.path.relpath(rt.ini_path, elsewhere)
    proc = subprocess.run([str(bin_dir() / "brisa-runtime"), "--config", config], cwd=elsewhere,
                          input="read PLC_PRG.n\nquit\n", capture_output=True, text=True, errors="replace",
                          timeout=60 * SLOW)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert "OK 1234" in proc.stdout.splitlines(), proc.stdout
    assert "Component CmpBrisa loaded" in proc.stderr and "cmp/libCmpBrisa.so" in proc.stderr, proc.stderr[-4000:]
    assert "Log enabled." in (rt.dir / "log" / "BrisaLog.log").read_text(errors="replace")
    assert not (elsewhere / "log").exists() and not (elsewhere / "app.json").exists()
    assert "Heap: no blocks left" in proc.stderr
    if SANITIZE:
        assert not any(m in proc.stderr for m in SANITIZER_MARKS), proc.stderr


def test_last_console_line_needs_no_line_end(brisa):
    rt = brisa(app={"name": "A", "types": {}, "variables": [{"name": "PLC_PRG.n", "type": "INT", "value": 7}],
                    "simulation": []}, start=False)
    proc = subprocess.run([str(bin_dir() / "brisa-runtime"), "--config", str(rt.ini_path)], cwd=rt.dir,
                          input="read PLC_PRG.n\nquit", capture_output=True, text=True, errors="replace",
                          timeout=20 * SLOW)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.splitlines()[-2:] == ["OK 7", "OK"], proc.stdout
    assert "Runtime stopped" in proc.stderr


def own_texts(lines):
    """Texts of the runtime program's own lines (component id 0) among stderr's lines, in order."""
    out = []
    for line in lines:
        m = re.search(r"\[00000000\] \w+: (.*)$", line)
        if m:
            out.append(m.group(1))
    return out


def host_texts(rt):
    return own_texts(rt.log())


BOUND_MARKS = ("no communication cycle within", "not stopped within", "Runtime stop:", "without its cleanup")


TWO_COMPONENTS = {"ComponentManager": {"Component.2": "TestCmpA", "Component.3": "TestCmpB"}}


def assert_ordinary_lines(ini_path, lines, by_signal):
    """The runtime's own lines of a start and a stop that went as they should, among stderr's lines."""
    texts = own_texts(lines)
    main = [t for t in texts if t.startswith("Runtime ")]
    assert main == [f"Runtime starting with {ini_path}", "Runtime started",
                    "Runtime stopping" + (" (signal)" if by_signal else ""), "Runtime stopped"], texts
    assert texts[-1] == "Runtime stopped"
    assert not any(m in line for line in lines for m in BOUND_MARKS), "\n".join(lines)


@pytest.mark.parametrize("how", ["quit", signal.SIGTERM, signal.SIGINT])
def test_ordinary_start_and_stop_keep_their_lines(brisa, how):
    rt = brisa(settings=TWO_COMPONENTS)
    rt.wait_log(r"Init OK")
    rt.wait_log(r"TestCmpB hook 20")
    code = rt.stop() if how == "quit" else rt.signal(how)
    assert code == 0
    assert_ordinary_lines(rt.ini_path, rt.log(), how != "quit")
    assert rt._out[0] == "Runtime started"
    for name in ("TestCmpA", "TestCmpB"):
        rt.wait_log(rf"{name} summary cycles>0=1 early=0 overlap=0")


def test_a_signal_at_once_after_the_start_stops_in_order(brisa):
    """SIGINT and SIGTERM sent the moment "Runtime started" is out, each runtime started while the ones before
    it stop: every signal is taken and stops its runtime in order."""
    runs = []
    for sig in (signal.SIGINT, signal.SIGTERM) * 4:
        rt = brisa(settings=TWO_COMPONENTS)
        rt.proc.send_signal(sig)
        runs.append(rt)
    for rt in runs:
        assert rt.wait() == 0
        assert_ordinary_lines(rt.ini_path, rt.log(), True)


STOP_SIGNALS = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))


def signal_set(status, field):
    return int(re.search(rf"^{field}:\s*([0-9a-f]+)$", status, re.M).group(1), 16)


def test_no_thread_takes_the_stop_signals_asynchronously(brisa):
    """SIGINT and SIGTERM are blocked on every thread, the components' tasks too, and no handler catches them:
    one thread reads them, none can lose them."""
    rt = brisa(settings=TWO_COMPONENTS)
    rt.wait_log(r"TestCmpB hook 20")
    rt.wait_log(r"Brisa Thread started")
    names = []
    for task in Path(f"/proc/{rt.proc.pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
        except FileNotFoundError:  # a thread that ended meanwhile
            continue
        name = re.search(r"^Name:\s*(.*)$", status, re.M).group(1)
        names.append(name)
        assert signal_set(status, "SigBlk") & STOP_SIGNALS == STOP_SIGNALS, (name, status)
    assert {"BrisaTask", "CommCycle"} <= set(names), names
    status = Path(f"/proc/{rt.proc.pid}/status").read_text()
    assert signal_set(status, "SigCgt") & STOP_SIGNALS == 0, status
    assert rt.signal(signal.SIGTERM) == 0


# Blocks SIGTERM, sends it to itself and runs the program named by its arguments: the program starts with
# the signal pending, as one sent before it could take it.
PENDING_SIGTERM = ("import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM]); "
                   "os.kill(os.getpid(), signal.SIGTERM); os.execv(sys.argv[1], sys.argv[1:])")


def test_a_signal_that_came_before_the_start_stops_it_in_order(brisa):
    rt = brisa(settings=TWO_COMPONENTS, start=False)
    proc = subprocess.run([sys.executable, "-c", PENDING_SIGTERM, str(bin_dir() / "brisa-runtime"), "--config",
                           str(rt.ini_path)], cwd=rt.dir, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", timeout=30 * SLOW)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.splitlines()[0] == "Runtime started", proc.stdout
    assert_ordinary_lines(rt.ini_path, proc.stderr.splitlines(), True)


def test_a_closed_standard_output_does_not_end_the_runtime(brisa):
    """No SIGPIPE: "Runtime started" and the replies go to a closed pipe, and quit still stops in order."""
    rt = brisa(start=False)
    proc = subprocess.Popen([str(bin_dir() / "brisa-runtime"), "--config", str(rt.ini_path)], cwd=rt.dir,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            errors="replace")
    proc.stdout.close()
    _, err = proc.communicate("help\nquit\n", timeout=30 * SLOW)
    assert proc.returncode == 0, err[-4000:]
    assert_ordinary_lines(rt.ini_path, err.splitlines(), False)


# The steps a stop's bound can fall in, as the guard's line names them.
BOUNDED_STEPS = ("the start", "the PLC program's stop", "the web server's stop", "the component manager's stop")
CLEANUP_MARKS = ("Heap:", "SysSock: closed", "Runtime stopped")


@pytest.mark.parametrize("how", ["quit", signal.SIGTERM])
def test_a_bound_that_falls_in_an_ordinary_stop_decides_it_once(brisa, how):
    """Bounds of 1 to 6 ms fall somewhere in the ordinary stops of runtimes stopped side by side, or after them.
    Each stop ends done (exit 0, "Runtime stopped" last) or not done (exit 3): then the guard names a step of
    the stop and no line of the cleanup comes at all."""
    bounds = [1 + i % 6 for i in range(12)]
    runs = [brisa(settings={"ComponentManager": {"StopWaitMs": b}}, start=False) for b in bounds]
    for rt in runs:
        rt.start(wait_started=False)
    for rt in runs:
        rt.wait_log(r"\[00000000\] INFO: Runtime started$")
    for rt in runs:
        if how == "quit":
            rt.proc.stdin.write("quit\n")
            rt.proc.stdin.flush()
        else:
            rt.proc.send_signal(how)
    for rt, bound in zip(runs, bounds):
        code = rt.wait(check=False)
        texts = host_texts(rt)
        if SANITIZE:
            assert not any(m in line for line in rt.log() for m in SANITIZER_MARKS), "\n".join(rt.log())
        if code == 0:
            assert_ordinary_lines(rt.ini_path, rt.log(), how != "quit")
            continue
        assert code == 3, "\n".join(rt.log()[-40:])
        prefix = f"Runtime not stopped within {bound} ms (at "
        steps = [t[len(prefix):-1] for t in texts if t.startswith(prefix)]
        assert len(steps) == 1 and steps[0] in BOUNDED_STEPS, texts
        assert texts.count("Runtime exits with code 3 without its cleanup") == 1, texts
        assert not any(t.startswith(CLEANUP_MARKS) for t in texts), texts


# A component whose hook does not return (TestCmpHang waits on a pipe that nothing writes). The bounds are
# far above what an ordinary start and stop take here, also under the sanitizers on a busy machine.
START_WAIT_MS = 2000 * SLOW
STOP_WAIT_MS = 3000 * SLOW


def hang_settings(hook):
    return {"ComponentManager": {"Component.2": "TestCmpHang", "StartWaitMs": START_WAIT_MS,
                                 "StopWaitMs": STOP_WAIT_MS},
            "TestCmpHang": {"Hook": hook}}


def assert_bounded_exit(rt, code, step, hook, task):
    assert code == 3, "\n".join(rt.log()[-40:])
    prefix = f"Runtime not stopped within {STOP_WAIT_MS} ms"
    texts = host_texts(rt)
    assert f"{prefix} (at {step})" in texts, texts
    assert f'{prefix}: component TestCmpHang has not returned from hook {hook} (task "{task}")' in texts, texts
    assert texts[-1] == "Runtime exits with code 3 without its cleanup", texts
    assert "Runtime stopped" not in texts
    if SANITIZE:
        assert not any(m in line for line in rt.log() for m in SANITIZER_MARKS), "\n".join(rt.log())
    return texts


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_first_cycle_that_does_not_return_bounds_the_start_and_the_stop(brisa, sig):
    rt = brisa(settings=hang_settings(20))  # waits for "Runtime started"
    rt.wait_log(rf'\] ERROR: Component manager: no communication cycle within {START_WAIT_MS} ms: component '
                r'TestCmpHang has not returned from hook 20 \(task "CommCycle"\)$')
    # The console is served; the component loaded before it has cycled and runs its task.
    tasks = json.loads(rt.ok("task list"))
    assert "BrisaTask" in [t["name"] for t in tasks]
    texts = assert_bounded_exit(rt, rt.signal(sig, check=False), "the component manager's stop", 20, "CommCycle")
    # Hook 12 never came to CmpBrisa: its server task is named too.
    assert f'Runtime not stopped within {STOP_WAIT_MS} ms: task "BrisaTask" still running' in texts, texts


def test_a_stop_hook_that_does_not_return_bounds_the_quit(brisa):
    """Signals during the stop change nothing: the bound of the quit ends it."""
    rt = brisa(settings=hang_settings(12))
    rt.wait_log(r"Init OK")
    rt.wait_log(r"TestCmpHang hook 20")
    rt.proc.stdin.write("quit\n")
    rt.proc.stdin.flush()
    rt.wait_log(r"TestCmpHang holds hook 12")
    rt.proc.send_signal(signal.SIGTERM)
    rt.proc.send_signal(signal.SIGINT)
    texts = assert_bounded_exit(rt, rt.wait(check=False), "the component manager's stop", 12, "main")
    assert "Runtime stopping" in texts


def test_a_start_hook_that_does_not_return_is_ended_by_the_signal(brisa):
    rt = brisa(settings=hang_settings(3), start=False)
    rt.start(wait_started=False)
    rt.wait_log(r"TestCmpHang holds hook 3")
    assert_bounded_exit(rt, rt.signal(signal.SIGTERM, check=False), "the start", 3, "main")
    assert "Runtime started" not in rt._out


def test_a_task_that_does_not_end_at_the_stop_ends_the_program_without_its_cleanup(brisa):
    rt = brisa(settings={"ComponentManager": {"Component.2": "TestCmpHang"}, "TestCmpHang": {"Hook": 0, "Task": 1}})
    rt.wait_log(r"TestCmpHang holds its task")
    assert rt.stop(check=False) == 3, "\n".join(rt.log()[-40:])
    texts = host_texts(rt)
    assert 'Task "TestHangTask" still running: components stay loaded' in texts, texts
    assert texts[-2:] == ['Runtime stop: task "TestHangTask" still running',
                          "Runtime exits with code 3 without its cleanup"], texts
    # Nothing after the components' stop: no heap report under the task.
    assert not any(t.startswith("Heap:") for t in texts[texts.index("Runtime stopping"):]), texts
    if SANITIZE:
        assert not any(m in line for line in rt.log() for m in SANITIZER_MARKS), "\n".join(rt.log())
