"""Cost of a locked method call, against the least a native wrapper must do.

Prints ns per call for:
  (m) a minimal C wrapper, compiled by this script for the running
      interpreter, that does only what a locked call must: read __lock__
      from the instance by attribute lookup on every call, call its
      acquire with block=False through a method vectorcall with a
      keyword-name tuple, fall back to a blocking acquire() when that
      returns false, call the method with the original vectorcall
      arguments, keep any exception while calling release(), restore it;
  (c) a Lockable.locked method, (d) a `locked` method, (e) a LockableMeta
      method, each with its ratio to (m). Target: every ratio <= 1.05;
  (floor) what Python itself pays for the same work: a plain method call
      (a) plus a Python function doing the lock dance (b), and each form's
      ratio to it;
  (p) the generic decorator written in Python, and each form's ratio to it.
All figures come from this one run, interleaved, minimum of several rounds,
so the ratios hold on a busy machine too.

Needs a C compiler (`cc`) and the interpreter's headers for (m); without
them (m) is left out.
"""

import functools
import importlib.machinery
import importlib.util
import multiprocessing
import os
import platform
import subprocess
import sys
import sysconfig
import tempfile
import timeit

from orbex.async_.synchronize import Lockable, LockableMeta, locked

TARGET = 1.05

MINIMAL_WRAPPER = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>

static PyObject *s_lock, *s_acquire, *s_release, *kw_block, *s_hasattr, *own_hasattr;

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *method;
    int generic;  /* the generic decorator's step first: if not hasattr(self, '__lock__') */
} Wrapper;

static PyObject *take_exception(void) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) { PyException_SetTraceback(v, tb); Py_DECREF(tb); }
    Py_XDECREF(t);
    return v;
#endif
}

static void put_exception(PyObject *e) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(e);
#else
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(e)), e, PyException_GetTraceback(e));
#endif
}

static PyObject *wrapper_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Wrapper *w = (Wrapper *)callable;
    if (PyVectorcall_NARGS(nargsf) < 1) {
        PyErr_SetString(PyExc_TypeError, "missing self");
        return NULL;
    }
    PyObject *self = args[0];
    if (w->generic) {
        /* hasattr looked up as a global at each call (the method's globals,
           then the builtins), and called when it is not the builtin. The
           instances measured have their lock: its creation is not timed. */
        PyObject *globals = PyFunction_Check(w->method) ? PyFunction_GetGlobals(w->method) : NULL;
        PyObject *hasattr = globals ? PyDict_GetItemWithError(globals, s_hasattr) : NULL;
        if (hasattr == NULL && PyErr_Occurred()) return NULL;
        if (hasattr == NULL) hasattr = PyDict_GetItemWithError(PyEval_GetBuiltins(), s_hasattr);
        if (hasattr == NULL) return NULL;
        int has;
        if (hasattr == own_hasattr) {
#if PY_VERSION_HEX >= 0x030D0000
            has = PyObject_HasAttrWithError(self, s_lock);
#else
            PyObject *probe = PyObject_GetAttr(self, s_lock);
            has = probe != NULL;
            if (probe != NULL) Py_DECREF(probe);
            else if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
            else has = -1;
#endif
        } else {
            PyObject *answer = PyObject_CallFunctionObjArgs(hasattr, self, s_lock, NULL);
            has = answer ? PyObject_IsTrue(answer) : -1;
            Py_XDECREF(answer);
        }
        if (has < 0) return NULL;
        if (!has) {
            PyErr_SetString(PyExc_NotImplementedError, "the first lock is not made here");
            return NULL;
        }
    }
    PyObject *lock = PyObject_GetAttr(self, s_lock);
    if (lock == NULL) return NULL;
    PyObject *vector[2] = {lock, Py_False};
    PyObject *got = PyObject_VectorcallMethod(s_acquire, vector, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_block);
    Py_DECREF(lock);
    if (got == NULL) return NULL;
    int ok = PyObject_IsTrue(got);
    Py_DECREF(got);
    if (ok < 0) return NULL;
    if (!ok) {
        lock = PyObject_GetAttr(self, s_lock);
        if (lock == NULL) return NULL;
        got = PyObject_CallMethodNoArgs(lock, s_acquire);
        Py_DECREF(lock);
        if (got == NULL) return NULL;
        Py_DECREF(got);
    }
    PyObject *result = PyObject_Vectorcall(w->method, args, nargsf, kwnames);
    PyObject *exc = result == NULL ? take_exception() : NULL;
    lock = PyObject_GetAttr(self, s_lock);
    PyObject *released = lock ? PyObject_CallMethodNoArgs(lock, s_release) : NULL;
    Py_XDECREF(lock);
    if (released == NULL) {
        Py_XDECREF(exc);
        Py_XDECREF(result);
        return NULL;
    }
    Py_DECREF(released);
    if (exc != NULL) put_exception(exc);
    return result;
}

static PyObject *wrapper_get(PyObject *self, PyObject *obj, PyObject *type) {
    if (obj == NULL || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

static void wrapper_dealloc(PyObject *self) {
    Py_XDECREF(((Wrapper *)self)->method);
    PyObject_Free(self);
}

static PyTypeObject WrapperType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "minimal.Wrapper",
    .tp_basicsize = sizeof(Wrapper),
    .tp_dealloc = wrapper_dealloc,
    .tp_vectorcall_offset = offsetof(Wrapper, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_descr_get = wrapper_get,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
};

static PyObject *new_wrapper(PyObject *method, int generic) {
    Wrapper *w = PyObject_New(Wrapper, &WrapperType);
    if (w == NULL) return NULL;
    w->vectorcall = wrapper_call;
    w->method = Py_NewRef(method);
    w->generic = generic;
    return (PyObject *)w;
}
static PyObject *wrap(PyObject *module, PyObject *method) { return new_wrapper(method, 0); }
static PyObject *wrap_generic(PyObject *module, PyObject *method) { return new_wrapper(method, 1); }

static int exec_module(PyObject *module) {
    if (PyType_Ready(&WrapperType) < 0) return -1;
    s_lock = PyUnicode_InternFromString("__lock__");
    s_acquire = PyUnicode_InternFromString("acquire");
    s_release = PyUnicode_InternFromString("release");
    kw_block = Py_BuildValue("(s)", "block");
    s_hasattr = PyUnicode_InternFromString("hasattr");
    own_hasattr = s_hasattr ? PyDict_GetItemWithError(PyEval_GetBuiltins(), s_hasattr) : NULL;
    return s_lock && s_acquire && s_release && kw_block && own_hasattr ? 0 : -1;
}

static PyMethodDef methods[] = {
    {"wrap", wrap, METH_O, NULL}, {"wrap_generic", wrap_generic, METH_O, NULL}, {NULL, NULL, 0, NULL}};
static PyModuleDef_Slot slots[] = {
    {Py_mod_exec, exec_module},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, NULL},
};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "minimal", NULL, 0, methods, slots};
PyMODINIT_FUNC PyInit_minimal(void) { return PyModuleDef_Init(&def); }
"""


def compile_extension(name, source):
    """The path of module `name` compiled from C `source` for this interpreter.

    Raises RuntimeError, with the compiler's words, when it cannot be built.
    """
    where = tempfile.mkdtemp(prefix=f"orbex-{name}-")
    source_path = os.path.join(where, name + ".c")
    target = os.path.join(where, name + sysconfig.get_config_var("EXT_SUFFIX"))
    with open(source_path, "w") as f:
        f.write(source)
    command = ["cc", "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"], source_path, "-o", target]
    try:
        subprocess.run(command, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        raise RuntimeError(f"{e}\n{getattr(e, 'stderr', b'').decode()}") from None
    return target


def load_extension(path, name):
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def build_minimal_wrapper():
    """The minimal wrapper's module, compiled for this interpreter, or None."""
    try:
        return load_extension(compile_extension("minimal", MINIMAL_WRAPPER), "minimal")
    except RuntimeError as e:
        print(f"(m) not built: {e}", file=sys.stderr)
        return None


class Plain:
    def __init__(self):
        self.__lock__ = Lockable().__lock__

    def method(self, x):
        return x

    def lock_dance(self):
        if not self.__lock__.acquire(block=False):
            self.__lock__.acquire()
        try:
            return None
        finally:
            self.__lock__.release()


class ViaLockable(Lockable):
    def __init__(self):
        super().__init__()

    @Lockable.locked
    def method(self, x):
        return x


class ViaLocked:
    @locked
    def method(self, x):
        return x


class ViaMeta(metaclass=LockableMeta):
    def method(self, x):
        return x


def py_locked(method):
    """The generic lock decorator, as plain Python."""

    @functools.wraps(method)
    def _wrapped(self, *args, **kwargs):
        if not hasattr(self, "__lock__"):
            self.__lock__ = multiprocessing.get_context("fork").RLock()
        if not self.__lock__.acquire(block=False):
            self.__lock__.acquire()
        try:
            return method(self, *args, **kwargs)
        finally:
            self.__lock__.release()

    return _wrapped


class ViaPython:
    @py_locked
    def method(self, x):
        return x


def ns_per_call(stmt, obj, number=200_000, repeat=7):
    timer = timeit.Timer(stmt, globals={"obj": obj})
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def main():
    minimal = build_minimal_wrapper()
    plain = Plain()
    objs = {"c": ViaLockable(), "d": ViaLocked(), "e": ViaMeta(), "p": ViaPython()}
    if minimal is not None:

        def method(self, x):
            return x

        ViaMinimal = type("ViaMinimal", (Lockable,), {"method": minimal.wrap(method)})
        objs["m"] = ViaMinimal()
    for obj in objs.values():
        obj.method(0)  # creates the lazy lock where there is one
    # Interleaved, so that drift on a shared machine hits all alike.
    best = {}
    for _ in range(5):
        for key, stmt, obj in [("a", "obj.method(1)", plain), ("b", "obj.lock_dance()", plain)] + [
            (k, "obj.method(1)", o) for k, o in objs.items()
        ]:
            best[key] = min(best.get(key, float("inf")), ns_per_call(stmt, obj))
    floor = best["a"] + best["b"]
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = "GIL off" if free_threaded and not sys._is_gil_enabled() else "GIL on"
    print(f"Python {platform.python_version()} ({sys.executable}, {gil})")
    print(f"(a) plain method call        {best['a']:7.1f} ns")
    print(f"(b) lock dance in Python     {best['b']:7.1f} ns")
    print(f"    floor (a)+(b)            {floor:7.1f} ns")
    if "m" in best:
        print(f"(m) minimal C wrapper        {best['m']:7.1f} ns  {best['m'] / floor:.3f} x floor")
    print(f"(p) decorator in Python      {best['p']:7.1f} ns  {best['p'] / floor:.3f} x floor")
    worst = 0.0
    for key, label in [("c", "Lockable.locked"), ("d", "locked"), ("e", "LockableMeta")]:
        line = f"({key}) {label:<24} {best[key]:7.1f} ns  {best[key] / floor:.3f} x floor"
        if "m" in best:
            ratio = best[key] / best["m"]
            worst = max(worst, ratio)
            line += f", {ratio:.3f} x (m)"
        print(line + f", {best[key] / best['p']:.3f} x (p)")
    if "m" in best:
        print(f"worst ratio to (m) {worst:.3f} (target <= {TARGET})  {'OK' if worst <= TARGET else 'OVER TARGET'}")


if __name__ == "__main__":
    main()
