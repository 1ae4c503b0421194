// References, the error convention and the everyday operations of Python
// code (attribute access, calls, truth, str, raise, try/finally), written so
// that module code reads like the Python it stands for.
//
// Error convention: a helper that sees a Python exception set throws
// rt::Error; every entry point from the interpreter runs its body through
// rt::guard, which turns that (and any other C++ exception) back into the C
// API's error return. Module code therefore never tests return values by
// hand.
#pragma once

#include "runtime/compat.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cxxabi.h>
#include <exception>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

// For the few functions on the path of every call, where a call costs
// as much as the work.
#define RT_HOT_INLINE inline __attribute__((always_inline))

namespace rt {

struct Error {};

// Only ever called with a Python exception set: the entry point that
// catches Error returns NULL, and NULL without an exception is a
// SystemError far from its cause.
[[noreturn]] inline void fail() {
    assert(PyErr_Occurred() != nullptr);
    throw Error{};
}

// An owned (strong) reference. It never turns into a raw pointer by
// itself: a raw pointer taken from a temporary Ref would outlive the
// reference that kept its object alive. Pass it where a borrowed reference
// is expected (Obj) or write .get().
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

  private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// A borrowed reference, as the parameter type of the helpers below. A Ref
// converts to it, temporaries included: the temporary lives until the end
// of the full expression, so for the length of the call. Never keep an Obj
// beyond the call it was passed to.
class Obj {
  public:
    Obj(PyObject* p) : p_(p) {}  // NOLINT: implicit by design
    Obj(const Ref& r) : p_(r.get()) {}  // NOLINT
    operator PyObject*() const { return p_; }
    PyObject* get() const { return p_; }

  private:
    PyObject* p_;
};
static_assert(sizeof(Obj) == sizeof(PyObject*), "an Obj array must read as a PyObject* array");

inline void check(int status) {
    if (status < 0) fail();
}

// ---- names ----------------------------------------------------------------
// An interned str for a text written in the source, like the constants of a
// code object. Each text gets a slot when the extension is loaded; the str
// objects themselves belong to one interpreter and live in the state of the
// module instance running in it (module.hpp), so no Python object is shared
// between interpreters.
namespace detail {

template <size_t N>
struct Text {
    char chars[N];
    consteval Text(const char (&text)[N]) { std::copy_n(text, N, chars); }
};

// Each text (or tuple of texts) written with the macros below gets a slot,
// numbered from 1, when the extension is loaded.
int register_string(const char* text);
int register_string_tuple(std::initializer_list<const char*> texts);

// What the core helpers keep for one module instance in one interpreter:
// the objects of every slot, and a cache. Entry points make theirs the
// current one for the thread while they run (StateScope, module.hpp).
struct CoreState {
    // constants[slot] is the object of a slot; constants[0] points back at
    // this state, so one thread-local pointer serves both (names are read
    // on every call, and one load less per name shows).
    std::vector<PyObject*> constants;

    // What plain_instance_attribute() learnt, per (type, version tag,
    // name). A changed type gets a new tag, so a stale entry never
    // matches. Without a GIL, threads read and fill entries concurrently:
    // each entry is then a small seqlock, and a reader that sees one being
    // written just misses.
    struct PlainEntry {
        std::atomic<unsigned> seq{0};  // odd while being written
        std::atomic<PyTypeObject*> type{nullptr};
        std::atomic<unsigned> version{0};
        std::atomic<PyObject*> name{nullptr};
    };
    PlainEntry plain_cache[64];
};
inline constinit thread_local PyObject* const* current __attribute__((tls_model("initial-exec"))) = nullptr;

inline CoreState* current_core() {
    assert(current != nullptr && "runtime state used outside every entry point");
    return reinterpret_cast<CoreState*>(current[0]);
}

inline PyObject* constant_at(int slot) {
    assert(current != nullptr && "a name was used outside every entry point");
    return current[slot];
}

template <Text T>
struct StringSlot {
    static inline const int slot = register_string(T.chars);
};
template <Text... T>
struct StringTupleSlot {
    static inline const int slot = register_string_tuple({T.chars...});
};

}  // namespace detail

// RT_NAME(acquire) is the interned str "acquire"; RT_STR("...") for any text;
// RT_KWNAMES("block", "timeout") the tuple of names a vectorcall takes.
#define RT_STR(text) (::rt::detail::constant_at(::rt::detail::StringSlot<::rt::detail::Text{text}>::slot))
#define RT_NAME(identifier) RT_STR(#identifier)
#define RT_KWNAMES(...) (::rt::detail::constant_at(::rt::detail::StringTupleSlot<__VA_ARGS__>::slot))

template <class... A>
[[noreturn]] void raise_new(PyObject* exc_type, const char* format, A... args) {
    PyErr_Format(exc_type, format, args...);
    fail();
}

inline Ref str(const char* text) { return Ref::own(PyUnicode_FromString(text)); }
inline Ref integer(long value) { return Ref::own(PyLong_FromLong(value)); }

// ---- attributes -------------------------------------------------------
inline Ref getattr(Obj obj, Obj name) { return Ref::own(PyObject_GetAttr(obj, name)); }

// getattr(obj, name, default): only AttributeError falls back to the default.
inline Ref getattr(Obj obj, Obj name, Obj dflt) {
    PyObject* result;
    if (compat::get_optional_attr(obj, name, &result) < 0) fail();
    return result ? Ref::steal(result) : Ref::borrow(dflt);
}

// obj.name, or an empty Ref when there is no such attribute.
inline Ref getattr_optional(Obj obj, Obj name) {
    PyObject* result;
    if (compat::get_optional_attr(obj, name, &result) < 0) fail();
    return Ref::steal(result);
}

inline bool hasattr(Obj obj, Obj name) { return static_cast<bool>(getattr_optional(obj, name)); }

// Whether reading obj.name is a plain read of the instance's own
// attributes: the type looks attributes up generically and nothing of that
// name lies on the type or its bases. Such a read runs no Python code and
// gives the same object when repeated, so consecutive reads may share one.
bool plain_instance_attribute(Obj obj, Obj name);

inline void setattr(Obj obj, Obj name, Obj value) { check(PyObject_SetAttr(obj, name, value)); }
inline void delattr(Obj obj, Obj name) { check(PyObject_DelAttr(obj, name)); }

// ---- globals ----------------------------------------------------------
// A global name at the moment of use, like LOAD_GLOBAL: `globals` first,
// then `builtins` (a dict or a module), NameError otherwise.
Ref global(Obj globals, PyObject* builtins, Obj name);
// The same with the builtins that `globals` names, as a module body sees them.
Ref global(Obj globals, Obj name);

// ---- items, truth, conversions ---------------------------------------
inline Ref getitem(Obj obj, Obj key) { return Ref::own(PyObject_GetItem(obj, key)); }
inline void setitem(Obj obj, Obj key, Obj value) { check(PyObject_SetItem(obj, key, value)); }

inline bool truth(Obj obj) {
    int r = PyObject_IsTrue(obj);
    if (r < 0) fail();
    return r == 1;
}

inline bool isinstance(Obj obj, Obj cls) {
    int r = PyObject_IsInstance(obj, cls);
    if (r < 0) fail();
    return r == 1;
}

inline Ref str(Obj obj) { return Ref::own(PyObject_Str(obj)); }
inline Ref tuple(Obj iterable) { return Ref::own(PySequence_Tuple(iterable)); }
inline Ref list(Obj iterable) { return Ref::own(PySequence_List(iterable)); }
inline Ref iter(Obj iterable) { return Ref::own(PyObject_GetIter(iterable)); }
inline Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }

inline Py_ssize_t len(Obj obj) {
    Py_ssize_t n = PyObject_Size(obj);
    if (n < 0) fail();
    return n;
}

// next(it): an empty Ref when the iterator is exhausted.
inline Ref next(Obj iterator) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr && PyErr_Occurred()) fail();
    return Ref::steal(item);
}

// next(it) as a builtin call: exhaustion raises StopIteration.
inline Ref next_or_raise(Obj iterator) {
    Ref item = next(iterator);
    if (!item) {
        PyErr_SetNone(PyExc_StopIteration);
        fail();
    }
    return item;
}

// for item in iterable: body(item)
template <class Body>
void for_each(Obj iterable, Body body) {
    Ref it = iter(iterable);
    while (Ref item = next(it)) body(item.get());
}

// a, b, ... = obj, with the interpreter's messages.
template <size_t N>
std::array<Ref, N> unpack(Obj obj) {
    std::array<Ref, N> out;
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIter_Check(obj)) {
            PyErr_Clear();
            raise_new(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.get())->tp_name);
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
Ref call(Obj callable, const A&... args) {
    PyObject* vector[] = {nullptr, Obj(args).get()...};
    return Ref::own(PyObject_Vectorcall(callable, vector + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline PyObject* const* as_vector(std::initializer_list<Obj> args) {
    return reinterpret_cast<PyObject* const*>(args.begin());
}

// callable(positional..., **dict(zip(kwnames, trailing values))): the last
// len(kwnames) entries of `args` are the keyword values.
inline Ref call_kw(Obj callable, std::initializer_list<Obj> args, PyObject* kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return Ref::own(PyObject_Vectorcall(callable, as_vector(args), args.size() - nkw, kwnames));
}

// obj.name(*args): the method is looked up on obj as Python's attribute
// lookup would, bound or not.
template <class... A>
Ref call_method(Obj obj, Obj name, const A&... args) {
    PyObject* vector[] = {obj.get(), Obj(args).get()...};
    return Ref::own(PyObject_VectorcallMethod(name, vector, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(positional..., **dict(zip(kwnames, trailing values)))
inline Ref call_method_kw(Obj obj, Obj name, std::initializer_list<Obj> args, PyObject* kwnames) {
    constexpr size_t kMaxArgs = 7;
    assert(args.size() <= kMaxArgs);
    PyObject* vector[1 + kMaxArgs];
    vector[0] = obj;
    std::copy(as_vector(args), as_vector(args) + std::min(args.size(), kMaxArgs), vector + 1);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return Ref::own(PyObject_VectorcallMethod(name, vector, (1 + args.size() - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              kwnames));
}

// callable(*args, **kwargs) with a tuple and an optional dict.
inline Ref call_args(Obj callable, Obj args, PyObject* kwargs) {
    return Ref::own(PyObject_Call(callable, args, kwargs));
}

// f(*star_args, name=value..., **star_kwargs), the interpreter's CALL_FUNCTION_EX:
// star_args any iterable, star_kwargs any mapping (either may be null).
struct Keyword {
    Obj name;
    Obj value;
};
Ref call_ex(Obj callable, PyObject* star_args, std::initializer_list<Keyword> keywords = {},
            PyObject* star_kwargs = nullptr);

// ---- exceptions ------------------------------------------------------
// `raise obj`, with Python's rules for classes and non-exceptions.
[[noreturn]] void raise(Obj obj);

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
    explicit Handling(Obj exc) : previous_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc); }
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

// try: body() except BaseException as e: handler(e); raise
// The handler runs while `e` is the exception being handled, so what it
// raises is chained to `e` and replaces it.
template <class Body, class Handler>
void try_except_raise(Body body, Handler handler) {
    try {
        body();
    } catch (Error&) {
        Ref exc = fetch_exception();
        {
            Handling handling(exc);
            handler(exc.get());
        }
        reraise(std::move(exc));
    }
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
Ref lookup_special(Obj obj, Obj name);  // empty Ref when missing

template <class Body>
void with(Obj manager, Body body) {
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
    Ref entered = Ref::own(PyObject_CallNoArgs(enter.get()));
    try {
        body();
    } catch (Error&) {
        Ref exc = fetch_exception();
        Handling handling(exc);
        PyObject* tb = PyException_GetTraceback(exc.get());
        Ref traceback = Ref::steal(tb ? tb : Py_NewRef(Py_None));
        Ref swallowed = call(exit, reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc, traceback);
        if (truth(swallowed)) return;
        reraise(std::move(exc));
    }
    Ref ignored = call(exit, Py_None, Py_None, Py_None);
}

// Sets SystemError for a C++ exception other than rt::Error that reached
// an entry point: the interpreter must never see one.
void foreign_exception(const std::exception* e);

// Runs body and turns every C++ exception into the C API's error return,
// for every entry point called by the interpreter: rt::Error already has
// its Python exception set; allocation failure is MemoryError; anything
// else a SystemError naming it.
template <class T, class Body>
T guard(T error_value, Body body) {
    try {
        return body();
    } catch (Error&) {
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind on
#endif
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        foreign_exception(&e);
    } catch (...) {
        foreign_exception(nullptr);
    }
    return error_value;
}

}  // namespace rt
