"""Quick start: a counter shared by forked processes and threads, then parallel calls."""

import logging
import multiprocessing
import sys
import threading
import time

from orbex.async_.fanrun import Pcall
from orbex.async_.synchronize import Lockable

fork = multiprocessing.get_context("fork")


class Counter(Lockable):
    def __init__(self):
        super().__init__()  # creates the instance lock, shared with processes forked later
        self.value = fork.Value("i", 0, lock=False)  # shared memory with no lock of its own

    @Lockable.locked
    def increment(self):
        current = self.value.value
        time.sleep(0.0002)  # widen the window in which an unlocked update would be lost
        self.value.value = current + 1


def work(counter, times):
    for _ in range(times):
        counter.increment()


def shared_counter():
    counter = Counter()
    processes = [fork.Process(target=work, args=(counter, 100)) for _ in range(3)]
    threads = [threading.Thread(target=work, args=(counter, 100)) for _ in range(3)]
    for worker in processes + threads:
        worker.start()
    for worker in processes + threads:
        worker.join()
    print(f"counter after 3 processes and 3 threads x 100 increments: {counter.value.value} (expected 600)")


def scaled(x, y, scale=1):
    return (x + y) * scale


def fragile(x):
    if x == 2:
        raise ValueError(f"cannot handle {x}")
    return x


def parallel_calls():
    # Common arguments go to every child, per-instance arguments are zipped:
    # child i gets iargs[i] and the i-th value of every extra keyword.
    results = Pcall.pcall(scaled, cargs=(100,), iargs=[(1,), (2,), (3,)], scale=[1, 10, 100])
    print(f"results, in child order: {results}")

    try:
        Pcall.pcall(fragile, iargs=[(1,), (2,), (3,)])
    except ValueError as error:
        print(f"a child failed and its exception reached the parent: {error!r}")
        print("where it failed, in the child:")
        print(error.__cause__)

    try:
        Pcall.pcall(time.sleep, iargs=[(0.1,), (30,)], timeout=1)
    except TimeoutError as error:
        print(f"time limit: {error}")


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)  # keep prints and the children's log lines in order
    logging.basicConfig(level=logging.ERROR, stream=sys.stdout, format="  [log %(name)s] %(message)s")
    shared_counter()
    parallel_calls()
