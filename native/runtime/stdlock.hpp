// The standard library's semaphore lock (multiprocessing's SemLock), called
// without the call machinery where that cannot be told apart.
//
// A lock of the fork context binds its `acquire` and `release` to the C
// methods of its SemLock. When the method that module code has just looked
// up is exactly that C method, calling its C function directly with
// positional arguments does what the call would: a C method called from C
// leaves no frame and no profiler or monitoring event, so whether `block`
// came as a keyword or in its place cannot be seen. Any other method (a
// lock written in Python, a replaced acquire) is called as Python calls it.
#pragma once

#include "runtime/own.hpp"
#include "runtime/state.hpp"

namespace rt {

// The C methods of the standard SemLock: static data of that extension,
// which outlives every interpreter. Null where there is none.
struct SemLockMethods {
    const PyMethodDef* acquire = nullptr;
    const PyMethodDef* release = nullptr;
};

// Finds them; leaves them null (every call then goes the general way)
// where this interpreter has no _multiprocessing.
SemLockMethods find_semlock_methods();

// acquire(block=False), `acquire` a method just looked up on a lock.
RT_HOT_INLINE Ref acquire_nonblocking(Names names, const SemLockMethods& semlock, Borrowed acquire) {
    if (is_own_c_method(acquire, semlock.acquire)) {
        PyObject* args[] = {Py_False};
        auto fast = reinterpret_cast<compat::FastWithKeywords>(reinterpret_cast<void (*)()>(semlock.acquire->ml_meth));
        return Ref::result_of(fast(PyCFunction_GET_SELF(acquire.get()), args, 1, nullptr));
    }
    PyObject* args[] = {nullptr, Py_False};
    return Ref::result_of(PyObject_Vectorcall(acquire, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, RT_KWNAMES(names, "block")));
}

// release(), `release` a method just looked up on a lock.
RT_HOT_INLINE Ref call_release(const SemLockMethods& semlock, Borrowed release) {
    if (is_own_c_method(release, semlock.release))
        return Ref::result_of(semlock.release->ml_meth(PyCFunction_GET_SELF(release.get()), nullptr));
    return Ref::result_of(PyObject_CallNoArgs(release));
}

}  // namespace rt
