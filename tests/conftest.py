import multiprocessing
import os
import time
import types

import pytest

# --refleak: each test repeated, failing on growth of references, blocks or descriptors.
pytest_plugins = ["refleak"]

if os.environ.get("CI"):
    from hypothesis import settings

    # A CI run must be repeatable: the same examples on every run.
    settings.register_profile("orbex-ci", derandomize=True)
    settings.load_profile("orbex-ci")


@pytest.fixture(autouse=True)
def no_child_outlives_the_test():
    yield
    # active_children() also reaps the ones that have already ended.
    leftovers = multiprocessing.active_children()
    for child in leftovers:
        child.terminate()
    for child in leftovers:
        child.join(10)
        if child.is_alive():
            child.kill()
            child.join()
    assert not leftovers, f"child processes outlived the test: {leftovers}"


@pytest.fixture
def quick_poll(monkeypatch):
    """Make Pcall.join poll every few milliseconds instead of every quarter second."""
    from orbex.async_ import fanrun

    monkeypatch.setattr(fanrun, "time", types.SimpleNamespace(time=time.time, sleep=lambda _: time.sleep(0.005)))
