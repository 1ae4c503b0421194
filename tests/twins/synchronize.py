import inspect
import logging
import functools
multiprocessing = __import__('multiprocessing').get_context('fork')
logger = logging.getLogger(__name__)

# Docstrings are written as joined literals, line by line, so that each
# function reads the same here and in the quotes above its C++.


class Lockable(object):
    ("Base class that adds locking/unlocking (a semaphore) to a class.\n"
     "\n"
     "Instances of a subclass can be used from several processes and threads\n"
     "without deadlocks: every locked method call acquires the instance lock,\n"
     "does its work and releases the lock again.\n"
     "\n"
     "Subclassing Lockable is the preferred way to build lockable classes. A\n"
     "subclass must call Lockable.__init__ through super(), and should decorate\n"
     "its methods with Lockable.locked rather than with the generic `locked`\n"
     "decorator.")

    def __init__(self, *, lock=multiprocessing.RLock):
        ("Initialise the base class and set the built-in lock.\n"
         "\n"
         ":param lock: the class used for locking and unlocking, expected to be a\n"
         "    multiprocessing lock class; it is called once, without arguments,\n"
         "    to make this instance's lock. Changing it (a non-re-entrant lock in\n"
         "    place of the default re-entrant one) can have harmful effects.")
        self.__lock__ = lock()

    def acquire(self, block=True, timeout=None):
        ("Acquire the lock of this instance.\n"
         "\n"
         ":param block: when true, wait until the lock is free and taken by this\n"
         "    process or thread.\n"
         ":param timeout: when blocking, wait at most this many seconds.\n"
         ":return: whether the lock was acquired.")
        return self.__lock__.acquire(block=block, timeout=timeout)

    def release(self):
        ("Release the lock of this instance.\n"
         "\n"
         "Only the process or thread that owns the lock may release it; otherwise,\n"
         "or when the lock is not held, the default lock raises AssertionError.")
        return self.__lock__.release()

    @staticmethod
    def locked(method):
        ("Lock decorator reserved for Lockable subclasses.\n"
         "\n"
         "It does what the generic `locked` decorator does, but does not check\n"
         "whether the instance lock exists: Lockable.__init__ has made it.")
        def _wrapped(self, *args, **kwargs):
            return _call_locked(method, self, args, kwargs)
        return functools.wraps(method)(_wrapped)


# The locking steps shared by the wrappers of both decorators. Each step
# reads self.__lock__ anew: the method may replace the lock.
def _call_locked(method, self, args, kwargs):
    if not self.__lock__.acquire(block=False):
        logger.warning("Waiting for lock on %s" % str(self))
        self.__lock__.acquire()
    try:
        return method(self, *args, **kwargs)
    finally:
        self.__lock__.release()


# Two threads making the first call on one instance must end up sharing one
# lock: the creation runs one thread at a time per instance, and a thread
# that waited finds the lock made. A replaced hasattr is asked once per
# call, as a plain `if not hasattr(...)` would ask it.
def locked(method):
    ("Generic lock decorator: adds locking (a semaphore) to a class method,\n"
     "for forked multi-process and multi-threaded use.\n"
     "\n"
     ":param method: the method to wrap.\n"
     ":return: the wrapped method, which runs under a re-entrant lock of\n"
     "    multiprocessing.\n"
     "\n"
     "The lock lives in the instance attribute __lock__ and is created by the\n"
     "first locked call. A lock first created in a child process is private\n"
     "to that child, which breaks the locking: create it in the main process\n"
     "(by calling a locked method) before forking.")
    def _wrapped(self, *args, **kwargs):
        present = hasattr
        if not present(self, '__lock__'):
            with _one_at_a_time(self):
                if present is not _own_hasattr or not present(self, '__lock__'):
                    self.__lock__ = multiprocessing.RLock()
        return _call_locked(method, self, args, kwargs)
    return functools.wraps(method)(_wrapped)


class LockableMeta(type):
    ("Metaclass that adds locking/unlocking (a semaphore) to the methods of a\n"
     "class.\n"
     "\n"
     "The class can then be used from several processes and threads without\n"
     "deadlocks: each call of a public method acquires the instance lock, does\n"
     "its work and releases the lock again. This removes the need to decorate\n"
     "each API with the lock decorator.\n"
     "\n"
     "Limitation: the locks do not work across processes unless some locked\n"
     "call was made on the instance before forking.")

    @staticmethod
    def ignore(obj):
        ("Mark an object, normally a method, to be skipped by the automatic\n"
         "locking, so that auxiliary APIs can be called without waiting for the\n"
         "instance lock.")
        obj._LockedMeta_ignore = True
        return obj

    # type.__new__ takes the class's __module__ from the calling frame's
    # globals and writes it into its own copy of attrs, never into attrs:
    # a caller's namespace object sees no write of __module__.
    def __new__(cls, name, bases, attrs):
        ("Called before class creation: takes over the creation of the class and\n"
         "puts a locking/unlocking semaphore around all of its public function\n"
         "calls.\n"
         "\n"
         ":param name: the name of the new class.\n"
         ":param bases: its parent classes.\n"
         ":param attrs: its namespace.")
        for key, value in attrs.items():
            if key.startswith('_'):
                continue
            if getattr(value, '_LockedMeta_ignore', False):
                delattr(value, '_LockedMeta_ignore')
                continue
            if inspect.isfunction(value):
                attrs[key] = locked(value)
        return super().__new__(cls, name, bases, attrs)


# ---- what the native runtime does for the code above, as Python --------------

import _thread
import os as _os

# The interpreter's own hasattr, whatever a program later binds to the name.
_own_hasattr = __import__('builtins').hasattr


class _one_at_a_time:
    """`with _one_at_a_time(obj):` runs its body while no other thread runs
    it for obj; a thread that re-enters its own body passes.

    Nothing else waits: the body (RLock(), a custom __setattr__) may run any
    Python code, first calls on other instances from other threads included.
    A thread that finds the body running elsewhere waits on a lock that
    thread holds, so signals are handled meanwhile. Keys carry the process
    id: a forked child never waits for its parent's threads."""

    _running = {}  # (pid, id(obj)) -> (thread ident, lock that thread holds)

    def __init__(self, obj):
        self._key = (_os.getpid(), id(obj))
        self._lock = None

    def __enter__(self):
        me = _thread.get_ident()
        while True:
            lock = _thread.allocate_lock()
            lock.acquire()
            holder, theirs = self._running.setdefault(self._key, (me, lock))
            if theirs is lock:
                self._lock = lock
                return
            if holder == me:
                return
            theirs.acquire()
            theirs.release()

    def __exit__(self, *exc_info):
        if self._lock is not None:
            del self._running[self._key]
            self._lock.release()

