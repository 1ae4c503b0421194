"""The native module against its Python twin: the same scenario run on both,
compared on everything a user can observe of it: results, exceptions and
their chains, log records, the calls made on doubles and their order,
instance and class namespaces, signatures and docstrings."""

import importlib.util
import inspect
import multiprocessing
import sys
import types

import pytest
import twins
from hypothesis import given, settings
from hypothesis import strategies as st

from differential import Calls, exception_view, logged, outcome
from orbex.async_ import synchronize
from sync_helpers import KINDS, reference

FORK = multiprocessing.get_context("fork")
LOGGER = "orbex.async_.synchronize"


def describe(value):
    """A value as both modules' runs can share it: data as is, other
    objects by their name or their type."""
    if value is None or isinstance(value, (bool, int, str, bytes)):
        return value
    if isinstance(value, float):
        return repr(value)  # nan, made anew in each run, equals no other
    if isinstance(value, (tuple, list)):
        return type(value)(describe(v) for v in value)
    if isinstance(value, dict):
        return {describe(k): describe(v) for k, v in value.items()}
    if isinstance(value, BaseException):
        return exception_view(value)
    name = getattr(type(value), "__qualname__", "?")
    try:
        return f"<{name} {object.__getattribute__(value, '__qualname__')}>"
    except AttributeError:
        return f"<{name}>"


class Spy:
    """Stands for a module global: each call of one of its callables is
    logged (with what it got) before the real one runs."""

    def __init__(self, calls, name, real, **replaced):
        self._calls, self._name, self._real, self._replaced = calls, name, real, replaced

    def __getattr__(self, attr):
        value = self._replaced.get(attr) or getattr(self._real, attr)
        if not callable(value):
            return value

        def call(*args, **kwargs):
            self._calls(f"{self._name}.{attr}", describe(args), describe(kwargs))
            return value(*args, **kwargs)

        return call


class Lock:
    """A lock written in Python that logs what is done to it. `free` is what
    a non-blocking acquire answers; `fail` names the step that raises."""

    def __init__(self, calls, free=True, fail=None, answer=None):
        self.calls, self.free, self.fail, self.answer = calls, free, fail, answer

    def __getattribute__(self, name):
        if name in ("acquire", "release"):
            object.__getattribute__(self, "calls")("lookup", name)
        return object.__getattribute__(self, name)

    def acquire(self, *args, **kwargs):
        self.calls("acquire", describe(args), describe(kwargs))
        blocking = kwargs.get("block", args[0] if args else True) is not False
        if self.fail == ("acquire" if blocking else "try"):
            raise OSError("acquire failed", blocking)
        if self.answer is not None:
            return self.answer
        return self.free or blocking

    def release(self, *args, **kwargs):
        self.calls("release", describe(args), describe(kwargs))
        if self.fail == "release":
            raise AssertionError("cannot release un-acquired lock")
        return "released"


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Unprintable:
    def __str__(self):
        raise RuntimeError("no str")

    __repr__ = __str__


def subject(api, kind, body, base=object, **extra):
    """A class whose method `method` is locked the way `kind` locks it."""

    def method(self, *args, **kwargs):
        return body(self, *args, **kwargs)

    extra = {"__str__": lambda self: "the subject", **extra}  # no address in the contention warning
    if kind == "Lockable.locked":
        return type("Subject", (api.Lockable,), {"method": api.Lockable.locked(method), **extra})
    if kind == "locked":
        return type("Subject", (base,), {"method": api.locked(method), **extra})
    return api.LockableMeta("Subject", (base,), {"method": method, **extra})


def new(cls, lock):
    obj = cls.__new__(cls)
    obj.__lock__ = lock
    return obj


def observe(api, scenario, monkeypatch, *args):
    """What a user sees of one scenario run on `api`, with the module's
    globals replaced by doubles that log their calls."""
    calls = Calls()
    with monkeypatch.context() as patch:
        patch.setattr(api, "multiprocessing", Spy(calls, "multiprocessing", FORK, RLock=lambda: Lock(calls)))
        patch.setattr(api, "logger", Spy(calls, "logger", api.logger))
        patch.setattr(api, "inspect", Spy(calls, "inspect", inspect))
        patch.setattr(api, "functools", Spy(calls, "functools", __import__("functools")))
        with logged(LOGGER) as records:
            result = outcome(lambda: describe(scenario(api, calls, *args)))
    return result, calls.log, records


def same(scenario, monkeypatch, *args):
    native, twin = observe(synchronize, scenario, monkeypatch, *args), observe(reference, scenario, monkeypatch, *args)
    assert native == twin
    return native


# ---- the steps of a locked call: every read of __lock__, every lookup of
# acquire and release, and their arguments. A faster path that skipped or
# reordered a step shows as a different sequence. --------------------------------


def plain(api, kind, log):
    obj = new(subject(api, kind, lambda self, x: log(("method", x)) or x), Lock(log))
    return [obj.method(1), obj.method(x=2)]


def contended(api, kind, log):
    obj = new(subject(api, kind, lambda self: "ran"), Lock(log, free=False))
    return obj.method()


def raising(api, kind, log):
    def body(self):
        raise ValueError("boom")

    return new(subject(api, kind, body), Lock(log)).method()


def release_raises_after_method_raised(api, kind, log):
    def body(self):
        raise ValueError("boom")

    return new(subject(api, kind, body), Lock(log, fail="release")).method()


def try_acquire_raises(api, kind, log):
    return new(subject(api, kind, lambda self: log("ran")), Lock(log, fail="try")).method()


def truth_of_acquire_raises(api, kind, log):
    return new(subject(api, kind, lambda self: log("ran")), Lock(log, answer=Falsy())).method()


def blocking_acquire_raises(api, kind, log):
    return new(subject(api, kind, lambda self: log("ran")), Lock(log, free=False, fail="acquire")).method()


def unprintable_self_when_contended(api, kind, log):
    cls = subject(api, kind, lambda self: log("ran"), __str__=Unprintable.__str__)
    return new(cls, Lock(log, free=False)).method()


def warning_raises(api, kind, log):
    def warning(message):
        log("warning", message)
        raise KeyError("no log")

    api.logger = types.SimpleNamespace(warning=warning)
    return new(subject(api, kind, lambda self: log("ran")), Lock(log, free=False)).method()


def lock_replaced_inside(api, kind, log):
    def body(self):
        self.__lock__ = Lock(log)
        log("replaced")

    new(subject(api, kind, body), Lock(log)).method()


def lock_property(api, kind, log):
    lock = Lock(log)

    def read(self):
        log("read", "__lock__")
        return lock

    cls = subject(api, kind, lambda self: "ran")
    watched = type("Watched", (cls,), {"__lock__": property(read, lambda self, value: None)})
    return watched.__new__(watched).method()


def dict_replaced(api, kind, log):
    obj = new(subject(api, kind, lambda self: "ran"), Lock(log))
    first = obj.method()
    obj.__dict__ = {"__lock__": Lock(log)}
    log("dict replaced")
    return [first, obj.method()]


def acquire_patched_on_class(api, kind, log):
    lock = FORK.RLock()

    class Patched(type(lock)):
        def acquire(self, *args, **kwargs):
            log("patched acquire", args, kwargs)
            return self._semlock.acquire(*args, **kwargs)

    lock.__class__ = Patched
    del lock.acquire  # the instance binding the semaphore's method hides the class's
    return new(subject(api, kind, lambda self: "ran"), lock).method()


def acquire_replaced_on_instance(api, kind, log):
    lock = FORK.RLock()
    real = lock.acquire

    def acquire(*args, **kwargs):
        log("replaced acquire", args, kwargs)
        return real(*args, **kwargs)

    lock.acquire = acquire
    return new(subject(api, kind, lambda self: "ran"), lock).method()


def missing_lock(api, kind, log):
    cls = subject(api, kind, lambda self: "ran")
    obj = cls.__new__(cls)
    return obj.method(), list(vars(obj))


def real_lock_made_on_first_call(api, kind, log):
    api.multiprocessing = FORK
    cls = subject(api, kind, lambda self: "ran")
    obj = cls() if kind == "Lockable.locked" else cls.__new__(cls)
    return obj.method(), type(obj.__lock__) is type(FORK.RLock()), obj.method()


def alternating_classes(api, kind, log):
    a = new(subject(api, kind, lambda self: "a"), Lock(log))
    b = new(subject(api, kind, lambda self: "b"), Lock(log))
    return [obj.method() for obj in (a, b, a, b)]


def nested_calls(api, kind, log):
    cls = subject(api, kind, lambda self, depth: depth and (self.method(depth - 1), depth))
    return new(cls, Lock(log)).method(2)


def arguments_reach_the_method(api, kind, log):
    obj = new(subject(api, kind, lambda self, *args, **kwargs: (args, list(kwargs.items()))), Lock(log))
    return obj.method(1, None, b=2, a=1, method=3, args=4, kwargs=5)


def called_without_self(api, kind, log):
    return subject(api, kind, lambda self: "ran").method()


def self_given_by_keyword(api, kind, log):
    cls = subject(api, kind, lambda self, *args, **kwargs: (args, kwargs))
    return cls.method(self=new(cls, Lock(log)), x=1)


def self_given_twice(api, kind, log):
    cls = subject(api, kind, lambda self: "ran")
    obj = new(cls, Lock(log))
    return cls.method(obj, self=obj)


def setattr_logged(api, kind, log):
    def setattr_(self, name, value):
        log("setattr", name, describe(value))
        object.__setattr__(self, name, value)

    cls = subject(api, kind, lambda self: "ran", __setattr__=setattr_)
    obj = cls() if kind == "Lockable.locked" else cls.__new__(cls)
    return obj.method(), list(vars(obj))


def presence_test_raises(api, kind, log):
    def getattr_(self, name):
        log("getattr", name)
        raise LookupError(name)

    cls = subject(api, kind, lambda self: log("ran"), __getattr__=getattr_)
    return cls.__new__(cls).method()


def instance_dict_lookup_raises(api, kind, log):
    # A key of the instance's dict that collides with "__lock__" and fails
    # its comparison with an AttributeError: hasattr answers "no", and the
    # lock is then made. (Through a class the metaclass made, the Python
    # version ends in the interpreter's own SystemError, "returned a result
    # with an exception set": a fault of the interpreter, not copied.)
    if kind == "LockableMeta":
        pytest.skip("the interpreter faults on the Python side")
    class Colliding(str):
        def __hash__(self):
            return hash("__lock__")

        def __eq__(self, other):
            log("compared")
            raise AttributeError("compared")

    cls = subject(api, kind, lambda self: log("ran"))
    obj = cls.__new__(cls)
    obj.__dict__[Colliding("key")] = 1
    return obj.method()


def no_room_for_the_lock(api, kind, log):
    cls = subject(api, kind, lambda self: log("ran"), __slots__=())
    return cls().method()


def hasattr_replaced_on_the_module(api, kind, log):
    def hasattr_(obj, name):
        log("hasattr", name)
        return False

    api.hasattr = hasattr_
    try:
        return new(subject(api, kind, lambda self: "ran"), Lock(log)).method()
    finally:
        del api.hasattr


LOCKED_CALLS = [
    plain,
    contended,
    raising,
    release_raises_after_method_raised,
    try_acquire_raises,
    truth_of_acquire_raises,
    blocking_acquire_raises,
    unprintable_self_when_contended,
    warning_raises,
    lock_replaced_inside,
    lock_property,
    dict_replaced,
    acquire_patched_on_class,
    acquire_replaced_on_instance,
    missing_lock,
    real_lock_made_on_first_call,
    alternating_classes,
    nested_calls,
    arguments_reach_the_method,
    called_without_self,
    self_given_by_keyword,
    self_given_twice,
    setattr_logged,
    presence_test_raises,
    instance_dict_lookup_raises,
    no_room_for_the_lock,
    hasattr_replaced_on_the_module,
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", LOCKED_CALLS, ids=lambda case: case.__name__)
def test_locked_calls(case, kind, monkeypatch):
    same(lambda api, calls: case(api, kind, calls), monkeypatch)


def test_a_first_call_made_while_another_creates_the_lock_shares_it(monkeypatch):
    """Thread A's first call is creating the lock when thread B's presence
    test finds none: B must use A's lock, not make a second one."""
    import threading

    def case(api, calls):
        b_checked = threading.Event()

        def rlock():
            calls("RLock", threading.current_thread().name)
            if threading.current_thread().name == "A":
                b.start()
                b_checked.wait()
            return Lock(calls)

        class Subject:
            def __getattr__(self, name):
                if threading.current_thread().name == "B":
                    b_checked.set()
                raise AttributeError(name)

            @api.locked
            def method(self):
                return id(self.__lock__)

        api.multiprocessing = types.SimpleNamespace(RLock=rlock)
        obj, seen = Subject(), {}
        b = threading.Thread(name="B", target=lambda: seen.update(B=obj.method()))
        a = threading.Thread(name="A", target=lambda: seen.update(A=obj.method()))
        a.start()
        a.join()
        b.join()
        return seen["A"] == seen["B"] == id(obj.__lock__), [c for c in calls.log if c[0] == "RLock"]

    assert same(case, monkeypatch)[0] == ("return", (True, [("RLock", "A")]))


# ---- Lockable's own methods ---------------------------------------------------------


def _lockable(api, calls):
    return api.Lockable(lock=lambda: Lock(calls))


LOCKABLE = {
    "default-lock": lambda api, calls: (list(vars(api.Lockable())), type(api.Lockable().__lock__).__name__),
    "factory-called-once-without-arguments": lambda api, calls: vars(
        api.Lockable(lock=lambda *a, **k: calls("factory", a, k) or Lock(calls))),
    "factory-raises": lambda api, calls: api.Lockable(lock=lambda: 1 / 0),
    "acquire-defaults": lambda api, calls: _lockable(api, calls).acquire(),
    "acquire-positional": lambda api, calls: _lockable(api, calls).acquire(False, 2.5),
    "acquire-keywords": lambda api, calls: _lockable(api, calls).acquire(timeout=None, block=0),
    "acquire-without-lock": lambda api, calls: api.Lockable.acquire(types.SimpleNamespace()),
    "acquire-on-None": lambda api, calls: api.Lockable.acquire(None),
    "release-result": lambda api, calls: _lockable(api, calls).release(),
    "release-raises": lambda api, calls: api.Lockable(lock=lambda: Lock(calls, fail="release")).release(),
    "release-unheld-real-lock": lambda api, calls: api.Lockable(lock=FORK.RLock).release(),
    "real-lock-roundtrip": lambda api, calls: (
        (obj := api.Lockable(lock=FORK.RLock)).acquire(), obj.acquire(False), obj.release(), obj.release()),
    "lock-positional": lambda api, calls: api.Lockable(Lock),
    "init-returns-None": lambda api, calls: api.Lockable.__init__(types.SimpleNamespace(), lock=list),
}


@pytest.mark.parametrize("case", LOCKABLE.values(), ids=LOCKABLE.keys())
def test_lockable(case, monkeypatch):
    same(case, monkeypatch)


def test_a_subclass_initialises_through_super(monkeypatch):
    def case(api, calls):
        class Sub(api.Lockable):
            def __init__(self):
                super().__init__(lock=lambda: Lock(calls))
                self.after = 1

            @api.Lockable.locked
            def run(self, x):
                return x

        obj = Sub()
        return list(vars(obj)), obj.run(5)

    same(case, monkeypatch)


# ---- the decorators themselves, and the metaclass --------------------------------


def _function(self, x: int, *rest, flag: bool = False, **extra) -> str:
    """The wrapped method."""
    return "f"


def _fresh():
    # functools.wraps copies __dict__, and the metaclass deletes markers:
    # each run gets its own function.
    return types.FunctionType(_function.__code__, globals(), "_function", _function.__defaults__)


def _wrapper_view(wrapper, method):
    return {
        "names": (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__),
        "wrapped": wrapper.__wrapped__ is method,
        "dict": sorted(vars(wrapper)),
        "signature": str(inspect.signature(wrapper)),
        "unwrapped-signature": str(inspect.signature(wrapper, follow_wrapped=False)),
    }


class _Callable:
    def __call__(self, *args):
        return args


DECORATORS = {
    "function": lambda api, calls, deco: _wrapper_view(deco(api)(f := _fresh()), f),
    "callable-object-without-names": lambda api, calls, deco: _wrapper_view(deco(api)(c := _Callable()), c),
    "lambda": lambda api, calls, deco: _wrapper_view(deco(api)(f := lambda self: 1), f),
    "builtin": lambda api, calls, deco: _wrapper_view(deco(api)(len), len),
    "None": lambda api, calls, deco: deco(api)(None),
    "wraps-replaced": lambda api, calls, deco: (
        setattr(api, "functools", types.SimpleNamespace(wraps=lambda m: lambda w: ("wrapped", describe(m))))
        or deco(api)(_fresh())),
    "wraps-raises": lambda api, calls, deco: (
        setattr(api, "functools", types.SimpleNamespace(wraps=lambda m: 1 / 0)) or deco(api)(_fresh())),
}
DECORATOR_KINDS = {"Lockable.locked": lambda api: api.Lockable.locked, "locked": lambda api: api.locked}


@pytest.mark.parametrize("deco", DECORATOR_KINDS.values(), ids=DECORATOR_KINDS.keys())
@pytest.mark.parametrize("case", DECORATORS.values(), ids=DECORATORS.keys())
def test_decorators(case, deco, monkeypatch):
    same(lambda api, calls: case(api, calls, deco), monkeypatch)


def _members(cls):
    """A class's namespace, each wrapper a function decorated shows by what it wraps."""

    def member(value):
        own = getattr(value, "__dict__", None)
        wrapped = own.get("__wrapped__") if isinstance(own, dict) else None
        return ("locked", describe(wrapped)) if wrapped is not None else describe(value)

    return {k: member(v) for k, v in vars(cls).items()}


def _body(api):
    def run(self):
        return "run"

    @api.LockableMeta.ignore
    def aux(self):
        return "aux"

    def marked_false(self):
        return "marked"

    marked_false._LockedMeta_ignore = 0

    def _private(self):
        pass

    return {
        "__init__": lambda self: None,
        "run": run,
        "aux": aux,
        "marked_false": marked_false,
        "_private": _private,
        "static": staticmethod(run),
        "klass": classmethod(run),
        "prop": property(run),
        "data": 1,
        "nested": type("Nested", (), {}),
    }


class Namespace(dict):
    """A class namespace that logs what is written into it."""

    calls = None

    def __setitem__(self, key, value):
        self.calls("namespace write", key)
        super().__setitem__(key, value)


def _super_replaced(api, calls):
    def super_(*args):
        calls("super", args)
        return super(api.LockableMeta, api.LockableMeta)

    api.super = super_
    try:
        return api.LockableMeta("C", (), {"run": _fresh()})
    finally:
        del api.super


def _class_statement(api, calls):
    class C(metaclass=api.LockableMeta):
        def run(self):
            return "run"

    return C.__module__, C.__qualname__, type(C).__name__, _members(C)


def _namespace_logged(api, calls):
    ns = Namespace(run=_fresh(), _p=1)
    ns.calls = calls
    cls = api.LockableMeta("C", (), ns)
    return list(ns), _members(cls), cls.__module__


def _isfunction_replaced(api, calls):
    api.inspect = types.SimpleNamespace(isfunction=lambda v: calls("isfunction", describe(v)) or True)
    return _members(api.LockableMeta("C", (), {"data": 1, "run": _fresh()}))


def _locked_replaced_grows_the_namespace(api, calls):
    ns = {"a": _fresh(), "b": _fresh()}
    original, api.locked = api.locked, lambda f: ns.setdefault("grown", 1)
    try:
        return api.LockableMeta("C", (), ns)
    finally:
        api.locked = original


def _undeletable_marker(api, calls):
    holder = type("Holder", (), {"_LockedMeta_ignore": True})
    return api.LockableMeta("C", (), {"public": holder()})


def _marker_getattr_raises(api, calls):
    class Strange:
        def __getattr__(self, name):
            calls("getattr", name)
            raise KeyError(name)

    return api.LockableMeta("C", (), {"public": Strange()})


def _partial_failure_keeps_replacements(api, calls):
    ns = {"run": _fresh(), 3: 4}
    try:
        api.LockableMeta("C", (), ns)
    except AttributeError as e:
        return _members(types.SimpleNamespace(**{str(k): v for k, v in ns.items()})), exception_view(e)


METACLASS = {
    "body": lambda api, calls: (_members(cls := api.LockableMeta("C", (), _body(api))), cls.__module__),
    "class-statement": _class_statement,
    "subclass-inherits-metaclass": lambda api, calls: _members(
        type(api.LockableMeta("B", (), {}))("D", (api.LockableMeta("B", (), {}),), {"run": _fresh()})),
    "called-through-__new__": lambda api, calls: _members(
        api.LockableMeta.__new__(api.LockableMeta, "C", (), {"run": _fresh()})),
    "namespace-writes": _namespace_logged,
    "given-module-kept": lambda api, calls: api.LockableMeta("C", (), {"__module__": "elsewhere"}).__module__,
    "isfunction-replaced": _isfunction_replaced,
    "locked-grows-namespace": _locked_replaced_grows_the_namespace,
    "undeletable-marker": _undeletable_marker,
    "marker-getattr-raises": _marker_getattr_raises,
    "non-str-key": _partial_failure_keeps_replacements,
    "super-replaced": _super_replaced,
    "foreign-cls": lambda api, calls: api.LockableMeta.__new__(int, "C", (), {}),
    "namespace-not-a-mapping": lambda api, calls: api.LockableMeta("C", (), [("run", _fresh())]),
    "ignore-returns-its-argument": lambda api, calls: (
        (f := _fresh()) is api.LockableMeta.ignore(f), vars(f)),
    "ignore-immutable": lambda api, calls: api.LockableMeta.ignore(()),
    "class-keyword": lambda api, calls: api.LockableMeta("C", (), {}, flag=1),
}


@pytest.mark.parametrize("case", METACLASS.values(), ids=METACLASS.keys())
def test_metaclass(case, monkeypatch):
    same(case, monkeypatch)


# ---- what introspection reads ------------------------------------------------------


def _callables(api):
    return {
        "Lockable": api.Lockable,
        "Lockable.__init__": api.Lockable.__init__,
        "Lockable.acquire": api.Lockable.acquire,
        "Lockable.release": api.Lockable.release,
        "Lockable.locked": api.Lockable.locked,
        "locked": api.locked,
        "LockableMeta": api.LockableMeta,
        "LockableMeta.ignore": api.LockableMeta.ignore,
        "LockableMeta.__new__": api.LockableMeta.__new__,
    }


def _introspection(obj):
    view = {
        "names": (obj.__name__, obj.__qualname__, obj.__module__),
        "doc": obj.__doc__,
        "defaults": getattr(obj, "__defaults__", None),
        "kwdefaults": describe(getattr(obj, "__kwdefaults__", None)),
    }
    try:
        view["signature"] = str(inspect.signature(obj))
    except ValueError as e:
        view["signature"] = str(e)
    if isinstance(obj, type):
        view["class"] = (
            list(vars(obj)),
            [c.__qualname__ for c in obj.__mro__],
            type(obj).__qualname__,
            getattr(obj, "__static_attributes__", None),
            {k: type(v).__name__ for k, v in vars(obj).items() if k not in ("__dict__", "__weakref__")},
        )
    return view


@pytest.fixture(scope="module")
def fresh():
    """The native module and its twin as an import leaves them: other tests
    replace globals (moving them to the end of the namespace) and read
    __annotations__ (which makes the attribute) on the shared ones."""
    spec = importlib.util.find_spec(synchronize.__name__)
    native = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(native)
    return native, twins.load("synchronize")


@pytest.mark.parametrize("name", _callables(synchronize))
def test_introspection(name, fresh):
    native, twin = fresh
    assert _introspection(_callables(native)[name]) == _introspection(_callables(twin)[name])


def test_module_namespace(fresh):
    native, twin = fresh
    public = [n for n in vars(native) if not n.startswith("_")]
    assert public == [n for n in vars(twin) if not n.startswith("_")]
    assert [describe(getattr(native, n)) for n in public] == [describe(getattr(twin, n)) for n in public]
    assert native.__doc__ is twin.__doc__ is None


@pytest.mark.skipif(sys.version_info < (3, 13), reason="class statements record these from 3.13 on")
def test_classes_made_by_the_metaclass_record_no_static_attributes():
    def made(api):
        class C(metaclass=api.LockableMeta):
            def run(self):
                self.x = 1

        return C.__static_attributes__, list(vars(C))

    assert made(synchronize) == made(reference)


# ---- generated calls ---------------------------------------------------------------


class Huge(int):
    pass


def _raiser(*args, **kwargs):
    raise ValueError("target raised", len(args), sorted(kwargs))


# Argument values by name, made anew for each run: the metaclass deletes
# markers and ignore() sets them, so no run may see another's objects.
VALUES = {
    "None": lambda: None,
    "0": lambda: 0,
    "-1": lambda: -1,
    "True": lambda: True,
    "False": lambda: False,
    "huge": lambda: 2**200,
    "huge-negative": lambda: -(2**64),
    "huge-subclass": lambda: Huge(2**100),
    "float": lambda: 1.5,
    "nan": lambda: float("nan"),
    "str": lambda: "text",
    "empty-str": lambda: "",
    "bytes": lambda: b"bytes",
    "empty-tuple": lambda: (),
    "tuple": lambda: ("a", 1),
    "list": lambda: [],
    "dict": lambda: {},
    "namespace-dict": lambda: {"run": _fresh(), "k": 1},
    "unprintable": Unprintable,
    "falsy": Falsy,
    "builtin": lambda: len,
    "function": _fresh,
    "raising-function": lambda: types.FunctionType(_raiser.__code__, globals(), "_raiser"),
    "object": object,
    "simple-namespace": types.SimpleNamespace,
    "type": lambda: type("T", (), {}),
}
NAMES = st.sampled_from(["self", "method", "obj", "block", "timeout", "lock", "cls", "name", "bases", "attrs",
                         "args", "kwargs", "bogus", "blok", "x"])
VALUE = st.sampled_from(sorted(VALUES))
SHAPES = st.tuples(st.lists(VALUE, max_size=5), st.dictionaries(NAMES, VALUE, max_size=4))


def _targets(api, calls):
    """Each public callable, as a user reaches it; the instance-taking ones
    with a logging lock of their own."""
    lockable = api.Lockable(lock=lambda: Lock(calls))
    locking = {k: subject(api, k, lambda self, *a, **kw: (describe(a), describe(kw))) for k in KINDS}
    return {
        "Lockable()": api.Lockable,
        "Lockable.__init__": api.Lockable.__init__,
        "Lockable.acquire": api.Lockable.acquire,
        "bound acquire": lockable.acquire,
        "Lockable.release": api.Lockable.release,
        "bound release": lockable.release,
        "Lockable.locked": api.Lockable.locked,
        "locked": api.locked,
        "LockableMeta()": api.LockableMeta,
        "LockableMeta.__new__": api.LockableMeta.__new__,
        "LockableMeta.ignore": api.LockableMeta.ignore,
        **{f"{k} wrapper": cls.method for k, cls in locking.items()},
        **{f"{k} bound wrapper": new(cls, Lock(calls)).method for k, cls in locking.items()},
        **{f"{k} raising target": (
            subject(api, k, _raiser).method) for k in KINDS},
    }


TARGETS = sorted(_targets(reference, Calls()))


def _generated_call(api, calls, target, args, kwargs):
    args = [VALUES[v]() for v in args]
    kwargs = {k: VALUES[v]() for k, v in kwargs.items()}
    result = _targets(api, calls)[target](*args, **kwargs)
    if isinstance(result, type):
        return _members(result), result.__module__
    return result


@settings(max_examples=300, deadline=None)
@given(target=st.sampled_from(TARGETS), shape=SHAPES)
def test_generated_calls(target, shape):
    args, kwargs = shape
    mp = pytest.MonkeyPatch()
    try:
        same(_generated_call, mp, target, args, kwargs)
    finally:
        mp.undo()


# What the generated calls once found, kept as rows of their own: values
# that compare unequal to themselves (nan) and arguments the lock logged
# as objects rather than as what they show.
FOUND = [
    ("Lockable.locked", ["nan"], {}),
    ("bound acquire", ["falsy"], {}),
]


@pytest.mark.parametrize("target, args, kwargs", FOUND)
def test_found_by_generated_calls(target, args, kwargs, monkeypatch):
    same(_generated_call, monkeypatch, target, args, kwargs)
