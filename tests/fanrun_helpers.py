"""Shared pieces of the fanrun worker tests: forked children that are always
reaped, a stand-in test harness, and a logger the children can report to."""

import json
import traceback
from types import SimpleNamespace

import pytest

from orbex.async_ import fanrun

FORK = fanrun.multiprocessing
# Generous: only a hung child ever waits this long, and the test then fails.
JOIN_TIMEOUT = 30


class Children:
    """Builds ChildLabor workers on one fork-context queue and runs them."""

    def __init__(self):
        self.queue = FORK.SimpleQueue()
        self._started = []

    def labor(self, index=0, **kwargs):
        return fanrun.ChildLabor(index, self.queue, **kwargs)

    def run(self, *labors):
        """Start all, wait for all; the records sent, in index order."""
        for p in labors:
            self._started.append(p)
            p.start()
        for p in labors:
            p.join(JOIN_TIMEOUT)
            assert p.exitcode is not None, f"{p.name} still running after {JOIN_TIMEOUT}s"
        return sorted(self.drain(), key=lambda record: str(record[0]))

    def drain(self):
        records = []
        while not self.queue.empty():
            records.append(self.queue.get())
        return records

    def close(self):
        for p in self._started:
            if p.is_alive():
                p.terminate()
            p.join()
        self.queue.close()


@pytest.fixture
def children():
    kids = Children()
    try:
        yield kids
    finally:
        kids.close()


class Harness:
    """Stands in for a running test case: while one of its methods is on the
    stack, a frame there has `self.parameters.internal` to search."""

    def __init__(self, steps=None, *, internal=None, parameters=True):
        if parameters:
            self.parameters = SimpleNamespace(internal={"steps": steps} if internal is None else internal)

    def call(self, fn, *args):
        return fn(*args)


class FileLogger:
    """Replaces fanrun.logger: what a child logs lands in a file the parent reads."""

    def __init__(self, path):
        self.path = path

    def exception(self, msg):
        with open(self.path, "a") as f:
            f.write(json.dumps({"msg": msg, "tb": traceback.format_exc()}) + "\n")

    def entries(self):
        if not self.path.exists():
            return []
        return [json.loads(line) for line in self.path.read_text().splitlines()]


@pytest.fixture
def child_log(tmp_path, monkeypatch):
    log = FileLogger(tmp_path / "child.log")
    monkeypatch.setattr(fanrun, "logger", log)
    return log


def offsets(*nodes):
    """A target reporting what the child's copies of `nodes` hold."""
    return tuple(node.offset for node in nodes)
