"""Both modules in isolated sub-interpreters, which have their own module
state and, from 3.14 on, their own GIL.

The functions run inside a sub-interpreter are shipped there by value, so they
use no globals of this module: everything they need is imported or defined in
their own body, and what they find is returned as plain data."""

import ast
import subprocess
import sys
import threading

import pytest

from orbex.async_ import fanrun, synchronize
from sync_helpers import KINDS

interpreters = pytest.importorskip("concurrent.interpreters", reason="needs concurrent.interpreters")

@pytest.fixture
def interp():
    sub = interpreters.create()
    try:
        yield sub
    finally:
        sub.close()


def call_in(sub, func, *args):
    """func(*args) run in `sub`; an exception there fails the test with the
    sub-interpreter's own traceback."""
    try:
        return sub.call(func, *args)
    except interpreters.ExecutionFailed as failed:
        shown = failed.excinfo.errdisplay
    pytest.fail(f"raised in the sub-interpreter:\n{shown}", pytrace=False)


def module_names(name):
    import importlib

    return list(vars(importlib.import_module(name)))


@pytest.mark.parametrize("module", [synchronize, fanrun], ids=lambda m: m.__name__)
def test_module_imports_with_the_same_namespace(interp, module):
    # Compared with a fresh main interpreter: tests here may have patched
    # the names of the one running them.
    fresh = subprocess.run(
        [sys.executable, "-c", f"import {module.__name__} as m; print(list(vars(m)))"],
        capture_output=True, text=True, check=True, timeout=120,
    )  # fmt: skip
    assert call_in(interp, module_names, module.__name__) == ast.literal_eval(fresh.stdout)


def hammer_locks(kind, threads, rounds, first_call_in_threads):
    """Threads sharing one instance locked the way `kind` locks; returns what
    they observed: (overlaps, final count, number of calls, distinct locks)."""
    import threading
    import time

    from orbex.async_.synchronize import Lockable, LockableMeta, locked

    def step(self):
        self.locks.add(id(self.__lock__))
        inside = self.inside
        self.inside = inside + 1
        time.sleep(0)
        if inside or self.inside != 1:
            self.overlaps += 1
        count = self.count
        time.sleep(0)
        self.count = count + 1
        self.inside -= 1

    if kind == "Lockable.locked":
        cls = type("Subject", (Lockable,), {"step": Lockable.locked(step)})
    elif kind == "locked":
        cls = type("Subject", (), {"step": locked(step)})
    else:
        cls = LockableMeta("Subject", (), {"step": step})
    obj = cls()
    obj.inside = obj.count = obj.overlaps = 0
    obj.locks = set()
    if not first_call_in_threads:
        obj.step()
        obj.count = 0
    barrier = threading.Barrier(threads)
    errors = []

    def run():
        try:
            barrier.wait()
            for _ in range(rounds):
                obj.step()
        except BaseException as exc:
            errors.append(repr(exc))
            barrier.abort()

    # Daemon threads are refused in isolated interpreters.
    workers = [threading.Thread(target=run) for _ in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    if errors:
        raise AssertionError(errors)
    return obj.overlaps, obj.count, threads * rounds, len(obj.locks)


@pytest.mark.parametrize("kind", KINDS)
def test_lock_forms_work_with_threads_inside(interp, kind):
    overlaps, count, calls, locks = call_in(interp, hammer_locks, kind, 4, 40, False)
    assert (overlaps, count, locks) == (0, calls, 1)


@pytest.mark.parametrize("kind", ["locked", "LockableMeta"])
def test_interpreters_side_by_side_make_first_calls_at_once(kind):
    # Each sub-interpreter runs under its own GIL, so whatever the module keeps
    # outside the interpreter's state is raced on here.
    subs = [interpreters.create() for _ in range(2)]
    outcomes = [None] * len(subs)

    def drive(i):
        try:
            outcomes[i] = subs[i].call(hammer_locks, kind, 4, 25, True)
        except interpreters.ExecutionFailed as failed:
            outcomes[i] = failed.excinfo.errdisplay

    try:
        drivers = [threading.Thread(target=drive, args=(i,)) for i in range(len(subs))]
        for t in drivers:
            t.start()
        for t in drivers:
            t.join()
    finally:
        for sub in subs:
            sub.close()
    assert outcomes == [(0, 100, 100, 1)] * len(subs)


def pcall_and_plain_fork_start():
    """Outcome of a parallel call next to that of the plain fork-context
    process start it relies on, each as ("ok", result) or
    ("error", type, message)."""
    import multiprocessing
    import os

    from orbex.async_.fanrun import Pcall

    def outcome(action):
        try:
            return ("ok", action())
        except Exception as exc:
            return ("error", f"{type(exc).__module__}.{type(exc).__qualname__}", str(exc))

    def plain_start():
        child = multiprocessing.get_context("fork").Process(target=os.getpid)
        child.start()
        child.join()
        return child.exitcode

    return outcome(plain_start), outcome(lambda: Pcall.pcall(abs, iargs=[(-1,), (-2,)], timeout=60))


@pytest.mark.refleak_once("multiprocessing leaks the pipes it made for a fork the interpreter refuses")
def test_parallel_call_fails_only_where_the_interpreter_refuses_to_fork(interp):
    plain, pcall = call_in(interp, pcall_and_plain_fork_start)
    if plain == ("ok", 0):
        assert pcall == ("ok", (1, 2))
    else:
        assert plain[0] == "error"
        assert pcall == plain
