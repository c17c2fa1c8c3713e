"""Helpers of the frame's end-to-end tests: log lines of the main component, clients."""

import json
import re
import time

import websocket

from brisa import SLOW

LINE = re.compile(r"\[10182042\] ([A-Z]+): (.*)$")


def component_lines(rt):
    """(class, text) of every runtime-log line of the main component, in order."""
    out = []
    for line in rt.log():
        m = LINE.search(line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def texts(rt):
    return [t for _, t in component_lines(rt)]


def banner(rt):
    """The banner's lines from the first row of asterisks to the task lines (before the transport's)."""
    rt.wait_log(r"Init OK|Could not initialize the Websocket server")
    # The server task may log its start in between.
    lines = [t for t in texts(rt) if not t.startswith("Brisa Thread started.")]
    start = lines.index("*" * 62)
    end = start + 1
    while end < len(lines) and not lines[end].startswith("      WebSockets Version") and lines[end] != "*" * 62:
        end += 1
    return lines[start:end]


def own_log(rt):
    """Lines of the component's own log files (EnableLogger=1), oldest first: BrisaLog.log.2, .1, BrisaLog.log."""
    lines = []
    for name in ["BrisaLog.log.2", "BrisaLog.log.1", "BrisaLog.log"]:
        path = rt.dir / "log" / name
        if path.exists():
            lines += path.read_text(errors="replace").splitlines()
    return lines


def call(rt, function, **block):
    """Calls an IEC library function of the component on a PLC task; returns the result block."""
    return json.loads(rt.ok(f"call {function} {json.dumps(block)}"))


def connect(rt, protocol="KorvelWS", port=None, timeout=10 * SLOW):
    url = f"ws://127.0.0.1:{port or rt.port}/{protocol}"
    return websocket.create_connection(url, subprotocols=[protocol], timeout=timeout)


def closed_by_server(ws, timeout=None):
    """True when the server ended the connection (with or without a close frame) within the time-out
    (the client's own one unless given), counted from the call: pings on the way do not extend it."""
    span = timeout if timeout is not None else ws.gettimeout()
    deadline = None if span is None else time.monotonic() + span
    try:
        while True:
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                ws.settimeout(left)
            op, _ = ws.recv_data(control_frame=True)
            if op == websocket.ABNF.OPCODE_CLOSE:
                return True
    except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
        return True
    except websocket.WebSocketTimeoutException:
        return False
    finally:
        ws.settimeout(span)
