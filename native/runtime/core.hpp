// References, the error convention and the everyday operations of Python
// code (attribute access, calls, truth, str, raise, try/finally), written so
// that module code reads like the Python it stands for.
//
// Error convention: a helper that sees a Python exception set throws
// rt::Error; every entry point from the interpreter catches it and returns
// NULL. Module code therefore never tests return values by hand.
#pragma once

#include "runtime/compat.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <utility>

// For the few functions on the path of every call, where a call costs
// as much as the work.
#define RT_HOT_INLINE inline __attribute__((always_inline))

namespace rt {

struct Error {};

[[noreturn]] inline void fail() { throw Error{}; }

// An owned (strong) reference. Borrowed references are plain PyObject*.
class Ref {
  public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    // A new reference returned by the C API: NULL means an exception is set.
    static Ref own(PyObject* p) {
        if (p == nullptr) fail();
        return Ref(p);
    }
    static Ref borrow(PyObject* p) { return Ref(Py_XNewRef(p)); }

    Ref(const Ref& other) : p_(Py_XNewRef(other.p_)) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }
    operator PyObject*() const { return p_; }

  private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

inline void check(int status) {
    if (status < 0) fail();
}

// An interned str made on first use and kept for the life of the process:
// attribute and global names, like the constants of a code object.
class Name {
  public:
    constexpr explicit Name(const char* text) : text_(text) {}
    operator PyObject*() {
        if (obj_ == nullptr) {
            obj_ = PyUnicode_InternFromString(text_);
            if (obj_ == nullptr) fail();
        }
        return obj_;
    }

  private:
    const char* text_;
    PyObject* obj_ = nullptr;
};

// RT_NAME(acquire) is the interned str "acquire"; RT_STR("...") for any text.
#define RT_STR(text)                             \
    ([]() -> PyObject* {                         \
        static ::rt::Name rt_name_{text};        \
        return rt_name_;                         \
    }())
#define RT_NAME(identifier) RT_STR(#identifier)

template <class... A>
[[noreturn]] void raise_new(PyObject* exc_type, const char* format, A... args) {
    PyErr_Format(exc_type, format, args...);
    fail();
}

inline Ref str(const char* text) { return Ref::own(PyUnicode_FromString(text)); }
inline Ref integer(long value) { return Ref::own(PyLong_FromLong(value)); }

// ---- attributes -------------------------------------------------------
inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::own(PyObject_GetAttr(obj, name)); }

// getattr(obj, name, default): only AttributeError falls back to the default.
inline Ref getattr(PyObject* obj, PyObject* name, PyObject* dflt) {
    PyObject* result;
    if (compat::get_optional_attr(obj, name, &result) < 0) fail();
    return result ? Ref::steal(result) : Ref::borrow(dflt);
}

inline bool hasattr(PyObject* obj, PyObject* name) {
    PyObject* result;
    int found = compat::get_optional_attr(obj, name, &result);
    if (found < 0) fail();
    Py_XDECREF(result);
    return found == 1;
}

// Whether reading obj.name is a plain read of the instance's own
// attributes: the type looks attributes up generically and nothing of that
// name lies on the type or its bases. Such a read runs no Python code and
// gives the same object when repeated, so consecutive reads may share one.
bool plain_instance_attribute(PyObject* obj, PyObject* name);

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) { check(PyObject_SetAttr(obj, name, value)); }
inline void delattr(PyObject* obj, PyObject* name) { check(PyObject_DelAttr(obj, name)); }

// ---- items, truth, conversions ---------------------------------------
inline Ref getitem(PyObject* obj, PyObject* key) { return Ref::own(PyObject_GetItem(obj, key)); }
inline void setitem(PyObject* obj, PyObject* key, PyObject* value) { check(PyObject_SetItem(obj, key, value)); }

inline bool truth(PyObject* obj) {
    int r = PyObject_IsTrue(obj);
    if (r < 0) fail();
    return r == 1;
}

inline bool isinstance(PyObject* obj, PyObject* cls) {
    int r = PyObject_IsInstance(obj, cls);
    if (r < 0) fail();
    return r == 1;
}

inline Ref str(PyObject* obj) { return Ref::own(PyObject_Str(obj)); }
inline Ref tuple(PyObject* iterable) { return Ref::own(PySequence_Tuple(iterable)); }
inline Ref list(PyObject* iterable) { return Ref::own(PySequence_List(iterable)); }
inline Ref iter(PyObject* iterable) { return Ref::own(PyObject_GetIter(iterable)); }
inline Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }

inline Py_ssize_t len(PyObject* obj) {
    Py_ssize_t n = PyObject_Size(obj);
    if (n < 0) fail();
    return n;
}

// next(it): an empty Ref when the iterator is exhausted.
inline Ref next(PyObject* iterator) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr && PyErr_Occurred()) fail();
    return Ref::steal(item);
}

// next(it) as a builtin call: exhaustion raises StopIteration.
inline Ref next_or_raise(PyObject* iterator) {
    Ref item = next(iterator);
    if (!item) {
        PyErr_SetNone(PyExc_StopIteration);
        fail();
    }
    return item;
}

// for item in iterable: body(item)
template <class Body>
void for_each(PyObject* iterable, Body body) {
    Ref it = iter(iterable);
    while (Ref item = next(it)) body(item.get());
}

// a, b, ... = obj, with the interpreter's messages.
template <size_t N>
std::array<Ref, N> unpack(PyObject* obj) {
    std::array<Ref, N> out;
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIter_Check(obj)) {
            PyErr_Clear();
            raise_new(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        fail();
    }
    Ref iterator = Ref::steal(it);
    for (size_t i = 0; i < N; i++) {
        out[i] = next(iterator);
        if (!out[i]) raise_new(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, i);
    }
    if (next(iterator)) raise_new(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
    return out;
}

// ---- calls ------------------------------------------------------------
// callable(*args), all positional.
template <class... A>
Ref call(PyObject* callable, A... args) {
    PyObject* vector[] = {nullptr, static_cast<PyObject*>(args)...};
    return Ref::own(PyObject_Vectorcall(callable, vector + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(positional..., **dict(zip(kwnames, trailing values))): the last
// len(kwnames) entries of `args` are the keyword values.
inline Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return Ref::own(PyObject_Vectorcall(callable, args.begin(), args.size() - nkw, kwnames));
}

// obj.name(*args): the method is looked up on obj as Python's attribute
// lookup would, bound or not.
template <class... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) {
    PyObject* vector[] = {obj, static_cast<PyObject*>(args)...};
    return Ref::own(PyObject_VectorcallMethod(name, vector, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(positional..., **dict(zip(kwnames, trailing values)))
inline Ref call_method_kw(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    PyObject* vector[8];
    vector[0] = obj;
    std::copy(args.begin(), args.end(), vector + 1);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return Ref::own(PyObject_VectorcallMethod(name, vector, (1 + args.size() - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              kwnames));
}

// callable(*args, **kwargs) with a tuple and an optional dict.
inline Ref call_args(PyObject* callable, PyObject* args, PyObject* kwargs) {
    return Ref::own(PyObject_Call(callable, args, kwargs));
}

// f(*star_args, name=value..., **star_kwargs), the interpreter's CALL_FUNCTION_EX:
// star_args any iterable, star_kwargs any mapping (either may be null).
struct Keyword {
    PyObject* name;
    PyObject* value;
};
Ref call_ex(PyObject* callable, PyObject* star_args, std::initializer_list<Keyword> keywords = {},
            PyObject* star_kwargs = nullptr);

// ---- exceptions ------------------------------------------------------
// `raise obj`, with Python's rules for classes and non-exceptions.
[[noreturn]] void raise(PyObject* obj);

// The exception being raised, taken out of the error indicator.
inline Ref fetch_exception() { return Ref::steal(compat::fetch_exception()); }
inline void restore_exception(Ref exc) { compat::restore_exception(exc.release()); }
[[noreturn]] inline void reraise(Ref exc) {
    restore_exception(std::move(exc));
    fail();
}

// While alive, makes `exc` the exception being handled, as inside an
// `except` or `finally` block: sys.exc_info() reports it and anything raised
// meanwhile is chained to it.
class Handling {
  public:
    explicit Handling(PyObject* exc) : previous_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc); }
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject* previous_;
};

// try: return body() finally: cleanup()
template <class Body, class Cleanup>
RT_HOT_INLINE Ref try_finally(Body body, Cleanup cleanup) {
    Ref result;
    try {
        result = body();
    } catch (Error&) {
        Ref exc = fetch_exception();
        {
            Handling handling(exc);
            cleanup();  // an exception here replaces exc, chained to it
        }
        reraise(std::move(exc));
    }
    cleanup();
    return result;
}

// try: body() except exc_type as e: return handler(e)   (other errors pass)
template <class Body, class Handler>
Ref try_except(PyObject* exc_type, Body body, Handler handler) {
    try {
        return body();
    } catch (Error&) {
        if (!PyErr_ExceptionMatches(exc_type)) throw;
        Ref exc = fetch_exception();
        Handling handling(exc);
        return handler(exc.get());
    }
}

// `with manager: body()`, with the statement's protocol: __exit__ then
// __enter__ looked up on the type, __exit__ told of an exception and able to
// swallow it.
Ref lookup_special(PyObject* obj, PyObject* name);  // empty Ref when missing

template <class Body>
void with(PyObject* manager, Body body) {
    Ref exit = lookup_special(manager, RT_NAME(__exit__));
    if (!exit) {
        PyErr_SetObject(PyExc_AttributeError, RT_NAME(__exit__));
        fail();
    }
    Ref enter = lookup_special(manager, RT_NAME(__enter__));
    if (!enter) {
        PyErr_SetObject(PyExc_AttributeError, RT_NAME(__enter__));
        fail();
    }
    Ref entered = Ref::own(PyObject_CallNoArgs(enter));
    try {
        body();
    } catch (Error&) {
        Ref exc = fetch_exception();
        Handling handling(exc);
        PyObject* tb = PyException_GetTraceback(exc);
        Ref traceback = Ref::steal(tb ? tb : Py_NewRef(Py_None));
        Ref swallowed =
            Ref::own(PyObject_CallFunctionObjArgs(exit, reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(),
                                                  traceback.get(), nullptr));
        if (truth(swallowed)) return;
        reraise(std::move(exc));
    }
    Ref ignored = Ref::own(PyObject_CallFunctionObjArgs(exit, Py_None, Py_None, Py_None, nullptr));
}

// Runs body and turns rt::Error (and allocation failure) into the C API's
// error return, for every entry point called by the interpreter.
template <class T, class Body>
T guard(T error_value, Body body) {
    try {
        return body();
    } catch (Error&) {
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return error_value;
}

}  // namespace rt
