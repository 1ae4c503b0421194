"""fanrun against its Python twin: the same scenario runs on both, and what
a user can observe must match.

Two kinds of scenario. With doubles: every name the module's code calls
(the children, the queue, time, os, signal, the logger, the log-file
arrangement) is replaced on the module by a double that logs each call, so
the order of the calls, their arguments and the outcome are compared. With
real children: forks, records and failures travel as they do for users.
"""

import copy
import re
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import twins
from differential import exception_view, logged, outcome
from orbex.async_ import fanrun

twin = twins.shared("fanrun")
APIS = {"native": fanrun, "twin": twin}


# ---- doubles ------------------------------------------------------------------


class World:
    """Doubles of what the module calls, all logging to one list.

    alive: per child index, the answers of its is_alive() in turn (then False).
    records: what the queue holds, taken in order by get().
    """

    def __init__(self, alive=None, records=(), start_fails_at=None, exitcodes=None):
        self.log = []
        self.alive = {i: list(a) for i, a in (alive or {}).items()}
        self.records = list(records)
        self.start_fails_at = start_fails_at
        self.exitcodes = exitcodes or {}
        self.clock = 100.0
        world = self

        class Child:
            def __init__(self, index=None, queue=None, target=None, args=(), kwargs=None):
                world.log.append(("ChildLabor", index, getattr(target, "__name__", target), args, kwargs))
                self._index = index
                self._queue = queue
                self._work = types.SimpleNamespace(target=str(getattr(target, "__name__", target)), args=str(args), kwargs=str(kwargs))
                self.pid = 1000 + index
                self.exitcode = world.exitcodes.get(index)

            def start(self):
                world.log.append(("start", self._index))
                if world.start_fails_at == self._index:
                    raise OSError("fork refused")

            def is_alive(self):
                answers = world.alive.get(self._index, [])
                answer = answers.pop(0) if answers else False
                world.log.append(("is_alive", self._index, answer))
                return answer

            def join(self, *timeout):
                world.log.append(("join", self._index, tuple(type(t).__name__ for t in timeout)))

            def terminate(self):
                world.log.append(("terminate", self._index))

            def kill(self):
                world.log.append(("kill", self._index))

        class Queue:
            def empty(self):
                world.log.append(("empty", not world.records))
                return not world.records

            def get(self):
                world.log.append(("get",))
                return world.records.pop(0)

        class Arrangement:
            def __enter__(self):
                world.log.append(("enter logfile",))

            def __exit__(self, *exc_info):
                world.log.append(("exit logfile", exc_info[0] and exc_info[0].__name__))

        def time_():
            world.log.append(("time",))
            return world.clock

        def sleep(seconds):
            world.log.append(("sleep", seconds))
            world.clock += seconds

        self.names = {
            "ChildLabor": Child,
            "multiprocessing": types.SimpleNamespace(SimpleQueue=Queue),
            "time": types.SimpleNamespace(time=time_, sleep=sleep),
            "os": types.SimpleNamespace(kill=lambda pid, sig: world.log.append(("os.kill", pid, sig))),
            "signal": types.SimpleNamespace(SIGKILL=9),
            "logger": types.SimpleNamespace(
                error=lambda msg: world.log.append(("logger.error", msg)),
                exception=lambda msg: world.log.append(("logger.exception", msg)),
            ),
            "managed_handlers": types.SimpleNamespace(
                tasklog=types.SimpleNamespace(consolidate_next_forked_logfile=lambda: Arrangement())
            ),
        }


def target(*args, **kwargs):
    return args, kwargs


def other(*args, **kwargs):
    return "other"


# ---- scenarios with doubles -----------------------------------------------------
# Each: (world keyword arguments, function of the module returning a value).


def pcall_two(api):
    return api.Pcall.pcall(target, iargs=[(1,), (2,)])


def started_and_joined(api):
    p = api.Pcall(target, timeout=5, iargs=[(1,), (2,)])
    p.start()
    p.join()
    return p.results, p.starttime, p.stoptime, list(vars(p))


def join_twice(api):
    p = api.Pcall(target, iargs=[(1,), (2,)])
    p.start()
    p.join()
    first = p.results
    p.join()
    return first, p.results


def members(api):
    p = api.Pcall([target, other], cargs=(0,), ckwargs={"c": 1})
    p.start()
    return p.pids, [c._index for c in p.livings], p.terminate(), p.kill()


SCENARIOS = {
    "pcall": ({"alive": {0: [True, True], 1: [True]}, "records": [(1, True, "b"), (0, True, "a")]}, pcall_two),
    "results in child order": ({"records": [(1, True, "b"), (0, True, "a")]}, started_and_joined),
    "first record of a child counts": ({"records": [(0, True, "a"), (0, True, "again"), (1, True, "b")]}, started_and_joined),
    "lowest failed child raises": (
        {"records": [(1, False, ValueError("one")), (0, False, KeyError("zero"))]},
        pcall_two,
    ),
    "step signal": ({"records": [(0, 2, "reason"), (1, False, ValueError("one"))]}, pcall_two),
    "a false success that is no exception": ({"records": [(0, 0, "not an exception"), (1, True, "b")]}, pcall_two),
    "missing record": ({"records": [(0, True, "a")], "exitcodes": {1: -9}}, pcall_two),
    "record of another length": ({"records": [(0, True)]}, pcall_two),
    "time-out": ({"alive": {0: [True] * 8, 1: [True] * 8}, "records": []}, started_and_joined),
    "start refused halfway": ({"start_fails_at": 1, "alive": {0: [True, True]}}, pcall_two),
    "join consumes once": ({"records": [(0, True, "a"), (1, True, "b")]}, join_twice),
    "members": ({"alive": {0: [True], 1: [False]}, "exitcodes": {1: 0}}, members),
}


def run_with_doubles(api, monkeypatch, world_kwargs, scenario):
    # Fresh records each run: an exception object raised again keeps
    # growing its traceback.
    world = World(**copy.deepcopy(world_kwargs))
    with monkeypatch.context() as m:
        for name, value in world.names.items():
            m.setattr(api, name, value)
        result = outcome(scenario, api)
    return result, world.log


@pytest.mark.parametrize("world_kwargs, scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_calls_and_outcome_match_the_twin(world_kwargs, scenario, monkeypatch):
    native = run_with_doubles(fanrun, monkeypatch, world_kwargs, scenario)
    python = run_with_doubles(twin, monkeypatch, world_kwargs, scenario)
    assert native == python


def test_time_out_path_reads_and_logs_as_the_twin(monkeypatch):
    # A negative time limit: the first pass with a child alive times out.
    def scenario(api):
        p = api.Pcall(target, timeout=-1, iargs=[(1,), (2,)])
        p.start()
        p.join()

    world = {"alive": {0: [True] * 6, 1: [True] * 6}}
    native, python = (run_with_doubles(api, monkeypatch, world, scenario) for api in (fanrun, twin))
    assert native == python
    assert native[0][1]["type"] == "TimeoutError"
    assert any(entry[0] == "logger.error" for entry in native[1])


# ---- surfaces -------------------------------------------------------------------


def surface(api):
    import inspect

    def member_view(value):
        value = getattr(value, "__func__", value)
        fget = getattr(value, "fget", None)
        function = fget or value
        return {
            "kind": type(value).__name__ if fget else "callable",
            "doc": inspect.getdoc(function),
            "signature": str(inspect.signature(function)),
            "name": function.__name__,
            "qualname": function.__qualname__,
            "defaults": getattr(function, "__defaults__", None),
            "kwdefaults": getattr(function, "__kwdefaults__", None),
        }

    view = {}
    for cls_name in ("ChildLabor", "Pcall"):
        cls = getattr(api, cls_name)
        view[cls_name] = {
            "keys": list(vars(cls)),
            "doc": inspect.cleandoc(cls.__doc__),
            "bases": [b.__name__ for b in cls.__bases__],
            "module": cls.__module__,
            "static": getattr(cls, "__static_attributes__", None),
            "members": {
                k: member_view(v) for k, v in vars(cls).items() if not k.startswith("__") or k == "__init__"
            },
        }
    view["ChildWork"] = (api.ChildWork._fields, api.ChildWork.__module__)
    view["logger"] = api.logger.name
    view["module names"] = [
        k for k in vars(api) if not k.startswith("_") or k in ("__pcall_infra__",)
    ]
    return view


def test_classes_and_module_show_what_the_twin_shows():
    native, python = surface(fanrun), surface(twin)
    # Class statements record line numbers of their own source.
    for view in (native, python):
        for cls in ("ChildLabor", "Pcall"):
            view[cls]["keys"] = [k for k in view[cls]["keys"] if k != "__firstlineno__"]
    assert native == python


def test_a_constructed_pcall_has_exactly_the_twins_attributes(monkeypatch):
    def attributes(api):
        world = World()
        with monkeypatch.context() as m:
            for name, value in world.names.items():
                m.setattr(api, name, value)
            return list(vars(api.Pcall(target, iargs=[(1,)], extra=[2])))

    assert attributes(fanrun) == attributes(twin) == [
        "targets", "timeout", "cargs", "iargs", "ckwargs", "ikwargs", "varkwargs", "results", "_queue", "_processes",
    ]


# ---- real children ----------------------------------------------------------------


def remote_view(view):
    """The child's traceback text names the frames of the module that ran it
    (C++ lines or the twin's Python): only its last line is compared."""
    if isinstance(view, dict):
        view = dict(view)
        if view.get("type") == "RemoteTraceback":
            view["args"] = view["str"] = view["str"].strip().splitlines()[-1]
        return {k: remote_view(v) for k, v in view.items()}
    if isinstance(view, (list, tuple)):
        return type(view)(remote_view(v) for v in view)
    return view


PIDS = re.compile(r"PID-\d+")


def fail(x):
    raise ValueError(f"bad {x}")


def leave(code):
    import os

    os._exit(code)


def stop_step():
    from orbex.tribo.signals import TerminateStepSignal

    raise TerminateStepSignal("stopped")


def hang():
    import time

    time.sleep(60)


def unpicklable():
    return lambda: None


REAL = {
    "results": lambda api: api.Pcall.pcall(target, cargs=("c",), iargs=[(1,), (2,)], ckwargs={"k": 0}, tag=["a", "b"]),
    "list of targets": lambda api: api.Pcall.pcall([target, other], iargs=[(1,), (2,), (3,)]),
    "child raises": lambda api: api.Pcall.pcall(fail, iargs=[(1,), (2,)]),
    "child exits": lambda api: api.Pcall.pcall(leave, iargs=[(0,), (3,)]),
    "step stopped": lambda api: api.Pcall.pcall(stop_step),
    "unpicklable result": lambda api: api.Pcall.pcall(unpicklable),
    "time-out": lambda api: api.Pcall.pcall(hang, timeout=0.3, iargs=[(), ()]),
    "no instance": lambda api: api.Pcall.pcall([], iargs=[]),
    "missing targets": lambda api: api.Pcall(),
    "unknown keyword of pcall's own": lambda api: api.Pcall.pcall(target, timeout=None, iargs=[(1,)], cargs=1),
}


@pytest.mark.parametrize("scenario", REAL.values(), ids=REAL)
def test_real_children_give_what_the_twin_gives(scenario):
    def run(api):
        with logged(api.logger.name) as records:
            result = outcome(scenario, api)
        return remote_view(result), [(n, level, PIDS.sub("PID-n", msg)) for n, level, msg, _ in records]

    assert run(fanrun) == run(twin)


# ---- generated calls ---------------------------------------------------------------

ODD = st.sampled_from([None, 0, -1, 2**100, "text", b"bytes", 1.5, (), [], {}, object()])
SEQUENCES = st.one_of(
    ODD,
    st.lists(st.tuples(st.integers(-3, 3)), max_size=3),
    st.lists(st.dictionaries(st.sampled_from(["a", "b"]), st.integers(), max_size=2), max_size=3),
)
KEYWORDS = st.dictionaries(
    st.sampled_from(["timeout", "cargs", "iargs", "ckwargs", "ikwargs", "targets", "extra", "self"]), SEQUENCES, max_size=4
)
POSITIONALS = st.lists(st.one_of(st.just(target), st.just([target, other]), SEQUENCES), max_size=7)


class Unprintable:
    def __str__(self):
        raise RuntimeError("no str")

    __repr__ = __str__


def constructed(api, args, kwargs, monkeypatch):
    world = World()
    with monkeypatch.context() as m:
        for name, value in world.names.items():
            m.setattr(api, name, value)
        result = outcome(lambda: vars(api.Pcall(*args, **kwargs)))
    if result[0] == "return":
        result = ("return", {k: v for k, v in result[1].items() if k not in ("_queue", "_processes")})
    return result, world.log


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(args=POSITIONALS, kwargs=KEYWORDS)
def test_generated_constructions_match_the_twin(args, kwargs, monkeypatch):
    assert constructed(fanrun, args, kwargs, monkeypatch) == constructed(twin, args, kwargs, monkeypatch)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((target,), {"iargs": [(1,)], "extra": Unprintable()}),
        ((Unprintable(),), {}),
        ((target, None, (), [(1,)], {}, [], "surplus"), {}),
        ((target,), {"targets": target}),
        ((target,), {"iargs": 5}),
        ((target,), {"ikwargs": [1]}),
        (([],), {}),
        (([target, other],), {"iargs": [(1,)], "ikwargs": [{}, {}, {}]}),
        ((target,), {"cargs": None, "iargs": [(1,)]}),
        ((target,), {"ckwargs": None}),
    ],
)
def test_constructions_match_the_twin(args, kwargs, monkeypatch):
    assert constructed(fanrun, args, kwargs, monkeypatch) == constructed(twin, args, kwargs, monkeypatch)
