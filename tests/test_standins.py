import multiprocessing
import pickle
import threading

import pytest

from orbex.async_.exceptions import ExceptionWithTraceback, RemoteTraceback, UnpicklableRemoteError
from orbex.log import managed_handlers
from orbex.tribo.signals import TerminateStepSignal, TriboStepFailedSignal


class NeedsTwoArgs(Exception):
    # Pickles, but cannot be rebuilt from its args in the receiving process.
    def __init__(self, code, detail):
        super().__init__(f"code {code}: {detail}")
        self.code = code


def _raise_in_deep_helper(exc):
    raise exc


def wrap_while_handling(exc):
    try:
        _raise_in_deep_helper(exc)
    except BaseException as caught:
        return ExceptionWithTraceback(caught)


def child_reports_failure(queue, make_exc):
    queue.put((False, wrap_while_handling(make_exc())))


def make_local_class_exc():
    class LocalError(Exception):
        def __init__(self, what):
            super().__init__(f"local failure about {what}")

    return LocalError("widgets")


PICKLABLE = [
    pytest.param(lambda: ValueError("bad value", 3), id="builtin-with-args"),
    pytest.param(lambda: TriboStepFailedSignal("step 4 diverged"), id="step-failed"),
    pytest.param(lambda: TerminateStepSignal("stop now"), id="terminate-baseexception"),
    pytest.param(lambda: KeyError("missing"), id="keyerror"),
]

UNPICKLABLE = [
    pytest.param(lambda: ValueError(lambda: 0), "ValueError", "<function", id="lambda-in-args"),
    pytest.param(lambda: RuntimeError("held", threading.Lock()), "RuntimeError", "held", id="lock-in-args"),
    pytest.param(lambda: NeedsTwoArgs(7, "overheated"), "NeedsTwoArgs", "code 7: overheated", id="custom-init"),
    pytest.param(make_local_class_exc, "LocalError", "local failure about widgets", id="local-class"),
]


def run_in_forked_child(make_exc):
    ctx = multiprocessing.get_context("fork")
    queue = ctx.SimpleQueue()
    proc = ctx.Process(target=child_reports_failure, args=(queue, make_exc))
    proc.start()
    try:
        ok, result = queue.get()
        proc.join(timeout=30)
        assert proc.exitcode == 0
    finally:
        if proc.is_alive():
            proc.terminate()
        proc.join()
        queue.close()
    assert ok is False
    return result


def assert_carries_child_traceback(exc):
    assert isinstance(exc.__cause__, RemoteTraceback)
    text = str(exc.__cause__)
    assert "Traceback (most recent call last)" in text
    assert "_raise_in_deep_helper" in text


@pytest.mark.parametrize("make_exc", PICKLABLE)
@pytest.mark.parametrize("transport", ["pickle", "fork-queue"])
def test_exception_arrives_as_itself_with_child_traceback(make_exc, transport):
    original = make_exc()
    if transport == "pickle":
        result = pickle.loads(pickle.dumps(wrap_while_handling(make_exc())))
    else:
        result = run_in_forked_child(make_exc)

    assert type(result) is type(original)
    assert result.args == original.args
    assert_carries_child_traceback(result)
    # The parent re-raises it as is; that must work and keep the cause.
    with pytest.raises(type(original)) as excinfo:
        raise result
    assert excinfo.value.__cause__ is result.__cause__


@pytest.mark.parametrize(("make_exc", "type_name", "message"), UNPICKLABLE)
@pytest.mark.parametrize("transport", ["pickle", "fork-queue"])
def test_unpicklable_exception_arrives_named(make_exc, type_name, message, transport):
    if transport == "pickle":
        result = pickle.loads(pickle.dumps(wrap_while_handling(make_exc())))
    else:
        result = run_in_forked_child(make_exc)

    assert isinstance(result, UnpicklableRemoteError)
    assert type_name in str(result)
    assert message in str(result)
    assert_carries_child_traceback(result)


def test_terminate_signal_slips_past_exception_handlers():
    result = pickle.loads(pickle.dumps(wrap_while_handling(TerminateStepSignal("halt"))))
    with pytest.raises(TerminateStepSignal):
        try:
            raise result
        except Exception:
            pytest.fail("TerminateStepSignal must not be caught as an Exception")


def test_consolidate_next_forked_logfile_is_a_context_manager():
    with managed_handlers.tasklog.consolidate_next_forked_logfile():
        entered = True
    assert entered
