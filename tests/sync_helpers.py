"""Shared pieces of the synchronize tests."""

import twins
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
reference = twins.shared("synchronize")
