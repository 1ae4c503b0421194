"""ChildLabor, the worker of a parallel call, and the module around it: what
a forked child sends back for every way its target can end, what it logs,
how the worker describes its work, and how it rejects bad input."""

import collections
import functools
import gc
import inspect
import itertools
import logging
import multiprocessing
import os
import signal
import sys
import time
from types import MappingProxyType, SimpleNamespace

import pytest

from fanrun_helpers import FORK, child_log, children  # noqa: F401  (fixtures)
from orbex.async_ import exceptions, fanrun
from orbex.async_.exceptions import RemoteTraceback
from orbex.async_.fanrun import ChildLabor, ChildWork
from orbex.log import managed_handlers
from orbex.tribo.signals import TerminateStepSignal


def add_one(x):
    return x + 1


def echo(*args, **kwargs):
    return args, kwargs


def fail(*args, **kwargs):
    raise ValueError("boom", *args)


def halt():
    raise TerminateStepSignal("halt here")


def produce(value):
    return value


def exit_with(code):
    sys.exit(code)


def interrupt():
    raise KeyboardInterrupt


def return_lambda():
    return lambda: 0


class CallableThing:
    def __call__(self):
        return "called"

    def __repr__(self):
        return "<CallableThing>"


class Method:
    def meth(self):
        pass


# ---- module surface ----------------------------------------------------------


class TestModuleSurface:
    NAMES = [
        "os", "time", "signal", "logging", "inspect", "itertools", "functools", "namedtuple",
        "ExceptionWithTraceback", "managed_handlers", "multiprocessing", "__pcall_infra__",
        "logger", "ChildWork", "ChildLabor", "Pcall",
    ]  # fmt: skip

    def test_names_in_binding_order_after_module_attributes(self):
        names = list(vars(fanrun))
        start = names.index("os")
        assert names[start:] == self.NAMES
        assert all(n.startswith("__") and n.endswith("__") for n in names[:start])
        assert fanrun.__doc__ is None

    @pytest.mark.parametrize(
        ("name", "expected"),
        [
            ("os", os), ("time", time), ("signal", signal), ("logging", logging), ("inspect", inspect),
            ("itertools", itertools), ("functools", functools), ("namedtuple", collections.namedtuple),
            ("ExceptionWithTraceback", exceptions.ExceptionWithTraceback),
            ("managed_handlers", managed_handlers),
            ("multiprocessing", multiprocessing.get_context("fork")),
            ("logger", logging.getLogger("orbex.async_.fanrun")),
        ],
    )  # fmt: skip
    def test_bound_objects(self, name, expected):
        assert getattr(fanrun, name) is expected

    def test_multiprocessing_is_the_fork_context(self):
        assert fanrun.multiprocessing is not multiprocessing
        assert fanrun.multiprocessing.get_start_method() == "fork"
        assert ChildLabor.__bases__ == (fanrun.multiprocessing.Process,)
        assert fanrun.__pcall_infra__ is True
        assert fanrun.logger.name == "orbex.async_.fanrun"

    def test_child_work_is_a_module_level_namedtuple(self):
        import pickle

        assert ChildWork._fields == ("target", "args", "kwargs")
        assert ChildWork.__module__ == "orbex.async_.fanrun"
        work = ChildWork("f", "()", "{}")
        assert pickle.loads(pickle.dumps(work)) == work

    def test_class_and_methods_introspect_like_python(self):
        assert ChildLabor.__module__ == "orbex.async_.fanrun"
        assert ChildLabor.__qualname__ == "ChildLabor"
        assert ChildLabor.__doc__
        for name, sig in [
            ("__init__", "(self, index, queue, *args, **kwargs)"),
            ("_get_steps", "(self)"),
            ("run", "(self)"),
        ]:
            method = vars(ChildLabor)[name]
            assert str(inspect.signature(method)) == sig
            assert method.__qualname__ == f"ChildLabor.{name}"
            assert method.__doc__
        assert str(inspect.signature(ChildLabor)) == "(index, queue, *args, **kwargs)"


# ---- construction ----------------------------------------------------------


def partial_of_partial():
    inner = functools.partial(add_one, 1)
    inner.tag = "keeps it from being flattened into the outer one"
    return functools.partial(inner), str(inner)


class PartialSubclass(functools.partial):
    pass


class TestWorkDescription:
    @pytest.mark.parametrize(
        "make_target",
        [
            pytest.param(lambda: (add_one, "add_one"), id="function"),
            pytest.param(lambda: (functools.partial(add_one, 1), "add_one"), id="partial"),
            pytest.param(lambda: (PartialSubclass(add_one), "add_one"), id="partial-subclass"),
            pytest.param(partial_of_partial, id="partial-of-partial-one-level"),
            pytest.param(lambda: (CallableThing(), "<CallableThing>"), id="instance-without-name"),
            pytest.param(lambda: (Method().meth, "meth"), id="bound-method"),
            pytest.param(lambda: (len, "len"), id="builtin"),
            pytest.param(lambda: (dict, "dict"), id="class"),
            pytest.param(lambda: (None, "None"), id="no-target"),
        ],
    )
    def test_target_name(self, make_target):
        target, expected = make_target()
        work = ChildLabor(0, None, target=target)._work
        assert type(work) is ChildWork
        assert work.target == expected

    @pytest.mark.parametrize(
        ("process_kwargs", "args", "kwargs"),
        [
            ({}, "()", "{}"),
            ({"args": (1, "a"), "kwargs": {"k": [1]}}, "(1, 'a')", "{'k': [1]}"),
            ({"args": [1, 2]}, "(1, 2)", "{}"),
            ({"args": lambda: iter("xy")}, "('x', 'y')", "{}"),
        ],
    )
    def test_args_and_kwargs_as_the_process_keeps_them(self, process_kwargs, args, kwargs):
        process_kwargs = {k: v() if callable(v) else v for k, v in process_kwargs.items()}  # a fresh iterator
        work = ChildLabor(0, None, target=add_one, **process_kwargs)._work
        assert (work.args, work.kwargs) == (args, kwargs)

    def test_keyword_construction_matches_positional(self):
        q = object()
        by_keyword = ChildLabor(index=4, queue=q, target=add_one, args=(1,), kwargs={"k": 2})
        by_position = ChildLabor(4, q, None, add_one, None, (1,), {"k": 2})
        for p in (by_keyword, by_position):
            assert p._index == 4 and p._queue is q
            assert p._target is add_one and p._args == (1,) and p._kwargs == {"k": 2}
            assert p._work == ChildWork("add_one", "(1,)", "{'k': 2}")

    def test_process_arguments_pass_through(self):
        p = ChildLabor(1, None, target=add_one, name="worker-one", daemon=True)
        assert (p.name, p.daemon) == ("worker-one", True)

    def test_subclass_initialises_through_super(self):
        class Worker(ChildLabor):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self.extra = True

        p = Worker(2, None, target=add_one)
        assert (p._index, p._work.target, p.extra) == (2, "add_one", True)


class NameRaises:
    def __init__(self, exc_type, message):
        self.exc_type, self.message = exc_type, message

    @property
    def __name__(self):
        raise self.exc_type(self.message)  # a fresh one each time: a raised one keeps its traceback

    def __call__(self):
        pass

    def __str__(self):
        return "name-raises"


class StrRaises:
    def __call__(self):
        pass

    def __str__(self):
        raise RuntimeError("no text for you")


class TestBadInput:
    @pytest.mark.parametrize(
        ("args", "kwargs", "message"),
        [
            ((), {}, "ChildLabor.__init__() missing 2 required positional arguments: 'index' and 'queue'"),
            ((0,), {}, "ChildLabor.__init__() missing 1 required positional argument: 'queue'"),
            ((), {"queue": None}, "ChildLabor.__init__() missing 1 required positional argument: 'index'"),
            ((0, None), {"index": 1}, "ChildLabor.__init__() got multiple values for argument 'index'"),
        ],
    )
    def test_own_parameters(self, args, kwargs, message):
        with pytest.raises(TypeError) as excinfo:
            ChildLabor(*args, **kwargs)
        assert str(excinfo.value) == message

    @pytest.mark.parametrize(
        ("args", "kwargs"),
        [
            ((), {"bogus": 1}),
            ((), {"group": "x"}),
            ((), {"args": 5}),
            ((), {"kwargs": 5}),
            ((None, None, None, (), {}, "one too many"), {}),
        ],
    )
    def test_what_process_rejects_is_raised_as_process_raises_it(self, args, kwargs):
        with pytest.raises(BaseException) as expected:
            FORK.Process(*args, **kwargs)
        with pytest.raises(type(expected.value)) as excinfo:
            ChildLabor(0, None, *args, **kwargs)
        assert str(excinfo.value) == str(expected.value)

    @pytest.mark.parametrize(
        ("target", "outcome"),
        [
            pytest.param(NameRaises(ValueError, "bad name"), ValueError, id="name-raises-valueerror"),
            pytest.param(NameRaises(AttributeError, "no name"), "name-raises", id="name-raises-attributeerror"),
            pytest.param(StrRaises(), RuntimeError, id="str-raises"),
        ],
    )
    def test_target_description_errors(self, target, outcome):
        if isinstance(outcome, str):
            assert ChildLabor(0, None, target=target)._work.target == outcome
        else:
            with pytest.raises(outcome):
                ChildLabor(0, None, target=target)

    @pytest.mark.parametrize(
        "construct",
        [
            pytest.param(lambda t, a, k, q: ChildLabor(0, q, None, t, None, (a,), {"k": k}), id="positional"),
            pytest.param(
                lambda t, a, k, q: ChildLabor(index=a, queue=q, target=t, args=(a,), kwargs={"k": k}, name="n"),
                id="keywords",
            ),
            pytest.param(lambda t, a, k, q: ChildLabor(0, q, target=functools.partial(t, a), kwargs={"k": k}),
                         id="partial"),
            pytest.param(lambda t, a, k, q: ChildLabor(index=a), id="missing-queue"),
            pytest.param(lambda t, a, k, q: ChildLabor(a, q, index=k), id="duplicate-index"),
            pytest.param(lambda t, a, k, q: ChildLabor(a, q, target=t, bogus=k), id="process-rejects"),
            pytest.param(lambda t, a, k, q: ChildLabor(a, q, target=NameRaises(ValueError(k))), id="name-raises"),
        ],
    )  # fmt: skip
    def test_constructing_many_keeps_no_references(self, construct):
        target, arg, kwvalue, queue = CallableThing(), object(), object(), object()
        watched = (target, arg, kwvalue, queue)
        gc.collect()
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(2000):
            try:
                construct(target, arg, kwvalue, queue)
            except Exception:
                pass
        gc.collect()
        assert [sys.getrefcount(o) for o in watched] == before


# ---- what a child sends back ---------------------------------------------------


class TestRecords:
    @pytest.mark.parametrize("value", [42, None, (1, 2), ("only",), {"k": [1, 2]}, ValueError("returned")])
    def test_returned_value_is_the_third_item(self, children, value):
        (record,) = children.run(children.labor(3, target=produce, args=(value,)))
        assert len(record) == 3
        assert record[:2] == (3, True) and record[1] is True
        assert type(record[2]) is type(value) and repr(record[2]) == repr(value)

    def test_keyword_constructed_worker_runs_the_same(self, children):
        p = ChildLabor(index=0, queue=children.queue, target=add_one, args=(1,))
        assert children.run(p) == [(0, True, 2)]

    @pytest.mark.parametrize(
        ("change", "success", "outcome"),
        [
            pytest.param({"_args": [2, 3]}, True, ((2, 3), {}), id="args-list"),
            pytest.param({"_kwargs": MappingProxyType({"k": 1})}, True, ((), {"k": 1}), id="kwargs-mapping"),
            pytest.param({"_target": None}, False, "'NoneType' object is not callable", id="no-target"),
            pytest.param({"_kwargs": None}, False, "argument after ** must be a mapping, not NoneType",
                         id="kwargs-none"),
            pytest.param({"_args": 5}, False, "argument after * must be an iterable, not int", id="args-int"),
        ],
    )  # fmt: skip
    def test_call_shapes(self, children, change, success, outcome):
        p = children.labor(target=echo)
        for name, value in change.items():
            setattr(p, name, value)
        ((index, flag, result),) = children.run(p)
        assert (index, flag) == (0, success)
        if success:
            assert result == outcome
        else:
            assert type(result) is TypeError and outcome in str(result)

    def test_no_target_given(self, children, child_log):
        ((index, flag, result),) = children.run(children.labor(5))
        assert (index, flag, type(result)) == (5, False, TypeError)
        assert [e["msg"] for e in child_log.entries()] == [
            "Caught error while executing target in child process-5:\n  target = None\n  args = ()\n  kwargs = {}\n\n"
        ]

    def test_raising_target_arrives_as_itself_with_child_traceback(self, children):
        ((index, flag, result),) = children.run(children.labor(0, target=fail, args=(1,)))
        assert (index, flag) == (0, False)
        assert type(result) is ValueError and result.args == ("boom", 1)
        assert isinstance(result.__cause__, RemoteTraceback)
        text = str(result.__cause__)
        assert text.startswith("Traceback (most recent call last):")
        # The worker's own frame, then the target's, as in a Python traceback.
        assert 0 < text.index(", in run") < text.index(", in fail")
        assert text.rstrip().endswith("ValueError: ('boom', 1)")

    def test_terminate_signal_is_flagged_2_and_not_logged(self, children, child_log):
        ((index, flag, result),) = children.run(children.labor(1, target=halt))
        assert (index, flag) == (1, 2)
        assert type(flag) is int and flag is not True
        assert type(result) is TerminateStepSignal and result.args == ("halt here",)
        assert ", in halt" in str(result.__cause__)
        assert child_log.entries() == []

    @pytest.mark.parametrize(
        ("target", "args", "exitcode"),
        [
            pytest.param(exit_with, (None,), 0, id="sys.exit()"),
            pytest.param(exit_with, (3,), 3, id="sys.exit(3)"),
            pytest.param(interrupt, (), 1, id="keyboard-interrupt"),
            pytest.param(return_lambda, (), 1, id="unpicklable-return"),
        ],
    )
    def test_child_ends_without_a_record(self, children, child_log, target, args, exitcode):
        p = children.labor(target=target, args=args)
        assert children.run(p) == []
        assert p.exitcode == exitcode
        assert child_log.entries() == []


# ---- what a child logs ---------------------------------------------------------


class TestLogging:
    @pytest.mark.parametrize(
        ("index", "target", "args", "kwargs", "message"),
        [
            (0, fail, (1,), {},
             "Caught error while executing target in child process-0:\n  target = fail\n  args = (1,)\n  kwargs = {}\n\n"),
            (7, functools.partial(fail, "x"), ("a",), {"k": 2},
             "Caught error while executing target in child process-7:\n"
             "  target = fail\n  args = ('a',)\n  kwargs = {'k': 2}\n\n"),
        ],
    )  # fmt: skip
    def test_message_logged_while_handling_the_error(self, children, child_log, index, target, args, kwargs, message):
        children.run(children.labor(index, target=target, args=args, kwargs=kwargs))
        ((entry),) = child_log.entries()
        assert entry["msg"] == message
        # Logged inside the handler: the traceback is the target's error.
        assert ", in run" in entry["tb"] and ", in fail" in entry["tb"]
        assert entry["tb"].rstrip().splitlines()[-1].startswith("ValueError: ('boom'")

    def test_goes_to_the_module_logger_at_error_with_traceback(self, children, tmp_path):
        path = tmp_path / "real.log"
        handler = logging.FileHandler(path)
        handler.setFormatter(logging.Formatter("%(name)s|%(levelname)s|%(message)s"))
        logger = logging.getLogger("orbex.async_.fanrun")
        logger.addHandler(handler)
        try:
            children.run(children.labor(0, target=fail, args=(1,)))
        finally:
            logger.removeHandler(handler)
            handler.close()
        text = path.read_text()
        head = (
            "orbex.async_.fanrun|ERROR|Caught error while executing target in child process-0:\n"
            "  target = fail\n  args = (1,)\n  kwargs = {}\n\n"
        )
        assert text.startswith(head + "Traceback (most recent call last):\n")
        assert text.rstrip().endswith("ValueError: ('boom', 1)")

    def test_logger_failure_escapes_chained_to_the_target_error(self, monkeypatch):
        # Run in this process so that what escapes run() can be inspected.
        class BrokenLogger:
            def exception(self, msg):
                raise KeyError("logger broke")

        monkeypatch.setattr(fanrun, "logger", BrokenLogger())
        queue = SimpleNamespace(put=lambda record: pytest.fail(f"nothing may be put, got {record!r}"))
        p = ChildLabor(0, queue, target=fail, args=(1,))
        try:
            raise IndexError("handled by the caller")
        except IndexError as caught:
            outer = caught
            with pytest.raises(KeyError) as excinfo:
                p.run()
            # The caller's own handled exception is back once run() is left.
            assert sys.exc_info()[1] is outer
        target_error = excinfo.value.__context__
        assert type(target_error) is ValueError and target_error.args == ("boom", 1)
        assert target_error.__context__ is outer


# ---- module globals are looked up when used ------------------------------------


class TestGlobalsLookedUpAtUse:
    def test_child_work(self, monkeypatch):
        monkeypatch.setattr(fanrun, "ChildWork", lambda *fields: ("patched",) + fields)
        assert ChildLabor(0, None, target=add_one, args=(1,))._work == ("patched", "add_one", "(1,)", "{}")

    def test_functools(self, monkeypatch):
        class Wrapper:
            func = add_one

            def __call__(self):
                pass

            def __str__(self):
                return "wrapper"

        real_partial = functools.partial(add_one, 1)
        monkeypatch.setattr(fanrun, "functools", SimpleNamespace(partial=Wrapper))
        assert ChildLabor(0, None, target=Wrapper())._work.target == "add_one"
        assert ChildLabor(0, None, target=real_partial)._work.target == str(real_partial)

    def test_exception_with_traceback(self, children, monkeypatch):
        monkeypatch.setattr(fanrun, "ExceptionWithTraceback", lambda e: ("wrapped", repr(e)))
        monkeypatch.setattr(fanrun, "logger", SimpleNamespace(exception=lambda msg: None))
        records = children.run(children.labor(0, target=fail, args=(1,)), children.labor(1, target=halt))
        assert records == [
            (0, False, ("wrapped", "ValueError('boom', 1)")),
            (1, 2, ("wrapped", "TerminateStepSignal('halt here')")),
        ]

    def test_missing_global_is_a_name_error(self, monkeypatch):
        monkeypatch.delattr(fanrun, "ChildWork")
        with pytest.raises(NameError, match="name 'ChildWork' is not defined"):
            ChildLabor(0, None, target=add_one)
