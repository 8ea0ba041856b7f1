"""Fixtures of the end-to-end tests; the machinery is in harness.py."""

import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from harness import App, need_display, need_env  # noqa: E402
from pipewire_session import PipeWireSession  # noqa: E402


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)


@pytest.fixture(autouse=True)
def _headless_session():
    need_display()
    need_env("VISTREL_BIN", "VISTREL_PROBE", "VISTREL_TEST_DEVICES")


@pytest.fixture
def launch(request):
    """Starts the program: launch(devices=[...lines...]) -> App. At the end of the test each
    one is closed through its window, or killed when the test has already failed."""
    apps = []

    def start(devices=(), **kwargs):
        app = App(devices, **kwargs)
        app.__enter__()
        apps.append(app)
        return app

    yield start
    report = getattr(request.node, "report_call", None)
    failed = report is None or report.failed
    for app in reversed(apps):
        if failed:
            print(f"--- output of {app.binary.name} ---\n{app.log()}")
            app.discard()
        else:
            app.__exit__(None, None, None)


@pytest.fixture
def pipewire():
    """A private PipeWire session of the test's own; launch(..., sound_server=it). Ask for it
    before `launch`, so that the programs are closed before their sound server goes. One
    session per test: in a shared one, a published source sometimes starved (no sound at
    all) after an earlier test's program had come and gone."""
    folder = tempfile.mkdtemp(prefix="vistrel-pipewire-")
    try:
        with PipeWireSession(folder) as session:
            yield session
    finally:
        shutil.rmtree(folder, ignore_errors=True)
