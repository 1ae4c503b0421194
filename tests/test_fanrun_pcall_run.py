"""Pcall with real forked children: starting, collecting results and failures, time-outs and kills."""

import logging
import os
import re
import select
import signal
import sys
import time
import types

import pytest

from orbex.async_ import fanrun
from orbex.async_.exceptions import RemoteTraceback
from orbex.async_.fanrun import Pcall
from orbex.tribo.signals import TerminateStepSignal, TriboStepFailedSignal


def nap_then_return(seconds, value):
    time.sleep(seconds)
    return value


def echo(*args, **kwargs):
    return args, kwargs


def behave(how, tag=None):
    if how == "ok":
        return tag
    if how == "raise":
        raise ValueError("raised by child")
    if how == "late_raise":
        time.sleep(0.2)
        raise ValueError("raised late by child")
    if how == "raise_key":
        raise KeyError("raised by child")
    if how == "step":
        raise TerminateStepSignal("step stopped")
    if how == "sigkill":
        os.kill(os.getpid(), signal.SIGKILL)
    if how == "os_exit":
        os._exit(3)
    if how == "sys_exit":
        sys.exit(4)
    if how == "unpicklable":
        return lambda: None
    if how == "hang":
        time.sleep(30)
    raise AssertionError(how)


def join_children(p):
    for child in p._processes:
        if child.pid is not None:
            child.join(10)


def test_results_come_in_child_order_whatever_the_finishing_order():
    results = Pcall.pcall(nap_then_return, iargs=[(0.3, "a"), (0.2, "b"), (0.1, "c"), (0, "d")])

    assert results == ("a", "b", "c", "d")


def test_life_of_a_call(quick_poll):
    p = Pcall([echo, nap_then_return], cargs=(0,), iargs=[(1,), ("two",)])
    p.start()
    pids = p.pids
    assert len(pids) == 2 and all(isinstance(pid, int) and pid != os.getpid() for pid in pids)
    p.join()

    assert p.results == (((0, 1), {}), "two")
    assert p.livings == ()
    assert p.pids == pids
    for pid in pids:
        # Reaped: no zombie left behind.
        with pytest.raises(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)


def test_pcall_on_a_subclass_runs_the_subclass(quick_poll):
    made = []

    class Tagged(Pcall):
        def _build_arguments(self):
            arguments = super()._build_arguments()
            for n, argument in enumerate(arguments):
                argument["kwargs"]["tag"] = n * 10
            return arguments

        def join(self):
            made.append(self)
            super().join()

    results = Tagged.pcall(echo, iargs=[(1,), (2,)])

    assert [type(p) for p in made] == [Tagged]
    assert results == made[0].results == (((1,), {"tag": 0}), ((2,), {"tag": 10}))


class RecordingManager:
    def __init__(self, p, swallow=False):
        self.p = p
        self.swallow = swallow
        self.events = []

    def consolidate_next_forked_logfile(self):
        self.events.append("made")
        return self

    def __enter__(self):
        self.events.append(("enter", self.p.pids))

    def __exit__(self, *exc_info):
        self.events.append(("exit", self.p.pids, exc_info))
        return self.swallow


def patch_tasklog(monkeypatch, manager):
    monkeypatch.setattr(fanrun, "managed_handlers", types.SimpleNamespace(tasklog=manager))


def test_start_forks_every_child_inside_one_log_consolidation(monkeypatch, quick_poll):
    p = Pcall(echo, iargs=[(1,), (2,), (3,)])
    manager = RecordingManager(p)
    patch_tasklog(monkeypatch, manager)

    p.start()
    p.join()

    assert manager.events == ["made", ("enter", (None,) * 3), ("exit", p.pids, (None, None, None))]
    assert all(pid is not None for pid in p.pids)
    assert p.results == (((1,), {}), ((2,), {}), ((3,), {}))


@pytest.mark.parametrize("swallow", [False, True])
def test_failing_child_start_passes_through_the_log_consolidation(monkeypatch, swallow):
    p = Pcall(echo, iargs=[(1,), (2,)])
    manager = RecordingManager(p, swallow)
    patch_tasklog(monkeypatch, manager)
    refused = OSError("fork refused")

    def refuse():
        raise refused

    p._processes[0].start = refuse

    if swallow:
        p.start()
    else:
        with pytest.raises(OSError) as excinfo:
            p.start()
        assert excinfo.value is refused
    made, entered, (_, pids, (exc_type, exc, tb)) = manager.events
    assert (made, entered) == ("made", ("enter", (None, None)))
    assert (exc_type, exc) == (OSError, refused) and tb is not None
    assert pids == (None, None)


class NoEnter:
    def __exit__(self, *exc_info):
        pass


class NoExit:
    def __init__(self):
        self.entered = False

    def __enter__(self):
        self.entered = True


@pytest.mark.parametrize("manager, missing", [(NoEnter, "__enter__"), (NoExit, "__exit__")])
def test_start_refuses_a_log_consolidation_that_is_no_context_manager(monkeypatch, manager, missing):
    # __exit__ is looked up first, then __enter__; the missing one fails as
    # reading it from the manager's type does, before anything is entered
    # or forked.
    made = manager()
    patch_tasklog(monkeypatch, types.SimpleNamespace(consolidate_next_forked_logfile=lambda: made))
    p = Pcall(echo, iargs=[(1,), (2,)])
    with pytest.raises(AttributeError) as expected:
        getattr(manager, missing)

    with pytest.raises(AttributeError) as got:
        p.start()
    assert str(got.value) == str(expected.value)
    assert p.pids == (None, None)
    assert not getattr(made, "entered", False)


@pytest.mark.parametrize(
    ("hows", "error", "culprit"),
    [
        pytest.param(["ok", "raise", "raise_key"], ValueError, 1, id="exception"),
        pytest.param(["ok", "late_raise", "raise_key"], ValueError, 1, id="lower-index-beats-earlier-arrival"),
        pytest.param(["ok", "step"], TriboStepFailedSignal, 1, id="terminate-step"),
        pytest.param(["step", "raise"], TriboStepFailedSignal, 0, id="terminate-step-first"),
        pytest.param(["raise_key", "step"], KeyError, 0, id="exception-before-terminate-step"),
        pytest.param(["sigkill", "raise"], RuntimeError, 0, id="dead-child-before-exception"),
        pytest.param(["raise", "sigkill"], ValueError, 0, id="exception-before-dead-child"),
        pytest.param(["ok", "ok", "os_exit"], RuntimeError, 2, id="dead-last-child"),
    ],
)
def test_lowest_numbered_failure_is_raised(quick_poll, hows, error, culprit):
    p = Pcall(behave, iargs=[(how,) for how in hows])
    p.start()
    with pytest.raises(error) as excinfo:
        p.join()

    exc = excinfo.value
    assert type(exc) is error
    if error is RuntimeError:
        assert str(exc).startswith(f"Child process-{culprit}")
    else:
        if error is TriboStepFailedSignal:
            assert type(exc.reason) is TerminateStepSignal
            exc = exc.reason
        # The child's own traceback travels along, down to the target.
        assert isinstance(exc.__cause__, RemoteTraceback)
        assert "in behave" in str(exc.__cause__)
    assert p.results is None


@pytest.mark.parametrize(
    ("how", "exitcode"),
    [("sigkill", -signal.SIGKILL), ("os_exit", 3), ("sys_exit", 4), ("unpicklable", 1)],
)
def test_child_ending_without_a_record_is_named(quick_poll, how, exitcode):
    p = Pcall(behave, iargs=[("ok",), (how,)], tag=["first", "second"])
    p.start()
    with pytest.raises(RuntimeError) as excinfo:
        p.join()

    message = str(excinfo.value)
    assert message.startswith("Child process-1")
    assert re.search(rf"(?<![\w-]){exitcode}(?!\d)", message.removeprefix("Child process-1"))
    for text in ("behave", f"('{how}',)", "{'tag': 'second'}"):
        assert text in message
    assert p.results is None


def pause_then_return(seconds, value):
    select.select([], [], [], seconds)  # not time.sleep, which a test may replace
    return value


# ---- how join waits between passes -------------------------------------------


def test_a_child_returning_at_once_ends_the_call_well_before_a_poll_period():
    Pcall.pcall(echo, iargs=[(0,)])  # first call: imports, the process's lifeline
    began = time.monotonic()

    assert Pcall.pcall(pause_then_return, iargs=[(0.05, "a"), (0, "b")]) == ("a", "b")

    # The children's end wakes join; a 0.25 s sleep would take at least that.
    assert time.monotonic() - began < 0.2


class SleepRecorder:
    def __init__(self):
        self.calls = []

    def __call__(self, seconds):
        self.calls.append(seconds)
        select.select([], [], [], 0.01)


@pytest.mark.parametrize("where", ["module-namespace", "time-module"])
def test_a_replaced_sleep_is_called_with_a_quarter_second_between_passes(monkeypatch, where):
    sleep = SleepRecorder()
    if where == "module-namespace":
        monkeypatch.setattr(fanrun, "time", types.SimpleNamespace(time=time.time, sleep=sleep))
    else:
        monkeypatch.setattr(time, "sleep", sleep)

    assert Pcall.pcall(pause_then_return, iargs=[(0.2, "a")]) == ("a",)

    assert sleep.calls and set(sleep.calls) == {0.25}


class QueueDouble:
    """A caller's result queue: only what join may use of it."""

    def __init__(self, records):
        self.records, self.calls = list(records), []

    def empty(self):
        self.calls.append("empty")
        return not self.records

    def get(self):
        self.calls.append("get")
        return self.records.pop(0)

    def put(self, record):
        self.records.append(record)


def test_a_queue_of_the_caller_is_read_through_empty_and_get_between_full_sleeps():
    p = Pcall(pause_then_return, iargs=[(0.05, "a"), (0.05, "b")])
    p._queue = QueueDouble([(1, True, "from the double, 1"), (0, True, "from the double, 0")])
    p.start()  # leaves a queue it did not make alone
    began = time.monotonic()
    p.join()

    assert p.results == ("from the double, 0", "from the double, 1")
    assert p._queue.calls.count("get") == 2 and set(p._queue.calls) == {"empty", "get"}
    # The children were alive at the first pass: a real sleep of 0.25 s followed.
    assert time.monotonic() - began >= 0.25
    assert [c.exitcode for c in p._processes] == [0, 0]


def test_timeout_none_or_zero_never_times_out(monkeypatch):
    # A clock leaping a day per poll: any time limit at all would be hit.
    clock = types.SimpleNamespace(now=0.0)

    def sleep(_):
        time.sleep(0.005)
        clock.now += 86400

    monkeypatch.setattr(fanrun, "time", types.SimpleNamespace(time=lambda: clock.now, sleep=sleep))
    for timeout in (None, 0):
        assert Pcall.pcall(nap_then_return, timeout=timeout, iargs=[(0.2, timeout)]) == (timeout,)
    p = Pcall(nap_then_return, timeout=1, iargs=[(0.2, 1)])
    p.start()
    try:
        with pytest.raises(TimeoutError):
            p.join()
    finally:
        join_children(p)


def test_timeout_logs_the_living_children_and_terminates_them(monkeypatch, caplog):
    terminated = []

    class Spied(Pcall):
        def terminate(self):
            terminated.append(self.livings)
            super().terminate()

    p = Spied(behave, timeout=2, iargs=[("ok",), ("hang",), ("hang",)], tag=["a", "b", "c"])

    # The clock moves a second per poll; child 0 is let finish before the first one.
    clock = types.SimpleNamespace(now=1000.0)

    def sleep(_):
        p._processes[0].join(10)
        clock.now += 1

    monkeypatch.setattr(fanrun, "time", types.SimpleNamespace(time=lambda: clock.now, sleep=sleep))
    caplog.set_level(logging.ERROR, logger="orbex.async_.fanrun")
    p.start()
    try:
        with pytest.raises(TimeoutError) as excinfo:
            p.join()
    finally:
        join_children(p)

    assert str(excinfo.value) == "Not all child processes finished running."
    assert clock.now == 1003.0
    _, second, third = p._processes
    assert terminated == [(second, third)]
    assert [c.exitcode for c in p._processes] == [0, -signal.SIGTERM, -signal.SIGTERM]
    logged = [r.getMessage() for r in caplog.records if r.name == "orbex.async_.fanrun" and r.levelno == logging.ERROR]
    assert logged == [
        "The following processes are still running after 2 seconds:\n"
        f"    PID-{second.pid}: target=behave, args=('hang',), kwargs={{'tag': 'b'}}\n"
        f"    PID-{third.pid}: target=behave, args=('hang',), kwargs={{'tag': 'c'}}\n"
    ]
    assert not hasattr(p, "stoptime")
    assert p.results is None


@pytest.fixture
def finished_call(quick_poll):
    p = Pcall(echo, iargs=[(1,), (2,)])
    p.start()
    p.join()
    assert p.results == (((1,), {}), ((2,), {}))
    return p


def test_second_join_finds_no_records_and_sets_empty_results(finished_call):
    first_stop = finished_call.stoptime

    finished_call.join()

    # Every child's record was collected by the first join: none is missing.
    assert finished_call.results == ()
    assert finished_call.stoptime >= first_stop


def recording_kill(monkeypatch):
    sent = []

    def kill(pid, sig):
        sent.append((pid, sig))
        os.kill(pid, sig)

    monkeypatch.setattr(fanrun, "os", types.SimpleNamespace(kill=kill))
    return sent


def test_kill_after_join_signals_nobody(monkeypatch, finished_call):
    sent = recording_kill(monkeypatch)

    finished_call.kill()

    assert sent == []


def test_kill_signals_only_the_running_children(monkeypatch, quick_poll):
    sent = recording_kill(monkeypatch)
    p = Pcall(behave, iargs=[("ok",), ("hang",)])
    p.start()
    try:
        p._processes[0].join(10)
        p.kill()
        with pytest.raises(RuntimeError, match=r"^Child process-1") as excinfo:
            p.join()
    finally:
        join_children(p)

    assert sent == [(p.pids[1], signal.SIGKILL)]
    assert str(-signal.SIGKILL) in str(excinfo.value)
    assert p.results is None


@pytest.mark.parametrize("record", [(0, True), (0, True, "x", "y")])
def test_malformed_record_on_the_queue(quick_poll, record):
    p = Pcall(echo, iargs=[(1,), (2,)])
    p._queue.put(record)
    p.start()

    with pytest.raises(ValueError):
        p.join()
    assert p.results is None
