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
import threading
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
BIG = 4 << 20  # bytes of the result sent slowly
NAP = 1.0  # how long a napping child takes before it returns
PARENT_GONE = 1.0  # the longest a child may outlive the process that started it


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


def send_slowly():
    """Return a result many times larger than the pipe, sent in small pieces
    with pauses, so that the parent is still reading it a while later."""
    writer = multiprocessing.current_process()._queue._writer
    send = writer._send

    def piece_by_piece(buf):
        for i in range(0, len(buf), 1 << 16):
            send(buf[i : i + (1 << 16)])
            time.sleep(0.01)

    writer._send = piece_by_piece
    return b"x" * BIG


def act(how):
    if how in ("ok", "nap"):
        if how == "nap":
            time.sleep(NAP)
        return how
    if how == "slow_big":
        return send_slowly()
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
        report(starting=True)
        try:
            super().start()
        finally:
            report(started=[p.pid for p in self._processes if p.pid is not None])


class QueueDouble:
    """A caller's stand-in for the result queue: only empty, get and put."""

    def __init__(self):
        self._inner = multiprocessing.get_context("fork").SimpleQueue()

    def empty(self):
        return self._inner.empty()

    def get(self):
        return self._inner.get()

    def put(self, record):
        self._inner.put(record)


class Alarm(Exception):
    pass


def raise_alarm(*_):
    raise Alarm


def process_state(pid):
    """State letter of a process (R, S, Z, ...), None when it no longer exists."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def forks_of_mine():
    """Every process forked from this one (running or zombie), whoever tracks it."""
    with open("/proc/self/cmdline", "rb") as f:
        me = f.read()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read()
        except OSError:
            continue
        # A zombie's command line reads empty.
        if int(fields[1]) == os.getpid() and (command == me or fields[0] == "Z"):
            found.append([int(entry), fields[0]])
    return found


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
    if case.sigchld_ignored:
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    outcome = {"raised": None}
    began = time.monotonic()
    try:
        outcome["results"] = [len(r) if isinstance(r, bytes) else r for r in call(case)]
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
        forks=forks_of_mine(),
        fds_before=fds_before,
        fds_after=open_fd_count(),
        stdlib_leak=len(stdlib_leak),
        done=time.monotonic(),
    )


def call(case):
    """The parallel call of a case, as its caller makes it."""
    iargs = [(how,) for how in case.hows]
    if case.queue_double:
        p = Watched(act, iargs=iargs, timeout=case.timeout)
        double = QueueDouble()
        p._queue = double
        for child in p._processes:
            child._queue = double
        p.start()
        p.join()
        return p.results
    if case.alarm is not None:
        p = Watched(act, iargs=iargs, timeout=case.timeout)
        signal.signal(signal.SIGALRM, raise_alarm)
        p.start()
        signal.setitimer(signal.ITIMER_REAL, case.alarm)
        try:
            p.join()
        except Alarm:
            report(interrupted=True)
        p.join()
        return p.results
    if case.start_in_thread:
        box = []
        started = threading.Thread(target=lambda: box.append(Watched(act, iargs=iargs, timeout=case.timeout)) or box[0].start())
        started.start()
        started.join()
        box[0].join()
        return box[0].results
    if case.parent_ends == "os._exit":
        threading.Timer(0.3, os._exit, (0,)).start()  # as pytest-timeout's thread method ends a run
    if case.parent_ends == "killed-after-a-fork":
        real_fork, forked = os.fork, []

        def fork():
            pid = real_fork()
            if pid:
                forked.append(pid)
                if len(forked) == 2:  # the second child may not have armed yet
                    report(started=forked)
                    os.kill(os.getpid(), signal.SIGKILL)
            return pid

        os.fork = fork
    return Watched.pcall(act, iargs=iargs, timeout=case.timeout)


# ---- the table --------------------------------------------------------------


@dataclass
class Case:
    hows: list
    raises: str = None  # None: the call returns
    names: str = None  # what must be said (message, notes or log): the child, or how many started
    timeout: object = None
    logs: list = field(default_factory=list)  # indexes of the children the time-out report lists
    cause: list = None
    refuse_fork_at: int = None
    # SIGINT to the parent: once every child has started ("started"), or
    # this many seconds after start() began.
    sigint: object = None
    returns: list = None  # what the call returns (a bytes result by its length)
    queue_double: bool = False  # _queue and the children's queue replaced by a QueueDouble
    sigchld_ignored: bool = False
    alarm: float = None  # a join interrupted by SIGALRM after this long, then joined again
    start_in_thread: bool = False  # started from a thread that ends, joined from the main thread
    parent_ends: str = None  # "SIGKILL" (from the test, during join), "os._exit", "killed-after-a-fork"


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
        sigint="started",
        raises="KeyboardInterrupt",
        names=r"\b4 child processes were still running\b",
    ),
    "queue-double-of-the-caller": Case(["ok", "nap", "ok", "ok"], queue_double=True, returns=["ok", "nap", "ok", "ok"]),
    # The kernel reaps the children: is_alive() never turns false, but the
    # queue's pipe ends with the last child.
    "sigchld-ignored": Case(["ok"] * CHILDREN, timeout=30, sigchld_ignored=True, returns=["ok"] * CHILDREN),
    "join-interrupted-while-reading-then-joined-again": Case(
        ["ok", "slow_big", "ok", "nap"], alarm=0.3, returns=["ok", BIG, "ok", "nap"]
    ),
    "started-from-a-thread-that-ends": Case(["nap"] * CHILDREN, start_in_thread=True, returns=["nap"] * CHILDREN),
    **{
        f"sigint-{int(delay * 1000)}ms-into-starting-120-children": Case(
            ["hang"] * 120, timeout=20, sigint=delay, raises="KeyboardInterrupt", names=r"\bchild process"
        )
        for delay in (0.02, 0.06, 0.11, 0.17, 0.23, 0.3)
    },
}

# The process that started the children ends without any clean-up.
PARENT_ENDS = {
    "parent-killed-during-join": Case(["hang"] * CHILDREN, parent_ends="SIGKILL"),
    "parent-os-exit-during-join": Case(["hang"] * CHILDREN, parent_ends="os._exit"),
    "parent-killed-right-after-a-fork": Case(["hang"] * CHILDREN, parent_ends="killed-after-a-fork"),
}


def ended(pid):
    """Gone, a zombie, or exiting: a process that has let go of its memory
    (empty command line) has passed the point of return."""
    if process_state(pid) in (None, "Z", "X"):
        return True
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read() == b""
    except OSError:
        return True


def run_case(name, case):
    """Runs one case in its own interpreter; its reports, once it has exited,
    and how long the children it started outlived it."""
    with tempfile.TemporaryFile() as stderr:
        proc = subprocess.Popen(
            [sys.executable, __file__, name], stdout=subprocess.PIPE, stderr=stderr, start_new_session=True
        )
        reports, pending, sigint_due, parent_gone = {}, b"", None, None
        deadline = time.monotonic() + DEADLINE
        outlived = None
        try:
            # The children inherit stdout: end of file comes when the
            # interpreter and everything it forked are gone.
            while True:
                now = time.monotonic()
                if sigint_due is not None and now >= sigint_due:
                    os.kill(proc.pid, signal.SIGINT)  # the parent only, not its children
                    sigint_due = float("inf")
                if parent_gone is None and proc.poll() is not None:
                    parent_gone = now
                    if reports.get("started") and all(ended(pid) for pid in reports["started"]):
                        outlived = 0.0  # all gone before the parent was seen gone
                if parent_gone is not None and outlived is None and reports.get("started"):
                    # How long the children it started outlive it, polled.
                    while not all(ended(pid) for pid in reports["started"]):
                        if time.monotonic() - parent_gone > PARENT_GONE + SLACK:
                            break
                        time.sleep(0.01)
                    outlived = time.monotonic() - parent_gone
                left = min(deadline, sigint_due or deadline) - now
                if deadline - now <= 0 or not select.select([proc.stdout], [], [], max(0.0, min(left, 0.05)))[0]:
                    if deadline - now <= 0:
                        stderr.seek(0)
                        pytest.fail(f"{name}: still running after {DEADLINE}s; so far {reports}\n{stderr.read().decode()}")
                    continue
                chunk = os.read(proc.stdout.fileno(), 1 << 16)
                if not chunk:
                    # The parent and its children have all closed their
                    # copies of stdout, within the last poll of it.
                    if case.parent_ends and outlived is None:
                        outlived = 0.0 if parent_gone is None else time.monotonic() - parent_gone
                    break
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    reports.update(json.loads(line))
                    if case.sigint == "started" and sigint_due is None and len(reports.get("started", ())) == len(case.hows):
                        sigint_due = time.monotonic()
                    if isinstance(case.sigint, float) and sigint_due is None and "starting" in reports:
                        sigint_due = time.monotonic() + case.sigint
                    if case.parent_ends == "SIGKILL" and parent_gone is None and reports.get("started"):
                        time.sleep(0.3)  # well into join
                        os.kill(proc.pid, signal.SIGKILL)
                        proc.wait()
                        parent_gone = time.monotonic()
            proc.wait(max(0.0, deadline - time.monotonic()))
            exited = time.monotonic()
            survivors = [pid for pid in reports.get("started", ()) if not ended(pid)]
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            proc.stdout.close()
        stderr.seek(0)
        if case.parent_ends is None:
            assert "outcome" in reports, f"{name}: no outcome; exit code {proc.returncode}\n{stderr.read().decode()}"
    return reports, exited, survivors, outlived


@pytest.mark.refleak_once("its work runs in a fresh interpreter")
@pytest.mark.parametrize("name", CASES)
def test_a_fault_ends_the_call_in_bounds_and_leaves_nothing_behind(name):
    case = CASES[name]
    reports, exited, survivors, _ = run_case(name, case)
    outcome, started = reports["outcome"], reports["started"]
    limit = case.timeout if isinstance(case.timeout, (int, float)) else 0
    print(
        f"\n{name}: {outcome['elapsed']:.2f}s, raised {outcome['raised']}: {outcome.get('message')!r}"
        f" notes={outcome.get('notes')} cause={outcome.get('cause')} results={outcome.get('results')}"
        f"; exit {exited - reports['done']:.2f}s after"
    )

    assert outcome["raised"] == case.raises, outcome
    if case.raises is None:
        assert outcome["results"] == case.returns
        # Within a poll period of the last child's end, however long the limit.
        slowest = max(NAP if how == "nap" else 1.0 if how == "slow_big" else 0.0 for how in case.hows)
        assert outcome["elapsed"] < slowest + POLL + SLACK
    else:
        said = "\n".join([outcome["message"], *outcome["notes"], *reports["logged"]])
        assert re.search(case.names, said, re.M), said
    if case.alarm is not None:
        assert reports.get("interrupted"), "the alarm came after the join had ended: the case tests nothing"
    assert outcome.get("cause") == case.cause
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
    assert reports["forks"] == [], "a child forked by the call that it does not track (orphan or zombie)"
    if not case.sigchld_ignored:
        # (Not so with SIGCHLD ignored: multiprocessing never sees those
        # children exit, and keeps their process objects and pipes for good.)
        assert reports["fds_after"] == reports["fds_before"] + reports["stdlib_leak"]
    assert exited - reports["done"] < SLACK, "the interpreter waited at exit"
    assert survivors == []


@pytest.mark.refleak_once("its work runs in a fresh interpreter")
@pytest.mark.parametrize("name", PARENT_ENDS)
def test_children_end_with_the_process_that_started_them(name):
    case = PARENT_ENDS[name]
    reports, _, survivors, outlived = run_case(name, case)
    print(f"\n{name}: started {reports.get('started')}, outlived their parent by {outlived}")

    assert reports.get("started"), reports
    assert "outcome" not in reports, "the parent ended the call instead of being ended"
    assert survivors == []
    assert outlived < PARENT_GONE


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
    run_parent({**CASES, **PARENT_ENDS}[sys.argv[1]])
