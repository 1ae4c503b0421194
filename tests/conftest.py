import multiprocessing
import time
import types

import pytest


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
