"""Shared pieces of the synchronize tests."""

import types

from orbex.async_.synchronize import Lockable, LockableMeta, locked

KINDS = ["Lockable.locked", "locked", "LockableMeta"]


def make_class(kind, **methods):
    """A class whose given methods are locked the way `kind` locks them."""
    if kind == "Lockable.locked":
        return type("Subject", (Lockable,), {k: Lockable.locked(f) for k, f in methods.items()})
    if kind == "locked":
        return type("Subject", (), {k: locked(f) for k, f in methods.items()})
    return LockableMeta("Subject", (), dict(methods))


# The Python the module stands for: the oracle the tests compare with.
REFERENCE_SOURCE = '''
import inspect
import logging
import functools
multiprocessing = __import__('multiprocessing').get_context('fork')
logger = logging.getLogger(__name__)

class Lockable(object):
    """Base class that adds locking to a class."""
    def __init__(self, *, lock=multiprocessing.RLock):
        self.__lock__ = lock()
    def acquire(self, block=True, timeout=None):
        return self.__lock__.acquire(block=block, timeout=timeout)
    def release(self):
        return self.__lock__.release()
    @staticmethod
    def locked(method):
        def _wrapped(self, *args, **kwargs):
            if not self.__lock__.acquire(block=False):
                logger.warning("Waiting for lock on %s" % str(self))
                self.__lock__.acquire()
            try:
                return method(self, *args, **kwargs)
            finally:
                self.__lock__.release()
        return functools.wraps(method)(_wrapped)

def locked(method):
    def _wrapped(self, *args, **kwargs):
        if not hasattr(self, '__lock__'):
            self.__lock__ = multiprocessing.RLock()
        if not self.__lock__.acquire(block=False):
            logger.warning("Waiting for lock on %s" % str(self))
            self.__lock__.acquire()
        try:
            return method(self, *args, **kwargs)
        finally:
            self.__lock__.release()
    return functools.wraps(method)(_wrapped)

class LockableMeta(type):
    """Metaclass that adds locking to the methods of a class."""
    @staticmethod
    def ignore(obj):
        obj._LockedMeta_ignore = True
        return obj
    def __new__(cls, name, bases, attrs):
        for key, value in attrs.items():
            if key.startswith('_'):
                continue
            if getattr(value, '_LockedMeta_ignore', False):
                delattr(value, '_LockedMeta_ignore')
                continue
            if inspect.isfunction(value):
                attrs[key] = locked(value)
        return super().__new__(cls, name, bases, attrs)
'''
reference = types.ModuleType("reference")
exec(compile(REFERENCE_SOURCE, "<reference>", "exec"), vars(reference))

