#include "runtime/stdlock.hpp"

#include "runtime/ops.hpp"
#include "runtime/own.hpp"

namespace rt {

SemLockMethods find_semlock_methods() {
    // try: from _multiprocessing import SemLock
    // except ImportError: every call goes the general way
    Ref module = Ref::steal(PyImport_ImportModule("_multiprocessing"));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) propagate();
        PyErr_Clear();
        return {};
    }
    Ref semlock = getattr_optional(module, "SemLock");
    if (!semlock) return {};
    return {c_method_def(semlock.get(), "acquire", METH_FASTCALL | METH_KEYWORDS),
            c_method_def(semlock.get(), "release", METH_NOARGS)};
}

}  // namespace rt
