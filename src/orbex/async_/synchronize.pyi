import functools as functools
import inspect as inspect
import logging as logging
from multiprocessing.context import ForkContext
from typing import Any, Callable, TypeVar

_F = TypeVar("_F", bound=Callable[..., Any])
_T = TypeVar("_T")

multiprocessing: ForkContext
logger: logging.Logger

class Lockable:
    """Base class that adds a per-instance lock to a class."""

    __lock__: Any
    def __init__(self, *, lock: Callable[[], Any] = ...) -> None: ...
    def acquire(self, block: bool = True, timeout: float | None = None) -> bool: ...
    def release(self) -> Any: ...
    @staticmethod
    def locked(method: _F) -> _F: ...

def locked(method: _F) -> _F: ...

class LockableMeta(type):
    """Metaclass that locks every public function of a class."""

    @staticmethod
    def ignore(obj: _T) -> _T: ...
    def __new__(cls, name: str, bases: tuple[type, ...], attrs: dict[str, Any]) -> LockableMeta: ...
