#include "runtime/stack.hpp"

#if RT_CHECKS_C_STACK

#include <pthread.h>

#include <algorithm>

namespace rt::detail {

namespace {

// What an entry leaves for the code that runs once it has refused:
// unwinding, the handlers of the exception, the interpreter's own C
// functions called on the way. A quarter of a small stack.
constexpr uintptr_t kReserve = 256 * 1024;

// Global-dynamic, as any TLS of a library loaded late must be: an
// initial-exec model would take glibc's small static TLS surplus, which
// other libraries of the process may already have used up.
thread_local StackBounds this_thread __attribute__((tls_model("global-dynamic")));

}  // namespace

StackBounds& this_thread_stack() { return this_thread; }

void learn_stack(StackBounds& bounds) {
    bounds.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;  // unknown: never refuse
    void* address = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0 && size != 0) {
        bounds.low = reinterpret_cast<uintptr_t>(address);
        bounds.high = bounds.low + size;
        bounds.floor = bounds.low + std::min<uintptr_t>(kReserve, size / 4);
    }
    pthread_attr_destroy(&attr);
}

}  // namespace rt::detail

#endif
