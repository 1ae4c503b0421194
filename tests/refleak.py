"""Reference-leak hunting: each test repeated until what it leaves behind shows.

``pytest --refleak [--refleak-runs=WARMUPS:RUNS]`` (3:3 by default) runs
each test WARMUPS times to fill whatever caches it fills, then RUNS times
more, measuring after each: the interpreter's total reference count, its
allocated memory blocks and the process's open file descriptors. A test
fails when the references or the blocks grew in every measured run, or the
descriptors grew in any: what one call leaks, every call leaks again.

Each run sets up and tears down the test's function-scoped fixtures, as a
single run would; wider fixtures live across the runs and are not counted.
Tests marked refleak_once, and those hypothesis drives (it grows caches of
its own on every run), run once, unmeasured.
Needs a debug interpreter (built with --with-pydebug): only that one counts
its references.
"""

import functools
import gc
import os
import sys

import pytest
from _pytest.runner import runtestprotocol


def pytest_addoption(parser):
    group = parser.getgroup("refleak", "reference-leak hunting")
    group.addoption(
        "--refleak",
        action="store_true",
        help="repeat each test and fail it when references, memory blocks or file descriptors grow "
        "(needs a debug interpreter)",
    )
    group.addoption(
        "--refleak-runs",
        default="3:3",
        metavar="WARMUPS:RUNS",
        help="with --refleak: runs before measuring (the test's own included), then runs measured (default 3:3)",
    )


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "refleak_once(reason): --refleak runs the test once, unmeasured, for the reason given "
        "(its work runs in other processes, or what it leaks is another library's)",
    )
    if not config.getoption("refleak"):
        return
    spec = config.getoption("refleak_runs")
    try:
        warmups, runs = (int(part) for part in spec.split(":"))
    except ValueError:
        raise pytest.UsageError(f"--refleak-runs takes WARMUPS:RUNS, such as 3:3, not {spec!r}") from None
    if warmups < 1 or runs < 1:
        raise pytest.UsageError("--refleak needs at least one warm-up run and one measured run")
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError(
            "--refleak needs a debug interpreter (configured --with-pydebug): this one keeps no reference total"
        )
    config.pluginmanager.register(RefleakHunter(warmups, runs), "orbex-refleak")


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def forget_caches():
    """Empties the caches that grow by themselves on first use of something."""
    import linecache
    import re

    re.purge()
    linecache.clearcache()
    typing = sys.modules.get("typing")
    for cleanup in getattr(typing, "_cleanups", []):
        cleanup()
    clear_internal = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    clear_internal()
    for _ in range(3):
        gc.collect()


def measure():
    forget_caches()
    return sys.gettotalrefcount(), sys.getallocatedblocks(), open_descriptors()


class RefleakHunter:
    def __init__(self, warmups, runs):
        self.warmups = warmups
        self.runs = runs

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        reports = self.repeat(item, nextitem)
        for report in reports:
            item.ihook.pytest_runtest_logreport(report=report)
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    def repeat(self, item, nextitem):
        """The reports of the run to show: the first that failed, else the last."""
        # Hypothesis grows caches of its own on every run of a test it drives.
        if item.get_closest_marker("refleak_once") or getattr(getattr(item, "obj", None), "is_hypothesis_test", False):
            return run_once(item, nextitem)
        # Each run sets the test's own fixtures up anew and tears them down;
        # wider ones stay until the last run, which hands over to the next test.
        for _ in range(self.warmups - 1):
            reports = run_once(item, nextitem=item.parent)
            if failed(reports):
                return hand_over(item, nextitem, reports)
        # Deltas are small ints, which the interpreter keeps made in
        # advance, in lists made in advance: the bookkeeping between two
        # measurements allocates nothing they would count.
        refs, blocks, fds = [0] * self.runs, [0] * self.runs, [0] * self.runs
        before = measure()
        for i in range(self.runs):
            reports = run_once(item, nextitem=item.parent)
            if failed(reports):
                return hand_over(item, nextitem, reports)
            after = measure()
            refs[i], blocks[i], fds[i] = after[0] - before[0], after[1] - before[1], after[2] - before[2]
            before = after
        reports = run_once(item, nextitem)
        leaks = []
        if all(d >= 1 for d in refs):
            leaks.append(f"references {refs}")
        if all(d >= 1 for d in blocks):
            leaks.append(f"memory blocks {blocks}")
        if any(fds):
            leaks.append(f"file descriptors {fds}")
        call = next((report for report in reports if report.when == "call"), None)
        if leaks and call is not None and call.passed:
            call.outcome = "failed"
            call.longrepr = f"leaked per run over {self.runs} runs: " + ", ".join(leaks)
        return reports


def run_once(item, nextitem):
    # What the runs captured (output, log lines) is kept per item for its
    # report: only the run reported may leave it.
    item._report_sections = []
    reports = runtestprotocol(item, nextitem=nextitem, log=False)
    forget_finished_fixtures(item)
    return reports


def forget_finished_fixtures(item):
    """Drops what pytest itself keeps of each run's fixtures.

    A function-scoped fixture that depends on a wider one (tmp_path on
    tmp_path_factory) leaves its finalizer on the wider one until that one
    ends, one per test: a growth of pytest's, not of the test's.
    """
    for fixturedefs in item._fixtureinfo.name2fixturedefs.values():
        for fixturedef in fixturedefs:
            if fixturedef.scope == "function":
                continue
            fixturedef._finalizers[:] = [fin for fin in fixturedef._finalizers if not finished_fixture(fin)]


def finished_fixture(finalizer):
    owner = getattr(getattr(finalizer, "func", None), "__self__", None)
    return isinstance(finalizer, functools.partial) and hasattr(owner, "cached_result") and owner.cached_result is None


def hand_over(item, nextitem, reports):
    """Ends the repetitions early: what the next test does not share is torn down, as after its last run."""
    item.session._setupstate.teardown_exact(nextitem)
    return reports


def failed(reports):
    return any(report.failed for report in reports)
