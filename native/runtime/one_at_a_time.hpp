// One thread at a time per object, for a step that must not run twice at
// once for the same object (the first call that creates an instance's
// lock), without a process-wide mutex.
//
// The running steps are kept by the module that runs them (ExclusiveSteps),
// in a dict keyed by the process id and the object's address; each holds a Python lock (the
// interpreter's own `_thread` lock) that its thread took. A thread that
// finds the step running elsewhere waits on that lock as a Python thread
// waits on a lock: signals are handled meanwhile, and what a handler raises
// ends the wait. A forked child never sees its parent's entries, whose
// threads it does not have, since its process id differs.
#pragma once

#include "runtime/flow.hpp"
#include "runtime/names.hpp"

namespace rt {

// What a module keeps for its exclusive steps: fields of its own state.
struct ExclusiveSteps {
    Ref allocate_lock;  // _thread.allocate_lock
    Ref running;        // dict: (pid, address) -> (thread ident, lock)
};

class ExclusiveStep {
  public:
    // Waits until no other thread runs the step for obj, then claims it.
    // A thread that already runs the step (re-entered) passes.
    ExclusiveStep(Names names, ExclusiveSteps& steps, Borrowed obj);
    // Lets the next thread in. Call once, with no exception set.
    void leave();

  private:
    Names names_;
    ExclusiveSteps& steps_;
    Ref key_;
    Ref lock_;  // set while this thread holds the step
};

// Runs body() as the step of obj (see ExclusiveStep); the step is left
// whatever body() raises.
template <class Body>
void one_at_a_time(Names names, ExclusiveSteps& steps, Borrowed obj, Body body) {
    ExclusiveStep step(names, steps, obj);
    try_finally(
        [&] {
            body();
            return Ref();
        },
        [&] { step.leave(); });
}

}  // namespace rt
