"""Cost of a parallel call against what a user would otherwise write.

For 1, 16, 64 and 200 children that return at once, the wall time of
Pcall.pcall against three baselines measured side by side in the same run:

- bare forks: n fork-context Process objects, each putting one small record
  on a fork-context SimpleQueue; start all, join all, drain. The cost any
  fork-per-call design pays.
- ProcessPoolExecutor(n, mp_context=fork): made, mapped over n items, shut down.
- Pool(n) of the fork context: made, mapped over n items, closed.

Rounds are interleaved (drift on a shared machine hits all alike) and each
figure is the minimum over the rounds. The surrounding package's modules are
imported first, as they are in any program that uses the parallel call, so
no child pays for importing them.
Then the parent's peak memory while one child returns a 64 MiB result,
against the result's size.

Targets: Pcall <= 1.10 x bare forks at every n, and below both peers at
every n; peak memory <= 3 x result.
    python benchmarks/parallel_call.py [--rounds R]
"""

import concurrent.futures
import json
import multiprocessing
import os
import platform
import resource
import subprocess
import sys
import sysconfig
import time

import orbex.async_.exceptions  # noqa: F401  (the surrounding package, imported first)
import orbex.log  # noqa: F401
import orbex.tribo.signals  # noqa: F401
import orbex.tribo.steps  # noqa: F401
from orbex.async_.fanrun import Pcall

ctx = multiprocessing.get_context("fork")
RESULT_SIZE = 64 * 1024 * 1024
SIZES = [1, 16, 64, 200]


def noop(i):
    return i


def bare_child(queue, i):
    queue.put((i, True, i))


def bare_forks(n):
    queue = ctx.SimpleQueue()
    processes = [ctx.Process(target=bare_child, args=(queue, i)) for i in range(n)]
    for p in processes:
        p.start()
    for p in processes:
        p.join()
    results = []
    while not queue.empty():
        results.append(queue.get())
    assert len(results) == n


def executor(n):
    with concurrent.futures.ProcessPoolExecutor(max_workers=n, mp_context=ctx) as pool:
        assert list(pool.map(noop, range(n))) == list(range(n))


def pool(n):
    with ctx.Pool(n) as workers:
        assert workers.map(noop, range(n)) == list(range(n))


def pcall(n):
    assert Pcall.pcall(noop, iargs=[(i,) for i in range(n)]) == tuple(range(n))


CONTENDERS = [("bare forks", bare_forks), ("Pcall.pcall", pcall), ("ProcessPoolExecutor", executor), ("Pool", pool)]


def timed(run, n):
    start_wall, start_cpu = time.perf_counter(), time.process_time()
    run(n)
    return time.perf_counter() - start_wall, time.process_time() - start_cpu


def big_result():
    return b"x" * RESULT_SIZE


def current_rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_probe():
    """Runs in a fresh interpreter, so the peak belongs to this call alone."""
    Pcall.pcall(noop, iargs=[(0,)])  # warm up imports and the module
    before = current_rss()
    result = Pcall.pcall(big_result)[0]
    assert len(result) == RESULT_SIZE
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"peak_over_baseline": peak - before}))


def main(rounds):
    gil = "" if not sysconfig.get_config_var("Py_GIL_DISABLED") else f", GIL {'on' if sys._is_gil_enabled() else 'off'}"
    print(f"Python {platform.python_version()} ({sys.executable}{gil}), {os.cpu_count()} cores, min of {rounds} rounds")
    for _, run in CONTENDERS:  # warm-up: imports, first forks
        run(2)
    walls = {(name, n): [] for name, _ in CONTENDERS for n in SIZES}
    cpus = {n: [] for n in SIZES}
    for _ in range(rounds):
        for n in SIZES:
            for name, run in CONTENDERS:
                wall, cpu = timed(run, n)
                walls[name, n].append(wall)
                if run is pcall:
                    cpus[n].append(cpu)
    best = {key: min(values) for key, values in walls.items()}

    print()
    print("| children | " + " | ".join(name for name, _ in CONTENDERS) + " | Pcall / bare | Pcall / executor | Pcall / Pool | parent CPU per child |")
    print("| --- " * (len(CONTENDERS) + 5) + "|")
    verdicts = []
    for n in SIZES:
        times = " | ".join(f"{best[name, n] * 1000:.1f} ms" for name, _ in CONTENDERS)
        mine = best["Pcall.pcall", n]
        ratios = [mine / best[other, n] for other in ("bare forks", "ProcessPoolExecutor", "Pool")]
        print(f"| {n} | {times} | " + " | ".join(f"{r:.2f}" for r in ratios) + f" | {min(cpus[n]) / n * 1e6:.0f} us |")
        verdicts.append((f"Pcall / bare forks at {n}", ratios[0], 1.10))
        verdicts.append((f"Pcall / ProcessPoolExecutor at {n}", ratios[1], 1.0))
        verdicts.append((f"Pcall / Pool at {n}", ratios[2], 1.0))

    probe = subprocess.run([sys.executable, __file__, "--memory-probe"], capture_output=True, text=True, check=True)
    peak = json.loads(probe.stdout.strip().splitlines()[-1])["peak_over_baseline"]
    ratio = peak / RESULT_SIZE
    print(f"\n64 MiB result: parent peak {peak / 2**20:.1f} MiB over baseline, ratio {ratio:.2f} x result size")
    verdicts.append(("peak memory for a 64 MiB result", ratio, 3.0))

    print()
    for label, ratio, target in verdicts:
        print(f"{label}: {ratio:.3f} (target <= {target})  {'OK' if ratio <= target else 'OVER TARGET'}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--memory-probe"]:
        memory_probe()
    else:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5
        main(rounds)
