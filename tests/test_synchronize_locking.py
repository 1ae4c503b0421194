"""The locking behaviour of the three ways to lock methods: Lockable.locked,
the generic `locked` decorator and the LockableMeta metaclass."""

import logging
import os
import sys
import threading
import time
import types

import pytest

from orbex.async_ import synchronize
from orbex.async_.synchronize import Lockable, locked
from sync_helpers import KINDS, make_class

FORK = __import__("multiprocessing").get_context("fork")
LOGGER_NAME = "orbex.async_.synchronize"


def make_instance(cls, lock_factory=None):
    if issubclass(cls, Lockable):
        return cls() if lock_factory is None else cls(lock=lock_factory)
    obj = cls()
    if lock_factory is not None:
        obj.__lock__ = lock_factory()
    return obj


class RecordingLock:
    """Stands in for a lock: records every call in `log`; acquire answers
    from `answers`, then True."""

    def __init__(self, log, answers=(), tag=None):
        self.log = log
        self.answers = list(answers)
        self.tag = tag
        self.release_result = None

    def _record(self, what, args, kwargs):
        entry = (what, args, kwargs)
        self.log.append(entry if self.tag is None else (self.tag,) + entry)

    def acquire(self, *args, **kwargs):
        self._record("acquire", args, kwargs)
        return self.answers.pop(0) if self.answers else True

    def release(self, *args, **kwargs):
        self._record("release", args, kwargs)
        return self.release_result


class _ListHandler(logging.Handler):
    def __init__(self, sink):
        super().__init__(logging.DEBUG)
        self.sink = sink

    def emit(self, record):
        self.sink.append(("log", record.levelno, record.getMessage()))


@pytest.fixture
def events():
    """One list that the fake locks, the methods and the module logger all
    append to, so the order of the steps can be checked."""
    log = []
    handler = _ListHandler(log)
    logger = logging.getLogger(LOGGER_NAME)
    logger.addHandler(handler)
    try:
        yield log
    finally:
        logger.removeHandler(handler)


@pytest.fixture(params=KINDS)
def kind(request):
    return request.param


def warnings_of(caplog):
    return [r for r in caplog.records if r.name == LOGGER_NAME]


# ---- the call protocol --------------------------------------------------------------------


class TestCallProtocol:
    def test_uncontended_call_takes_lock_without_blocking_and_forwards_everything(self, kind, events, caplog):
        def work(self, *args, **kwargs):
            events.append(("method", args, kwargs))
            return "result"

        obj = make_instance(make_class(kind, work=work), lambda: RecordingLock(events))
        # `args`, `kwargs` and `method` are names inside the wrapper; they
        # must reach the method as ordinary keywords.
        assert obj.work(1, 2, args=3, kwargs=4, method=5) == "result"
        assert events == [
            ("acquire", (), {"block": False}),
            ("method", (1, 2), {"args": 3, "kwargs": 4, "method": 5}),
            ("release", (), {}),
        ]
        assert warnings_of(caplog) == []

    def test_contended_call_warns_then_blocks(self, kind, events, caplog):
        caplog.set_level(logging.WARNING, logger=LOGGER_NAME)

        cls = make_class(kind, work=lambda self: events.append(("method",)))
        cls.__str__ = lambda self: "the named subject"
        obj = make_instance(cls, lambda: RecordingLock(events, answers=[False]))
        obj.work()
        assert events == [
            ("acquire", (), {"block": False}),
            ("log", logging.WARNING, "Waiting for lock on the named subject"),
            ("acquire", (), {}),
            ("method",),
            ("release", (), {}),
        ]
        (record,) = warnings_of(caplog)
        assert record.levelno == logging.WARNING
        assert record.getMessage() == "Waiting for lock on the named subject"

    @pytest.mark.parametrize("answer", [0, "", None, []], ids=repr)
    def test_any_false_answer_counts_as_contended(self, kind, events, answer):
        obj = make_instance(make_class(kind, work=lambda self: None), lambda: RecordingLock(events, answers=[answer]))
        obj.work()
        assert [e[0] for e in events] == ["acquire", "log", "acquire", "release"]

    def test_message_is_formatted_from_str_even_if_it_contains_percent(self, kind, events):
        cls = make_class(kind, work=lambda self: None)
        cls.__str__ = lambda self: "100% busy %s"
        obj = make_instance(cls, lambda: RecordingLock(events, answers=[False]))
        obj.work()
        assert ("log", logging.WARNING, "Waiting for lock on 100% busy %s") in events

    @pytest.mark.parametrize("error_type", [ValueError, KeyboardInterrupt], ids=["exception", "base-exception"])
    def test_lock_released_when_method_raises(self, kind, events, error_type):
        error = error_type("boom")

        def work(self):
            events.append(("method",))
            raise error

        obj = make_instance(make_class(kind, work=work), lambda: RecordingLock(events))
        with pytest.raises(type(error)) as info:
            obj.work()
        assert info.value is error
        assert events == [("acquire", (), {"block": False}), ("method",), ("release", (), {})]

    def test_release_runs_as_a_finally_block(self, kind):
        # Inside `finally`, the exception on its way out is the one being
        # handled; on the normal path it is whatever the caller handles.
        seen = []

        class Lock(RecordingLock):
            def release(self):
                seen.append(sys.exc_info()[1])

        error = ValueError("from the method")

        def work(self, fail):
            if fail:
                raise error

        obj = make_instance(make_class(kind, work=work), lambda: Lock([]))
        with pytest.raises(ValueError):
            obj.work(True)
        outer = LookupError("handled by the caller")
        try:
            raise outer
        except LookupError:
            obj.work(False)
            with pytest.raises(ValueError):
                obj.work(True)
            assert sys.exc_info()[1] is outer  # the caller's is back
        assert seen == [error, outer, error]

    @pytest.mark.parametrize("method_fails", [False, True])
    def test_failing_release_replaces_the_outcome(self, kind, method_fails):
        method_error = ValueError("from the method")
        release_error = RuntimeError("from release")

        class Lock(RecordingLock):
            def release(self):
                raise release_error

        def work(self):
            if method_fails:
                raise method_error
            return "lost"

        obj = make_instance(make_class(kind, work=work), lambda: Lock([]))
        with pytest.raises(RuntimeError) as info:
            obj.work()
        assert info.value is release_error
        assert info.value.__context__ is (method_error if method_fails else None)

    @pytest.mark.parametrize("where", ["first acquire", "truth of its answer", "str", "warning", "second acquire"])
    def test_failure_before_the_lock_is_held_skips_method_and_release(self, kind, events, where, monkeypatch):
        class Falsy:
            def __bool__(self):
                raise ZeroDivisionError("no truth")

        class Lock(RecordingLock):
            def acquire(self, *args, **kwargs):
                super().acquire(*args, **kwargs)
                first = len([e for e in events if e[0] == "acquire"]) == 1
                if where == "first acquire" and first:
                    raise ZeroDivisionError("first")
                if where == "truth of its answer" and first:
                    return Falsy()  # raises ZeroDivisionError("no truth")
                if where == "second acquire" and not first:
                    raise ZeroDivisionError("second")
                return not first

        class Logger:
            def warning(self, message):
                events.append(("log", message))
                if where == "warning":
                    raise ZeroDivisionError("warning")

        def text(self):
            if where == "str":
                raise ZeroDivisionError("str")
            return "subject"

        monkeypatch.setattr(synchronize, "logger", Logger())
        cls = make_class(kind, work=lambda self: events.append(("method",)))
        cls.__str__ = text
        obj = make_instance(cls, lambda: Lock(events))
        with pytest.raises(ZeroDivisionError, match=where.split()[0]):
            obj.work()
        assert ("method",) not in events
        assert not any(e[0] == "release" for e in events)

    @pytest.mark.parametrize("swap_in", ["method", "first acquire", "warning"])
    def test_lock_attribute_is_read_afresh_at_each_step(self, kind, monkeypatch, swap_in):
        log = []
        old = RecordingLock(log, answers=[False], tag="old")
        new = RecordingLock(log, tag="new")

        def work(self):
            if swap_in == "method":
                self.__lock__ = new

        class SwappingLock(RecordingLock):
            def acquire(self, *args, **kwargs):
                answer = old.acquire(*args, **kwargs)
                if swap_in == "first acquire":
                    obj.__lock__ = new
                return answer

        class Logger:
            def warning(self, message):
                if swap_in == "warning":
                    obj.__lock__ = new

        monkeypatch.setattr(synchronize, "logger", Logger())
        obj = make_instance(make_class(kind, work=work), lambda: SwappingLock([]))
        obj.work()
        second = "old" if swap_in == "method" else "new"
        assert log == [
            ("old", "acquire", (), {"block": False}),
            (second, "acquire", (), {}),
            ("new", "release", (), {}),
        ]


class TestLockableAcquireRelease:
    @pytest.mark.parametrize(
        "args, kwargs, expected",
        [
            ((), {}, {"block": True, "timeout": None}),
            ((False,), {}, {"block": False, "timeout": None}),
            ((True, 2.5), {}, {"block": True, "timeout": 2.5}),
            ((), {"timeout": 7}, {"block": True, "timeout": 7}),
            ((), {"block": 0, "timeout": 1}, {"block": 0, "timeout": 1}),
        ],
    )
    def test_acquire_passes_keywords_and_returns_the_answer(self, args, kwargs, expected):
        log = []
        answer = object()
        obj = Lockable(lock=lambda: RecordingLock(log, answers=[answer]))
        assert obj.acquire(*args, **kwargs) is answer
        assert log == [("acquire", (), expected)]

    def test_release_returns_what_the_lock_returns(self):
        log = []
        lock = RecordingLock(log)
        lock.release_result = answer = object()
        obj = Lockable(lock=lambda: lock)
        assert obj.release() is answer
        assert log == [("release", (), {})]

    def test_default_lock_is_a_fresh_reentrant_lock_per_instance(self):
        a, b = Lockable(), Lockable()
        assert type(a.__lock__) is type(FORK.RLock())
        assert a.__lock__ is not b.__lock__
        assert a.acquire() and a.acquire(False)
        a.release()
        a.release()
        with pytest.raises(AssertionError):
            a.release()

    def test_acquire_times_out_while_another_thread_holds_the_lock(self):
        obj = Lockable()
        assert obj.acquire()
        try:
            answers = []
            t = threading.Thread(target=lambda: answers.extend([obj.acquire(False), obj.acquire(timeout=0.01)]))
            t.start()
            t.join()
            assert answers == [False, False]
        finally:
            obj.release()


# ---- real locks ---------------------------------------------------------------------------


class TestReentrancy:
    def test_nested_locked_calls_from_the_owner_do_not_warn(self, kind, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)

        def outer(self, depth):
            return self.outer(depth - 1) + 1 if depth else self.inner()

        cls = make_class(kind, outer=outer, inner=lambda self: 0)
        obj = make_instance(cls)
        assert obj.outer(3) == 3
        assert warnings_of(caplog) == []
        # Every level released what it took: another thread gets the lock.
        got = []

        def probe():
            got.append(obj.__lock__.acquire(False))
            if got[0]:
                obj.__lock__.release()

        t = threading.Thread(target=probe)
        t.start()
        t.join()
        assert got == [True]


def test_waiting_caller_warns_once_and_runs_only_after_release(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER_NAME)
    ran = threading.Event()
    warned = threading.Event()

    class Subject(Lockable):
        @Lockable.locked
        def work(self):
            ran.set()

    class Signal(logging.Handler):
        def emit(self, record):
            warned.set()

    obj = Subject()
    logger = logging.getLogger(LOGGER_NAME)
    handler = Signal()
    logger.addHandler(handler)
    worker = threading.Thread(target=obj.work)
    assert obj.acquire()
    try:
        worker.start()
        assert warned.wait(30)
        assert not ran.wait(0.2)
    finally:
        obj.release()
        worker.join(30)
        logger.removeHandler(handler)
    assert not worker.is_alive()
    assert ran.is_set()
    assert [r.getMessage() for r in warnings_of(caplog)] == [f"Waiting for lock on {obj}"]


# ---- mutual exclusion ----------------------------------------------------------------------


def slow_increment(self):
    value = self.count
    time.sleep(0.001)
    self.count = value + 1


THREADS, THREAD_ROUNDS = 4, 15


def hammer_with_threads(obj):
    barrier = threading.Barrier(THREADS)

    def run():
        barrier.wait()
        for _ in range(THREAD_ROUNDS):
            obj.increment()

    threads = [threading.Thread(target=run) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return obj.count


class TestThreadExclusion:
    def test_locked_increments_are_not_lost(self, kind):
        cls = make_class(kind, increment=slow_increment)
        obj = make_instance(cls)
        obj.count = 0
        assert hammer_with_threads(obj) == THREADS * THREAD_ROUNDS

    def test_without_the_lock_increments_are_lost(self):
        # Shows that the workload above does expose a missing lock.
        obj = type("Plain", (), {"increment": slow_increment, "count": 0})()
        assert hammer_with_threads(obj) < THREADS * THREAD_ROUNDS


PROCESSES, PROCESS_ROUNDS = 3, 20


def slow_shared_increment(self):
    value = self.shared.value
    time.sleep(0.001)
    self.shared.value = value + 1


def run_in_children(target, count):
    """Runs target in `count` forked children that start together; returns
    their exit codes. No child outlives the call."""
    barrier = FORK.Barrier(count)

    def child():
        barrier.wait(30)
        target()

    started = []
    try:
        for _ in range(count):
            p = FORK.Process(target=child)
            p.start()
            started.append(p)
        for p in started:
            p.join(60)
    finally:
        for p in started:
            if p.is_alive():
                p.terminate()
            p.join()
    return [p.exitcode for p in started]


def hammer_with_processes(obj):
    def rounds():
        for _ in range(PROCESS_ROUNDS):
            obj.increment()

    assert run_in_children(rounds, PROCESSES) == [0] * PROCESSES
    return obj.shared.value


class TestProcessExclusion:
    def test_locked_increments_from_forked_children_are_not_lost(self, kind, caplog):
        # Quiet: waiting children would otherwise report through the
        # handlers they inherited.
        caplog.set_level(logging.CRITICAL, logger=LOGGER_NAME)
        cls = make_class(kind, increment=slow_shared_increment, touch=lambda self: None)
        obj = make_instance(cls)
        obj.shared = FORK.Value("i", 0, lock=False)
        obj.touch()  # the lazily made lock must exist before the fork
        assert hammer_with_processes(obj) == PROCESSES * PROCESS_ROUNDS

    def test_without_the_lock_increments_are_lost(self):
        obj = type("Plain", (), {"increment": slow_shared_increment})()
        obj.shared = FORK.Value("i", 0, lock=False)
        assert hammer_with_processes(obj) < PROCESSES * PROCESS_ROUNDS


# ---- lazy creation by `locked` -------------------------------------------------------------


class TestLazyLock:
    def test_first_call_creates_a_reentrant_lock_from_the_module_context(self):
        class Subject:
            @locked
            def work(self):
                return self.__lock__

        obj = Subject()
        assert not hasattr(obj, "__lock__")
        lock = obj.work()
        assert type(lock) is type(FORK.RLock())
        assert obj.work() is lock
        assert Subject().work() is not lock

    def test_existing_lock_is_used_and_never_replaced(self):
        log = []

        class Subject:
            @locked
            def work(self):
                return "done"

        obj = Subject()
        obj.__lock__ = lock = RecordingLock(log)
        assert obj.work() == "done"
        assert obj.__lock__ is lock
        assert [e[0] for e in log] == ["acquire", "release"]

    def test_racing_first_calls_share_one_lock(self, monkeypatch):
        made = []

        class SlowContext:
            def RLock(self):
                made.append(threading.get_ident())
                time.sleep(0.02)  # wide window for a second creator
                return FORK.RLock()

        monkeypatch.setattr(synchronize, "multiprocessing", SlowContext())

        class Subject:
            @locked
            def work(self):
                return self.__lock__

        obj = Subject()
        barrier = threading.Barrier(8)
        seen = []

        def run():
            barrier.wait()
            seen.append(obj.work())

        threads = [threading.Thread(target=run) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(made) == 1
        assert len(seen) == 8 and all(lock is obj.__lock__ for lock in seen)

    def test_first_call_made_while_storing_a_lock_does_not_deadlock(self):
        # Storing the lock runs user code, which may itself make the first
        # locked call on another instance.
        class Inner:
            @locked
            def work(self):
                return "inner"

        results = []

        class Outer:
            def __setattr__(self, name, value):
                results.append(Inner().work())
                object.__setattr__(self, name, value)

            @locked
            def work(self):
                return "outer"

        assert Outer().work() == "outer"
        assert results == ["inner"]

    def test_lock_creation_does_not_hold_up_unrelated_instances(self):
        # Python code runs while the lock is made and stored; it may hand
        # work to another thread and wait for it. That thread's first locked
        # call on an unrelated instance must not wait for this creation.
        class Other:
            @locked
            def work(self):
                return "other"

        answers = []
        helpers = []

        class HandsOff:
            def __setattr__(self, name, value):
                helper = threading.Thread(target=lambda: answers.append(Other().work()))
                helpers.append(helper)
                helper.start()
                helper.join(3)
                answers.append("helper stuck" if helper.is_alive() else "helper done")
                object.__setattr__(self, name, value)

            @locked
            def work(self):
                return "mine"

        try:
            assert HandsOff().work() == "mine"
            assert answers == ["other", "helper done"]
        finally:
            for helper in helpers:
                helper.join(30)

    @pytest.mark.parametrize("failure", ["store refused", "factory raises", "runaway recursion"])
    def test_failed_creation_leaves_other_threads_free_to_create(self, monkeypatch, failure):
        class Failing:
            def __setattr__(self, name, value):
                if failure == "store refused":
                    raise AttributeError("refused")
                if failure == "runaway recursion":
                    self.work()  # a first locked call on itself, again and again
                object.__setattr__(self, name, value)

            @locked
            def work(self):
                return "never"

        class Fresh:
            @locked
            def work(self):
                return "fresh"

        if failure == "factory raises":
            monkeypatch.setattr(synchronize, "multiprocessing", types.SimpleNamespace(RLock=lambda: 1 / 0))
        with pytest.raises((AttributeError, ZeroDivisionError, RecursionError)):
            Failing().work()
        monkeypatch.undo()
        results = []
        # Daemon: should creation stay taken, the thread waits forever.
        other = threading.Thread(target=lambda: results.append(Fresh().work()), daemon=True)
        other.start()
        other.join(30)
        assert results == ["fresh"]

    @pytest.mark.filterwarnings("ignore:.*multi-threaded.*fork:DeprecationWarning")
    @pytest.mark.parametrize("creator", ["another thread", "the forking thread"])
    def test_child_forked_during_a_lock_creation_can_create_locks(self, monkeypatch, creator):
        # Whatever the parent was doing when it forked, the child's first
        # locked calls must not wait on it.
        inside, done = threading.Event(), threading.Event()
        exit_codes = []

        def first_call_in_a_child():
            exit_codes.extend(run_in_children(lambda: Fresh().work(), 1))

        parent = os.getpid()

        class Context:
            def RLock(self):
                if os.getpid() == parent and not inside.is_set():
                    inside.set()
                    if creator == "the forking thread":
                        first_call_in_a_child()
                    else:
                        done.wait(30)
                return FORK.RLock()

        class Fresh:
            @locked
            def work(self):
                return None

        monkeypatch.setattr(synchronize, "multiprocessing", Context())
        if creator == "the forking thread":
            Fresh().work()
        else:
            creating = threading.Thread(target=Fresh().work)
            creating.start()
            try:
                assert inside.wait(30)
                first_call_in_a_child()
            finally:
                done.set()
                creating.join(30)
        assert inside.is_set()
        assert exit_codes == [0]

    def test_lock_made_in_parent_is_shared_with_forked_children(self):
        class Subject:
            @locked
            def work(self):
                return None

        obj = Subject()
        obj.work()
        assert obj.__lock__.acquire()
        try:
            # A child finds the lock held by the parent.
            assert run_in_children(lambda: sys.exit(0 if not obj.__lock__.acquire(False) else 3), 1) == [0]
        finally:
            obj.__lock__.release()
