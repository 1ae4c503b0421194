/*
 * Lets one thread at a time run a step for an object: a thread publishes its (thread id, held
 * lock) pair under the object's key in state.gates, the first to publish runs, and others wait on
 * that lock, then retry.
 */
#include "runtime/gate.hpp"

#include <unistd.h>

namespace rt {

Gate::Gate(State& state, Borrowed obj) : state_(state) {
    if (state.gates == nullptr) {
        PyErr_SetString(PyExc_SystemError, "the module's state is gone (interpreter shutting down)");
        fail();
    }
    key_ = Ref::own(Py_BuildValue("(lN)", static_cast<long>(getpid()), PyLong_FromVoidPtr(obj)));
    Ref me = Ref::own(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    for (;;) {
        Ref lock = call(state.allocate_lock);
        call_method(lock, RT_NAME(state, acquire));
        Ref mine = Ref::own(PyTuple_Pack(2, me.get(), lock.get()));
        PyObject* stored;
        if (compat::dict_setdefault_ref(state.gates, key_.get(), mine.get(), &stored) < 0) fail();
        Ref entry = Ref::steal(stored);
        if (entry.get() == mine.get()) {
            lock_ = std::move(lock);
            return;
        }
        PyObject* holder = PyTuple_GET_ITEM(entry.get(), 0);
        const int same = PyObject_RichCompareBool(holder, me.get(), Py_EQ);
        if (same < 0) fail();
        // A re-entered call leaves lock_ empty, so its leave() does nothing and the outer claim
        // stays in place.
        if (same) return;  // our own step, re-entered
        Ref theirs = Ref::newref(PyTuple_GET_ITEM(entry.get(), 1));
        // Blocks until the holder releases; the lock made in this round is dropped and the loop
        // tries again.
        call_method(theirs, RT_NAME(state, acquire));
        call_method(theirs, RT_NAME(state, release));
    }
}

void Gate::leave() {
    if (!lock_) return;
    Ref lock = std::move(lock_);
    check(PyDict_DelItem(state_.gates, key_.get()));
    call_method(lock, RT_NAME(state_, release));
}

}  // namespace rt
