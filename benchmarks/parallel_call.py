"""Cost of a parallel call against the floor any faithful implementation pays.

The floor for n children: as many bare fork-context processes, each calling
inspect.stack() once and putting one small record on a fork-context
SimpleQueue, started, joined and drained, plus one 0.25 s poll period.

Prints, for 1, 16, 64 and 200 trivial children, the wall time of Pcall.pcall
against that floor and the parent's CPU time per child; then the parent's peak
memory while one child returns a 64 MiB result, against the result's size.
Targets: wall time at 64 children <= 1.05 x floor; peak memory <= 3 x result.
All figures come from this one run.
"""

import inspect
import json
import multiprocessing
import os
import platform
import resource
import subprocess
import sys
import time

from orbex.async_.fanrun import Pcall

ctx = multiprocessing.get_context("fork")
POLL = 0.25
RESULT_SIZE = 64 * 1024 * 1024


def trivial(i):
    return i


def floor_child(queue, i):
    inspect.stack()
    queue.put((i, True, i))


def floor_run(n):
    queue = ctx.SimpleQueue()
    processes = [ctx.Process(target=floor_child, args=(queue, i)) for i in range(n)]
    start = time.perf_counter()
    for p in processes:
        p.start()
    for p in processes:
        p.join()
    while not queue.empty():
        queue.get()
    return time.perf_counter() - start + POLL


def pcall_run(n):
    start_wall, start_cpu = time.perf_counter(), time.process_time()
    results = Pcall.pcall(trivial, iargs=[(i,) for i in range(n)])
    wall, cpu = time.perf_counter() - start_wall, time.process_time() - start_cpu
    assert results == tuple(range(n))
    return wall, cpu


def big_result():
    return b"x" * RESULT_SIZE


def current_rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_probe():
    """Runs in a fresh interpreter, so the peak belongs to this call alone."""
    Pcall.pcall(trivial, iargs=[(0,)])  # warm up imports and the module
    before = current_rss()
    result = Pcall.pcall(big_result)[0]
    assert len(result) == RESULT_SIZE
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"peak_over_baseline": peak - before}))


def main():
    print(f"Python {platform.python_version()} ({sys.executable}), {os.cpu_count()} cores")
    verdicts = []
    for n, repeats in [(1, 5), (16, 5), (64, 5), (200, 3)]:
        floors, walls, cpus = [], [], []
        for _ in range(repeats):  # interleaved, so drift on a shared machine hits both alike
            floors.append(floor_run(n))
            wall, cpu = pcall_run(n)
            walls.append(wall)
            cpus.append(cpu)
        floor, wall, cpu = min(floors), min(walls), min(cpus)
        ratio = wall / floor
        print(
            f"{n:4d} children: Pcall {wall * 1000:8.1f} ms, floor {floor * 1000:8.1f} ms, "
            f"ratio {ratio:.3f}; parent CPU {cpu / n * 1e6:8.1f} us per child"
        )
        if n == 64:
            verdicts.append(("wall time at 64 children", ratio, 1.05))

    probe = subprocess.run(
        [sys.executable, __file__, "--memory-probe"], capture_output=True, text=True, check=True
    )
    peak = json.loads(probe.stdout.strip().splitlines()[-1])["peak_over_baseline"]
    ratio = peak / RESULT_SIZE
    print(f"64 MiB result: parent peak {peak / 2**20:.1f} MiB over baseline, ratio {ratio:.2f} x result size")
    verdicts.append(("peak memory for a 64 MiB result", ratio, 3.0))

    for label, ratio, target in verdicts:
        print(f"{label}: {ratio:.3f} (target <= {target})  {'OK' if ratio <= target else 'OVER TARGET'}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--memory-probe"]:
        memory_probe()
    else:
        main()
