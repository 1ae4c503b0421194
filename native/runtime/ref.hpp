// References to Python objects, the only way module and runtime code hold
// them.
//
// Rules of use:
// - A Ref owns one strong reference: it is released when the Ref goes.
//   Make one with Ref::result_of(p) from a C API call that returns a new
//   reference (NULL there means an exception is set, and result_of raises it),
//   Ref::steal(p) to take over a reference that may be NULL, or
//   Ref::newref(p) to take a new strong reference to an object someone else
//   holds.
// - A Ref never turns into a raw pointer by itself: a raw pointer taken from
//   a temporary Ref would outlive the reference that kept its object alive.
//   Write .get() to pass it to the C API for the length of one call, and
//   .release() to hand its reference over.
// - A Ref going out of scope on a thread that the interpreter is ending at
//   exit keeps its reference: the object must not be touched there.
// - Borrowed is a borrowed reference, the parameter type of helpers. A Ref
//   converts to it, temporaries included: a temporary lives to the end of
//   the full expression, so for the length of the call. Never keep a
//   Borrowed beyond the call it was passed to.
// - Nothing outside the runtime calls Py_INCREF/Py_DECREF by hand.
#pragma once

#include "runtime/compat.hpp"
#include "runtime/exit.hpp"

#include <utility>

namespace rt {

[[noreturn]] void propagate();

class Ref {
  public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    // A new reference returned by the C API: NULL means an exception is set.
    static Ref result_of(PyObject* p) {
        if (p == nullptr) propagate();
        return Ref(p);
    }
    static Ref newref(PyObject* p) { return Ref(Py_XNewRef(p)); }

    Ref(const Ref& other) : p_(Py_XNewRef(other.p_)) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) {  // not noexcept: see ~Ref
        std::swap(p_, other.p_);
        return *this;
    }
    // Not on a thread the interpreter is ending (exit.hpp). Not noexcept:
    // freeing the object runs code (a weakref callback closing a file, say)
    // that may give up the GIL, and a thread taking it back at exit is
    // ended by an unwinding that must pass through here.
    ~Ref() noexcept(false) {
        if (p_ != nullptr && may_touch_python()) Py_DECREF(p_);
    }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

class Borrowed {
  public:
    Borrowed(PyObject* p) : p_(p) {}          // NOLINT: implicit by design
    Borrowed(const Ref& r) : p_(r.get()) {}   // NOLINT
    operator PyObject*() const { return p_; }
    PyObject* get() const { return p_; }

  private:
    PyObject* p_;
};
static_assert(sizeof(Borrowed) == sizeof(PyObject*), "a Borrowed array must read as a PyObject* array");

}  // namespace rt
