"""Script run by test_frames.py in a fresh interpreter:

    python frame_probe.py CASE TOOL

CASE raises an exception through one native function; TOOL reads the
traceback the way a debugger, test runner or report would. The script prints
one JSON line: what each reader saw of that function's traceback entry, and
what a Python function of the same signature would have shown there. A tool
that crashes the interpreter kills only this process.
"""

import contextlib
import faulthandler
import inspect
import io
import json
import logging
import os
import pdb
import re
import signal
import sys
import traceback

from orbex.async_ import fanrun
from orbex.async_.synchronize import Lockable, LockableMeta, locked

JOIN_TIMEOUT = 30


class Boom(Exception):
    pass


def fail(*args, **kwargs):
    raise Boom(args, kwargs)


# ---- cases: one native function each, and a call that fails inside it ------


class Case:
    """`fn` is the native function whose entry is read; `args`/`kwargs` are
    what it is called with (self included), `run` makes that call fail."""

    def __init__(self, fn, args, kwargs, run=None):
        self.fn, self.args, self.kwargs = fn, args, kwargs
        self.run = run or (lambda: fn(*args, **kwargs))

    def expected(self):
        code = self.fn.__code__
        bound = inspect.signature(self.fn, follow_wrapped=False).bind(*self.args, **self.kwargs)
        bound.apply_defaults()
        args, varargs, varkw = inspect.getargs(code)
        shown = {name: repr(value) for name, value in bound.arguments.items()}
        return {
            "name": code.co_name,
            "qualname": code.co_qualname,
            "filename": code.co_filename,
            "lineno": code.co_firstlineno,
            "globals": self.fn.__globals__["__name__"],
            "locals": shown,
            "arguments": inspect.formatargvalues(args, varargs, varkw, bound.arguments),
            "p self": shown.get("self"),
        }


class Owned:
    # Tools show reprs; a fixed one keeps the reports readable.
    def __repr__(self):
        return f"<{type(self).__name__} instance>"


class ViaLockable(Owned, Lockable):
    @Lockable.locked
    def work(this, value, flag=False):
        fail(value, flag)


class ViaLocked(Owned):
    @locked
    def work(this, value, flag=False):
        fail(value, flag)


class ViaMeta(Owned, metaclass=LockableMeta):
    def work(this, value, flag=False):
        fail(value, flag)


class FailingLock:
    def acquire(self, block=True, timeout=None):
        fail("acquire")

    def release(self):
        fail("release")


class LockFails(Owned, Lockable):
    def __init__(self):
        super().__init__(lock=FailingLock)


class UnreadableNamespace(dict):
    def items(self):
        fail("items")

    def __repr__(self):
        return "<UnreadableNamespace>"


class NameFails(Owned):
    @property
    def __name__(self):
        fail("__name__")


def lock_form(cls):
    obj = cls()
    return Case(cls.__dict__["work"], (obj, 1), {"flag": True}, run=lambda: obj.work(1, flag=True))


def new_pcall():
    return fanrun.Pcall.__new__(fanrun.Pcall)


CASES = {
    "Lockable.locked": lambda: lock_form(ViaLockable),
    "locked": lambda: lock_form(ViaLocked),
    "LockableMeta method": lambda: lock_form(ViaMeta),
    "Lockable.acquire": lambda: Case(Lockable.acquire, (LockFails(), False), {}),
    "Lockable.release": lambda: Case(Lockable.release, (LockFails(),), {}),
    "LockableMeta.__new__": lambda: class_from(UnreadableNamespace()),
    # list(None) fails in the constructor itself.
    "Pcall.__init__": lambda: Case(fanrun.Pcall.__init__, (new_pcall(), fail), {"iargs": None}),
    # min() of no lengths fails in _build_arguments, called by __init__.
    "Pcall._build_arguments": lambda: pcall_building_nothing(),
    # The target's __name__ is read after the Process initialiser has run,
    # so the half-built instance still has a repr.
    "ChildLabor.__init__": lambda: Case(fanrun.ChildLabor.__init__, (new_labor(), 0, "queue"), {"target": NameFails()}),
    # ChildLabor.run fails in a forked child: see run_in_child.
}


def new_labor():
    return fanrun.ChildLabor.__new__(fanrun.ChildLabor)


def class_from(namespace):
    return Case(LockableMeta.__new__, (LockableMeta, "Broken", (), namespace), {},
                run=lambda: LockableMeta("Broken", (), namespace))


def pcall_building_nothing():
    obj = new_pcall()
    return Case(fanrun.Pcall._build_arguments, (obj,), {}, run=lambda: fanrun.Pcall.__init__(obj, []))


# ---- readers: what each tool makes of the traceback -------------------------


def entries(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def find_entry(tb, code):
    for entry in entries(tb):
        c = entry.tb_frame.f_code
        if (c.co_qualname, c.co_filename) == (code.co_qualname, code.co_filename):
            return entry
    raise LookupError(f"no traceback entry for {code.co_qualname}")


def touch(frame):
    """Read what debuggers read of a frame."""
    frame.f_locals, frame.f_code.co_name, frame.f_lineno, frame.f_lasti, frame.f_globals, frame.f_builtins
    return frame.f_back


def touch_traceback(tb, callers=False):
    """Read every frame of the traceback and, with `callers`, the frames above them."""
    for entry in entries(tb):
        entry.tb_lineno
        frame = touch(entry.tb_frame)
        while callers and frame is not None:
            frame = touch(frame)


def parameters(mapping, names):
    return {name: repr(mapping[name]) for name in names if name in mapping}


def read_frame(exc, code, names):
    touch_traceback(exc.__traceback__, callers=True)
    frame = find_entry(exc.__traceback__, code).tb_frame
    return {
        "name": frame.f_code.co_name,
        "qualname": frame.f_code.co_qualname,
        "filename": frame.f_code.co_filename,
        "lineno": frame.f_lineno,
        "globals": frame.f_globals["__name__"],
        "locals": parameters(frame.f_locals, names),
    }


def read_inspect(exc, code, names):
    tb = exc.__traceback__
    inspect.getinnerframes(tb, context=3)
    inspect.trace()
    frame = find_entry(tb, code).tb_frame
    info = inspect.getframeinfo(frame)
    argvalues = inspect.getargvalues(frame)
    try:
        formatted = inspect.formatargvalues(*argvalues)
    except KeyError as e:
        formatted = f"KeyError: {e}"
    return {
        "name": info.function,
        "filename": info.filename,
        "lineno": info.lineno,
        "arguments": formatted,
    }


def read_traceback(exc, code, names):
    report = traceback.TracebackException.from_exception(exc, capture_locals=True)
    "".join(report.format())
    traceback.format_exception(exc)
    for summary in report.stack:
        if (summary.name, summary.filename) == (code.co_name, code.co_filename):
            return {
                "name": summary.name,
                "filename": summary.filename,
                "lineno": summary.lineno,
                # None when the frame showed no locals at all.
                "locals": {name: value for name, value in (summary.locals or {}).items() if name in names},
            }
    raise LookupError(f"no frame summary for {code.co_name}")


def read_pdb(exc, code, names):
    tb = exc.__traceback__
    stack = list(entries(tb))
    ups = len(stack) - 1 - stack.index(find_entry(tb, code))
    commands = ["where", *["up"] * ups, "p '@args'", "args", "p '@self'", "p self", "p '@end'", "down", "up", "quit"]
    out = io.StringIO()
    stdin, sys.stdin = sys.stdin, io.StringIO("\n".join(commands) + "\n")
    try:
        with contextlib.redirect_stdout(out):
            pdb.post_mortem(tb)
    finally:
        sys.stdin = stdin
    text = out.getvalue()
    # The entry as `where` lists it: path(lineno)name(args)
    where = re.search(rf"{re.escape(os.path.basename(code.co_filename))}\((\d+)\)({re.escape(code.co_name)})\(", text)
    args = text.split("'@args'\n", 1)[1].split("(Pdb) '@self'\n", 1)[0]
    shown = dict(line.removeprefix("(Pdb) ").split(" = ", 1) for line in args.splitlines() if " = " in line)
    view = {
        "name": where and where[2],
        "lineno": where and int(where[1]),
        "locals": shown,
    }
    if "self" in names:
        view["p self"] = text.split("'@self'\n", 1)[1].split("(Pdb) '@end'", 1)[0].removeprefix("(Pdb) ").strip()
    return view


READERS = {
    "frame": read_frame,
    "inspect": read_inspect,
    "traceback": read_traceback,
    "pdb": read_pdb,
}


# ---- tools that watch the call itself: every reader runs under them ---------

_sink = open(os.devnull, "w")


def watch_exception(tb):
    """While an exception passes: its traceback so far, and the stack."""
    touch_traceback(tb)
    faulthandler.dump_traceback(_sink)


def tracer(frame, event, arg):
    touch(frame)
    if event == "exception":
        # The exception's __traceback__ may lag behind on 3.11.
        watch_exception(arg[2])
    return tracer


def profiler(frame, event, arg):
    touch(frame)
    # Profilers see no exception events: read the one being handled, if any.
    if event == "call" and sys.exc_info()[1] is not None:
        touch_traceback(sys.exc_info()[2])


def start_settrace():
    sys.settrace(tracer)
    return lambda: sys.settrace(None)


def start_setprofile():
    sys.setprofile(profiler)
    return lambda: sys.setprofile(None)


def start_monitoring():
    mon = sys.monitoring
    tool, events = mon.PROFILER_ID, mon.events

    def on_event(code, offset, *rest):
        touch(sys._getframe(1))

    def on_exception(code, offset, exc):
        touch(sys._getframe(1))
        watch_exception(exc.__traceback__)

    mon.use_tool_id(tool, "frame probe")
    for event in (events.PY_START, events.PY_RETURN, events.CALL):
        mon.register_callback(tool, event, on_event)
    for event in (events.RAISE, events.RERAISE, events.PY_UNWIND, events.EXCEPTION_HANDLED):
        mon.register_callback(tool, event, on_exception)
    mon.set_events(tool, events.PY_START | events.PY_RETURN | events.CALL | events.RAISE | events.RERAISE
                   | events.PY_UNWIND | events.EXCEPTION_HANDLED)

    def stop():
        mon.set_events(tool, 0)
        mon.free_tool_id(tool)

    return stop


WATCHERS = {"settrace": start_settrace, "setprofile": start_setprofile, "monitoring": start_monitoring}


# ---- driver -----------------------------------------------------------------


def report(tool, exc, case):
    code = case.fn.__code__
    names = list(inspect.signature(case.fn, follow_wrapped=False).parameters)
    # pdb quits by clearing the trace function, so it reads last.
    readers = [tool] if tool in READERS else [*READERS]
    views = [{"tool": name, **READERS[name](exc, code, names)} for name in readers]
    print(json.dumps({"views": views, "expected": case.expected()}), flush=True)


class ReportingHandler(logging.Handler):
    """Reads the child's logged exception while `run` is handling it."""

    def __init__(self, tool):
        super().__init__()
        self.tool = tool

    def emit(self, record):
        case = Case(fanrun.ChildLabor.run, (fanrun.multiprocessing.current_process(),), {})
        try:
            report(self.tool, record.exc_info[1], case)
        except BaseException:
            traceback.print_exc()
            sys.stderr.flush()
            os._exit(1)


def run_in_child(tool):
    fanrun.logger.addHandler(ReportingHandler(tool))
    queue = fanrun.multiprocessing.SimpleQueue()
    child = fanrun.ChildLabor(0, queue, target=fail, args=(1,), kwargs={"flag": True})
    child.start()
    child.join(JOIN_TIMEOUT)
    if child.exitcode is None:
        child.kill()
        child.join()
        sys.exit(f"child still running after {JOIN_TIMEOUT}s")
    if child.exitcode < 0:
        # Die as the child died, so the test sees the signal.
        signal.signal(-child.exitcode, signal.SIG_DFL)
        os.kill(os.getpid(), -child.exitcode)
    if child.exitcode:
        sys.exit(f"child exited with {child.exitcode}")
    success = queue.get()[1]
    assert success is False, "the child's target should have failed"


def main(case_name, tool):
    stop = WATCHERS[tool]() if tool in WATCHERS else lambda: None
    try:
        if case_name == "ChildLabor.run":
            run_in_child(tool)
            return
        case = CASES[case_name]()
        try:
            case.run()
        except Exception as exc:
            report(tool, exc, case)
        else:
            sys.exit(f"{case_name} did not fail")
    finally:
        stop()


if __name__ == "__main__":
    main(*sys.argv[1:])
