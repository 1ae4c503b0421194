"""How a locked call scales from one thread to two, each on its own object.

For each form, the throughput of two threads calling at once, each on an
object of its own, divided by that of one thread alone: 2.0 is perfect
scaling, 1.0 none. Next to our three lock forms it measures a plain method
call and Python's own lock dance (a Python function doing acquire(block=
False)/release() on the object's lock around the method call), run the same
way, so the figures show what the interpreter itself reaches on this
machine. Targets: >= 1.8 for every lock form, and every lock form within
0.1 of the plain method's scaling in the same run (which holds whatever the
machine's cores can give). Each figure is a median over several processes
(see main()).

Meaningful on a free-threaded build with the GIL off and two idle cores;
elsewhere it prints the figures with a warning.
"""

import argparse
import json
import platform
import statistics
import subprocess
import sys
import sysconfig
import threading
import time

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import locked_call  # noqa: E402
from locked_call import Plain, ViaLocked, ViaLockable, ViaMeta  # noqa: E402

TARGET = 1.8
TARGET_GAP = 0.1
CALLS = 300_000
ROUNDS = 7
PROCESSES = 7


def dance(obj):
    if not obj.__lock__.acquire(block=False):
        obj.__lock__.acquire()
    try:
        return obj.method(1)
    finally:
        obj.__lock__.release()


def run(worker, cls, threads, made_by_thread):
    """Seconds for `threads` threads, each running worker on an object of its own.

    Objects one thread makes one after another lie side by side in memory,
    often on one cache line, and every call that reads obj.__lock__ writes
    the lock's reference count: two threads then contend for that line
    whatever the wrapper does. So by default each thread makes its own
    object, as the interpreter's allocator keeps each thread's objects
    apart; --made-by-main shows the other case.
    """
    barrier = threading.Barrier(threads + 1)
    done = []
    made = [cls() for _ in range(threads)] if not made_by_thread else None

    def body(i):
        obj = cls() if made_by_thread else made[i]
        obj.method(0)  # the lazy lock, where there is one
        barrier.wait()
        worker(obj)
        done.append(time.perf_counter())

    workers = [threading.Thread(target=body, args=(i,)) for i in range(threads)]
    for t in workers:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in workers:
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
OURS = ("Lockable.locked", "locked", "LockableMeta")


def add_minimal_wrapper(path):
    """The minimal C wrapper of locked_call.py as one more form: what the C API alone reaches."""
    module = locked_call.load_extension(path, "minimal")

    def method(self, x):
        return x

    cls = type("ViaMinimal", (locked_call.Lockable,), {"method": module.wrap(method)})
    FORMS["minimal C wrapper"] = (cls, calls(lambda obj: obj.method(1)))


def measure(rounds, made_by_thread):
    """Per form: the best one-thread time and the median scaling of this process."""
    # Each round times one thread and then two, back to back, for every
    # form in turn: a pair shares the machine's state of the moment, and
    # the median over rounds drops the pairs a neighbour disturbed. (The
    # best of each alone would pair a quiet moment with a busy one.)
    one_thread = {name: [] for name in FORMS}
    scalings = {name: [] for name in FORMS}
    for _ in range(rounds):
        for name, (cls, worker) in FORMS.items():
            one = run(worker, cls, 1, made_by_thread)
            two = run(worker, cls, 2, made_by_thread)
            one_thread[name].append(one)
            scalings[name].append(2 * one / two)
    return {name: (min(one_thread[name]), statistics.median(scalings[name])) for name in FORMS}


def main():
    global CALLS
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=CALLS, help="calls per thread and run")
    parser.add_argument("--rounds", type=int, default=ROUNDS, help="interleaved rounds per process")
    parser.add_argument("--processes", type=int, default=PROCESSES, help="processes, each measuring every form")
    parser.add_argument("--made-by-main", action="store_true", help="the main thread makes every thread's object")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--minimal", help=argparse.SUPPRESS)
    args = parser.parse_args()
    CALLS = args.calls
    if args.minimal:
        add_minimal_wrapper(args.minimal)
    if args.child:
        print(json.dumps(measure(args.rounds, not args.made_by_main)))
        return
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil_off = free_threaded and not sys._is_gil_enabled()
    print(f"Python {platform.python_version()} ({sys.executable}, {'GIL off' if gil_off else 'GIL on'})")
    if not gil_off:
        print("warning: with the GIL on, threads take turns: no form can scale")
    # How well two threads scale differs from one process to the next
    # (where the allocator happens to place what threads share), for the
    # plain method as much as for any lock form: one process's figures
    # mislead, the median over several does not.
    command = [sys.executable, __file__, "--child", "--calls", str(args.calls), "--rounds", str(args.rounds)]
    if args.made_by_main:
        command.append("--made-by-main")
    minimal = locked_call.build_minimal_wrapper()
    if minimal is not None:
        add_minimal_wrapper(minimal.__file__)
        command += ["--minimal", minimal.__file__]
    runs = [json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
            for _ in range(args.processes)]
    best = {name: (min(r[name][0] for r in runs), statistics.median(r[name][1] for r in runs)) for name in FORMS}
    print(f"{args.processes} processes x {args.rounds} rounds x {args.calls} calls; "
          "scaling: median over processes of each one's median")
    worst = float("inf")
    for name, (one, scaling) in best.items():
        spread = sorted(r[name][1] for r in runs)
        line = (f"{name:<22} 1 thread {one / CALLS * 1e9:7.1f} ns/call   2 threads x{scaling:.2f}"
                f"  (processes x{spread[0]:.2f}-x{spread[-1]:.2f})")
        if name in OURS:
            worst = min(worst, scaling)
        print(line)
    print(f"worst lock form x{worst:.2f} (target >= {TARGET})  {'OK' if worst >= TARGET else 'UNDER TARGET'}")
    plain = best["plain method"][1]
    gap = plain - worst
    print(f"plain method x{plain:.2f}, worst lock form {gap:+.2f} below it (target <= {TARGET_GAP})  "
          f"{'OK' if gap <= TARGET_GAP else 'OVER TARGET'}")


if __name__ == "__main__":
    main()
