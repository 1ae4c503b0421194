"""What other code in the process does to us, and Python code survives.

Greenlets end calls out of the order they began, other libraries use up the
static TLS a late-loaded library may take, recursion limits get raised,
signals arrive while we wait, the process forks while another thread is
half-way through a first call, and the collector clears objects that are
still referenced from a cycle. Each case that could kill the interpreter
runs in a fresh one, with a deadline.
"""

import ctypes
import os
import shutil
import subprocess
import sys
import textwrap
import types

import pytest

from orbex.async_.synchronize import Lockable, locked
from sync_helpers import KINDS

DEADLINE = 60

# What each subprocess starts with: the suite's own make_class.
MAKE_CLASS = f"""
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from sync_helpers import make_class
"""


def run_python(code, *, env=None, make_class=True):
    """Runs code in a fresh interpreter; returns its exit status and output."""
    proc = subprocess.run(
        [sys.executable, "-c", (MAKE_CLASS if make_class else "") + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=DEADLINE,
        env={**os.environ, **(env or {})},
    )
    return proc.returncode, proc.stdout + proc.stderr


# Nothing of this process to measure when repeated (--refleak).
in_fresh_interpreters = pytest.mark.refleak_once("its work runs in fresh interpreters")

greenlet_stacks = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="greenlet copies stacks with plain memcpy, which AddressSanitizer reports as an underflow",
)


@greenlet_stacks
@pytest.mark.parametrize("kind", KINDS)
@in_fresh_interpreters
def test_greenlet_switch_inside_a_locked_method(kind):
    pytest.importorskip("greenlet")
    status, output = run_python(
        f"""
        import greenlet
        def m(self, other):
            self.log.append("in")
            other.switch()
            self.log.append("out")
        C = make_class({kind!r}, m=m)
        main = greenlet.getcurrent()
        a, b = C(), C()
        a.log, b.log = [], []
        g2 = greenlet.greenlet(lambda: b.m(main))
        a.m(g2)      # a's call switches to g2, whose call switches back here
        g2.switch()  # b's call ends after a's did
        assert a.log == b.log == ["in", "out"], (a.log, b.log)
        assert a.__lock__.acquire(block=False) and b.__lock__.acquire(block=False)
        print("ok")
        """
    )
    assert status == 0 and "ok" in output.splitlines(), output


@greenlet_stacks
@in_fresh_interpreters
def test_greenlet_switch_while_a_parallel_call_starts_its_children():
    # One greenlet's start switches away mid-way to another whose whole
    # parallel call runs meanwhile: the two starts overlap in one thread and
    # end out of order. Ctrl-C is held back only while a child is forked,
    # so every child of both calls, and the caller after them, takes SIGINT.
    pytest.importorskip("greenlet")
    status, output = run_python(
        """
        import signal, greenlet
        from orbex.async_.fanrun import Pcall
        def sigint_blocked(i):
            return signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, [])
        inner = []
        other = greenlet.greenlet(lambda: inner.extend(Pcall.pcall(sigint_blocked, iargs=[(0,), (1,)])))
        outer = Pcall(sigint_blocked, iargs=[(0,), (1,)])
        first = outer._processes[0]
        start = first.start
        def start_after_a_switch():
            other.switch()
            start()
        first.start = start_after_a_switch
        outer.start()
        outer.join()
        assert inner == [False, False], inner
        assert outer.results == (False, False), outer.results
        assert not sigint_blocked(None)
        print("ok")
        """,
        make_class=False,
    )
    assert status == 0 and "ok" in output.splitlines(), output


FILLER = r"""
__attribute__((tls_model("initial-exec"))) __thread char filler[SIZE];
char *touch(void) { return filler; }
"""


@pytest.fixture(scope="module")
def tls_fillers(tmp_path_factory):
    """Shared libraries with initial-exec TLS of 1 KiB down to 1 byte."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("needs a C compiler")
    where = tmp_path_factory.mktemp("tls")
    libraries = []
    for size in [1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1]:
        source = where / f"filler{size}.c"
        source.write_text(FILLER.replace("SIZE", str(size)))
        library = where / f"filler{size}.so"
        subprocess.run([cc, "-shared", "-fPIC", "-O1", str(source), "-o", str(library)], check=True)
        libraries.append(str(library))
    return libraries


@in_fresh_interpreters
def test_imports_after_other_libraries_used_up_the_static_tls(tls_fillers, tmp_path):
    # Load as much initial-exec TLS as the process takes, largest pieces
    # first (each copy a file of its own, so each loads anew), then import.
    status, output = run_python(
        f"""
        import ctypes, shutil
        loaded = refused = 0
        for library in {tls_fillers!r}:
            for copy in range(8):
                path = "{tmp_path}/" + str(copy) + "-" + library.rsplit("/", 1)[1]
                shutil.copy(library, path)
                try:
                    ctypes.CDLL(path).touch()
                    loaded += 1
                except OSError as e:
                    assert "static TLS" in str(e), e
                    refused += 1
                    break
        assert loaded and refused, (loaded, refused)
        import orbex.async_.synchronize, orbex.async_.fanrun
        print("ok")
        """
    )
    assert status == 0 and "ok" in output.splitlines(), output


@pytest.mark.parametrize("kind", KINDS)
@in_fresh_interpreters
def test_deep_recursion_raises_recursion_error(kind):
    # Python raises RecursionError for this at any limit; so must a call
    # that recurses through our wrappers, before the C stack runs out.
    status, output = run_python(
        f"""
        import sys, threading
        sys.setrecursionlimit(1_000_000)
        def m(self, n):
            return self.m(n - 1) + 1 if n else 0
        C = make_class({kind!r}, m=m)
        c = C()
        try:
            c.m(10_000_000)
        except RecursionError:
            pass
        else:
            raise AssertionError("no RecursionError")
        # Every frame's finally ran: the lock is free for another thread.
        got = []
        def try_lock():
            got.append(c.__lock__.acquire(block=False))
            if got[0]:
                c.__lock__.release()
        t = threading.Thread(target=try_lock)
        t.start(); t.join()
        assert got == [True], got
        assert c.m(100) == 100
        print("ok")
        """
    )
    assert status == 0 and "ok" in output.splitlines(), output



# A crash that comes one run in two shows in one of these many runs.
RUNS = 15


def run_pythons(code, runs=RUNS):
    """Runs code in `runs` fresh interpreters at once; returns their exit statuses and outputs."""
    source = MAKE_CLASS + textwrap.dedent(code)
    procs = [
        subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for _ in range(runs)
    ]
    try:
        return [(proc.communicate(timeout=DEADLINE)[0], proc.returncode)[::-1] for proc in procs]
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()


# Daemon threads in our code when the main thread returns. Before 3.14 the
# interpreter ends each of them as it takes the GIL back, by unwinding its C
# stack; the process must still end as the Python version's does, with 0.
DAEMONS_AT_EXIT = {
    **{
        name: f"""
            from orbex.async_.fanrun import Pcall
            def call():
                try:
                    Pcall.pcall(time.sleep, iargs=[(0.5,)] * 3{extra})
                except RuntimeError as e:
                    # A thread that comes to fork only once the main thread
                    # has returned (a loaded machine) is refused, from 3.12
                    # on, as Python code would be.
                    if "can't fork at interpreter shutdown" not in str(e):
                        raise
        """
        for name, extra in [("parallel call", ""), ("parallel call with a time limit", ", timeout=30")]
    },
    **{
        f"{kind} with {lock} lock": f"""
            class PythonLock:
                # Each step gives the GIL up, with fresh objects on our frames.
                def __init__(self):
                    self._lock = threading.RLock()
                def acquire(self, block=True, timeout=None):
                    time.sleep(0.0005)
                    return self._lock.acquire(block, -1 if timeout is None else timeout)
                def release(self):
                    time.sleep(0.0005)
                    self._lock.release()
            def m(self, n, **kwargs):
                out = []
                for _ in range(n):
                    time.sleep(0.001)
                    out.append(object())
                return out
            C = make_class({kind!r}, m=m)
            shared = C()
            if {lock!r} == "a Python":
                shared.__lock__ = PythonLock()
            def call():
                while True:  # the threads take turns: one runs, the others wait
                    shared.m(3, fresh=[1])
        """
        for kind in KINDS
        for lock in ["the default", "a Python"]
    },
}


@pytest.mark.parametrize("case", DAEMONS_AT_EXIT)
@in_fresh_interpreters
def test_daemon_threads_in_our_code_at_exit(case):
    results = run_pythons(
        "import threading, time\n"
        + textwrap.dedent(DAEMONS_AT_EXIT[case])
        + textwrap.dedent(
            """
            import multiprocessing
            for _ in range(3):
                threading.Thread(target=call, daemon=True).start()
            # Exit while the threads are inside our code: for a parallel
            # call, once its children run (forks still under way at exit
            # are refused, as they are to Python code).
            deadline = time.monotonic() + 20
            while "Pcall" in globals() and len(multiprocessing.active_children()) < 9 and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.3)
            """
        )
    )
    # Only the contention warnings of the lock forms may be printed.
    failed = [(status, output) for status, output in results if status != 0 or "Error" in output]
    assert not failed, failed[0]


@pytest.mark.parametrize("stack_size", [256 * 1024, 512 * 1024, 1024 * 1024])
@pytest.mark.parametrize("kind", KINDS)
@in_fresh_interpreters
def test_recursion_in_a_thread_with_a_small_stack(kind, stack_size):
    # Python goes 20,000 deep at any stack size; we may stop earlier, but
    # only with RecursionError, never by running the C stack out.
    status, output = run_python(
        f"""
        import sys, threading
        sys.setrecursionlimit(1_000_000)
        threading.stack_size({stack_size})
        def m(self, n):
            return self.m(n - 1) + 1 if n else 0
        C = make_class({kind!r}, m=m)
        outcome = []
        def run():
            try:
                outcome.append(C().m(20_000))
            except RecursionError:
                outcome.append(RecursionError)
        t = threading.Thread(target=run)
        t.start(); t.join()
        assert outcome in ([20_000], [RecursionError]), outcome
        print("ok")
        """
    )
    assert status == 0 and "ok" in output.splitlines(), output

# While one thread makes the first locked call on an instance, and its
# lock factory is slow, the instance's other first callers wait for it.
SLOW_FIRST_CALL = """
import os, signal, threading, time
from orbex.async_ import synchronize
creating = threading.Event()
class SlowContext:
    def RLock(self):
        if threading.current_thread() is not threading.main_thread():
            creating.set()
            time.sleep(3)
        return real.RLock()
real = synchronize.multiprocessing
synchronize.multiprocessing = SlowContext()
class C:
    @synchronize.locked
    def m(self):
        return os.getpid()
c = C()
creator = threading.Thread(target=c.m)
creator.start()
creating.wait()
"""


@in_fresh_interpreters
def test_signal_ends_a_wait_for_another_threads_first_call():
    status, output = run_python(
        SLOW_FIRST_CALL
        + """
class Alarm(Exception):
    pass
def alarm(signum, frame):
    raise Alarm
signal.signal(signal.SIGALRM, alarm)
signal.setitimer(signal.ITIMER_REAL, 0.3)
start = time.monotonic()
try:
    c.m()
except Alarm:
    waited = time.monotonic() - start
else:
    raise AssertionError("the wait was not interrupted")
assert waited < 2, waited
creator.join()
assert c.m() == os.getpid()   # the creator's lock, once it is there
print("ok")
"""
    )
    assert status == 0 and "ok" in output.splitlines(), output


@in_fresh_interpreters
def test_fork_during_another_threads_first_call():
    # The child does not have the creating thread: its first call on the
    # same instance must not wait for it.
    status, output = run_python(
        SLOW_FIRST_CALL
        + """
pid = os.fork()
if pid == 0:
    signal.alarm(10)
    os._exit(0 if c.m() == os.getpid() else 1)
_, wait_status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(wait_status) == 0, wait_status
creator.join()
print("ok")
"""
    )
    assert status == 0 and "ok" in output.splitlines(), output


def collector_clear(obj):
    """What the cyclic collector does to obj: its type's tp_clear."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    Py_tp_clear = 51
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), Py_tp_clear))
    assert clear(obj) == 0


def test_function_cleared_by_the_collector_reads_as_a_python_one():
    def method(self):
        """doc"""

    ours = locked(method)
    theirs = types.FunctionType(method.__code__, method.__globals__, "method", (1,), method.__closure__)
    theirs.__kwdefaults__ = {"k": 1}
    for f in (ours, theirs):
        collector_clear(f)
    assert ours.__name__ == theirs.__name__ == ""
    assert ours.__qualname__ == theirs.__qualname__ == ""
    assert isinstance(ours.__code__, types.CodeType)
    for attribute in ["__defaults__", "__kwdefaults__", "__doc__", "__module__", "__closure__"]:
        assert getattr(ours, attribute) == getattr(theirs, attribute), attribute
    assert repr(ours).startswith("<function  at 0x")
    # A call reaches no emptied field: it fails cleanly.
    with pytest.raises(SystemError, match="cleared"):
        ours(object())


@in_fresh_interpreters
def test_module_state_is_seen_whole_by_the_collector():
    # Functions keep their module's state alive; the collector can still
    # free a whole module instance once nothing refers to it.
    status, output = run_python(
        """
        import gc, sys, weakref
        import orbex.async_.synchronize as first
        del sys.modules["orbex.async_.synchronize"]
        import orbex.async_.synchronize as second
        assert first is not second
        class C(first.Lockable):
            @first.Lockable.locked
            def m(self):
                return 1
        assert C().m() == 1
        gone = weakref.ref(first)
        del first, C
        for _ in range(3):
            gc.collect()
        assert gone() is None, gc.get_referrers(gone())
        assert second.locked(lambda self: 2)(type("D", (), {})()) == 2
        print("ok")
        """,
        make_class=False,
    )
    assert status == 0 and "ok" in output.splitlines(), output
