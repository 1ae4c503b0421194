// One thread at a time per object, for a step that must not run twice at
// once for the same object (the first call that creates an instance's
// lock), without a process-wide mutex.
//
// The running steps are kept per module state, in a dict keyed by the
// process id and the object's address; each holds a Python lock (the
// interpreter's own `_thread` lock) that its thread took. A thread that
// finds the step running elsewhere waits on that lock as a Python thread
// waits on a lock: signals are handled meanwhile, and what a handler raises
// ends the wait. A forked child never sees its parent's entries, whose
// threads it does not have, since its process id differs.
#pragma once

#include "runtime/flow.hpp"
#include "runtime/module.hpp"

namespace rt {

class Gate {
  public:
    // Waits until no other thread runs the step for obj, then claims it.
    // A thread that already runs the step (re-entered) passes.
    Gate(State& state, Borrowed obj);
    // Lets the next thread in. Call once, with no exception set.
    void leave();

  private:
    State& state_;
    Ref key_;
    Ref lock_;  // set while this thread holds the step
};

// Runs body() as the step of obj (see Gate); the gate is left whatever
// body() raises.
template <class Body>
void one_at_a_time(State& state, Borrowed obj, Body body) {
    Gate gate(state, obj);
    try_finally(
        [&] {
            body();
            return Ref();
        },
        [&] { gate.leave(); });
}

}  // namespace rt
