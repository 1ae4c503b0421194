"""Running one scenario against a native module and against its Python twin,
and reducing what a user could observe of each run to plain data that
compares with ==."""

import contextlib
import logging


def exception_view(e, depth=0):
    """What a caller can see of an exception, its chain included."""
    if e is None:
        return None
    if depth > 5:
        return "..."
    return {
        "type": type(e).__qualname__,
        "args": _plain(e.args),
        "str": str(e),
        "notes": list(getattr(e, "__notes__", [])),
        "cause": exception_view(e.__cause__, depth + 1),
        "context": exception_view(e.__context__, depth + 1),
        "suppress_context": e.__suppress_context__,
    }


def _plain(value):
    """Values made comparable across the two modules: exceptions by what
    they show, objects without a value equality by their type."""
    if isinstance(value, BaseException):
        return exception_view(value)
    if isinstance(value, (tuple, list)):
        return type(value)(_plain(v) for v in value)
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    return value


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.name, record.levelname, record.getMessage(), record.exc_info is not None))


@contextlib.contextmanager
def logged(*names):
    """The log records the named loggers receive meanwhile."""
    handler = Records()
    loggers = [logging.getLogger(name) for name in names]
    saved = [(lg.level, lg.propagate) for lg in loggers]
    for lg in loggers:
        lg.addHandler(handler)
        lg.setLevel(logging.DEBUG)
        lg.propagate = False
    try:
        yield handler.records
    finally:
        for lg, (level, propagate) in zip(loggers, saved):
            lg.removeHandler(handler)
            lg.setLevel(level)
            lg.propagate = propagate


def outcome(fn, *args, **kwargs):
    """("return", value) or ("raise", exception view) of one call."""
    try:
        return ("return", _plain(fn(*args, **kwargs)))
    except Exception as e:
        return ("raise", exception_view(e))


class Calls:
    """A log of calls made on doubles, shared by the doubles of one run."""

    def __init__(self):
        self.log = []

    def __call__(self, *entry):
        self.log.append(entry)
