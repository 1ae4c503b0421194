#include "runtime/exit.hpp"

#if RT_THREADS_UNWOUND_AT_EXIT

#include "runtime/error.hpp"

namespace rt {

namespace detail {
std::atomic<bool> exit_begun{false};
}  // namespace detail

namespace {

PyObject* note_exit(PyObject*, PyObject*) {
    detail::exit_begun.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

// Static data, like any extension's method table: it holds no object.
PyMethodDef note_exit_def = {"_note_exit", note_exit, METH_NOARGS, nullptr};

}  // namespace

void watch_for_exit() {
    Ref atexit = Ref::result_of(PyImport_ImportModule("atexit"));
    Ref callback = Ref::result_of(PyCFunction_New(&note_exit_def, nullptr));
    Ref ignored = Ref::result_of(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
}

}  // namespace rt

#endif
