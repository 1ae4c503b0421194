"""Pcall before anything is forked: its surface, how the inputs are zipped into children, and what refuses to construct."""

import inspect
import itertools
import types

import pytest

from orbex.async_ import fanrun
from orbex.async_.fanrun import Pcall


def f():
    pass


def g():
    pass


def h():
    pass


def test_class_surface():
    assert str(inspect.signature(Pcall)) == "(targets, timeout=None, cargs=(), iargs=(), ckwargs={}, ikwargs=(), **varkwargs)"
    assert Pcall.__init__.__defaults__ == (None, (), (), {}, ())
    members = [k for k in vars(Pcall) if not k.startswith("__") or k == "__init__"]
    assert members == ["pcall", "__init__", "pids", "start", "join", "terminate", "kill", "livings", "_build_arguments"]
    for name in members[:1] + members[2:]:
        assert vars(Pcall)[name].__doc__.startswith(name), name
    assert isinstance(vars(Pcall)["pcall"], classmethod)


@pytest.mark.parametrize("name", ["pids", "livings"])
def test_read_only_properties(name):
    p = Pcall(f)
    with pytest.raises(AttributeError):
        setattr(p, name, ())


ZIPPING = [
    pytest.param((f,), {}, [(f, (), {})], id="callable-alone-is-one-child"),
    pytest.param((f,), dict(iargs=[(1,), (2,), (3,)]), [(f, (1,), {}), (f, (2,), {}), (f, (3,), {})], id="iargs"),
    pytest.param((f,), dict(cargs=(0,), iargs=[(1,), [2, 3]]), [(f, (0, 1), {}), (f, (0, 2, 3), {})],
                 id="common-args-first"),
    pytest.param((f,), dict(iargs=["ab"]), [(f, ("a", "b"), {})], id="string-item-one-arg-per-char"),
    pytest.param(([f, g, h],), dict(iargs=[(1,), (2,)]), [(f, (1,), {}), (g, (2,), {})], id="fewer-iargs-than-targets"),
    pytest.param(([f],), dict(iargs=[(1,), (2,), (3,)]), [(f, (1,), {})], id="fewer-targets-than-iargs"),
    pytest.param(((f, g),), {}, [(f, (), {}), (g, (), {})], id="targets-alone-decide"),
    pytest.param((f,), dict(iargs=[(1,), (2,), (3,)], ikwargs=[{"a": 1}, {"a": 2}]),
                 [(f, (1,), {"a": 1}), (f, (2,), {"a": 2})], id="shortest-input-decides"),
    pytest.param((f,), dict(iargs=[], ikwargs=[{"a": 1}]), [(f, (), {"a": 1})], id="empty-input-ignored"),
    pytest.param((f,), dict(ikwargs=[[("a", 1)]]), [(f, (), {"a": 1})], id="ikwargs-item-as-pairs"),
    pytest.param((f,), dict(ckwargs={"a": 0, "b": 0}, ikwargs=[{"a": 1, "z": 1}], a=[2]),
                 [(f, (), {"a": 2, "b": 0, "z": 1})], id="varkw-over-ikwargs-over-ckwargs"),
    pytest.param((f,), dict(host=["x", "y"], port=(1, 2, 3)),
                 [(f, (), {"host": "x", "port": 1}), (f, (), {"host": "y", "port": 2})], id="varkwargs"),
    pytest.param((f,), dict(index=[5, 6]), [(f, (), {"index": 5}), (f, (), {"index": 6})],
                 id="index-varkw-reaches-target"),
    pytest.param((f,), dict(varkwargs={"a": [1, 2]}), [(f, (), {"varkwargs": "a"})], id="varkwargs-is-just-a-name"),
    pytest.param((f,), dict(host="ab"), [(f, (), {"host": "a"}), (f, (), {"host": "b"})], id="string-varkw"),
]


@pytest.mark.parametrize(("args", "kwargs", "expected"), ZIPPING)
def test_inputs_are_zipped_into_children(args, kwargs, expected):
    p = Pcall(*args, **kwargs)

    built = p._build_arguments()
    assert [list(a) for a in built] == [["target", "args", "kwargs"]] * len(expected)
    # Lists of items, so that a wrong key order fails too.
    assert [(a["target"], a["args"], list(a["kwargs"].items())) for a in built] == [
        (t, a, list(k.items())) for t, a, k in expected
    ]
    children = [(c._index, c._target, c._args, list(c._kwargs.items())) for c in p._processes]
    assert children == [(i, t, a, list(k.items())) for i, (t, a, k) in enumerate(expected)]
    assert all(isinstance(c, fanrun.ChildLabor) and c._queue is p._queue for c in p._processes)


def test_inputs_are_stored_as_given_or_as_lists():
    cargs = [1]
    ckwargs = {"c": 0}
    p = Pcall([f, g], timeout=7, cargs=cargs, iargs=((1,), (2,)), ckwargs=ckwargs, ikwargs=({},), host=(x for x in "xy"))

    assert p.targets == [f, g] and p.timeout == 7
    assert p.cargs is cargs
    assert p.ckwargs is ckwargs and ckwargs == {"c": 0}
    assert p.iargs == [(1,), (2,)] and p.ikwargs == [{}]
    assert p.varkwargs == {"host": ["x", "y"]}
    assert p.results is None


def test_default_common_kwargs_are_one_dict_left_empty():
    first = Pcall(f, ikwargs=[{"a": 1}], b=[2])
    second = Pcall(g, ckwargs=first.ckwargs, ikwargs=[{"c": 3}])

    assert first.ckwargs is Pcall(h).ckwargs is Pcall.__init__.__defaults__[3]
    assert second.ckwargs == {} and Pcall.__init__.__defaults__[3] == {}


def _returning(arguments):
    class Overridden(Pcall):
        def _build_arguments(self):
            return arguments

    return Overridden


CONSTRUCTION_FAILURES = [
    pytest.param(lambda: Pcall(), TypeError, id="no-targets"),
    pytest.param(lambda: Pcall(f, None, (), (), {}, (), ()), TypeError, id="too-many-positionals"),
    pytest.param(lambda: Pcall(f, iargs=5), TypeError, id="iargs-not-iterable"),
    pytest.param(lambda: Pcall(f, iargs=None), TypeError, id="iargs-none"),
    pytest.param(lambda: Pcall(f, ikwargs=None), TypeError, id="ikwargs-none"),
    pytest.param(lambda: Pcall(f, host=None), TypeError, id="varkw-none"),
    pytest.param(lambda: Pcall(f, host=3), TypeError, id="varkw-not-iterable"),
    pytest.param(lambda: Pcall(None), TypeError, id="targets-none"),
    pytest.param(lambda: Pcall(5), TypeError, id="targets-neither-callable-nor-sized"),
    pytest.param(lambda: Pcall(iter([f])), TypeError, id="targets-iterator"),
    pytest.param(lambda: Pcall(f, cargs=None), TypeError, id="cargs-none"),
    pytest.param(lambda: Pcall([]), ValueError, id="nothing-to-count"),
    pytest.param(lambda: Pcall([], iargs=[(1,)]), StopIteration, id="targets-run-out"),
    pytest.param(lambda: Pcall(f, host=[]), IndexError, id="empty-varkw"),
    pytest.param(lambda: Pcall(f, iargs=[5]), TypeError, id="iarg-item-not-iterable"),
    pytest.param(lambda: Pcall(f, ikwargs=[5]), TypeError, id="ikwargs-item-refused-by-update"),
    pytest.param(lambda: Pcall(f, ckwargs=None), AttributeError, id="ckwargs-without-copy"),
    pytest.param(lambda: _returning([{"target": f, "args": (), "kwargs": {}, "index": 3}])(f), TypeError,
                 id="argument-set-holding-index"),
    pytest.param(lambda: _returning([None])(f), TypeError, id="argument-set-none"),
]


@pytest.mark.parametrize(("construct", "error"), CONSTRUCTION_FAILURES)
def test_construction_failures(construct, error):
    with pytest.raises(error):
        construct()


def test_overriding_build_arguments_makes_the_children():
    p = _returning([{"target": g, "args": (1,), "kwargs": {"k": 2}}, {"target": h}])(f, iargs=[(9,)] * 5)

    assert [(c._index, c._target, c._args, c._kwargs) for c in p._processes] == [(0, g, (1,), {"k": 2}), (1, h, (), {})]


def test_collaborators_are_looked_up_at_construction(monkeypatch):
    made, repeated = [], []
    queue = object()

    class Child:
        def __init__(self, **kwargs):
            made.append(list(kwargs.items()))

    def repeat(target):
        repeated.append(target)
        return itertools.repeat(target)

    monkeypatch.setattr(fanrun, "ChildLabor", Child)
    monkeypatch.setattr(fanrun, "multiprocessing", types.SimpleNamespace(SimpleQueue=lambda: queue))
    monkeypatch.setattr(fanrun, "itertools", types.SimpleNamespace(repeat=repeat))
    p = Pcall(f, iargs=[(1,), (2,)])

    assert p._queue is queue
    assert repeated == [f]
    assert made == [
        [("index", n), ("queue", queue), ("target", f), ("args", (n + 1,)), ("kwargs", {})] for n in range(2)
    ]


def test_pids_before_start_are_none():
    assert Pcall(f, iargs=[(1,), (2,)]).pids == (None, None)


def test_join_before_start_fails_like_an_unstarted_process():
    p = Pcall(f, iargs=[(1,), (2,)])

    with pytest.raises(AssertionError, match="can only join a started process"):
        p.join()
    assert hasattr(p, "stoptime")
    assert p.results is None
