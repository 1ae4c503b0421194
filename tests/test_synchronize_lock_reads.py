"""How often a `locked` wrapper reads `__lock__`, where the reads can be seen.

The wrapper may fold the presence test and the first read into one read only
while nothing can observe the difference; a descriptor or __getattr__ on the
class, added even after the wrapper has run, must see every read.
"""

import multiprocessing

import pytest

from orbex.async_.synchronize import locked


def make_counting_lock_property(counter):
    lock = multiprocessing.get_context("fork").RLock()

    def read(self, name="__lock__"):
        counter.append(name)
        return lock

    return property(read, lambda self, value: None)


class Base:
    pass


def fresh_class():
    class Plain(Base):
        @locked
        def work(self):
            return "done"

    return Plain


@pytest.mark.parametrize(
    "make_class",
    [
        pytest.param(lambda reads: type("P", (), {"__lock__": make_counting_lock_property(reads)}), id="property"),
        pytest.param(
            lambda reads: type("G", (), {"__getattr__": make_counting_lock_property(reads).fget}),
            id="getattr",
        ),
    ],
)
def test_every_read_is_made_when_reads_are_observable(make_class):
    reads = []
    cls = make_class(reads)
    cls.work = locked(lambda self: "done")
    obj = cls()
    assert obj.work() == "done"
    # presence test, acquire, release
    assert len(reads) == 3


@pytest.mark.parametrize("where", ["class", "base"])
def test_a_descriptor_added_after_use_is_honoured(where):
    cls = fresh_class()
    obj = cls()
    for _ in range(3):  # warm whatever the wrapper learns about the class
        assert obj.work() == "done"
    reads = []
    setattr(cls if where == "class" else Base, "__lock__", make_counting_lock_property(reads))
    try:
        assert obj.work() == "done"
        assert len(reads) == 3
    finally:
        if where == "base":
            del Base.__lock__


def test_class_reassignment_is_honoured():
    Plain = fresh_class()
    reads = []

    class Watched(Plain):
        __lock__ = make_counting_lock_property(reads)

    obj = Plain()
    obj.work()
    obj.__class__ = Watched
    assert obj.work() == "done"
    assert len(reads) == 3
