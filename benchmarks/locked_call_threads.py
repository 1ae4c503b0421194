"""How a locked call scales from one thread to two, each on its own object.

For each form, the throughput of two threads calling at once, each on an
object of its own, divided by that of one thread alone: 2.0 is perfect
scaling, 1.0 none. Next to our three lock forms it measures a plain method
call and Python's own lock dance (a Python function doing acquire(block=
False)/release() on the object's lock around the method call), run the same
way, so the figures show what the interpreter itself reaches on this
machine. Targets: >= 1.8 for every lock form, and every lock form within
0.1 of the plain method's scaling in the same run (which holds whatever the
machine's cores can give).

Meaningful on a free-threaded build with the GIL off and two idle cores;
elsewhere it prints the figures with a warning.
"""

import platform
import sys
import sysconfig
import threading
import time

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from locked_call import Plain, ViaLocked, ViaLockable, ViaMeta  # noqa: E402

TARGET = 1.8
TARGET_GAP = 0.1
CALLS = 300_000
ROUNDS = 5


def dance(obj):
    if not obj.__lock__.acquire(block=False):
        obj.__lock__.acquire()
    try:
        return obj.method(1)
    finally:
        obj.__lock__.release()


def run(worker, objects):
    """Seconds for len(objects) threads, each running worker on its own object."""
    barrier = threading.Barrier(len(objects) + 1)
    done = []

    def body(obj):
        barrier.wait()
        worker(obj)
        done.append(time.perf_counter())

    threads = [threading.Thread(target=body, args=(obj,)) for obj in objects]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return max(done) - start


def calls(call):
    def worker(obj):
        for _ in range(CALLS):
            call(obj)

    return worker


FORMS = {
    "plain method": (Plain, calls(lambda obj: obj.method(1))),
    "lock dance in Python": (Plain, calls(dance)),
    "Lockable.locked": (ViaLockable, calls(lambda obj: obj.method(1))),
    "locked": (ViaLocked, calls(lambda obj: obj.method(1))),
    "LockableMeta": (ViaMeta, calls(lambda obj: obj.method(1))),
}


def main():
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil_off = free_threaded and not sys._is_gil_enabled()
    print(f"Python {platform.python_version()} ({sys.executable}, {'GIL off' if gil_off else 'GIL on'})")
    if not gil_off:
        print("warning: with the GIL on, threads take turns: no form can scale")
    best = {name: [float("inf"), float("inf")] for name in FORMS}
    for _ in range(ROUNDS):  # interleaved, so drift hits every form alike
        for name, (cls, worker) in FORMS.items():
            objects = [cls(), cls()]
            for obj in objects:
                obj.method(0)  # the lazy lock, where there is one
            best[name][0] = min(best[name][0], run(worker, objects[:1]))
            best[name][1] = min(best[name][1], run(worker, objects))
    worst = float("inf")
    for name, (one, two) in best.items():
        scaling = 2 * one / two
        line = f"{name:<22} 1 thread {one / CALLS * 1e9:7.1f} ns/call   2 threads x{scaling:.2f}"
        if name not in ("plain method", "lock dance in Python"):
            worst = min(worst, scaling)
        print(line)
    print(f"worst lock form x{worst:.2f} (target >= {TARGET})  {'OK' if worst >= TARGET else 'UNDER TARGET'}")
    plain = 2 * best["plain method"][0] / best["plain method"][1]
    gap = plain - worst
    print(f"plain method x{plain:.2f}, worst lock form {gap:+.2f} below it (target <= {TARGET_GAP})  "
          f"{'OK' if gap <= TARGET_GAP else 'OVER TARGET'}")


if __name__ == "__main__":
    main()
