"""Locked methods under real parallelism: many threads on shared instances,
racing first calls and classes built from several threads at once. On a
free-threaded interpreter nothing but the locks themselves keeps these threads
apart."""

import logging
import os
import subprocess
import sys
import sysconfig
import threading
import time
import traceback

import pytest

from orbex.async_.synchronize import LockableMeta
from sync_helpers import KINDS, make_class

FORK = __import__("multiprocessing").get_context("fork")
LOGGER_NAME = "orbex.async_.synchronize"
LAZY_KINDS = ["locked", "LockableMeta"]
THREADS = 8
DEADLINE = 120  # seconds; turns a deadlock into a failure


@pytest.fixture(autouse=True)
def quiet(caplog):
    # Nearly every call here is contended; one warning each would only cost time.
    caplog.set_level(logging.CRITICAL, logger=LOGGER_NAME)


def in_threads(work, count=THREADS):
    """Runs work(k, barrier) for k in range(count), each in its own thread,
    all released together; returns the results in order and re-raises the
    first failure. `barrier` lets the threads meet again."""
    barrier = threading.Barrier(count)
    results = [None] * count
    errors = []

    def run(k):
        try:
            barrier.wait()
            results[k] = work(k, barrier)
        except BaseException as exc:  # handed to the main thread
            errors.append(exc)
            barrier.abort()

    # Daemons, so a deadlock fails the test instead of hanging the session.
    threads = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(count)]
    for t in threads:
        t.start()
    end = time.monotonic() + DEADLINE
    for t in threads:
        t.join(max(0.0, end - time.monotonic()))
    frames = sys._current_frames()
    stuck = ["".join(traceback.format_stack(frames[t.ident])) for t in threads if t.is_alive() and t.ident in frames]
    assert not stuck, f"{len(stuck)} threads still running after {DEADLINE}s, in:\n" + "\n".join(stuck)
    if errors:
        raise errors[0]
    return results


def guarded_step(self):
    """Counts one call. Every read-modify-write yields between its read and
    its write, so without exclusion updates get lost and a second thread
    finds somebody inside."""
    inside = self.inside
    self.inside = inside + 1
    time.sleep(0)
    if inside or self.inside != 1:
        self.overlaps.append(threading.get_ident())
    count = self.count
    time.sleep(0)
    self.count = count + 1
    self.inside -= 1
    return count


def fresh(cls):
    obj = cls()
    obj.inside = obj.count = 0
    obj.overlaps = []
    return obj


INSTANCES, ROUNDS = 3, 150


def hammer(objs):
    """Every thread makes ROUNDS calls, spread over the shared instances;
    returns, per instance, the counts its calls saw."""

    def work(k, _):
        seen = [[] for _ in objs]
        for r in range(ROUNDS):
            i = (r + k) % len(objs)
            seen[i].append(objs[i].step())
        return seen

    per_thread = in_threads(work)
    return [sorted(c for seen in per_thread for c in seen[i]) for i in range(len(objs))]


class TestSharedInstances:
    @pytest.mark.parametrize("kind", KINDS)
    def test_one_caller_at_a_time_and_no_update_lost(self, kind):
        objs = [fresh(make_class(kind, step=guarded_step)) for _ in range(INSTANCES)]
        for obj in objs:
            obj.step()  # a lazily made lock must exist before the instance is shared
            obj.count = 0
        seen = hammer(objs)
        for obj, counts in zip(objs, seen):
            assert obj.overlaps == []
            assert obj.inside == 0
            # Each call saw a count of its own: none was lost or doubled.
            assert counts == list(range(len(counts)))
            assert obj.count == len(counts)
        assert sum(map(len, seen)) == THREADS * ROUNDS

    def test_without_a_lock_the_workload_goes_wrong(self):
        # Shows that the check above does catch a missing lock.
        objs = [fresh(type("Plain", (), {"step": guarded_step})) for _ in range(INSTANCES)]
        hammer(objs)
        assert any(obj.overlaps for obj in objs)
        assert sum(obj.count for obj in objs) < THREADS * ROUNDS


FIRST_CALL_ROUNDS = 25


def note_lock(self):
    self.locks.append(self.__lock__)
    return guarded_step(self)


@pytest.mark.parametrize("kind", LAZY_KINDS)
def test_racing_first_calls_end_on_one_lock(kind):
    cls = make_class(kind, step=note_lock)
    objs = [fresh(cls) for _ in range(FIRST_CALL_ROUNDS)]
    for obj in objs:
        obj.locks = []

    def work(k, barrier):
        for obj in objs:
            barrier.wait()  # all threads make the first call on obj at once
            obj.step()

    in_threads(work)
    rlock = type(FORK.RLock())
    for obj in objs:
        assert type(obj.__lock__) is rlock
        assert len(obj.locks) == THREADS
        assert all(lock is obj.__lock__ for lock in obj.locks)
        assert obj.overlaps == [] and obj.count == THREADS


def shared_ping(self, x):
    """Answers a ping."""
    return (self.owner, x)


@pytest.mark.parametrize("kind", KINDS)
def test_classes_and_wrappers_made_from_many_threads_at_once(kind):
    def work(k, _):
        for r in range(30):
            # A function of its own: the ignore marker is consumed by the class.
            def helper(self):
                return "helper"

            methods = {"ping": shared_ping}
            if kind == "LockableMeta":
                methods.update(helper=LockableMeta.ignore(helper), _private=shared_ping)
            cls = make_class(kind, **methods)
            obj = cls()
            obj.owner = (k, r)
            assert obj.ping(x=r) == ((k, r), r)
            assert obj.ping(r) == ((k, r), r)
            assert cls.ping is not shared_ping and cls.ping.__wrapped__ is shared_ping
            assert (cls.ping.__name__, cls.ping.__doc__) == ("shared_ping", "Answers a ping.")
            if kind == "LockableMeta":
                assert type(cls) is LockableMeta
                assert cls.helper is helper and not hasattr(helper, "_LockedMeta_ignore")
                assert cls._private is shared_ping
            lock = obj.__lock__
            assert lock.acquire(False)
            lock.release()
        return k

    assert in_threads(work) == list(range(THREADS))


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded build")
def test_importing_the_modules_leaves_the_gil_off(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    code = "import sys, orbex.async_.synchronize, orbex.async_.fanrun; print(sys._is_gil_enabled())"
    proc = subprocess.run(
        [sys.executable, "-W", "error::RuntimeWarning", "-c", code],
        env=env,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert "has been enabled" not in proc.stderr
    assert (proc.returncode, proc.stdout.strip()) == (0, "False"), proc.stderr
