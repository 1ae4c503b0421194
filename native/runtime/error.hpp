// The error convention and the one exception barrier.
//
// A helper that sees a Python exception set throws rt::Error. Any other C++
// exception (std::bad_alloc from a container, say) may pass through the
// same code. Exactly one function, set_error_from_current_exception(),
// turns whatever C++ exception is being handled into the Python error
// indicator; with_error_value() uses it at every entry point from the interpreter,
// and the control-flow helpers (flow.hpp) use it before running a
// `finally` or `__exit__`, so those run whatever failed.
#pragma once

#include "runtime/ref.hpp"

namespace rt {

struct Error {};

// Raises the Python exception that is set. Reaching here without one is a
// bug in the caller; the interpreter reports that case as a SystemError, and
// so do we rather than return NULL with no exception.
[[noreturn]] inline void propagate() {
    if (PyErr_Occurred() == nullptr)
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw Error{};
}

inline void check(int status) {
    if (status < 0) propagate();
}

template <class... A>
[[noreturn]] void raise_new(PyObject* exc_type, const char* format, A... args) {
    PyErr_Format(exc_type, format, args...);
    propagate();
}

// The exception being raised, taken out of the error indicator.
inline Ref fetch_exception() { return Ref::steal(compat::fetch_exception()); }
inline void restore_exception(Ref exc) { compat::restore_exception(exc.release()); }
[[noreturn]] inline void reraise(Ref exc) {
    restore_exception(std::move(exc));
    propagate();
}

// While alive, makes `exc` the exception being handled, as inside an
// `except` or `finally` block: sys.exc_info() reports it and anything raised
// meanwhile is chained to it.
class Handling {
  public:
    explicit Handling(Borrowed exc) : previous_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc); }
    ~Handling() noexcept(false) {  // as ~Ref
        if (!may_touch_python()) return;  // a thread ended at exit (exit.hpp)
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject* previous_;
};

// The barrier. Called inside a catch block: leaves the C++ exception being
// handled as the Python error indicator. rt::Error already has its Python
// exception set; allocation failure becomes MemoryError; anything else a
// SystemError naming it. Forced unwinding (thread cancellation) is
// re-thrown: it must unwind on.
void set_error_from_current_exception();

// Inside a catch block: the exception being handled, as the Python
// exception it stands for, taken out of the error indicator (the barrier
// makes it one first).
inline Ref caught_exception() {
    set_error_from_current_exception();
    return fetch_exception();
}

// Runs body and turns every C++ exception into the C API's error return,
// for every entry point called by the interpreter.
template <class T, class Body>
T with_error_value(T error_value, Body body) {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
    }
    return error_value;
}

}  // namespace rt
