"""Minimal stand-in for the part of the surrounding package that orbex's native core calls."""

import pickle
import traceback

__all__ = ["ExceptionWithTraceback", "RemoteTraceback", "UnpicklableRemoteError"]


class RemoteTraceback(Exception):
    """Carries a forked child's formatted traceback text as the `__cause__` of what the parent raises."""

    def __str__(self):
        return self.args[0] if self.args else ""


class UnpicklableRemoteError(Exception):
    """Raised in the parent in place of a child exception that could not survive pickling."""


def rebuild_exc(exc, tb_text):
    exc.__cause__ = RemoteTraceback(tb_text)
    return exc


def _survives_pickling(exc):
    # A round trip, not just dumps: classes whose __init__ does not accept their
    # own args pickle fine but blow up in the parent while unpickling.
    try:
        pickle.loads(pickle.dumps(exc))
    except Exception:
        return False
    return True


def _substitute(exc):
    cls = type(exc)
    name = f"{cls.__module__}.{cls.__qualname__}"
    try:
        message = str(exc)
    except Exception:
        message = "<unprintable exception>"
    return UnpicklableRemoteError(f"{name}: {message}")


class ExceptionWithTraceback:
    """Wraps an exception caught in a forked child so that it unpickles in the parent as itself, traceback attached."""

    def __init__(self, exc):
        self.tb_text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        self.exc = exc if _survives_pickling(exc) else _substitute(exc)

    def __reduce__(self):
        return rebuild_exc, (self.exc, self.tb_text)
