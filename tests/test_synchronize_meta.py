"""Which members LockableMeta locks, which it leaves alone, and the classes
it makes."""

import functools

import pytest

from orbex.async_.synchronize import Lockable, LockableMeta, locked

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
    pytest.param("native", lambda: Lockable.acquire, id="native-function"),
    pytest.param("prelocked", lambda: locked(plain), id="native-wrapper"),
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
