"""What introspection, help(), pickling and tracebacks see of the module,
its functions and the wrappers it makes."""

import copy
import inspect
import logging
import pickle
import pydoc
import re
import sys
import traceback
import types
import typing

import pytest

from orbex.async_ import synchronize
from orbex.async_.synchronize import Lockable, LockableMeta, locked
from sync_helpers import reference

FORK = __import__("multiprocessing").get_context("fork")


def _bare(self, x: int, *rest, flag: bool = False, **extra) -> str:
    """The wrapped method."""
    return "bare"


# Module level, so that pickling by reference can find them.
class Counter(Lockable):
    @Lockable.locked
    def bump(self, by=1):
        return by


class NullLock:
    def acquire(self, block=True):
        return True

    def release(self):
        pass


class Meta(metaclass=LockableMeta):
    def run(self):
        return "run"


def wrap(kind, method):
    return Lockable.locked(method) if kind == "Lockable.locked" else locked(method)


class TestModule:
    def test_namespace_binds_the_names_in_order_after_the_standard_attributes(self):
        names = list(vars(synchronize))
        own = [n for n in names if not (n.startswith("__") and n.endswith("__"))]
        assert own == ["inspect", "logging", "functools", "multiprocessing", "logger", "Lockable", "locked", "LockableMeta"]
        assert names[-len(own):] == own
        assert synchronize.__doc__ is None

    @pytest.mark.skipif(sys.version_info < (3, 13), reason="class statements record these from 3.13 on")
    @pytest.mark.parametrize("name", ["Lockable", "LockableMeta"])
    def test_class_statement_records(self, name):
        cls, python = getattr(synchronize, name), getattr(reference, name)
        assert cls.__static_attributes__ == python.__static_attributes__
        assert type(cls.__firstlineno__) is int and cls.__firstlineno__ > 0

    def test_bound_objects(self):
        import functools
        import inspect as inspect_module

        assert synchronize.inspect is inspect_module
        assert synchronize.logging is logging
        assert synchronize.functools is functools
        assert synchronize.multiprocessing is FORK
        assert synchronize.logger is logging.getLogger("orbex.async_.synchronize")

    def test_classes_are_ordinary_classes_of_the_module(self):
        for cls, base in [(Lockable, object), (LockableMeta, type)]:
            assert cls.__module__ == "orbex.async_.synchronize"
            assert cls.__qualname__ == cls.__name__
            assert type(cls) is type and cls.__bases__ == (base,)
        for cls in (Lockable, LockableMeta):
            assert list(vars(cls)) == list(vars(getattr(reference, cls.__name__)))
        assert isinstance(vars(Lockable)["locked"], staticmethod)
        assert isinstance(vars(LockableMeta)["ignore"], staticmethod)
        assert isinstance(vars(LockableMeta)["__new__"], staticmethod)


DOCUMENTED = [
    Lockable,
    Lockable.__init__,
    Lockable.acquire,
    Lockable.release,
    Lockable.locked,
    locked,
    LockableMeta,
    LockableMeta.ignore,
    LockableMeta.__new__,
]


class TestSignaturesAndDocs:
    @pytest.mark.parametrize(
        "obj, text",
        [
            (Lockable.__init__, "(self, *, lock={lock!r})".format(lock=FORK.RLock)),
            (Lockable.acquire, "(self, block=True, timeout=None)"),
            (Lockable.release, "(self)"),
            (Lockable.locked, "(method)"),
            (locked, "(method)"),
            (LockableMeta.ignore, "(obj)"),
            (LockableMeta.__new__, "(cls, name, bases, attrs)"),
            (Lockable, "(*, lock={lock!r})".format(lock=FORK.RLock)),
            (LockableMeta, "(name, bases, attrs)"),
        ],
        ids=lambda v: v if isinstance(v, str) else getattr(v, "__qualname__", None),
    )
    def test_signature(self, obj, text):
        assert str(inspect.signature(obj)) == text

    def test_bound_signatures(self):
        obj = Lockable()
        assert str(inspect.signature(obj.acquire)) == "(block=True, timeout=None)"
        assert str(inspect.signature(obj.release)) == "()"

    @pytest.mark.parametrize("obj", DOCUMENTED, ids=lambda o: o.__qualname__)
    def test_docstrings(self, obj):
        assert isinstance(obj.__doc__, str) and obj.__doc__.strip()
        assert inspect.getdoc(obj) == inspect.cleandoc(obj.__doc__)

    def test_help_lists_methods_with_signatures_and_docs(self):
        text = pydoc.plain(pydoc.render_doc(Lockable))
        for line in [
            "acquire(self, block=True, timeout=None)",
            "release(self)",
            "locked(method)",
            inspect.getdoc(Lockable).splitlines()[0],
            inspect.getdoc(Lockable.acquire).splitlines()[0],
            inspect.getdoc(Lockable.release).splitlines()[0],
            inspect.getdoc(Lockable.locked).splitlines()[0],
        ]:
            assert line in text
        # Long signatures are folded over several lines from 3.13 on.
        assert re.search(r"__init__\([\s|]*self,[\s|]*\*,[\s|]*lock=<bound method BaseContext\.RLock", text)
        meta = pydoc.plain(pydoc.render_doc(LockableMeta))
        assert "ignore(obj)" in meta and "__new__(cls, name, bases, attrs)" in meta
        assert inspect.getdoc(LockableMeta.ignore).splitlines()[0] in meta
        module = pydoc.plain(pydoc.render_doc(synchronize))
        assert "locked(method)" in module and "class LockableMeta(builtins.type)" in module

    @pytest.mark.parametrize("kind", ["Lockable.locked", "locked"])
    def test_help_of_a_class_shows_wrapped_methods_like_the_originals(self, kind):
        C = type("C", (), {"bare": wrap(kind, _bare), "__module__": __name__})
        text = pydoc.plain(pydoc.render_doc(C))
        assert "bare(self, x: int, *rest, flag: bool = False, **extra) -> str" in text
        assert "The wrapped method." in text


class TestWrapperMetadata:
    @pytest.mark.parametrize("kind", ["Lockable.locked", "locked"])
    def test_functools_wraps_metadata_is_copied(self, kind):
        def method(self, x: int) -> str:
            """Docs of the method."""

        method.custom = "copied"
        if sys.version_info >= (3, 12):
            method.__type_params__ = (typing.TypeVar("T"),)
        wrapper = wrap(kind, method)
        assert wrapper is not method
        assert wrapper.__name__ == "method"
        assert wrapper.__qualname__ == method.__qualname__
        assert wrapper.__doc__ == "Docs of the method."
        assert wrapper.__module__ == __name__
        assert wrapper.__wrapped__ is method
        assert wrapper.__annotations__ == {"x": int, "return": str}
        assert wrapper.custom == "copied"
        if sys.version_info >= (3, 12):
            assert wrapper.__type_params__ == method.__type_params__
        assert wrapper.__code__.co_name == "_wrapped"
        # a closure over the method, as the nested def it stands for
        assert wrapper.__code__.co_freevars == ("method",)
        assert wrapper.__code__.co_flags & inspect.CO_NESTED
        assert [cell.cell_contents for cell in wrapper.__closure__] == [method]

    @pytest.mark.parametrize(
        "kind, qualname",
        [("Lockable.locked", "Lockable.locked.<locals>._wrapped"), ("locked", "locked.<locals>._wrapped")],
    )
    def test_wrapper_of_a_nameless_object_keeps_its_own_names(self, kind, qualname):
        wrapper = wrap(kind, 5)
        assert wrapper.__name__ == "_wrapped"
        assert wrapper.__qualname__ == qualname
        assert wrapper.__module__ == "orbex.async_.synchronize"
        assert wrapper.__wrapped__ == 5
        assert wrapper.__doc__ == int.__doc__

    @pytest.mark.parametrize("kind", ["Lockable.locked", "locked"])
    def test_wrapper_signatures(self, kind):
        C = type("C", (Lockable,), {"bare": wrap(kind, _bare)})
        assert str(inspect.signature(C.bare)) == str(inspect.signature(_bare))
        assert str(inspect.signature(C().bare)) == "(x: int, *rest, flag: bool = False, **extra) -> str"
        unwrapped = inspect.signature(C.bare, follow_wrapped=False)
        assert list(unwrapped.parameters) == ["self", "args", "kwargs"]
        assert [p.kind for p in unwrapped.parameters.values()] == [
            inspect.Parameter.POSITIONAL_OR_KEYWORD,
            inspect.Parameter.VAR_POSITIONAL,
            inspect.Parameter.VAR_KEYWORD,
        ]

    def test_wrappers_of_each_way_are_distinct_objects(self):
        a, b = locked(_bare), locked(_bare)
        assert a is not b and a.__wrapped__ is b.__wrapped__ is _bare
        assert Meta.__dict__["run"].__code__.co_name == "_wrapped"


class TestTracebacks:
    @pytest.mark.parametrize("kind", ["Lockable.locked", "locked", "LockableMeta"])
    def test_traceback_through_a_locked_method_names_the_wrapper(self, kind):
        def explode(self):
            raise ValueError("deep")

        if kind == "LockableMeta":
            C = LockableMeta("C", (), {"explode": explode})
        else:
            C = type("C", (Lockable,), {"explode": wrap(kind, explode)})
        with pytest.raises(ValueError) as info:
            C().explode()
        names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
        assert names[-2:] == ["_wrapped", "explode"]

    def test_traceback_from_a_module_function(self):
        with pytest.raises(AttributeError) as info:
            Lockable.acquire(object())
        assert traceback.extract_tb(info.value.__traceback__)[-1].name == "acquire"

    def test_bad_call_leaves_no_frame_of_the_callee(self):
        # As for a Python function: binding fails before the body starts.
        with pytest.raises(TypeError) as info:
            Lockable.acquire()
        assert [f.name for f in traceback.extract_tb(info.value.__traceback__)][-1] != "acquire"


PICKLED = [Lockable.acquire, Lockable.release, Lockable.__init__, Lockable.locked, locked, LockableMeta.ignore,
           LockableMeta.__new__, Lockable, LockableMeta, Counter.bump, Meta.run]


class TestFunctionObjects:
    @pytest.mark.parametrize("obj", PICKLED, ids=lambda o: o.__qualname__)
    def test_pickled_by_reference(self, obj):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(obj, protocol)) is obj

    @pytest.mark.parametrize("obj", PICKLED, ids=lambda o: o.__qualname__)
    def test_copies_are_the_object_itself(self, obj):
        assert copy.copy(obj) is obj and copy.deepcopy(obj) is obj

    def test_pickled_bound_method_binds_again(self):
        obj = Counter(lock=NullLock)
        obj.tag = "me"
        clone = pickle.loads(pickle.dumps(obj.bump))
        assert clone.__func__ is Counter.bump and clone.__self__.tag == "me"
        assert clone(5) == 5

    @pytest.mark.parametrize(
        "obj, qualname",
        [(Lockable.acquire, "Lockable.acquire"), (locked, "locked"), (Counter.bump, "Counter.bump"),
         (LockableMeta.__new__, "LockableMeta.__new__")],
    )
    def test_repr(self, obj, qualname):
        assert re.fullmatch(rf"<function {re.escape(qualname)} at 0x[0-9a-f]+>", repr(obj))

    def test_binding(self):
        obj = Lockable()
        bound = obj.acquire
        assert isinstance(bound, types.MethodType)
        assert bound.__self__ is obj and bound.__func__ is Lockable.acquire
        assert Lockable.acquire.__get__(None, Lockable) is Lockable.acquire
        assert Lockable.acquire.__get__(obj).__self__ is obj
        assert Lockable.__dict__["locked"].__func__ is Lockable.locked
        assert obj.locked is Lockable.locked
        assert LockableMeta.__dict__["__new__"].__func__ is LockableMeta.__new__
        assert Counter().bump.__func__ is Counter.bump

    def test_code_objects_describe_the_parameters(self):
        code = Lockable.acquire.__code__
        assert (code.co_name, code.co_argcount, code.co_varnames) == ("acquire", 3, ("self", "block", "timeout"))
        code = Lockable.__init__.__code__
        assert (code.co_argcount, code.co_kwonlyargcount, code.co_varnames) == (1, 1, ("self", "lock"))
        assert code.co_qualname == "Lockable.__init__"
        wrapper = Counter.bump.__code__
        assert wrapper.co_flags & inspect.CO_VARARGS and wrapper.co_flags & inspect.CO_VARKEYWORDS

    def test_function_attributes(self):
        assert Lockable.acquire.__defaults__ == (True, None)
        assert Lockable.acquire.__kwdefaults__ is None
        assert Lockable.__init__.__defaults__ is None
        assert Lockable.__init__.__kwdefaults__ == {"lock": FORK.RLock}
        assert locked.__defaults__ is None and locked.__kwdefaults__ is None
        assert Lockable.acquire.__globals__ is vars(synchronize)
        assert Lockable.acquire.__module__ == "orbex.async_.synchronize"
        assert Lockable.acquire.__name__ == "acquire"
        assert Lockable.acquire.__annotations__ == {}

    @pytest.mark.parametrize(
        "defaults, expected",
        [((False, 3), {"block": False, "timeout": 3}), ((9,), {"block": True, "timeout": 9})],
    )
    def test_replaced_defaults_are_used_by_the_next_call(self, monkeypatch, defaults, expected):
        seen = []

        class Lock:
            def acquire(self, **kwargs):
                seen.append(kwargs)
                return True

        obj = Lockable(lock=Lock)
        monkeypatch.setattr(Lockable.acquire, "__defaults__", defaults)
        obj.acquire(**({"block": True} if len(defaults) == 1 else {}))
        assert seen == [expected]

    def test_removed_defaults_make_the_parameters_required(self, monkeypatch):
        monkeypatch.setattr(Lockable.acquire, "__defaults__", None)
        with pytest.raises(TypeError, match=r"^Lockable\.acquire\(\) missing 2 required positional arguments: "
                                            r"'block' and 'timeout'$"):
            Lockable().acquire()

    def test_replaced_keyword_defaults_are_used_by_the_next_call(self, monkeypatch):
        monkeypatch.setitem(Lockable.__init__.__kwdefaults__, "lock", lambda: "changed in place")
        assert Lockable().__lock__ == "changed in place"
        monkeypatch.setattr(Lockable.__init__, "__kwdefaults__", {"lock": lambda: "custom"})
        assert Lockable().__lock__ == "custom"
        monkeypatch.setattr(Lockable.__init__, "__kwdefaults__", None)
        with pytest.raises(TypeError, match=r"^Lockable\.__init__\(\) missing 1 required keyword-only argument: 'lock'$"):
            Lockable()

    def test_function_type_names_its_module_as_the_interpreters_does(self):
        native, python = type(Lockable.acquire), types.FunctionType
        assert (native.__module__, native.__name__, repr(native)) == (python.__module__, python.__name__, repr(python))

        def pickled(t):
            try:
                pickle.dumps(t)
            except Exception as e:  # noqa: BLE001 - the failure is the outcome
                return type(e), str(e)

        assert pickled(native) == pickled(python)

    def test_module_attribute_reads_writes_and_deletes_like_a_functions(self):
        def python(self):
            pass

        native = locked(python)
        for f in (python, native):
            assert f.__module__ == __name__
            f.__module__ = 5
            assert f.__module__ == 5 and "__module__" not in vars(f)
            del f.__module__
            assert f.__module__ is None
        assert Lockable.acquire.__module__ == "orbex.async_.synchronize"

    @pytest.mark.parametrize(
        "attr, value",
        [("__defaults__", [1]), ("__kwdefaults__", (1,)), ("__name__", 5), ("__qualname__", None),
         ("__annotations__", 3)],
    )
    def test_attribute_types_are_checked_like_a_functions(self, attr, value):
        def reference():
            pass

        with pytest.raises(TypeError) as expected:
            setattr(reference, attr, value)
        with pytest.raises(TypeError) as got:
            setattr(locked(reference), attr, value)
        assert str(got.value) == str(expected.value)
