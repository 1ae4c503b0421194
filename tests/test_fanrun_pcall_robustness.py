"""Pcall under load and over many calls: nothing lost, nothing leaked."""

import gc
import os
import signal
import sys

import pytest

from orbex.async_.fanrun import Pcall


def square(x):
    return x * x


def sized(n):
    return b"x" * n


def returning(payload, n, tag):
    return n


def raising(payload, n, tag):
    raise ValueError(n)


class Payload:
    pass


@pytest.fixture
def alarm():
    # A deadlocked join would otherwise hang the whole run.
    previous = signal.signal(signal.SIGALRM, lambda *_: pytest.fail("join hung"))
    signal.alarm(60)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


def test_many_more_children_than_cores(alarm):
    assert Pcall.pcall(square, iargs=[(i,) for i in range(200)]) == tuple(i * i for i in range(200))


def test_results_larger_than_a_pipe_buffer(quick_poll, alarm):
    # Children block on the full pipe until the parent reads while they live.
    sizes = [1 << 20, 3, 1 << 19]
    assert Pcall.pcall(sized, iargs=[(n,) for n in sizes]) == tuple(b"x" * n for n in sizes)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def run(target, payload, started):
    p = Pcall(target, cargs=(payload,), iargs=[(1,)], tag=[payload])
    if not started:
        return
    p.start()
    try:
        p.join()
    except ValueError:
        pass


@pytest.mark.parametrize(
    ("target", "started"),
    [
        pytest.param(returning, False, id="constructed-only"),
        pytest.param(returning, True, id="returning"),
        pytest.param(raising, True, id="raising"),
    ],
)
def test_successive_calls_leak_nothing(quick_poll, target, started):
    payload = Payload()
    run(target, payload, started)
    gc.collect()
    before = (open_fds(), sys.getrefcount(target), sys.getrefcount(payload))

    for _ in range(50):
        run(target, payload, started)
    gc.collect()

    assert (open_fds(), sys.getrefcount(target), sys.getrefcount(payload)) == before
