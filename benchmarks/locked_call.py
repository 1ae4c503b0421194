"""Cost of a locked method call against an unlocked call plus the bare lock operations.

Prints ns per call for:
  (a) the method undecorated,
  (b) acquire(block=False)/release() of the instance lock, from a Python function,
  (c) a Lockable.locked method, (d) a `locked` method, (e) a LockableMeta method,
and the ratio of (c), (d), (e) to (a) + (b). Target: every ratio <= 1.45.
Also (p), the generic decorator written in Python, and each form's ratio
to it: what the native wrapper saves over the code it replaces, on this
interpreter (free-threaded ones included).
All figures come from this one run, so the ratios hold on a busy machine too.
"""

import functools
import multiprocessing
import platform
import sys
import sysconfig
import timeit

from orbex.async_.synchronize import Lockable, LockableMeta, locked

TARGET = 1.45


class Plain:
    def __init__(self):
        self.__lock__ = Lockable().__lock__

    def method(self, x):
        return x

    def bare_lock(self):
        self.__lock__.acquire(block=False)
        self.__lock__.release()


class ViaLockable(Lockable):
    def __init__(self):
        super().__init__()

    @Lockable.locked
    def method(self, x):
        return x


class ViaLocked:
    @locked
    def method(self, x):
        return x


class ViaMeta(metaclass=LockableMeta):
    def method(self, x):
        return x


def py_locked(method):
    """The generic lock decorator, as plain Python."""

    @functools.wraps(method)
    def _wrapped(self, *args, **kwargs):
        if not hasattr(self, "__lock__"):
            self.__lock__ = multiprocessing.get_context("fork").RLock()
        if not self.__lock__.acquire(block=False):
            self.__lock__.acquire()
        try:
            return method(self, *args, **kwargs)
        finally:
            self.__lock__.release()

    return _wrapped


class ViaPython:
    @py_locked
    def method(self, x):
        return x


def ns_per_call(stmt, obj, number=200_000, repeat=15):
    timer = timeit.Timer(stmt, globals={"obj": obj})
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def main():
    plain = Plain()
    locked_objs = {"c": ViaLockable(), "d": ViaLocked(), "e": ViaMeta(), "p": ViaPython()}
    for obj in locked_objs.values():
        obj.method(0)  # creates the lazy lock where there is one
    # Interleave the measurements so that drift on a shared machine hits all alike.
    best = {}
    for _ in range(3):
        for key, stmt, obj in [("a", "obj.method(1)", plain), ("b", "obj.bare_lock()", plain)] + [
            (k, "obj.method(1)", o) for k, o in locked_objs.items()
        ]:
            best[key] = min(best.get(key, float("inf")), ns_per_call(stmt, obj))
    base = best["a"] + best["b"]
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = "GIL off" if free_threaded and not sys._is_gil_enabled() else "GIL on"
    print(f"Python {platform.python_version()} ({sys.executable}, {gil})")
    print(f"(a) undecorated method      {best['a']:7.1f} ns")
    print(f"(b) bare acquire/release    {best['b']:7.1f} ns")
    print(f"(p) in Python              {best['p']:7.1f} ns  ratio {best['p'] / base:.3f} x ((a)+(b))")
    worst = 0.0
    for key, label in [("c", "Lockable.locked"), ("d", "locked"), ("e", "LockableMeta")]:
        ratio = best[key] / base
        worst = max(worst, ratio)
        print(f"({key}) {label:<22} {best[key]:7.1f} ns  ratio {ratio:.3f} x ((a)+(b)), {best[key] / best['p']:.3f} x (p)")
    print(f"worst ratio {worst:.3f} (target <= {TARGET})  {'OK' if worst <= TARGET else 'OVER TARGET'}")


if __name__ == "__main__":
    main()
