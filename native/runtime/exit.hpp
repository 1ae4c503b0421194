// Threads the interpreter ends while it exits.
//
// Before 3.14 a daemon thread that takes the GIL back once the interpreter
// is finalizing is ended with pthread_exit, and glibc unwinds its C stack
// as it unwinds a C++ exception: the destructors of our frames run, on a
// thread that has given up its thread state for good. Touching Python there
// (a reference count reaching zero, the exception being handled put back)
// crashes the process, where the same code written in Python ends quietly:
// it has no destructors on the C stack. So every destructor that touches
// Python asks may_touch_python() first, and leaves the object alone when the
// answer is no: the process is on its way out.
//
// The interpreter runs its atexit callbacks before it ends any thread, so a
// callback raising one flag is all a destructor tests on the normal path;
// only once the flag is up does it ask whether its thread still has its
// thread state. 3.14 parks such threads for good instead of unwinding them,
// and nothing here is compiled for it.
#pragma once

#include "runtime/compat.hpp"

#include <atomic>

#define RT_THREADS_UNWOUND_AT_EXIT (PY_VERSION_HEX < 0x030E0000)

namespace rt {

#if RT_THREADS_UNWOUND_AT_EXIT
namespace detail {
// Raised by the first atexit callback of any interpreter; never lowered.
// Process-wide by nature: the thread being ended may be any interpreter's.
extern std::atomic<bool> exit_begun;
}  // namespace detail

inline bool may_touch_python() {
    if (__builtin_expect(!detail::exit_begun.load(std::memory_order_relaxed), 1)) return true;
    return compat::thread_state_attached();
}

// Registers, in the calling interpreter, the atexit callback that raises
// the flag.
void watch_for_exit();
#else
constexpr bool may_touch_python() { return true; }
inline void watch_for_exit() {}
#endif

}  // namespace rt
