"""orbex.async_.fanrun in Python: one callable, or a list of them, run in
parallel in forked children, with results and failures collected in child
order.

The native module is this code, function by function and in the same order;
what it does beyond a plain Python version is marked "Mend:" and says what
it guards against. The machinery the native module keeps out of sight (the
tied fork, the result reader, the stopping of children) is here as the
private helpers at the end, which do the same observable work.
"""

import os
import time
import signal
import logging
import inspect
import itertools
import functools
from collections import namedtuple
from .exceptions import ExceptionWithTraceback
from orbex.log import managed_handlers
multiprocessing = __import__('multiprocessing').get_context('fork')

__pcall_infra__ = True

logger = logging.getLogger(__name__)

ChildWork = namedtuple('ChildWork', ['target', 'args', 'kwargs'])


class ChildLabor(multiprocessing.Process):
    """Worker process of a parallel call.

    A subclass of the fork context's multiprocessing Process, customised only
    for use by Pcall: it runs one target in a forked child and sends the
    outcome back to the parent as one record on the result queue."""

    def __init__(self, index, queue, *args, **kwargs):
        """Create the worker of one parallel instance.

        :param index: the child's integer order among the parallel instances,
            counted from 0; the first item of the record the child sends.
        :param queue: the queue that pipes results back to the parent.
        :param args: passed on to the multiprocessing Process initialiser
            (target=, args=, kwargs=, ...)."""
        super().__init__(*args, **kwargs)
        self._index = index
        self._queue = queue
        target = self._target
        if isinstance(target, functools.partial):
            target = target.func
        self._work = ChildWork(str(getattr(target, '__name__', target)), str(self._args), str(self._kwargs))

    def _get_steps(self):
        """Attempt to retrieve the test case's steps.

        Walks the call stack the child inherited from the parent, innermost
        frame first, for a test harness object that holds steps.

        :return: the test case's Steps, or None outside a test."""
        def _get_current_steps(steps):
            """Recursively grab the latest non-finished step to branch off."""
            if not steps.steps:
                return steps
            if not isinstance(steps.steps[-1].steps, list):
                return steps
            return _get_current_steps(steps.steps[-1])
        for frame in inspect.stack():
            obj = frame.frame.f_locals.get('self')
            try:
                steps = obj.parameters.internal.get('steps')
                return _get_current_steps(steps)
            except Exception:
                pass
        return None

    def run(self):
        """Run the target in the child process.

        Updates the offset of the test case's steps so that the child continues
        the step numbering, calls the target, and stores every return or error
        in the queue as (index, flag, result)."""
        from orbex.tribo.steps import Steps
        from orbex.tribo.signals import TerminateStepSignal
        index = self._index
        steps = self._get_steps()
        if isinstance(steps, Steps):
            steps.offset = (int(self._index) + 1) * 1000
        try:
            result = (index, True, self._target(*self._args, **self._kwargs))
        except Exception as e:
            msg = ("Caught error while executing target in child process-" + str(self._index)
                   + ":\n  target = " + str(self._work.target) + "\n  args = " + str(self._work.args)
                   + "\n  kwargs = " + str(self._work.kwargs) + "\n\n")
            logger.exception(msg)
            result = (index, False, ExceptionWithTraceback(e))
        except TerminateStepSignal as e:
            result = (index, 2, ExceptionWithTraceback(e))
        self._queue.put(result)


class Pcall(object):
    """Parallel call: run one callable, or a list of callables, in forked child
    processes, one child per parallel instance.

    :param targets: one callable run by every child, or a list of callables,
        the i-th run by child i.
    :param timeout: the longest time in seconds the children may run;
        None or 0 for no limit.
    :param cargs: positional arguments common to every child.
    :param iargs: per-instance positional arguments: item i is the iterable
        of extra positional arguments of child i.
    :param ckwargs: keyword arguments common to every child.
    :param ikwargs: per-instance keyword arguments: item i is the mapping of
        extra keyword arguments of child i.
    :param varkwargs: any other keyword: a sequence whose item i is that
        keyword's value for child i.

    Rules:
        1. The number of parallel instances is the length of the shortest
           non-empty instance input (targets list, iargs, ikwargs, varkwargs).
        2. Positional arguments are passed in order: the common ones first,
           then the child's own.
        3. Results come back in child order, whatever order the children
           finish in; the failure of the lowest-numbered failed child is
           raised in the parent."""

    @classmethod
    def pcall(cls, *args, **kwargs):
        """pcall

        Shortcut that wraps start() and join(): constructs the parallel call
        with the given arguments, blocks, and returns the results of the
        parallel calls in the order they were called. If it raises, no child
        is left running: the living ones are terminated (killed after a
        short grace) and reaped first."""
        parallels = cls(*args, **kwargs)
        try:
            parallels.start()
            parallels.join()
        except BaseException as e:
            # Mend: the caller has no handle on the children to stop them with.
            _note_stopped(e, _stop(parallels._processes))
            raise
        return parallels.results

    def __init__(self, targets, timeout=None, cargs=(), iargs=(), ckwargs={}, ikwargs=(), **varkwargs):
        self.targets = targets
        self.timeout = timeout
        self.cargs = cargs
        self.iargs = list(iargs)
        self.ckwargs = ckwargs
        self.ikwargs = list(ikwargs)
        self.varkwargs = {k: list(v) for k, v in varkwargs.items()}
        self.results = None
        self._queue = multiprocessing.SimpleQueue()
        self._processes = []
        for index, argument in enumerate(self._build_arguments()):
            self._processes.append(ChildLabor(index=index, queue=self._queue, **argument))
        # Mend: what the joins read of this queue is kept for the next join
        # (one may raise halfway), out of the instance's namespace.
        _keep_pipe(self, _Pipe(self._queue))

    @property
    def pids(self):
        """pids (property)

        The pids of all children, once all children are started."""
        return tuple(p.pid for p in self._processes)

    def start(self):
        """start

        Starts all child worker processes."""
        self.starttime = time.time()
        started = []
        try:
            with managed_handlers.tasklog.consolidate_next_forked_logfile():
                for p in self._processes:
                    # Mend: a Ctrl-C waits until p is tracked; p dies with this process.
                    with _TiedFork():
                        p.start()
                        started.append(p)
            # Mend: the queue reads as ended once the last child is gone.
            if _owns_queue(self):
                self._queue._writer.close()
        except BaseException as e:
            # Mend: no child the caller cannot reach is left running.
            if started:
                _stop(started)
                _note_started(e, len(started), len(self._processes))
            raise

    def join(self):
        """join

        Blocks the current process until the time limit is reached or all
        children have finished, collects the children's results and sets
        them in `results`, in child order, afterwards. An exception raised
        in a child is re-thrown here (that of the lowest-numbered failed
        child); a child that ended without sending a result, or sent one
        that cannot be decoded, is reported as a RuntimeError naming it.
        Records read by a join that raised (Ctrl-C, an alarm) are kept for
        the next join; a child whose record an earlier join collected adds
        nothing.
        Past the time limit the children still running are terminated,
        killed after a short grace if need be, and reaped, and TimeoutError
        is raised."""
        incoming = _ResultCollector(self, _past_deadline)
        while _any_alive(self):
            incoming.drain(True)
            if incoming.ended:
                break
            incoming.sleep()
            if _past_deadline(self):
                _timed_out(self)
        self.stoptime = time.time()
        incoming.drain(False)
        for p in self._processes:
            p.join()
        records, undecodable = incoming.consume()
        # Mend: the first record of each child counts, in child order; results
        # need not be orderable, and a child without one is an error, not a gap.
        by_index = {}
        for i, success, result in records:
            by_index.setdefault(i, (success, result))
            incoming.note_consumed(i)
        results = []
        for p in self._processes:
            index = p._index
            if index not in by_index:
                if incoming.consumed(index):
                    continue
                _missing_record(p, _decoding_error(self, undecodable, index))
            success, result = by_index[index]
            if success == 2:
                from orbex.tribo.signals import TriboStepFailedSignal
                raise TriboStepFailedSignal(result)
            if not success:
                raise result
            results.append(result)
        self.results = tuple(results)

    def terminate(self):
        """terminate

        Terminates all child processes. Note that this may take a moment to
        take effect."""
        for p in self._processes:
            p.terminate()

    def kill(self):
        """kill

        Kills all child processes that are still running with SIGKILL."""
        for p in self._processes:
            # Mend: an ended child no longer owns its pid; another process may.
            if p.exitcode is None:
                os.kill(p.pid, signal.SIGKILL)

    @property
    def livings(self):
        """livings (property)

        All child processes currently alive."""
        return tuple(p for p in self._processes if p.is_alive())

    def _build_arguments(self):
        """_build_arguments

        Internal: builds the arguments of each child from the user inputs,
        combining the common and per-instance arguments and keyword
        arguments. Returns one dict per child, in child order, with the
        keys "target", "args" and "kwargs"."""
        if callable(self.targets):
            lengths = [len(self.iargs), len(self.ikwargs)] + [len(v) for v in self.varkwargs.values()]
            iterations = min([n for n in lengths if n] or [1])
        else:
            lengths = [len(self.targets), len(self.iargs), len(self.ikwargs)] + [len(v) for v in self.varkwargs.values()]
            iterations = min([n for n in lengths if n])
        targets = itertools.repeat(self.targets) if callable(self.targets) else iter(self.targets)
        arguments = []
        for i in range(iterations):
            args = tuple(self.cargs)
            if self.iargs:
                args = args + tuple(self.iargs[i])
            kwargs = self.ckwargs.copy()
            if self.ikwargs:
                kwargs.update(self.ikwargs[i])
            for k, v in self.varkwargs.items():
                kwargs[k] = v[i]
            argument = {}
            argument["target"] = next(targets)
            argument["args"] = args
            argument["kwargs"] = kwargs
            arguments.append(argument)
        return arguments


# ---- machinery --------------------------------------------------------------
# Names the native module keeps out of its namespace; imported privately, so
# that callers replacing the module's os, time or signal reach none of it.

import errno as _errno
import fcntl as _fcntl
import select as _select
import signal as _signal
import struct as _struct
import sys as _sys
import threading as _threading
import time as _time
import weakref as _weakref
import os as _os

# What children asked to terminate get before SIGKILL. A private clock: the
# grace is no time a caller sets, and callers replace the module's `time`.
_GRACE = 1.0
_monotonic = _time.monotonic


def _stop(children, terminate=True):
    living = [p for p in children if p.is_alive()]
    if terminate:
        for p in living:
            p.terminate()
    grace_end = _monotonic() + _GRACE
    try:
        for p in living:
            p.join(max(0.0, grace_end - _monotonic()))
    finally:
        for p in living:
            if p.is_alive():
                p.kill()
        for p in living:
            p.join()
    return len(living)


def _note_stopped(e, stopped):
    if stopped == 1:
        e.add_note("1 child process was still running; it was stopped and reaped before this error was raised")
    elif stopped > 1:
        e.add_note(f"{stopped} child processes were still running; they were stopped and reaped before this error was raised")


def _note_started(e, count, all):
    verb = "it was" if count == 1 else "they were"
    e.add_note(f"{count} of {all} child processes had started; {verb} stopped and reaped before this error was raised")


def _past_deadline(self):
    return self.timeout and time.time() > self.timeout + self.starttime


def _any_alive(self):
    for p in self._processes:
        if p.is_alive():
            return True
    return False


# Mend: a child that ignores the terminate request is killed after the
# grace, and every child is reaped, before the caller hears of the time-out.
def _timed_out(self):
    extended_msg = ["    PID-{p.pid}: target={p._work.target}, args={p._work.args}, kwargs={p._work.kwargs}".format(p=p)
                    for p in self.livings]
    self.terminate()
    _stop(self._processes, terminate=False)
    logger.error("The following processes are still running after {timeout} seconds:\n{extended_msg}\n".format(
        timeout=self.timeout, extended_msg="\n".join(extended_msg)))
    raise TimeoutError("Not all child processes finished running.")


# The decoding error that stands for the missing record of the child with
# this index: one read from a record headed by that index, else one whose
# index could not be read or names no child.
def _decoding_error(self, undecodable, index):
    for i, e in undecodable:
        if i is not None and i == index:
            return e
    indexes = [p._index for p in self._processes]
    for i, e in undecodable:
        if i is None or i not in indexes:
            return e
    return None


# Mend: a child that ended without a record (killed, crashed, exited, its
# result unpicklable) is an error naming it, not a silent gap in results.
def _missing_record(child, cause):
    index, exitcode, work = child._index, child.exitcode, child._work
    raise RuntimeError(f"Child process-{index} ended without sending a result (exit code {exitcode}):"
                       f"\n  target = {work.target}\n  args = {work.args}\n  kwargs = {work.kwargs}") from cause


# ---- the tied fork ------------------------------------------------------------
# The child is tied to the process that started it: it is killed as soon as
# that process ends, however it ends, through a pipe (the lifeline) whose
# write end only that process holds; each child opens the read end anew and
# asks for SIGKILL when it changes, as it does when the last writer closes.
# And a Ctrl-C waits: in the main thread SIGINT is blocked from just before
# the fork until the child is tracked, so its handler runs with every forked
# child known to the caller.

_F_SETOWN, _F_SETSIG = 8, 10
_lifeline = None  # (owner pid, read fd, write fd)
_forking = _threading.local()


class _TiedFork:
    def __enter__(self):
        global _lifeline
        if _lifeline is None or _lifeline[0] != _os.getpid():
            read, write = _os.pipe2(_os.O_CLOEXEC)
            _lifeline = (_os.getpid(), read, write)
        depth = getattr(_forking, "depth", 0)
        _forking.depth = depth + 1
        if depth == 0:
            _forking.sigint_blocked = False
            if _threading.current_thread() is _threading.main_thread():
                before = _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGINT})
                _forking.sigint_blocked = _signal.SIGINT not in before
        return self

    def __exit__(self, *exc_info):
        _forking.depth -= 1
        if _forking.depth == 0 and _forking.sigint_blocked:
            _forking.sigint_blocked = False
            _signal.pthread_sigmask(_signal.SIG_UNBLOCK, {_signal.SIGINT})


def _after_fork_in_child():
    global _lifeline
    guarded = getattr(_forking, "depth", 0) > 0
    if guarded and _forking.sigint_blocked:
        _signal.pthread_sigmask(_signal.SIG_UNBLOCK, {_signal.SIGINT})
    _forking.depth = 0
    _forking.sigint_blocked = False
    if _lifeline is not None:
        _, read, write = _lifeline
        _os.close(write)
        if guarded:
            _arm(read)
        _os.close(read)
    _lifeline = None


def _arm(read):
    fd = _os.open(f"/proc/self/fd/{read}", _os.O_RDONLY | _os.O_NONBLOCK | _os.O_CLOEXEC)
    _fcntl.fcntl(fd, _F_SETOWN, _os.getpid())
    _fcntl.fcntl(fd, _F_SETSIG, _signal.SIGKILL)
    _fcntl.fcntl(fd, _fcntl.F_SETFL, _os.O_NONBLOCK | _os.O_ASYNC)
    # Armed; had the parent ended already, no writer is left.
    poll = _select.poll()
    poll.register(fd, _select.POLLIN)
    if any(events & (_select.POLLHUP | _select.POLLERR) for _, events in poll.poll(0)):
        _os.kill(_os.getpid(), _signal.SIGKILL)


_os.register_at_fork(after_in_child=_after_fork_in_child)


# ---- the result pipe ------------------------------------------------------------
# A Pcall keeps what its joins have read of the queue it made: the records
# not yet consumed, those that could not be decoded, the indexes a join has
# consumed, and the state of a record being read. When `_queue` is still that
# queue (a standard SimpleQueue), the parent reads its pipe itself, so that a
# child killed halfway through sending holds nobody, and waits on the pipe
# and the children's sentinels; any other `_queue` is read through its
# empty() and get().

# By id of the Pcall, dropped when the Pcall goes.
_pipes = {}


class _Pipe:
    def __init__(self, queue):
        self.queue = queue
        self.records = []
        self.undecodable = []
        self.consumed = set()
        # Only the standard library's SimpleQueue has a pipe and framing we know.
        self.reader = _FrameReader() if _is_simple_queue(queue) else None


def _is_simple_queue(queue):
    queues = _sys.modules.get('multiprocessing.queues')
    return queues is not None and type(queue) is vars(queues).get('SimpleQueue')


def _keep_pipe(pcall, pipe):
    _pipes[id(pcall)] = pipe
    _weakref.finalize(pcall, _pipes.pop, id(pcall), None)


def _owns_queue(pcall):
    pipe = _pipes.get(id(pcall))
    return pipe is not None and pipe.reader is not None and pcall._queue is pipe.queue


class _FrameReader:
    """The record being read from the pipe, in the framing SimpleQueue.put
    writes: a 4-byte big-endian length, or -1 and an 8-byte one, then the
    pickled record. It never reads past the record it is on."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.head = b""
        self.size = None
        self.body = bytearray()

    def pending(self):
        return bool(self.head)

    def read_some(self, fd):
        """One read of what the current record still lacks: None when
        nothing was there, b"" at end of file, else the whole record once
        its last byte is in (or True while it is not)."""
        if self.size is None:
            need = 12 if len(self.head) >= 4 else 4
            data = _read(fd, need - len(self.head))
            if not data:
                return data
            self.head += data
            if len(self.head) == 4:
                (length,) = _struct.unpack("!i", self.head)
                if length != -1:
                    self.size = max(length, 0)
            elif len(self.head) == 12:
                (self.size,) = _struct.unpack("!Q", self.head[4:])
        else:
            data = _read(fd, min(self.size - len(self.body), 1 << 16))
            if not data:
                return data
            self.body += data
        if self.size is not None and len(self.body) == self.size:
            whole = bytes(self.body)
            self.reset()
            return whole
        return True


def _read(fd, wanted):
    try:
        return _os.read(fd, wanted)
    except BlockingIOError:
        return None


def _record_index(data):
    """The child index heading a record that will not decode, or None."""
    i = 0
    if data[i:i + 1] == b"\x80":
        i += 2
    if data[i:i + 1] == b"\x95":
        i += 9
    if data[i:i + 1] == b"K" and len(data) >= i + 2:
        return data[i + 1]
    if data[i:i + 1] == b"M" and len(data) >= i + 3:
        return int.from_bytes(data[i + 1:i + 3], "little")
    if data[i:i + 1] == b"J" and len(data) >= i + 5:
        return int.from_bytes(data[i + 1:i + 5], "little", signed=True)
    return None


def _is_interpreters_sleep(sleep):
    return (type(sleep) is type(len) and getattr(getattr(sleep, "__self__", None), "__name__", None) == "time"
            and sleep.__name__ == "sleep")


class _ResultCollector:
    """What one join reads from the result queue."""

    _PERIOD = 0.25

    def __init__(self, pcall, past_deadline):
        self._pcall = pcall
        self._past_deadline = past_deadline
        # A Pcall whose constructor kept no pipe keeps nothing between joins.
        self._pipe = _pipes.get(id(pcall)) or _Pipe(None)
        self.ended = False
        self._fd = None
        self._watch = _EndWatch()
        self._lock = _threading.Lock()

    def _own_reader(self):
        if self._pipe.reader is None or self._pcall._queue is not self._pipe.queue:
            return None
        if self._fd is None:
            self._fd = self._pcall._queue._reader.fileno()
        return self._pipe.reader

    def drain(self, children_may_write):
        """Every record that can be read now joins the records. A record cut
        short is waited for while children may still write (a period at a
        time, the deadline checked between), and else dropped."""
        reader = self._own_reader()
        if reader is None:
            while not self._pcall._queue.empty():
                self._pipe.records.append(self._pcall._queue.get())
            return
        # One thread at a time in the reader of one pipe.
        with self._lock:
            check_at = _monotonic() + self._PERIOD
            while True:
                if not _readable(self._fd, 0):
                    if not reader.pending():
                        return
                    if not children_may_write:
                        reader.reset()
                        return
                    if not _readable(self._fd, self._PERIOD):
                        return
                else:
                    whole = reader.read_some(self._fd)
                    if whole == b"":
                        reader.reset()
                        self.ended = True
                        return
                    if isinstance(whole, bytes):
                        self._decode(whole)
                if children_may_write and _monotonic() >= check_at:
                    if self._past_deadline(self._pcall):
                        return
                    check_at = _monotonic() + self._PERIOD

    def _decode(self, data):
        from multiprocessing.reduction import ForkingPickler
        try:
            self._pipe.records.append(ForkingPickler.loads(data))
        except Exception as e:
            self._pipe.undecodable.append((_record_index(data), e))

    def sleep(self):
        """time.sleep(0.25); or, with the interpreter's own sleep and our own
        queue, a wait that ends as soon as a record can be read or a child
        has ended, and after 0.25 s at the latest."""
        sleep = time.sleep
        if _is_interpreters_sleep(sleep) and self._own_reader() is not None:
            self._watch.wait(self._pcall._processes, self._fd)
            return
        sleep(0.25)

    def consume(self):
        taken = (list(self._pipe.records), list(self._pipe.undecodable))
        del self._pipe.records[:]
        del self._pipe.undecodable[:]
        return taken

    def note_consumed(self, index):
        self._pipe.consumed.add(index)

    def consumed(self, index):
        return index in self._pipe.consumed


def _reapable(pid):
    """Whether an exiting child can be reaped now, so that is_alive() sees it ended."""
    try:
        info = _os.waitid(_os.P_PID, pid, _os.WEXITED | _os.WNOHANG | _os.WNOWAIT)
    except ChildProcessError:
        return True
    return info is not None and info.si_pid == pid


# ---- waiting -------------------------------------------------------------------


def _readable(fd, timeout):
    """Whether a read of fd would not block (data, or end of file)."""
    return bool(_select.select([fd], [], [], timeout)[0])


class _EndWatch:
    """The wait of a join between two drains, over as soon as a record can
    be read from fd or a child has ended, and after 0.25 s at the latest. A
    child seen ended is not watched again."""

    _PERIOD = 0.25

    def __init__(self):
        self._watched = None  # the sentinel of each child not yet seen ended, and its pid
        self._exiting = []  # children whose sentinel turned readable, not yet reapable

    def wait(self, processes, fd):
        if self._watched is None:
            self._watched = {}
            for p in processes:
                try:
                    sentinel = p.sentinel
                except ValueError:  # never started: no sentinel, never ends
                    continue
                self._watched[sentinel] = p.pid
        until = _monotonic() + self._PERIOD
        step = 10e-6
        while True:
            before = len(self._exiting)
            self._exiting = [pid for pid in self._exiting if not _reapable(pid)]
            if len(self._exiting) < before:
                return
            left = max(0.0, until - _monotonic())
            if self._exiting:
                left = min(left, step)
                step = min(step * 2, 1e-3)
            ready = _select.select([fd, *self._watched], [], [], left)[0]
            for sentinel in ready:
                if sentinel in self._watched:
                    self._exiting.append(self._watched.pop(sentinel))
            if fd in ready:
                return
            if not ready and _monotonic() >= until:
                return
