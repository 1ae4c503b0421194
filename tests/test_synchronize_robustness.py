"""Bad input, reference counts, replaced module globals and deep recursion:
the module must behave as its Python equivalent does, never crash."""

import gc
import sys
import types
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orbex.async_ import synchronize

from sync_helpers import reference

APIS = [pytest.param(synchronize, id="native"), pytest.param(reference, id="reference")]


class DepthLock:
    """A lock that only counts: depth 0 means everything taken was released."""

    def __init__(self):
        self.depth = 0

    def acquire(self, block=True, timeout=None):
        self.depth += 1
        return True

    def release(self):
        if self.depth == 0:
            raise AssertionError("released more than acquired")
        self.depth -= 1


def outcome(action):
    """What a call did, in a form that compares across the two modules."""
    try:
        value = action()
    except Exception as e:  # noqa: BLE001 - the exception is the outcome
        return ("raised", type(e), str(e))
    return ("returned", value)


def both(action):
    got, expected = outcome(lambda: action(synchronize)), outcome(lambda: action(reference))
    assert got == expected
    return got


# ---- bad input, case by case --------------------------------------------------------------


def _subject(api, kind, method):
    if kind == "Lockable.locked":
        return type("Subject", (api.Lockable,), {"run": api.Lockable.locked(method)})
    if kind == "locked":
        return type("Subject", (), {"run": api.locked(method)})
    return api.LockableMeta("Subject", (), {"run": method})


def _run(self, *args, **kwargs):
    return ("ran", args, list(kwargs.items()))  # keyword order counts too


class Unbound:
    pass


def _marker_on_the_class(api):
    holder = type("Holder", (), {"_LockedMeta_ignore": True})
    return api.LockableMeta("C", (), {"public": holder()})


def _marker_lookup_fails(api):
    class Strange:
        def __getattr__(self, name):
            raise KeyError(name)

    return api.LockableMeta("C", (), {"public": Strange()})


class _Items:
    """A namespace whose items() yields what it is given."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


def _class_keyword(api):
    class C(metaclass=api.LockableMeta, flag=1):
        pass


BAD_CALLS = {
    "lock-positional": lambda api: api.Lockable(api.multiprocessing.RLock),
    "lock-not-callable": lambda api: api.Lockable(lock=5),
    "init-on-int": lambda api: api.Lockable.__init__(5, lock=list),
    "init-extra-positional": lambda api: api.Lockable.__init__(Unbound(), 1, lock=list),
    "acquire-too-many": lambda api: api.Lockable.acquire(api.Lockable(), True, 1, 2),
    "acquire-no-self": lambda api: api.Lockable.acquire(),
    "acquire-unexpected-keyword": lambda api: api.Lockable.acquire(api.Lockable(), bogus=1),
    "acquire-twice-block": lambda api: api.Lockable.acquire(api.Lockable(), True, block=False),
    "acquire-twice-self": lambda api: api.Lockable.acquire(api.Lockable(), self=1),
    "acquire-without-lock": lambda api: api.Lockable.acquire(Unbound()),
    "release-too-many": lambda api: api.Lockable.release(api.Lockable(), 1),
    "release-unheld": lambda api: api.Lockable().release(),
    "locked-no-args": lambda api: api.Lockable.locked(),
    "locked-too-many": lambda api: api.locked(_run, _run),
    "locked-keyword": lambda api: api.locked(method=_run).__wrapped__ is _run,
    "locked-wrong-keyword": lambda api: api.Lockable.locked(func=_run),
    "ignore-int": lambda api: api.LockableMeta.ignore(1),
    "ignore-builtin": lambda api: api.LockableMeta.ignore(len),
    "ignore-no-args": lambda api: api.LockableMeta.ignore(),
    "meta-no-args": lambda api: api.LockableMeta(),
    "meta-too-many": lambda api: api.LockableMeta("C", (), {}, 1),
    "meta-bad-name": lambda api: api.LockableMeta(5, (), {}),
    "meta-bad-bases": lambda api: api.LockableMeta("C", 5, {}),
    "meta-unusable-base": lambda api: api.LockableMeta("C", (bool,), {}),
    "meta-namespace-without-items": lambda api: api.LockableMeta("C", (), 5),
    "meta-namespace-list": lambda api: api.LockableMeta("C", (), [("a", 1)]),
    "meta-non-str-key": lambda api: api.LockableMeta("C", (), {1: 2}),
    "meta-bytes-key": lambda api: api.LockableMeta("C", (), {b"x": 2}),
    "meta-new-foreign-class": lambda api: api.LockableMeta.__new__(int, "C", (), {}),
    "meta-undeletable-marker": _marker_on_the_class,
    "meta-marker-lookup-fails": _marker_lookup_fails,
    "meta-class-keyword": _class_keyword,
    "acquire-unexpected-and-too-many": lambda api: api.Lockable.acquire(api.Lockable(), 1, 2, 3, bogus=1),
    "acquire-twice-and-too-many": lambda api: api.Lockable.acquire(api.Lockable(), 1, 2, 3, block=1),
    "init-no-self": lambda api: api.Lockable.__init__(),
    "init-unexpected-keyword": lambda api: api.Lockable.__init__(Unbound(), lock=list, extra=1),
    # A near miss of a parameter's name: 3.13 on suggests it.
    "acquire-misspelt-keyword": lambda api: api.Lockable().acquire(blok=1),
    "acquire-misspelt-timeout": lambda api: api.Lockable().acquire(timout=1),
    "init-misspelt-keyword": lambda api: api.Lockable(lok=1),
    "locked-misspelt-keyword": lambda api: api.locked(methd=_run),
    "ignore-misspelt-keyword": lambda api: api.LockableMeta.ignore(ojb=1),
    "meta-misspelt-keyword": lambda api: api.LockableMeta.__new__(api.LockableMeta, "C", (), atrs={}),
    # Items that are not pairs: 3.14 says how many there were where it can.
    "meta-items-tuple-of-three": lambda api: api.LockableMeta("C", (), _Items([("run", _run, 1)])),
    "meta-items-list-of-three": lambda api: api.LockableMeta("C", (), _Items([["run", _run, 1]])),
    "meta-items-dict-of-three": lambda api: api.LockableMeta("C", (), _Items([{1: 1, 2: 2, 3: 3}])),
    "meta-items-iterator-of-three": lambda api: api.LockableMeta("C", (), _Items([iter("abc")])),
    "meta-items-of-one": lambda api: api.LockableMeta("C", (), _Items([("run",)])),
}


@pytest.mark.parametrize("action", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_bad_calls_fail_like_the_python_code(action):
    result = both(action)
    assert result[0] == "raised" or result == ("returned", True)


# The table above compares with the reference; these pin a few messages
# down so that both cannot drift together.
PINNED = {
    "acquire-too-many": "Lockable.acquire() takes from 1 to 3 positional arguments but 4 were given",
    "acquire-no-self": "Lockable.acquire() missing 1 required positional argument: 'self'",
    "acquire-twice-block": "Lockable.acquire() got multiple values for argument 'block'",
    "acquire-unexpected-keyword": "Lockable.acquire() got an unexpected keyword argument 'bogus'",
    "lock-positional": "Lockable.__init__() takes 1 positional argument but 2 were given",
    "init-extra-positional": "Lockable.__init__() takes 1 positional argument but 2 positional arguments "
    "(and 1 keyword-only argument) were given",
    "meta-no-args": "LockableMeta.__new__() missing 3 required positional arguments: 'name', 'bases', and 'attrs'",
    "meta-too-many": "LockableMeta.__new__() takes 4 positional arguments but 5 were given",
    "meta-class-keyword": "LockableMeta.__new__() got an unexpected keyword argument 'flag'",
}


@pytest.mark.parametrize("case, message", PINNED.items(), ids=PINNED.keys())
def test_messages_read_as_python_writes_them(case, message):
    assert outcome(lambda: BAD_CALLS[case](synchronize)) == ("raised", TypeError, message)


KINDS = ["Lockable.locked", "locked", "LockableMeta"]


class _Settable:
    def acquire(self, block=True, timeout=None):
        return True

    def release(self):
        return "from release"


def _lock_removed_by_acquire(api):
    class Vanishing(_Settable):
        def acquire(self, block=True, timeout=None):
            del obj.__lock__
            return True

    obj = _subject(api, "locked", _run)()
    obj.__lock__ = Vanishing()
    return obj.run()


def _lock_replaced_by_non_lock(api):
    def method(self):
        self.__lock__ = 5
        return "ran"

    obj = _subject(api, "Lockable.locked", method)(lock=_Settable)
    return obj.run()


def _wrapper_removed_during_its_call(api):
    def method(self):
        del type(self).run
        return "ran"

    return _subject(api, "LockableMeta", method)().run()


def _defaults_replaced_during_the_call(api):
    class Replacing(_Settable):
        def acquire(self, block=True, timeout=None):
            api.Lockable.acquire.__defaults__ = None
            return ("got", block, timeout)

    saved = api.Lockable.acquire.__defaults__
    api.Lockable.acquire.__defaults__ = (["fresh"], ["objects"])
    try:
        return api.Lockable(lock=Replacing).acquire()
    finally:
        api.Lockable.acquire.__defaults__ = saved


def _truthy_answer(api):
    class Two(_Settable):
        def acquire(self, block=True, timeout=None):
            return 2

    return _subject(api, "Lockable.locked", _run)(lock=Two).run("x")


ODD_BUT_LEGAL = {
    "lock-removed-by-acquire": _lock_removed_by_acquire,
    "lock-replaced-by-non-lock": _lock_replaced_by_non_lock,
    "wrapper-removed-during-its-call": _wrapper_removed_during_its_call,
    "defaults-replaced-during-the-call": _defaults_replaced_during_the_call,
    "truthy-answer-and-release-result": _truthy_answer,
}


@pytest.mark.parametrize("action", ODD_BUT_LEGAL.values(), ids=ODD_BUT_LEGAL.keys())
def test_odd_but_legal_uses_behave_like_the_python_code(action):
    both(action)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda C, obj: C.run(), id="no-self"),
        pytest.param(lambda C, obj: C.run(obj, self=obj), id="self-twice"),
        pytest.param(lambda C, obj: obj.run(self=obj), id="bound-self-keyword"),
        pytest.param(lambda C, obj: C.run(self=obj), id="self-keyword"),
        pytest.param(lambda C, obj: C.run(a=1, self=obj, b=2), id="self-among-keywords"),
        pytest.param(lambda C, obj: C.run(obj, 1, args=2, kwargs=3), id="reserved-looking-keywords"),
    ],
)
def test_wrapper_calls_bind_like_the_python_code(kind, call):
    def action(api):
        C = _subject(api, kind, _run)
        return call(C, C())

    both(action)


@pytest.mark.parametrize("kind", ["Lockable.locked", "locked"])
def test_decorating_a_non_callable_fails_at_call_time_and_releases(kind):
    def action(api):
        C = _subject(api, kind, 5)
        obj = C() if kind == "locked" else C(lock=DepthLock)
        if kind == "locked":
            obj.__lock__ = DepthLock()
        try:
            obj.run(1)
        finally:
            assert obj.__lock__.depth == 0

    result = both(action)
    assert result[:2] == ("raised", TypeError) and "'int' object is not callable" in result[2]


def test_lockable_method_without_a_lock_is_not_called():
    calls = []

    class Forgetful(synchronize.Lockable):
        def __init__(self):
            pass  # no super().__init__(): no lock

        @synchronize.Lockable.locked
        def run(self):
            calls.append(self)

    with pytest.raises(AttributeError, match="__lock__"):
        Forgetful().run()
    assert calls == []


def test_slots_without_room_for_the_lock_fail_before_the_method():
    calls = []

    class Slotted:
        __slots__ = ()

        @synchronize.locked
        def run(self):
            calls.append(self)

    class Roomy:
        __slots__ = ("__lock__",)

        @synchronize.locked
        def run(self):
            return "ran"

    with pytest.raises(AttributeError):
        Slotted().run()
    assert calls == []
    assert Roomy().run() == "ran"


def test_lock_lookup_errors_other_than_missing_propagate():
    calls = []

    class Broken:
        @property
        def __lock__(self):
            raise RuntimeError("lock lookup failed")

        @synchronize.locked
        def run(self):
            calls.append(self)

    with pytest.raises(RuntimeError, match="lock lookup failed"):
        Broken().run()
    assert calls == []


def test_unreachable_wrappers_and_classes_are_collected():
    def method(self):
        return self

    wrapper = synchronize.locked(method)
    wrapper.me = wrapper  # a cycle through the wrapper's own __dict__
    C = synchronize.LockableMeta("C", (), {"run": method})
    C.run.owner = C
    C().run()
    refs = [weakref.ref(o) for o in (wrapper, C, C.run, method)]
    del wrapper, C, method
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)


@pytest.mark.parametrize("kind", KINDS)
def test_runaway_recursion_raises_and_releases_everything(kind):
    def dive(self):
        return self.run()

    C = _subject(synchronize, kind, dive)
    obj = C()
    if kind != "Lockable.locked":
        obj.__lock__ = synchronize.multiprocessing.RLock()
    with pytest.raises(RecursionError):
        obj.run()
    assert obj.__lock__._semlock._count() == 0


# ---- arbitrary objects against the reference ----------------------------------------------


def _fresh_function():
    def f(self, *args, **kwargs):
        return ("f", args, kwargs)

    return f


def _marked(value):
    def make():
        f = _fresh_function()
        f._LockedMeta_ignore = value
        return f

    return make


class _Slotted:
    __slots__ = ("x",)


def _fresh_class():
    return type("Fresh", (), {"m": _fresh_function()})


def _const(value):
    return lambda: value


# Each draw is a recipe, so each module gets its own fresh object.
OBJECTS = st.one_of(
    st.integers().map(_const),
    st.text(max_size=4).map(_const),
    st.none().map(_const),
    st.binary(max_size=3).map(_const),
    st.lists(st.integers(), max_size=3).map(lambda xs: lambda: list(xs)),
    st.sampled_from(
        [
            _fresh_function,
            _marked(True),
            _marked(False),
            _marked(1),
            _fresh_class,
            lambda: _fresh_class()(),
            lambda: _Slotted(),
            object,
            lambda: len,
            lambda: int,
            lambda: list,
            lambda: staticmethod(_fresh_function()),
            lambda: classmethod(_fresh_function()),
            lambda: property(_fresh_function()),
            lambda: types.SimpleNamespace(__name__=5),
            lambda: types.SimpleNamespace(__qualname__="q", __doc__="d", __annotations__=[]),
            lambda: _fresh_function().__get__(1),
        ]
    ),
)


def summary(value):
    if isinstance(value, (tuple, list)):
        return type(value)(summary(v) for v in value)
    if isinstance(value, dict):
        return {k: summary(v) for k, v in value.items()}
    if isinstance(value, (int, str, bytes, type(None))):
        return value
    return type(value).__name__


def decorate_and_call(api, kind, recipe):
    wrapper = (api.Lockable.locked if kind == "Lockable.locked" else api.locked)(recipe())
    names = (wrapper.__name__, wrapper.__qualname__)
    cls = type("Subject", (api.Lockable,), {"run": wrapper})
    obj = cls(lock=DepthLock)
    called = outcome(lambda: summary(obj.run(1, k=2)))
    return names, called, obj.__lock__.depth


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(kind=st.sampled_from(["Lockable.locked", "locked"]), recipe=OBJECTS)
def test_decorators_match_the_reference(kind, recipe):
    got = outcome(lambda: decorate_and_call(synchronize, kind, recipe))
    expected = outcome(lambda: decorate_and_call(reference, kind, recipe))
    assert got[:2] == expected[:2]
    if got[0] == "returned":
        assert got == expected


@settings(max_examples=150, deadline=None)
@given(recipe=OBJECTS)
def test_ignore_and_lock_argument_match_the_reference(recipe):
    def ignore(api):
        obj = recipe()
        result = api.LockableMeta.ignore(obj)
        return result is obj, getattr(obj, "_LockedMeta_ignore")

    def construct(api):
        return summary(api.Lockable(lock=recipe()).__lock__)

    for action in (ignore, construct):
        got, expected = outcome(lambda: action(synchronize)), outcome(lambda: action(reference))
        assert got[:2] == expected[:2]


BASES = st.one_of(
    st.lists(st.sampled_from([object, int, Exception, Unbound, bool, "Lockable"]), max_size=2).map(tuple),
    st.integers(),
    st.none(),
    st.lists(st.sampled_from([object, Unbound]), max_size=1),
)
NAMESPACES = st.one_of(
    st.dictionaries(st.one_of(st.sampled_from(["run", "_hidden", "__dunder__", "other"]), st.text(max_size=3),
                              st.integers()), OBJECTS, max_size=4),
    st.integers(),
    st.none(),
    st.lists(st.tuples(st.text(max_size=2), OBJECTS), max_size=2),
)


@settings(max_examples=200, deadline=None)
@given(name=st.one_of(st.text(max_size=4), st.integers(), st.none()), bases=BASES, namespace=NAMESPACES)
def test_metaclass_matches_the_reference(name, bases, namespace):
    def create(api):
        real_bases = bases
        if isinstance(bases, tuple):
            real_bases = tuple(api.Lockable if b == "Lockable" else b for b in bases)
        ns = namespace
        if isinstance(namespace, dict):
            ns = {k: recipe() for k, recipe in namespace.items()}
        elif isinstance(namespace, list):
            ns = [(k, recipe()) for k, recipe in namespace]
        originals = dict(ns) if isinstance(ns, dict) else {}
        cls = api.LockableMeta(name, real_bases, ns)
        wrapped = sorted(k for k, v in vars(cls).items() if getattr(getattr(v, "__code__", None), "co_name", None) == "_wrapped")
        marked = sorted(k for k, v in originals.items() if hasattr(v, "_LockedMeta_ignore"))
        return cls.__name__, [b.__name__ for b in cls.__bases__], wrapped, marked

    got, expected = outcome(lambda: create(synchronize)), outcome(lambda: create(reference))
    assert got[:2] == expected[:2]
    if got[0] == "returned":
        assert got == expected


# ---- reference counts ---------------------------------------------------------------------


def _counts(*objs):
    gc.collect()
    return [sys.getrefcount(o) for o in objs]


def _repeat(action, times=1000):
    for _ in range(times):
        try:
            action()
        except (ValueError, TypeError, AttributeError):
            pass


def _balanced(action, *objs):
    _repeat(action, 100)  # warm up caches and interned names
    before = _counts(*objs)
    _repeat(action)
    after = _counts(*objs)
    assert after == before


class Arg:
    pass


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fail", [False, True], ids=["returns", "raises"])
@pytest.mark.parametrize("shape", ["positional", "self-keyword", "mixed-keywords", "binding-error"])
def test_locked_calls_leak_no_references(kind, fail, shape):
    def method(self, *args, **kwargs):
        if fail:
            raise ValueError(args, kwargs)
        return args, kwargs

    C = _subject(synchronize, kind, method)
    obj, arg, value = C(), Arg(), Arg()
    run = C.__dict__["run"]
    _repeat(obj.run, 1)  # the lazily made lock exists from here on
    lock = obj.__lock__
    calls = {
        "positional": lambda: obj.run(arg, key=value),
        "self-keyword": lambda: C.run(self=obj),
        "mixed-keywords": lambda: C.run(a=arg, self=obj, b=value),
        "binding-error": lambda: C.run(obj, self=arg, b=value),
    }
    _balanced(calls[shape], method, run, obj, arg, value, lock)


def test_module_functions_leak_no_references():
    obj, lock_factory, func, arg = synchronize.Lockable(), DepthLock, _fresh_function(), Arg()

    def calls():
        obj.acquire(True, arg)
        obj.release()
        synchronize.Lockable(lock=lock_factory)
        synchronize.Lockable.locked(func)
        synchronize.locked(func)
        synchronize.LockableMeta.ignore(func)
        synchronize.LockableMeta("C", (), {"run": func, "_x": arg})

    def failing():
        for bad in (
            lambda: synchronize.Lockable.acquire(obj, arg, arg, arg),
            lambda: synchronize.Lockable.acquire(obj, bogus=arg),
            lambda: synchronize.Lockable(arg),
            lambda: synchronize.Lockable.__init__(obj, arg, lock=lock_factory),
            lambda: synchronize.LockableMeta.ignore(arg.__class__.__mro__),
            lambda: synchronize.LockableMeta("C", (), {arg: func}),
        ):
            try:
                bad()
            except (TypeError, AttributeError):
                pass

    _balanced(calls, obj, lock_factory, func, arg)
    _balanced(failing, obj, lock_factory, func, arg)


# ---- module globals are looked up when used -----------------------------------------------


class TestReplacedGlobals:
    def test_logger(self, monkeypatch):
        said = []
        monkeypatch.setattr(synchronize, "logger", types.SimpleNamespace(warning=said.append))

        class Busy:
            def __init__(self):
                self.answers = [False]

            def acquire(self, block=True):
                return self.answers.pop() if self.answers else True

            def release(self):
                pass

        class C(synchronize.Lockable):
            @synchronize.Lockable.locked
            def run(self):
                return "ran"

            def __str__(self):
                return "C instance"

        assert C(lock=Busy).run() == "ran"
        assert said == ["Waiting for lock on C instance"]

    def test_multiprocessing(self, monkeypatch):
        made = DepthLock()
        monkeypatch.setattr(synchronize, "multiprocessing", types.SimpleNamespace(RLock=lambda: made))

        class C:
            @synchronize.locked
            def run(self):
                return self.__lock__

        assert C().run() is made
        # Only lazy creation looks it up; Lockable's default was bound at
        # definition, like any default value.
        assert type(synchronize.Lockable().__lock__) is not DepthLock

    @pytest.mark.parametrize("decorator", [synchronize.Lockable.locked, synchronize.locked], ids=["Lockable.locked", "locked"])
    def test_functools(self, monkeypatch, decorator):
        import functools

        seen = []

        def wraps(method):
            def decorate(wrapper):
                seen.append((method, wrapper))
                return "decorated"

            return decorate

        monkeypatch.setattr(synchronize, "functools", types.SimpleNamespace(wraps=wraps))
        func = _fresh_function()
        assert decorator(func) == "decorated"
        ((method, bare),) = seen
        assert method is func
        assert bare.__name__ == "_wrapped" and not hasattr(bare, "__wrapped__")
        # Undecorated, it still locks and calls the method.
        obj = types.SimpleNamespace(__lock__=DepthLock())
        assert bare(obj, 1) == ("f", (1,), {})
        monkeypatch.setattr(synchronize, "functools", functools)
        assert decorator(func).__wrapped__ is func

    def test_inspect(self, monkeypatch):
        asked = []

        def isfunction(value):
            asked.append(value)
            return isinstance(value, types.SimpleNamespace) or isinstance(value, types.FunctionType)

        monkeypatch.setattr(synchronize, "inspect", types.SimpleNamespace(isfunction=isfunction))
        odd, func = types.SimpleNamespace(), _fresh_function()
        C = synchronize.LockableMeta("C", (), {"odd": odd, "func": func, "data": 1, "_hidden": func})
        assert asked == [odd, func, 1]
        assert C.__dict__["odd"].__wrapped__ is odd and C.__dict__["func"].__wrapped__ is func
        assert C.__dict__["data"] == 1

    def test_locked(self, monkeypatch):
        monkeypatch.setattr(synchronize, "locked", lambda method: ("replaced", method))
        func = _fresh_function()
        C = synchronize.LockableMeta("C", (), {"run": func})
        assert C.run == ("replaced", func)

    @pytest.mark.parametrize("where", ["module", "builtins"])
    @pytest.mark.parametrize("name", ["hasattr", "getattr", "delattr"])
    def test_builtins_are_looked_up_through_the_module_at_each_use(self, monkeypatch, where, name):
        import builtins

        original = getattr(builtins, name)

        def session(api):
            seen = []

            def spy(*args):
                seen.append(args[1:])
                return original(*args)

            @api.LockableMeta.ignore
            def helper(self):
                pass

            class Plain:
                @api.locked
                def run(self):
                    return "ran"

            def use():
                Plain().run()
                api.LockableMeta("C", (), {"aux": helper, "run": _run})

            use()  # before: the builtin itself, nothing seen
            with monkeypatch.context() as patch:
                patch.setattr(builtins if where == "builtins" else api, name, spy, raising=where == "builtins")
                helper._LockedMeta_ignore = True
                use()
            helper._LockedMeta_ignore = True
            use()  # after: the builtin again
            return seen

        got, expected = session(synchronize), session(reference)
        assert got == expected and got

    @pytest.mark.parametrize("where", ["module", "builtins"])
    def test_str_of_the_contention_warning_is_looked_up_through_the_module(self, monkeypatch, where):
        import builtins

        def session(api):
            seen = []

            class Busy:  # taken only by a blocking acquire
                def acquire(self, block=True, timeout=None):
                    return block

                def release(self):
                    pass

            class C(api.Lockable):
                @api.Lockable.locked
                def run(self):
                    pass

            def spy(obj):
                seen.append(type(obj).__name__)
                return "spied"

            with monkeypatch.context() as patch:
                patch.setattr(builtins if where == "builtins" else api, "str", spy, raising=where == "builtins")
                C(lock=Busy).run()
            return seen

        got, expected = session(synchronize), session(reference)
        assert got == expected and got[0] == "C"  # then logging's own uses of a replaced builtin

    def test_replaced_hasattr_answers_for_the_call(self, monkeypatch):
        def session(api):
            class Plain:
                @api.locked
                def run(self):
                    return self.__lock__

            obj = Plain()
            first = obj.run()
            monkeypatch.setattr(api, "hasattr", lambda obj, name: False, raising=False)
            second = obj.run()  # told there is no lock, it makes a new one
            monkeypatch.delattr(api, "hasattr")
            third = obj.run()
            return first is second, second is third

        assert session(synchronize) == session(reference) == (False, True)

    def test_missing_global_is_a_name_error(self, monkeypatch):
        monkeypatch.delattr(synchronize, "logger")

        class Busy(DepthLock):
            def acquire(self, block=True, timeout=None):
                return block

        class C(synchronize.Lockable):
            @synchronize.Lockable.locked
            def run(self):
                pass

        with pytest.raises(NameError, match="name 'logger' is not defined"):
            C(lock=Busy).run()
