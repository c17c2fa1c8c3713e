"""Fixtures of the end-to-end tests (see brisa.py for the harness)."""

import pytest

from brisa import Runtime, free_port  # noqa: F401  (free_port re-exported for tests)


@pytest.fixture
def brisa(tmp_path):
    """Factory: brisa(settings=None, app=None, start=True, stdin_open=True) -> Runtime.

    Each runtime gets its own folder under tmp_path; runtimes still running at the end of
    the test are stopped, and their exit code and sanitizer cleanliness are checked."""
    made = []

    def make(settings=None, app=None, start=True, stdin_open=True):
        rt = Runtime(tmp_path / f"rt{len(made)}", settings=settings, app=app, stdin_open=stdin_open)
        made.append(rt)
        if start:
            rt.start()
        return rt

    yield make
    for rt in made:
        if rt.running():
            rt.stop()


@pytest.fixture
def client(rt):
    """A logged-in client (get_support.Client) of the module's runtime `rt` (see get_support.runtime_fixture),
    closed after the test."""
    c = rt.client()
    yield c
    c.close()


@pytest.fixture
def ua_server():
    """A running OPC UA test server (uaserver.UAServer), stopped after the test."""
    from uaserver import UAServer

    server = UAServer().start()
    yield server
    server.stop()


@pytest.fixture
def bridge(brisa, ua_server):
    """A runtime with both components and a logged-in "kWSOPCUA" session to the test server: (rt, ws, token)."""
    from bridge_client import bridge_settings, session

    rt = brisa(settings=bridge_settings())
    ws, token = session(rt, ua_server)
    yield rt, ws, token
    ws.close()
