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

#include "runtime/module.hpp"

namespace rt {

namespace detail {
inline bool is_c_method(Borrowed method, const PyMethodDef* def) {
    return def != nullptr && PyCFunction_Check(method.get()) &&
           PyCFunction_GET_FUNCTION(method.get()) == def->ml_meth && PyCFunction_GET_FLAGS(method.get()) == def->ml_flags;
}
}  // namespace detail

// acquire(block=False), `acquire` a method just looked up on a lock.
RT_HOT_INLINE Ref acquire_nonblocking(const State& state, Borrowed acquire) {
    if (detail::is_c_method(acquire, state.semlock_acquire)) {
        PyObject* args[] = {Py_False};
        auto fast = reinterpret_cast<compat::FastWithKeywords>(
            reinterpret_cast<void (*)()>(state.semlock_acquire->ml_meth));
        return Ref::own(fast(PyCFunction_GET_SELF(acquire.get()), args, 1, nullptr));
    }
    PyObject* args[] = {nullptr, Py_False};
    return Ref::own(PyObject_Vectorcall(acquire, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, RT_KWNAMES(state, "block")));
}

// release(), `release` a method just looked up on a lock.
RT_HOT_INLINE Ref call_release(const State& state, Borrowed release) {
    if (detail::is_c_method(release, state.semlock_release))
        return Ref::own(state.semlock_release->ml_meth(PyCFunction_GET_SELF(release.get()), nullptr));
    return Ref::own(PyObject_CallNoArgs(release));
}

// Finds the C methods of the standard SemLock for `state`; leaves them
// unset (every call then goes the general way) where there is none.
void find_semlock_methods(State& state);

}  // namespace rt
