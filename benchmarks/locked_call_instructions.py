"""Instructions per locked method call, counted by callgrind.

Usage (valgrind on PATH or at /usr/bin/valgrind, a C compiler `cc`, and
orbex installed in the interpreter that runs this):

    python benchmarks/locked_call_instructions.py [--calls N] [--once] [FORM ...]

It measures, for the interpreter that runs it:
  (a) a plain method call, and (b) Python's own lock dance (`if not
      lock.acquire(False): lock.acquire()` / try / finally release() on a
      fork-context RLock): together the floor, what Python itself pays;
  (m) a minimal wrapper written against the public C API alone, compiled
      here for this interpreter, that does exactly what a locked call must:
      reads self.__lock__ and then its acquire (and later release) anew on
      each call with PyObject_GetAttr, calls the standard SemLock's C
      method directly when that is what it found and otherwise calls what
      it found (acquire with block=False as a keyword), calls the method
      with the caller's own vector, keeps the method's exception across
      the release;
  (n) the same with the generic decorator's step first: `hasattr` looked
      up as a global (the method's globals, then the builtins) and called
      unless it is the builtin, then hasattr(self, '__lock__') itself;
      `locked` and `LockableMeta` are held to (n), `Lockable.locked` to (m);
  (g) for reference, the minimal wrapper of benchmarks/locked_call.py,
      which calls every acquire and release through the call machinery;
  (p) the pure-Python version, the twin tests/twins/synchronize.py (its
      generic `locked`, loaded as tests/twins/__init__.py loads it);
  each of our three forms: Lockable.locked, locked, LockableMeta;
and prints a table with the ratios of the worst form to its minimal wrapper
(target <= 1.03) and to the floor (target <= 1.25; 1.40 on free-threaded builds).

Method: each form runs in a child process under callgrind, once with 0
and once with N calls (after the same warm-up in both), and the difference
divided by N is the count per call. Only the calling loop is counted: a
small extension compiled here switches callgrind's collection on just
before it and off just after (callgrind.h, from valgrind's headers), so
start-up, imports and warm-up stay out, and with them what varies between
runs (random names, addresses an allocator picks at random, its time-based
purging; without the headers the whole process is counted and such noise
shows). PYTHONHASHSEED=0 keeps the runs identical, so a count repeats to
the digit (a run outside callgrind first writes the bytecode caches that
the counted runs then read); every pair runs twice and a count that does
not repeat is flagged (--once skips the second pair). Counts do not depend
on the machine's load, so this works on a busy machine where timings do
not.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import sysconfig

HERE = pathlib.Path(__file__).resolve().parent
WARM_UP = 2000
TARGET_MINIMAL = 1.03
TARGET_FLOOR = 1.40 if sysconfig.get_config_var("Py_GIL_DISABLED") else 1.25

# (key, label); (a)+(b) make the floor.
FORMS = [
    ("a", "(a) plain method"),
    ("b", "(b) lock dance in Python"),
    ("m", "(m) minimal C wrapper"),
    ("n", "(n) (m) with hasattr step"),
    ("g", "(g) (m) without shortcut"),
    ("p", "(p) pure Python (twin)"),
    ("c", "Lockable.locked"),
    ("d", "locked"),
    ("e", "LockableMeta"),
]
OURS = ("c", "d", "e")
# The minimal wrapper each form is held to: the generic forms also take the
# hasattr step (the first lock's creation) on every call.
MINIMAL_OF = {"c": "m", "d": "n", "e": "n"}


# ---- the child: builds one form and calls it N times ---------------------------


# (m): locked_call.py's minimal wrapper, with the one shortcut our forms
# take too: the standard SemLock's C methods called directly.
SHORTCUT = r"""
typedef PyObject *(*fast_keywords)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
static PyMethodDef *semlock_acquire, *semlock_release;

static int find_semlock(void) {
    PyObject *module = PyImport_ImportModule("_multiprocessing");
    if (module == NULL) return -1;
    PyObject *type = PyObject_GetAttrString(module, "SemLock");
    Py_DECREF(module);
    if (type == NULL) return -1;
    PyObject *a = PyObject_GetAttrString(type, "acquire"), *r = PyObject_GetAttrString(type, "release");
    Py_DECREF(type);
    if (a && r && Py_IS_TYPE(a, &PyMethodDescr_Type) && Py_IS_TYPE(r, &PyMethodDescr_Type)) {
        semlock_acquire = ((PyMethodDescrObject *)a)->d_method;
        semlock_release = ((PyMethodDescrObject *)r)->d_method;
    }
    Py_XDECREF(a);
    Py_XDECREF(r);
    return a && r ? 0 : -1;
}

static int is_semlock_method(PyObject *m, PyMethodDef *def) {
    return def != NULL && PyCFunction_Check(m) && PyCFunction_GET_FUNCTION(m) == def->ml_meth &&
           PyCFunction_GET_FLAGS(m) == def->ml_flags;
}

static PyObject *acquire_nonblocking(PyObject *lock) {
    PyObject *acquire = PyObject_GetAttr(lock, s_acquire);
    if (acquire == NULL) return NULL;
    PyObject *vector[2] = {NULL, Py_False}, *got;
    if (is_semlock_method(acquire, semlock_acquire))
        got = ((fast_keywords)(void (*)(void))semlock_acquire->ml_meth)(PyCFunction_GET_SELF(acquire), vector + 1, 1, NULL);
    else
        got = PyObject_Vectorcall(acquire, vector + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kw_block);
    Py_DECREF(acquire);
    return got;
}

static PyObject *release(PyObject *lock) {
    PyObject *release = PyObject_GetAttr(lock, s_release);
    if (release == NULL) return NULL;
    PyObject *got = is_semlock_method(release, semlock_release)
                        ? semlock_release->ml_meth(PyCFunction_GET_SELF(release), NULL)
                        : PyObject_CallNoArgs(release);
    Py_DECREF(release);
    return got;
}
"""


def shortcut_source(source):
    """locked_call.py's minimal wrapper, made to take the SemLock shortcut."""
    replacements = [
        ("static PyObject *take_exception", SHORTCUT + "\nstatic PyObject *take_exception"),
        ("PyObject *got = PyObject_VectorcallMethod(s_acquire, vector, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_block);",
         "PyObject *got = acquire_nonblocking(lock);"),
        ("PyObject *released = lock ? PyObject_CallMethodNoArgs(lock, s_release) : NULL;",
         "PyObject *released = lock ? release(lock) : NULL;"),
        ("if (PyType_Ready(&WrapperType) < 0) return -1;",
         "if (PyType_Ready(&WrapperType) < 0 || find_semlock() < 0) return -1;"),
    ]
    for old, new in replacements:
        if old not in source:
            sys.exit(f"locked_call.py's minimal wrapper changed: no {old!r}")
        source = source.replace(old, new)
    return source


def load_extension(path, name="minimal"):
    # Not locked_call's: the child imports nothing the counted loop does not
    # need, since what the heap holds decides when the collector runs.
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def method(self, x):
    return x


class Dance:
    def __init__(self, lock):
        self.__lock__ = lock

    def dance(self, x):
        lock = self.__lock__
        if not lock.acquire(False):
            lock.acquire()
        try:
            return None
        finally:
            lock.release()


def callable_for(key, minimal_path):
    """The bound method whose call is counted for form `key`."""
    from orbex.async_.synchronize import Lockable, LockableMeta, locked

    if key == "a":
        return type("Plain", (), {"method": method})().method
    if key == "b":
        return Dance(Lockable().__lock__).dance
    if key in ("m", "g"):
        minimal = load_extension(minimal_path.split(os.pathsep)[key == "g"])
        return type("ViaMinimal", (Lockable,), {"method": minimal.wrap(method)})().method
    if key == "n":
        minimal = load_extension(minimal_path.split(os.pathsep)[0])
        return type("ViaMinimalGeneric", (Lockable,), {"method": minimal.wrap_generic(method)})().method
    if key == "p":
        sys.path.insert(0, str(HERE.parent / "tests"))
        import twins

        twin = twins.load("synchronize")
        return type("ViaTwin", (), {"method": twin.locked(method)})().method
    if key == "c":
        return type("ViaLockable", (Lockable,), {"method": Lockable.locked(method)})().method
    if key == "d":
        return type("ViaLocked", (), {"method": locked(method)})().method
    if key == "e":
        return LockableMeta("ViaMeta", (), {"method": method})().method
    raise ValueError(key)


def child(key, calls, minimal_path, counting_path):
    f = callable_for(key, minimal_path)
    for i in range(WARM_UP):
        f(i)
    toggle = load_extension(counting_path, "counting").toggle if counting_path else lambda: None
    toggle()
    for i in range(calls):
        f(i)
    toggle()


# ---- the parent: runs the children under callgrind ------------------------------


COUNTING = r"""
#include <Python.h>
#include <valgrind/callgrind.h>

static PyObject *toggle(PyObject *module, PyObject *unused) {
    CALLGRIND_TOGGLE_COLLECT;
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {{"toggle", toggle, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static PyModuleDef_Slot slots[] = {
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, NULL},
};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "counting", NULL, 0, methods, slots};
PyMODINIT_FUNC PyInit_counting(void) { return PyModuleDef_Init(&module); }
"""


def build_counting():
    """The path of the extension that switches callgrind's collection, or None."""
    import locked_call

    try:
        return locked_call.compile_extension("counting", COUNTING)
    except RuntimeError as e:
        print(f"counting the whole process (no collection switch: {e})", file=sys.stderr)
        return None


def valgrind():
    found = shutil.which("valgrind") or ("/usr/bin/valgrind" if os.path.exists("/usr/bin/valgrind") else None)
    if found is None:
        sys.exit("valgrind not found")
    return found


def instructions(key, calls, minimal_path, counting_path):
    """Instructions a child counting `calls` calls of form `key` executes."""
    command = [
        valgrind(), "--tool=callgrind", "--callgrind-out-file=/dev/null",
        *(["--collect-atstart=no"] if counting_path else []),
        sys.executable, __file__, "--child", key, str(calls), minimal_path or "", counting_path or "",
    ]
    env = dict(os.environ, PYTHONHASHSEED="0")
    run = subprocess.run(command, capture_output=True, text=True, env=env)
    if run.returncode != 0:
        sys.exit(f"child for {key} failed:\n{run.stderr}")
    for line in run.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split()[-1])
    sys.exit(f"no count from callgrind for {key}:\n{run.stderr}")


def per_call(key, calls, minimal_path, counting_path):
    # A first run outside callgrind leaves the caches on disk (bytecode of
    # modules imported for the first time) as every counted run finds them.
    subprocess.run([sys.executable, __file__, "--child", key, "0", minimal_path or "", ""], check=True)
    counted = [instructions(key, n, minimal_path, counting_path) for n in (calls, 0)]
    return (counted[0] - counted[1]) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=30000)
    parser.add_argument("--once", action="store_true", help="one pair of runs per form, no repeat check")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("forms", nargs="*", help="keys to measure (default: all)")
    args = parser.parse_args()
    if args.child:
        key, calls, minimal_path, counting_path = args.child
        child(key, int(calls), minimal_path, counting_path)
        return

    sys.path.insert(0, str(HERE))
    import locked_call

    generic = locked_call.build_minimal_wrapper()
    locked_call.MINIMAL_WRAPPER = shortcut_source(locked_call.MINIMAL_WRAPPER)
    minimal = locked_call.build_minimal_wrapper()
    minimal_path = os.pathsep.join([minimal.__file__, generic.__file__]) if minimal and generic else None
    keys = args.forms or [key for key, _ in FORMS]
    if minimal_path is None:
        keys = [k for k in keys if k not in ("m", "g", "n")]
    counts, unsteady = {}, []
    counting_path = build_counting()
    for key in keys:
        counts[key] = per_call(key, args.calls, minimal_path, counting_path)
        if not args.once and per_call(key, args.calls, minimal_path, counting_path) != counts[key]:
            unsteady.append(key)

    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    print(f"Python {platform.python_version()}{' free-threaded' if free_threaded else ''} ({sys.executable})")
    print(f"instructions per call, {args.calls} calls")
    floor = counts["a"] + counts["b"] if "a" in counts and "b" in counts else None
    for key, label in FORMS:
        if key not in counts:
            continue
        line = f"{label:<26} {counts[key]:8.1f}"
        if key in ("m", "n", "g", "p") + OURS:
            if floor:
                line += f"  {counts[key] / floor:.3f} x floor"
            if key in OURS and MINIMAL_OF[key] in counts:
                line += f"  {counts[key] / counts[MINIMAL_OF[key]]:.3f} x ({MINIMAL_OF[key]})"
        print(line)
        if key == "b" and floor:
            print(f"{'floor (a)+(b)':<26} {floor:8.1f}")
    ours = [k for k in OURS if k in counts]
    verdicts = []
    against_minimal = [(counts[k] / counts[MINIMAL_OF[k]], k) for k in ours if MINIMAL_OF[k] in counts]
    if against_minimal:
        r, k = max(against_minimal)
        verdicts.append(f"worst / its minimal wrapper {r:.3f} ({dict(FORMS)[k]}; target <= {TARGET_MINIMAL}) "
                        f"{'OK' if r <= TARGET_MINIMAL else 'OVER'}")
    if floor and ours:
        k = max(ours, key=counts.get)
        r = counts[k] / floor
        verdicts.append(f"worst / floor {r:.3f} ({dict(FORMS)[k]}; target <= {TARGET_FLOOR}) "
                        f"{'OK' if r <= TARGET_FLOOR else 'OVER'}")
    if verdicts:
        print("; ".join(verdicts))
    if unsteady:
        print("counts that did not repeat: " + ", ".join(dict(FORMS)[k] for k in unsteady))
    elif not args.once:
        print("every count repeated to the digit")


if __name__ == "__main__":
    main()
