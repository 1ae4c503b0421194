import functools as functools
import inspect as inspect
import itertools as itertools
import logging as logging
import os as os
import signal as signal
import time as time
from collections import namedtuple as namedtuple
from multiprocessing.context import ForkContext, ForkProcess
from typing import Any, Callable, Iterable, Mapping, NamedTuple, Sequence

from orbex.log import managed_handlers as managed_handlers

from .exceptions import ExceptionWithTraceback as ExceptionWithTraceback

multiprocessing: ForkContext
__pcall_infra__: bool
logger: logging.Logger

class ChildWork(NamedTuple):
    target: str
    args: str
    kwargs: str

class ChildLabor(ForkProcess):
    """Worker process of a parallel call."""

    _index: Any
    _queue: Any
    _work: ChildWork
    def __init__(self, index: Any, queue: Any, *args: Any, **kwargs: Any) -> None: ...
    def _get_steps(self) -> Any: ...
    def run(self) -> None: ...

class Pcall:
    """Parallel call: one callable, or a list of callables, run in forked children."""

    targets: Callable[..., Any] | Sequence[Callable[..., Any]]
    timeout: float | None
    cargs: Iterable[Any]
    iargs: list[Iterable[Any]]
    ckwargs: Mapping[str, Any]
    ikwargs: list[Any]
    varkwargs: dict[str, list[Any]]
    results: tuple[Any, ...] | None
    starttime: float
    stoptime: float
    _queue: Any
    _processes: list[ChildLabor]
    @classmethod
    def pcall(cls, *args: Any, **kwargs: Any) -> tuple[Any, ...]: ...
    def __init__(
        self,
        targets: Callable[..., Any] | Sequence[Callable[..., Any]],
        timeout: float | None = None,
        cargs: Iterable[Any] = (),
        iargs: Iterable[Iterable[Any]] = (),
        ckwargs: Mapping[str, Any] = {},
        ikwargs: Iterable[Any] = (),
        **varkwargs: Iterable[Any],
    ) -> None: ...
    @property
    def pids(self) -> tuple[int | None, ...]: ...
    def start(self) -> None: ...
    def join(self) -> None: ...
    def terminate(self) -> None: ...
    def kill(self) -> None: ...
    @property
    def livings(self) -> tuple[ChildLabor, ...]: ...
    def _build_arguments(self) -> list[dict[str, Any]]: ...
