// Rethrowing a forced unwinding with libc++abi on glibc.
//
// libc++abi rethrows (`throw;`) with _Unwind_RaiseException, which searches
// for a handler afresh, as for a new exception. Restarted that way, glibc's
// forced unwinding of a thread being ended (exit.hpp) loses its stop
// function, finds no handler past our outermost frame, and the C++ runtime
// ends the process. _Unwind_Resume_or_Rethrow, which libstdc++ rethrows
// with, goes on with a forced unwinding and raises anything else as
// _Unwind_RaiseException does (a C++ exception, fresh or caught, has
// private_1 zero). Defined here, this takes the place of libgcc_s's
// _Unwind_RaiseException for the libc++abi linked into the module
// (CMakeLists.txt): hidden, so nothing outside the module can bind to it
// (libgcc_s's _Unwind_Resume_or_Rethrow calls its own through the PLT);
// weak, so a link that brings an unwinder of its own keeps that one's.
//
// Declared here rather than taken from <unwind.h>, which gives every name
// default visibility; the reason code is an int-sized enum.
#include <version>

#if defined(_LIBCPP_VERSION) && defined(__GLIBC__)

struct _Unwind_Exception;

extern "C" {

int _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception);

__attribute__((weak, visibility("hidden"))) int _Unwind_RaiseException(_Unwind_Exception* exception) {
    return _Unwind_Resume_or_Rethrow(exception);
}

}  // extern "C"

#endif
