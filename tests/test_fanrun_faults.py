"""Parallel calls under faults of a child or of the parent.

Each case of the table runs in a fresh interpreter, in a session of its own,
with a hard deadline: a hang fails that case instead of the suite, and
whatever the call left running is killed with the session. The interpreter
reports what the call raised, how long it took, and what it left behind;
this side then checks that nothing of the call outlived the interpreter.
Run by hand: python tests/test_fanrun_faults.py <case>
"""

import errno
import gc
import json
import logging
import multiprocessing
import os
import pickle
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import pytest

from orbex.async_.fanrun import Pcall

HANG = 60  # how long a stuck child sleeps: far past every bound below
GRACE = 1.0  # the longest a call waits for terminated children before SIGKILL
POLL = 0.25
SLACK = 6.0  # interpreter start, forks and scheduling on a shared, loaded machine
DEADLINE = 40.0  # a whole case, interpreter start to exit; a hang ends here
CHILDREN = 4


# ---- what the children do ---------------------------------------------------


def refuse_to_rebuild():
    raise ValueError("this result cannot be rebuilt in the parent")


class Undecodable:
    """Pickles in the child; unpickling it in the parent raises."""

    def __reduce__(self):
        return refuse_to_rebuild, ()


def wait_for_elder_siblings():
    """Until every child started before this one has ended (zombie or reaped)."""
    me = multiprocessing.current_process()
    for elder in Watched.current._processes[: me._index]:
        while process_state(elder.pid) not in (None, "Z"):
            time.sleep(0.01)


def die_while_sending_result():
    """Return a result larger than the pipe, but be killed halfway through
    sending it, holding the queue's write lock, as a child killed mid-send is."""
    writer = multiprocessing.current_process()._queue._writer
    send = writer._send

    def send_half_then_die(buf):
        if len(buf) > 4:  # the record itself, after its length header
            send(buf[: len(buf) // 2])
            os.kill(os.getpid(), signal.SIGKILL)
        send(buf)

    writer._send = send_half_then_die
    return b"x" * (1 << 20)


def act(how):
    if how == "ok":
        return how
    if how == "hang":
        time.sleep(HANG)
    if how == "deaf":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(HANG)
    if how == "cut":
        wait_for_elder_siblings()
        return die_while_sending_result()
    if how == "cut_now":
        return die_while_sending_result()
    if how == "after_elders":
        wait_for_elder_siblings()
        return how
    if how == "undecodable":
        return Undecodable()
    raise AssertionError(how)


# ---- the parent, in its own interpreter ------------------------------------


def report(**items):
    sys.stdout.write(json.dumps(items) + "\n")
    sys.stdout.flush()


class Watched(Pcall):
    """Tells the test which children it started, and lets a child find its elder siblings."""

    current = None

    def start(self):
        Watched.current = self
        try:
            super().start()
        finally:
            report(started=[p.pid for p in self._processes if p.pid is not None])


def process_state(pid):
    """State letter of a process (R, S, Z, ...), None when it no longer exists."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def children_of_mine(pids):
    """The given pids that are still this process's children, running or zombie."""
    left = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[1]) == os.getpid():
            left.append([pid, fields[0]])
    return left


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


def refuse_fork_at(k, leaked):
    """From the k-th fork on (counting from 0), fork fails as when the system refuses it."""
    real_fork, forks = os.fork, []

    def fork():
        forks.append(None)
        if len(forks) > k:
            # multiprocessing has made this child's two pipes and, fork
            # failing, never closes them: that leak is its own, not the call's.
            launch = sys._getframe(1).f_locals
            leaked.extend(launch[name] for name in ("parent_r", "child_w", "child_r", "parent_w"))
            raise OSError(errno.EAGAIN, os.strerror(errno.EAGAIN))
        return real_fork()

    os.fork = fork


def run_parent(case):
    logged = []

    class Keep(logging.Handler):
        def emit(self, record):
            logged.append(record.getMessage())

    logging.getLogger("orbex.async_.fanrun").addHandler(Keep())
    Pcall.pcall(act, iargs=[("ok",)])  # the process's lifeline: two descriptors, made by its first start
    stdlib_leak = []
    if case.refuse_fork_at is not None:
        refuse_fork_at(case.refuse_fork_at, stdlib_leak)
    gc.collect()
    fds_before = open_fd_count()
    outcome = {"raised": None}
    began = time.monotonic()
    try:
        Watched.pcall(act, iargs=[(how,) for how in case.hows], timeout=case.timeout)
    except BaseException as e:  # KeyboardInterrupt included: that is one of the cases
        cause = e.__cause__
        outcome = {
            "raised": type(e).__name__,
            "message": str(e),
            "notes": getattr(e, "__notes__", []),
            "cause": None if cause is None else [type(cause).__name__, str(cause)],
        }
    outcome["elapsed"] = time.monotonic() - began
    started = [p.pid for p in Watched.current._processes if p.pid is not None]
    Watched.current = None
    left = children_of_mine(started)
    gc.collect()
    report(
        outcome=outcome,
        logged=logged,
        left=left,
        fds_before=fds_before,
        fds_after=open_fd_count(),
        stdlib_leak=len(stdlib_leak),
        done=time.monotonic(),
    )


# ---- the table --------------------------------------------------------------


@dataclass
class Case:
    hows: list
    raises: str
    names: str  # what must be said (message, notes or log): the child, or how many started
    timeout: object = None
    logs: list = field(default_factory=list)  # indexes of the children the time-out report lists
    cause: list = None
    refuse_fork_at: int = None
    sigint: bool = False


CASES = {
    "partial-record": Case(
        ["ok", "ok", "ok", "cut"],
        raises="RuntimeError",
        names=r"^Child process-3 ended without sending a result \(exit code -9\)",
    ),
    "partial-record-holding-the-write-lock": Case(
        ["cut_now", "after_elders", "after_elders", "after_elders"],
        timeout=2,
        raises="TimeoutError",
        names=r"^Not all child processes finished running\.$",
        logs=[1, 2, 3],
    ),
    "undecodable-record": Case(
        ["ok", "ok", "undecodable", "ok"],
        raises="RuntimeError",
        names=r"^Child process-2 ended without sending a result \(exit code 0\)",
        cause=["ValueError", "this result cannot be rebuilt in the parent"],
    ),
    "sigterm-ignored-past-the-limit": Case(
        ["ok", "deaf", "hang", "ok"],
        timeout=1,
        raises="TimeoutError",
        names=r"^Not all child processes finished running\.$",
        logs=[1, 2],
    ),
    "fork-refused-at-child-2": Case(
        ["hang"] * CHILDREN,
        refuse_fork_at=2,
        raises="BlockingIOError",  # OSError for EAGAIN
        names=r"\b2 of 4 child processes had started\b",
    ),
    "wrong-typed-timeout": Case(
        ["hang"] * CHILDREN,
        timeout="1",
        raises="TypeError",
        names=r"\b4 child processes were still running\b",
    ),
    "sigint-to-the-parent": Case(
        ["hang"] * CHILDREN,
        sigint=True,
        raises="KeyboardInterrupt",
        names=r"\b4 child processes were still running\b",
    ),
}


def run_case(name, case):
    """Runs one case in its own interpreter; its reports, once it has exited."""
    with tempfile.TemporaryFile() as stderr:
        proc = subprocess.Popen(
            [sys.executable, __file__, name], stdout=subprocess.PIPE, stderr=stderr, start_new_session=True
        )
        reports, pending, interrupted = {}, b"", False
        deadline = time.monotonic() + DEADLINE
        try:
            # The children inherit stdout: end of file comes when the
            # interpreter and everything it forked are gone.
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                    stderr.seek(0)
                    pytest.fail(f"{name}: still running after {DEADLINE}s; so far {reports}\n{stderr.read().decode()}")
                chunk = os.read(proc.stdout.fileno(), 1 << 16)
                if not chunk:
                    break
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    reports.update(json.loads(line))
                    if case.sigint and not interrupted and len(reports.get("started", ())) == CHILDREN:
                        os.kill(proc.pid, signal.SIGINT)  # the parent only, not its children
                        interrupted = True
            proc.wait(max(0.0, deadline - time.monotonic()))
            exited = time.monotonic()
            survivors = [pid for pid in reports.get("started", ()) if process_state(pid) is not None]
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            proc.stdout.close()
        stderr.seek(0)
        assert "outcome" in reports, f"{name}: no outcome; exit code {proc.returncode}\n{stderr.read().decode()}"
    return reports, exited, survivors


@pytest.mark.parametrize("name", CASES)
def test_a_fault_ends_the_call_in_bounds_and_leaves_nothing_behind(name):
    case = CASES[name]
    reports, exited, survivors = run_case(name, case)
    outcome, started = reports["outcome"], reports["started"]
    limit = case.timeout if isinstance(case.timeout, (int, float)) else 0
    print(
        f"\n{name}: {outcome['elapsed']:.2f}s, raised {outcome['raised']}: {outcome.get('message')!r}"
        f" notes={outcome.get('notes')} cause={outcome.get('cause')}"
        f"; exit {exited - reports['done']:.2f}s after"
    )

    assert outcome["raised"] == case.raises, outcome
    said = "\n".join([outcome["message"], *outcome["notes"], *reports["logged"]])
    assert re.search(case.names, said, re.M), said
    assert outcome["cause"] == case.cause
    if case.logs:
        assert reports["logged"] == [
            f"The following processes are still running after {case.timeout} seconds:\n"
            + "\n".join(f"    PID-{started[i]}: target=act, args=('{case.hows[i]}',), kwargs={{}}" for i in case.logs)
            + "\n"
        ]
    # Bounded by the limit, one poll and the grace; the slack is for a busy
    # machine and far below the HANG a child waiting would take.
    assert outcome["elapsed"] < limit + POLL + GRACE + SLACK
    assert reports["left"] == [], "children of the call still running or unreaped after it raised"
    assert reports["fds_after"] == reports["fds_before"] + reports["stdlib_leak"]
    assert exited - reports["done"] < SLACK, "the interpreter waited at exit"
    assert survivors == []


# ---- which child an undecodable record is blamed on --------------------------


def behave(how):
    if how == "ok":
        return how
    if how == "undecodable":
        return Undecodable()
    if how == "sigkill":
        os.kill(os.getpid(), signal.SIGKILL)
    if how == "exit":
        sys.exit(3)
    raise AssertionError(how)


@pytest.mark.parametrize(
    ("hows", "garbage", "culprit", "cause"),
    [
        # The index heads the record even when its result will not load: the
        # error is child 2's, and child 0 lacks a record of its own.
        pytest.param(["sigkill", "ok", "undecodable"], False, 0, None, id="index-read-from-the-record"),
        pytest.param(["ok", "ok", "undecodable"], False, 2, ValueError, id="record-of-the-child-itself"),
        # No index to read: the lowest-numbered child without a record.
        pytest.param(["ok", "exit", "ok"], True, 1, pickle.UnpicklingError, id="index-unreadable"),
    ],
)
def test_undecodable_record_is_reported_as_a_child_without_one(quick_poll, hows, garbage, culprit, cause):
    p = Pcall(behave, iargs=[(how,) for how in hows])
    if garbage:
        p._queue._writer.send_bytes(b"not a pickle")
    p.start()
    with pytest.raises(RuntimeError, match=rf"^Child process-{culprit} ended without sending a result") as excinfo:
        p.join()

    assert type(excinfo.value.__cause__) is (cause or type(None))
    assert all(c.exitcode is not None for c in p._processes)


if __name__ == "__main__":
    run_parent(CASES[sys.argv[1]])
