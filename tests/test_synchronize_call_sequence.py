"""Every step a locked call makes on the instance and its lock, in order,
compared with the Python version: each read of `__lock__`, each lookup of
`acquire` and `release`, and the arguments they get (a lock written in
Python sees block=False as a keyword). A faster path that skipped or
reordered a step shows here as a different sequence."""

import multiprocessing

import pytest

from orbex.async_ import synchronize
from sync_helpers import KINDS, reference

FORK = multiprocessing.get_context("fork")


class RecordingLock:
    """A lock written in Python that records what is done to it."""

    def __init__(self, log, free=True):
        self.log, self.free = log, free

    def __getattribute__(self, name):
        if name in ("acquire", "release"):
            object.__getattribute__(self, "log").append(("lookup", name))
        return object.__getattribute__(self, name)

    def acquire(self, *args, **kwargs):
        self.log.append(("acquire", args, kwargs))
        return self.free or not kwargs.get("block", args[0] if args else True) is False

    def release(self, *args, **kwargs):
        self.log.append(("release", args, kwargs))


def subject(api, kind, body):
    """A class locked the way `kind` locks, made with the module `api`."""

    def method(self, *args, **kwargs):
        return body(self, *args, **kwargs)

    if kind == "Lockable.locked":
        return type("Subject", (api.Lockable,), {"method": api.Lockable.locked(method)})
    if kind == "locked":
        return type("Subject", (), {"method": api.locked(method)})
    return api.LockableMeta("Subject", (), {"method": method})


def new(cls, lock):
    obj = cls.__new__(cls)
    obj.__lock__ = lock
    return obj


def plain(api, kind, log):
    obj = new(subject(api, kind, lambda self, x: log.append(("method", x)) or x), RecordingLock(log))
    return [obj.method(1), obj.method(x=2)]


def contended(api, kind, log):
    obj = new(subject(api, kind, lambda self: "ran"), RecordingLock(log, free=False))
    return obj.method()


def raising(api, kind, log):
    def body(self):
        raise ValueError("boom")

    obj = new(subject(api, kind, body), RecordingLock(log))
    with pytest.raises(ValueError, match="boom"):
        obj.method()


def lock_replaced_inside(api, kind, log):
    def body(self):
        self.__lock__ = RecordingLock(log)
        log.append("replaced")

    obj = new(subject(api, kind, body), RecordingLock(log))
    obj.method()


def lock_property(api, kind, log):
    lock = RecordingLock(log)

    def read(self):
        log.append(("read", "__lock__"))
        return lock

    cls = subject(api, kind, lambda self: "ran")
    watched = type("Watched", (cls,), {"__lock__": property(read, lambda self, value: None)})
    return watched.__new__(watched).method()


def dict_replaced(api, kind, log):
    cls = subject(api, kind, lambda self: "ran")
    obj = new(cls, RecordingLock(log))
    first = obj.method()
    obj.__dict__ = {"__lock__": RecordingLock(log)}
    log.append("dict replaced")
    return [first, obj.method()]


def acquire_patched_on_class(api, kind, log):
    lock = FORK.RLock()

    class Patched(type(lock)):
        def acquire(self, *args, **kwargs):
            log.append(("patched acquire", args, kwargs))
            return self._semlock.acquire(*args, **kwargs)

    lock.__class__ = Patched
    del lock.acquire  # the instance binding the semaphore's method hides the class's
    obj = new(subject(api, kind, lambda self: "ran"), lock)
    return obj.method()


def acquire_replaced_on_instance(api, kind, log):
    lock = FORK.RLock()
    real = lock.acquire

    def acquire(*args, **kwargs):
        log.append(("replaced acquire", args, kwargs))
        return real(*args, **kwargs)

    lock.acquire = acquire
    obj = new(subject(api, kind, lambda self: "ran"), lock)
    return obj.method()


def missing_lock(api, kind, log):
    obj = subject(api, kind, lambda self: "ran").__new__(subject(api, kind, lambda self: "ran"))
    if kind == "Lockable.locked":
        with pytest.raises(AttributeError) as error:
            obj.method()
        return type(error.value), "__lock__" in str(error.value)
    return obj.method(), type(obj.__lock__) is type(FORK.RLock())


def alternating_classes(api, kind, log):
    a = new(subject(api, kind, lambda self: "a"), RecordingLock(log))
    b = new(subject(api, kind, lambda self: "b"), RecordingLock(log))
    return [obj.method() for obj in (a, b, a, b)]


CASES = [
    plain,
    contended,
    raising,
    lock_replaced_inside,
    lock_property,
    dict_replaced,
    acquire_patched_on_class,
    acquire_replaced_on_instance,
    missing_lock,
    alternating_classes,
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", CASES, ids=lambda case: case.__name__)
def test_steps_are_those_of_the_python_version(case, kind):
    def run(api):
        log = []
        return case(api, kind, log), log

    assert run(synchronize) == run(reference)
