/*
 * Same claim-or-wait scheme as Gate, keyed in steps.running and naming methods through the
 * caller's Names: the first thread to store its (thread id, held lock) pair runs the step; others
 * wait on that lock and retry.
 */
#include "runtime/one_at_a_time.hpp"

#include <unistd.h>

namespace rt {

ExclusiveStep::ExclusiveStep(Names names, ExclusiveSteps& steps, Borrowed obj) : names_(names), steps_(steps) {
    if (!steps.running) {
        PyErr_SetString(PyExc_SystemError, "the module's state is gone (interpreter shutting down)");
        propagate();
    }
    key_ = Ref::result_of(Py_BuildValue("(lN)", static_cast<long>(getpid()), PyLong_FromVoidPtr(obj)));
    Ref me = Ref::result_of(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    for (;;) {
        // A fresh lock per attempt, taken before being published, so a waiter that finds it in the
        // dict blocks until leave().
        Ref lock = call(steps.allocate_lock);
        call_method(lock, RT_NAME(names, acquire));
        Ref mine = Ref::result_of(PyTuple_Pack(2, me.get(), lock.get()));
        PyObject* stored;
        if (compat::dict_setdefault_ref(steps.running.get(), key_.get(), mine.get(), &stored) < 0) propagate();
        Ref entry = Ref::steal(stored);
        if (entry.get() == mine.get()) {
            lock_ = std::move(lock);
            return;
        }
        PyObject* holder = PyTuple_GET_ITEM(entry.get(), 0);
        const int same = PyObject_RichCompareBool(holder, me.get(), Py_EQ);
        if (same < 0) propagate();
        if (same) return;  // our own step, re-entered
        Ref theirs = Ref::newref(PyTuple_GET_ITEM(entry.get(), 1));
        call_method(theirs, RT_NAME(names, acquire));
        call_method(theirs, RT_NAME(names, release));
    }
}

void ExclusiveStep::leave() {
    if (!lock_) return;
    Ref lock = std::move(lock_);
    // The entry goes before the release, so woken waiters retry setdefault on a free key.
    check(PyDict_DelItem(steps_.running.get(), key_.get()));
    call_method(lock, RT_NAME(names_, release));
}

}  // namespace rt
