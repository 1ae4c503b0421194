"""What the Python version of fanrun shows and ours must show too: builtins
reached through the module, and what class statements record."""

import builtins
import sys

import pytest

from orbex.async_ import fanrun


def target(*args, **kwargs):
    return args, kwargs


# Skeletons of the classes as the Python version writes them: the same
# members in the same order, and the same assignments on self.
SKELETONS = '''
class ChildLabor(Base):
    """doc"""
    def __init__(self, index, queue, *args, **kwargs):
        self._index = index
        self._queue = queue
        self._work = None
    def _get_steps(self):
        def _get_current_steps(steps):
            pass
    def run(self):
        pass

class Pcall(object):
    """doc"""
    @classmethod
    def pcall(cls, *args, **kwargs):
        parallels = cls(*args, **kwargs)
    def __init__(self, targets, timeout=None, cargs=(), iargs=(), ckwargs={}, ikwargs=(), **varkwargs):
        self.targets = targets
        self.timeout = timeout
        self.cargs = cargs
        self.iargs = list(iargs)
        self.ckwargs = ckwargs
        self.ikwargs = list(ikwargs)
        self.varkwargs = {}
        self.results = None
        self._queue = None
        self._processes = []
    @property
    def pids(self):
        pass
    def start(self):
        self.starttime = None
    def join(self):
        self.stoptime = None
        self.results = ()
    def terminate(self):
        pass
    def kill(self):
        pass
    @property
    def livings(self):
        pass
    def _build_arguments(self):
        pass
'''
skeleton = {"Base": fanrun.multiprocessing.Process}
exec(compile(SKELETONS, "<skeleton>", "exec"), skeleton)


@pytest.mark.parametrize("name", ["ChildLabor", "Pcall"])
def test_class_namespace_has_the_python_versions_keys(name):
    assert list(vars(getattr(fanrun, name))) == list(vars(skeleton[name]))


@pytest.mark.skipif(sys.version_info < (3, 13), reason="class statements record these from 3.13 on")
class TestClassStatementRecords:
    @pytest.mark.parametrize("name", ["ChildLabor", "Pcall"])
    def test_first_line(self, name):
        line = getattr(fanrun, name).__firstlineno__
        assert type(line) is int and line > 0

    @pytest.mark.parametrize("name", ["ChildLabor", "Pcall"])
    def test_static_attributes(self, name):
        assert getattr(fanrun, name).__static_attributes__ == skeleton[name].__static_attributes__

    def test_child_labor_records_its_three_attributes(self):
        assert skeleton["ChildLabor"].__static_attributes__ == ("_index", "_queue", "_work")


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


def test_a_replaced_builtin_is_used(monkeypatch):
    seen = []
    monkeypatch.setattr(builtins, "callable", spying(builtins.callable, seen))
    construct()
    assert seen
