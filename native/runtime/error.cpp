#include "runtime/error.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

namespace rt {

namespace {

void foreign_exception(const std::exception* e) {
    const std::type_info* type = e ? &typeid(*e) : abi::__cxa_current_exception_type();
    const char* mangled = type ? type->name() : "unknown";
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    PyErr_Format(PyExc_SystemError, "C++ exception %s escaped into Python%s%s", status == 0 ? demangled : mangled,
                 e ? ": " : "", e ? e->what() : "");
    std::free(demangled);
}

}  // namespace

void set_error_from_current_exception() {
    try {
        throw;
    } catch (Error&) {
        if (PyErr_Occurred() == nullptr)
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        foreign_exception(&e);
    } catch (...) {
        // Not a C++ exception at all: the unwinding of a thread being ended
        // (what libstdc++ names __forced_unwind; other runtimes see it as
        // foreign). It must unwind on.
        if (abi::__cxa_current_exception_type() == nullptr) throw;
        foreign_exception(nullptr);
    }
}

}  // namespace rt
