"""What the Python version of fanrun shows and ours must show too: builtins
reached through the module, and what class statements record."""

import builtins
import sys

import pytest

import twins
from orbex.async_ import fanrun


TWIN = twins.shared("fanrun")


def target(*args, **kwargs):
    return args, kwargs


@pytest.mark.skipif(sys.version_info < (3, 13), reason="class statements record these from 3.13 on")
@pytest.mark.parametrize("name", ["ChildLabor", "Pcall"])
def test_class_statements_record_a_first_line(name):
    line = getattr(fanrun, name).__firstlineno__
    assert type(line) is int and line > 0


# ---- builtins are looked up through the module at each use ------------------------------

# Builtins that constructing a Pcall uses, in the Python version.
CONSTRUCTION_BUILTINS = ["len", "callable", "tuple", "list", "str", "isinstance", "enumerate", "range", "next",
                         "iter", "getattr"]


def construct(targets=target):
    return fanrun.Pcall(targets, cargs=[0], iargs=[(1,), (2,)], ikwargs=[{"k": 1}, {"k": 2}], x=[3, 4])


def spying(original, seen):
    def spy(*args, **kwargs):
        seen.append(args)
        return original(*args, **kwargs)

    return spy


@pytest.mark.parametrize("name", CONSTRUCTION_BUILTINS)
def test_a_builtin_bound_on_the_module_is_used(monkeypatch, name):
    seen = []
    # One target for all children takes no iter(); a list of them does.
    targets = [target, target] if name == "iter" else target
    monkeypatch.setattr(fanrun, name, spying(getattr(builtins, name), seen), raising=False)
    p = construct(targets)
    assert seen
    monkeypatch.delattr(fanrun, name)
    seen.clear()
    assert [c._work for c in construct(targets)._processes] == [c._work for c in p._processes]
    assert seen == []


@pytest.mark.parametrize("name", CONSTRUCTION_BUILTINS + ["id", "min"])
def test_builtins_are_called_as_the_twin_calls_them(monkeypatch, name):
    def calls(api):
        seen = []
        targets = [target, target] if name == "iter" else target
        with monkeypatch.context() as m:
            m.setattr(api, name, spying(getattr(builtins, name), seen), raising=False)
            p = api.Pcall(targets, cargs=[0], iargs=[(1,), (2,)], ikwargs=[{"k": 1}, {"k": 2}], x=[3, 4])
        return [tuple(type(a).__name__ for a in args) for args in seen], [c._work for c in p._processes]

    assert calls(fanrun) == calls(TWIN)


def test_a_replaced_builtin_is_used(monkeypatch):
    seen = []
    monkeypatch.setattr(builtins, "callable", spying(builtins.callable, seen))
    construct()
    assert seen
