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
def ua_server():
    """A running OPC UA test server (uaserver.UAServer), stopped after the test."""
    from uaserver import UAServer

    server = UAServer().start()
    yield server
    server.stop()
