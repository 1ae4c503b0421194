// A guard for the C stack where the interpreter's own does not fit the
// thread (before 3.14).
//
// Before 3.12 Python-to-Python calls take no C stack and the recursion
// limit counts them alone; 3.12 and 3.13 count C-level re-entries against a
// fixed limit that assumes the main thread's 8 MiB. Either way, with a
// raised limit or in a thread started after threading.stack_size(), a
// recursion that passes through native functions (each re-enters the
// interpreter on the C stack) runs the C stack out long before the
// interpreter objects. A native entry therefore measures the stack its
// thread really has and raises RecursionError, as Python does, before it
// runs out. From 3.14 on the interpreter measures the stack itself.
#pragma once

#include "runtime/compat.hpp"

#include <cstdint>

#define RT_CHECKS_C_STACK (PY_VERSION_HEX < 0x030E0000)

namespace rt {

#if RT_CHECKS_C_STACK
namespace detail {
// Where this thread's stack ends, learnt on the thread's first entry: a
// fact about the thread, not module state, so it lives with the thread.
struct StackBounds {
    uintptr_t low = 0;    // the lowest address of the stack
    uintptr_t high = 0;   // one past its highest
    uintptr_t floor = 0;  // entries refuse below this
    bool known = false;
};
StackBounds& this_thread_stack();
void learn_stack(StackBounds& bounds);
}  // namespace detail

// False, with RecursionError set, when the C stack is nearly used up. A
// stack pointer outside the thread's own stack (a coroutine library's
// stack, say) is not ours to judge, and passes.
inline bool enough_c_stack() {
    detail::StackBounds& bounds = detail::this_thread_stack();
    if (!bounds.known) detail::learn_stack(bounds);
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here >= bounds.floor || here < bounds.low) return true;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return false;
}
#else
inline bool enough_c_stack() { return true; }
#endif

}  // namespace rt
