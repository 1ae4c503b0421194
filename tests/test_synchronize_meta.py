"""Which members LockableMeta locks, which it leaves alone, and the classes
it makes."""

import dataclasses
import functools
import inspect
import types

import pytest

from orbex.async_ import synchronize
from orbex.async_.synchronize import Lockable, LockableMeta, locked
from sync_helpers import reference

IGNORE = "_LockedMeta_ignore"


def is_locked(obj):
    code = getattr(obj, "__code__", None)
    return code is not None and code.co_name == "_wrapped" and hasattr(obj, "__wrapped__")


class Callable:
    def __call__(self, other):
        return "called"


def plain(self):
    return "plain"


NOT_WRAPPED = [
    pytest.param("_private", lambda: plain, id="underscore-name"),
    pytest.param("__dunder__", lambda: plain, id="dunder-name"),
    pytest.param("sm", lambda: staticmethod(plain), id="staticmethod"),
    pytest.param("cm", lambda: classmethod(plain), id="classmethod"),
    pytest.param("prop", lambda: property(plain), id="property"),
    pytest.param("Nested", lambda: type("Nested", (), {"run": plain}), id="nested-class"),
    pytest.param("partial", lambda: functools.partial(plain), id="partial"),
    pytest.param("instance", lambda: Callable(), id="callable-instance"),
    pytest.param("builtin", lambda: len, id="builtin"),
    pytest.param("data", lambda: 42, id="data"),
    pytest.param("text", lambda: "text", id="text"),
]


class TestWhatIsWrapped:
    def test_public_plain_functions_are_locked(self):
        def run(self, x, *, y=2):
            """Run."""
            return x, y, self.__lock__

        lam = lambda self: "lambda"  # noqa: E731
        C = LockableMeta("C", (), {"run": run, "lam": lam})
        assert is_locked(C.__dict__["run"]) and C.__dict__["run"].__wrapped__ is run
        assert is_locked(C.__dict__["lam"]) and C.__dict__["lam"].__wrapped__ is lam
        obj = C()
        x, y, lock = obj.run(1, y=3)
        assert (x, y) == (1, 3)
        # It is the lazily made lock of `locked`.
        assert lock is obj.__lock__ and type(lock).__name__ == "RLock"
        assert obj.lam() == "lambda"

    @pytest.mark.parametrize("name, make", NOT_WRAPPED)
    def test_other_members_are_left_alone(self, name, make):
        value = make()
        C = LockableMeta("C", (), {name: value})
        assert C.__dict__[name] is value

    def test_class_statement_and_direct_call_agree(self):
        class Stated(metaclass=LockableMeta):
            def run(self):
                return "stated"

            def _helper(self):
                return "helper"

        assert type(Stated) is LockableMeta
        assert is_locked(Stated.__dict__["run"])
        assert not is_locked(Stated.__dict__["_helper"])
        assert Stated().run() == "stated"
        obj = Stated()
        obj._helper()
        assert not hasattr(obj, "__lock__")  # only locked methods make it


class TestIgnoreMarker:
    def test_ignore_marks_and_returns_its_argument(self):
        def f():
            pass

        assert LockableMeta.ignore(f) is f
        assert getattr(f, IGNORE) is True

    def test_marker_is_consumed_and_member_left_alone(self):
        @LockableMeta.ignore
        def helper(self):
            return self

        class C(metaclass=LockableMeta):
            aux = helper

        assert C.__dict__["aux"] is helper
        assert not hasattr(helper, IGNORE)
        obj = C()
        assert obj.aux() is obj and not hasattr(obj, "__lock__")

    def test_marker_under_underscore_name_stays(self):
        @LockableMeta.ignore
        def helper(self):
            pass

        LockableMeta("C", (), {"_aux": helper})
        assert getattr(helper, IGNORE) is True

    @pytest.mark.parametrize("marker", [1, "yes", [0]], ids=repr)
    def test_any_true_marker_counts(self, marker):
        def helper(self):
            pass

        helper._LockedMeta_ignore = marker
        C = LockableMeta("C", (), {"aux": helper})
        assert C.__dict__["aux"] is helper and not hasattr(helper, IGNORE)

    @pytest.mark.parametrize("marker", [False, 0, "", None], ids=repr)
    def test_false_marker_is_wrapped_and_kept(self, marker):
        def helper(self):
            pass

        helper._LockedMeta_ignore = marker
        C = LockableMeta("C", (), {"aux": helper})
        assert is_locked(C.__dict__["aux"])
        assert getattr(helper, IGNORE) == marker

    def test_marker_on_non_function_is_consumed_too(self):
        Inner = LockableMeta.ignore(type("Inner", (), {}))
        C = LockableMeta("C", (), {"Inner": Inner})
        assert C.Inner is Inner and IGNORE not in vars(Inner)

    def test_each_marker_is_consumed_once(self):
        @LockableMeta.ignore
        def helper(self):
            pass

        first = LockableMeta("First", (), {"aux": helper})
        second = LockableMeta("Second", (), {"aux": helper})
        assert first.__dict__["aux"] is helper
        assert is_locked(second.__dict__["aux"])


class TestClasses:
    def test_name_bases_type_and_namespace(self):
        class Base:
            pass

        C = LockableMeta("Made", (Base,), {"__module__": "somewhere", "x": 1})
        assert type(C) is LockableMeta
        assert C.__name__ == C.__qualname__ == "Made"
        assert C.__bases__ == (Base,) and C.__module__ == "somewhere" and C.x == 1

    def test_subclasses_inherit_the_metaclass_and_are_locked_too(self):
        class Base(metaclass=LockableMeta):
            def run(self):
                return "base"

        class Sub(Base):
            def more(self):
                return "sub"

        assert type(Sub) is LockableMeta
        assert is_locked(Sub.__dict__["more"])
        assert Sub.run is Base.run
        assert Sub().more() == "sub"

    def test_methods_inherited_from_an_ordinary_base_are_not_locked(self):
        class Mixin:
            def run(self):
                return "mixin"

        class C(Mixin, metaclass=LockableMeta):
            pass

        assert C.run is Mixin.run
        obj = C()
        assert obj.run() == "mixin" and not hasattr(obj, "__lock__")

    def test_instances_have_separate_locks(self):
        class C(metaclass=LockableMeta):
            def lock(self):
                return self.__lock__

        a, b = C(), C()
        assert a.lock() is a.lock()
        assert a.lock() is not b.lock()

    def test_init_subclass_and_zero_argument_super_work(self):
        seen = []

        class Base(metaclass=LockableMeta):
            def __init_subclass__(cls, **kwargs):
                super().__init_subclass__(**kwargs)
                seen.append(cls.__name__)

            def greet(self):
                return "base"

        class Sub(Base):
            def greet(self):
                return "sub+" + super().greet()

        assert seen == ["Sub"]
        assert is_locked(Sub.__dict__["greet"])
        assert Sub().greet() == "sub+base"

    def test_combines_with_lockable(self):
        class C(Lockable, metaclass=LockableMeta):
            def __init__(self):
                super().__init__()

            def run(self):
                return self.__lock__

        obj = C()
        made = obj.__lock__
        assert obj.run() is made

    def test_metaclass_subclass_with_its_own_new(self):
        class Meta(LockableMeta):
            def __new__(mcls, name, bases, attrs):
                attrs["extra"] = lambda self: "extra"
                return super().__new__(mcls, name, bases, attrs)

        class C(metaclass=Meta):
            pass

        assert type(C) is Meta
        assert is_locked(C.__dict__["extra"])


class CountingLock:
    def __init__(self):
        self.calls = []

    def acquire(self, block=True, timeout=None):
        self.calls.append("acquire")
        return True

    def release(self):
        self.calls.append("release")


def wrapper_depth(obj):
    depth = 0
    while hasattr(obj, "__wrapped__"):
        obj, depth = obj.__wrapped__, depth + 1
    return depth


def _lockable_locked_in_plain_meta_class(api):
    class C(metaclass=api.LockableMeta):
        @api.Lockable.locked
        def m(self):
            return "m"

    return C, lambda obj: obj.m()


def _locked_in_meta_class(api):
    class C(metaclass=api.LockableMeta):
        @api.locked
        def m(self):
            return "m"

    return C, lambda obj: obj.m()


def _lockable_locked_in_meta_lockable(api):
    class C(api.Lockable, metaclass=api.LockableMeta):
        def __init__(self):
            super().__init__(lock=CountingLock)

        @api.Lockable.locked
        def m(self):
            return "m"

    return C, lambda obj: obj.m()


def _native_method_in_body(api):
    class C(api.Lockable, metaclass=api.LockableMeta):
        def __init__(self):
            super().__init__(lock=CountingLock)

        acq = api.Lockable.acquire
        rel = api.Lockable.release

    return C, lambda obj: (obj.acq(), obj.rel())


def _dataclass_rebuilt_with_slots(api):
    @dataclasses.dataclass(slots=True)
    class C(metaclass=api.LockableMeta):
        x: int = 0

        @api.locked
        def m(self):
            return self.x

    return C, None


# Classes the Python version's metaclass wraps a native function in, built
# with both and compared: members, wrapper depths, and what a call does to
# the lock.
NATIVE_MEMBERS = [
    pytest.param(_lockable_locked_in_plain_meta_class, id="Lockable.locked-without-Lockable"),
    pytest.param(_locked_in_meta_class, id="locked-inside-meta"),
    pytest.param(_lockable_locked_in_meta_lockable, id="Lockable.locked-inside-meta"),
    pytest.param(_native_method_in_body, id="native-method-in-body"),
]


def _summary(api, make):
    cls, use = make(api)
    members = {k: wrapper_depth(v) for k, v in vars(cls).items() if not k.startswith("_")}
    obj = cls()
    if not hasattr(obj, "__lock__"):
        obj.__lock__ = CountingLock()
    outcome = use(obj)
    return members, outcome, obj.__lock__.calls


@pytest.mark.parametrize("make", NATIVE_MEMBERS)
def test_native_functions_are_locked_as_the_python_ones_are(make):
    assert _summary(synchronize, make) == _summary(reference, make)


def test_class_rebuilt_by_dataclass_is_wrapped_as_in_python():
    def depths(api):
        cls, _ = _dataclass_rebuilt_with_slots(api)
        return {k: wrapper_depth(v) for k, v in vars(cls).items() if not k.startswith("_")}

    assert depths(synchronize) == depths(reference) == {"m": 3, "x": 0}


def test_native_functions_do_not_claim_to_be_python_functions():
    for f in (Lockable.acquire, locked, locked(lambda self: None), LockableMeta.ignore):
        assert not isinstance(f, types.FunctionType)
        assert not inspect.isfunction(f)
        assert f.__class__ is type(f)


def test_the_metaclass_still_asks_isfunction(monkeypatch):
    asked = []

    def isfunction(value):
        asked.append(value)
        return False

    monkeypatch.setattr(synchronize, "inspect", types.SimpleNamespace(isfunction=isfunction))
    C = LockableMeta("C", (), {"acq": Lockable.acquire})
    assert asked == [Lockable.acquire] and C.__dict__["acq"] is Lockable.acquire


class TestCalledDirectly:
    @pytest.mark.parametrize(
        "create",
        [
            pytest.param(lambda api, ns: api.LockableMeta("X", (), ns), id="called"),
            pytest.param(lambda api, ns: api.LockableMeta.__new__(api.LockableMeta, "X", (), ns), id="__new__"),
        ],
    )
    def test_class_belongs_to_the_metaclass_module(self, create):
        def made(api):
            ns = {"run": plain}
            cls = create(api, ns)
            return cls.__module__ == api.__name__, list(vars(cls)), sorted(ns)

        assert made(synchronize) == made(reference)
        assert made(synchronize)[0]

    @pytest.mark.parametrize("refuse", [True, False], ids=["refuses-__module__", "records-writes"])
    def test_the_callers_namespace_sees_only_the_python_versions_writes(self, refuse):
        class Namespace(dict):
            def __setitem__(self, key, value):
                if refuse and key == "__module__":
                    raise KeyError(key)
                self.writes.append(key)
                super().__setitem__(key, value)

        def made(api):
            ns = Namespace(run=plain)
            ns.writes = []
            cls = api.LockableMeta("X", (), ns)
            return cls.__module__ == api.__name__, list(vars(cls)), list(ns), ns.writes

        assert made(synchronize) == made(reference)

    def test_a_given_module_is_kept(self):
        assert LockableMeta("X", (), {"__module__": "elsewhere"}).__module__ == "elsewhere"

    def test_init_subclass_sees_the_module_already(self):
        def seen(api):
            modules = []
            base = type.__new__(api.LockableMeta, "Base", (), {"__init_subclass__": classmethod(
                lambda cls: modules.append(cls.__module__))})
            api.LockableMeta("X", (base,), {})
            return modules == [api.__name__]

        assert seen(synchronize) and seen(reference)
