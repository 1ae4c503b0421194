// The everyday operations of Python code (attribute access, global names,
// items, truth, conversions, calls, raise) and the helpers named after the
// builtins they stand for, written so that module code reads like the
// Python it replaces. Each raises through propagate() (error.hpp).
#pragma once

#include "runtime/error.hpp"
#include "runtime/names.hpp"

#include <array>
#include <atomic>
#include <initializer_list>
#include <vector>

// For the few functions on the path of every call, where a call costs
// as much as the work.
#define RT_HOT_INLINE inline __attribute__((always_inline))

namespace rt {

inline Ref str(const char* text) { return Ref::result_of(PyUnicode_FromString(text)); }
inline Ref integer(long value) { return Ref::result_of(PyLong_FromLong(value)); }

// ---- attributes -------------------------------------------------------
// obj.name: PyObject_GetAttr, with the type's slot called in place for a
// str name, as the interpreter's own attribute loads call it. A failed
// read's AttributeError is completed as PyObject_GetAttr completes it.
RT_HOT_INLINE PyObject* getattr_new(PyObject* obj, PyObject* name) {
    getattrofunc get = Py_TYPE(obj)->tp_getattro;
    if (get == nullptr || !PyUnicode_Check(name)) return PyObject_GetAttr(obj, name);
    PyObject* result = get(obj, name);
    if (result == nullptr) compat::complete_attribute_error(obj, name);
    return result;
}
RT_HOT_INLINE Ref getattr(Borrowed obj, Borrowed name) { return Ref::result_of(getattr_new(obj, name)); }
// The same for a name that is a str by construction (RT_NAME): nothing to check.
RT_HOT_INLINE Ref getattr_str(Borrowed obj, Borrowed name) {
    getattrofunc get = Py_TYPE(obj.get())->tp_getattro;
    if (get == nullptr) return getattr(obj, name);
    PyObject* result = get(obj, name);
    if (result == nullptr) compat::complete_attribute_error(obj, name);
    return Ref::result_of(result);
}

// getattr(obj, name, default): only AttributeError falls back to the default.
inline Ref getattr(Borrowed obj, Borrowed name, Borrowed dflt) {
    PyObject* result;
    if (compat::get_optional_attr(obj, name, &result) < 0) propagate();
    return result ? Ref::steal(result) : Ref::newref(dflt);
}

// obj.name, or an empty Ref when there is no such attribute.
inline Ref getattr_optional(Borrowed obj, Borrowed name) {
    PyObject* result;
    if (compat::get_optional_attr(obj, name, &result) < 0) propagate();
    return Ref::steal(result);
}
// The same for a name written in the source, on paths too cold to keep it
// interned (error messages, class creation).
Ref getattr_optional(Borrowed obj, const char* name);

inline bool hasattr(Borrowed obj, Borrowed name) { return static_cast<bool>(getattr_optional(obj, name)); }

inline void setattr(Borrowed obj, Borrowed name, Borrowed value) { check(PyObject_SetAttr(obj, name, value)); }
inline void delattr(Borrowed obj, Borrowed name) { check(PyObject_DelAttr(obj, name)); }

// What plain_instance_attribute() learnt, per (type, version tag, name). A
// changed type gets a new tag, so a stale entry never matches. Without a
// GIL, threads read and fill entries concurrently: each entry is then a
// small seqlock, and a reader that sees one being written just misses.
struct AttributeCache {
    struct Entry {
        std::atomic<unsigned> seq{0};  // odd while being written
        std::atomic<PyTypeObject*> type{nullptr};
        std::atomic<unsigned> version{0};
        std::atomic<PyObject*> name{nullptr};
    };
    Entry entries[64];
};

// Whether reading obj.name is a plain read of the instance's own
// attributes: the type looks attributes up generically and nothing of that
// name lies on the type or its bases. Such a read runs no Python code and
// gives the same object when repeated, so consecutive reads may share one.
// The cache's answer is looked up in place; what it does not know yet is
// learnt out of line.
bool learn_plain_instance_attribute(PyTypeObject* type, unsigned version, Borrowed name, AttributeCache::Entry& entry);
RT_HOT_INLINE bool plain_instance_attribute(AttributeCache& cache, Borrowed obj, Borrowed name) {
    PyTypeObject* type = Py_TYPE(obj.get());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    const unsigned version = compat::type_version(type);
    if (version == 0) return false;
    auto& entry = cache.entries[((reinterpret_cast<uintptr_t>(type) >> 4) ^ (reinterpret_cast<uintptr_t>(name.get()) >> 4)) %
                                std::size(cache.entries)];
#ifdef Py_GIL_DISABLED
    const unsigned seen = entry.seq.load(std::memory_order_acquire);
    if ((seen & 1) == 0) {
        const bool hit = entry.type.load(std::memory_order_relaxed) == type &&
                         entry.version.load(std::memory_order_relaxed) == version &&
                         entry.name.load(std::memory_order_relaxed) == name.get();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (hit && entry.seq.load(std::memory_order_relaxed) == seen) return true;
    }
#else
    // The cache belongs to one interpreter, whose GIL its threads hold
    // here: no entry is ever being written while we read it.
    if (entry.type.load(std::memory_order_relaxed) == type &&
        entry.version.load(std::memory_order_relaxed) == version &&
        entry.name.load(std::memory_order_relaxed) == name.get())
        return true;
#endif
    return learn_plain_instance_attribute(type, version, name, entry);
}

// `hasattr(obj, name)` (the interpreter's own) followed at once by the read
// `obj.name`, as in `if hasattr(obj, name): ... obj.name`. When that read is
// a plain instance read, one read serves both and `value` holds it;
// otherwise `value` is empty and the caller reads the attribute itself, as
// the Python does. (Returned rather than stored through a parameter, so the
// value is made in the caller's place: this is on the locked call's path.)
struct Presence {
    bool present;
    Ref value;
};
RT_HOT_INLINE Presence hasattr_then_read(AttributeCache& cache, Borrowed obj, Borrowed name) {
    const bool plain = plain_instance_attribute(cache, obj, name);
    PyObject* found;
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 a generic read first checks the values kept inline in the
    // object, which costs more than the dict look-up it comes down to here.
    if (plain) {
        // Then the generic read is a look-up in the instance's own dict and
        // nothing else: done here. An object without a dict has no such
        // attribute, which hasattr learns from the AttributeError that
        // asking for the dict raises. What the look-up raises (a key's
        // __eq__) is hasattr's to answer too: an AttributeError means "no".
        PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
        int status = -1;
        if (dict != nullptr) {
            status = compat::dict_get_ref(dict, name, &found);
            Py_DECREF(dict);
        }
        if (status < 0) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) propagate();
            PyErr_Clear();
            return {false, Ref()};
        }
        return {found != nullptr, Ref::steal(found)};
    }
#endif
    if (compat::get_optional_attr(obj, name, &found) < 0) propagate();
    if (found == nullptr) return {false, Ref()};
    if (plain) return {true, Ref::steal(found)};
    Py_DECREF(found);
    return {true, Ref()};
}

// The special method `name` as the interpreter finds it for a statement or
// an operator: on the type's MRO only, bound to obj. Empty when missing.
Ref lookup_special(Borrowed obj, Borrowed name);

// ---- globals ----------------------------------------------------------
// A global name at the moment of use, like LOAD_GLOBAL: `globals` first,
// then `builtins` (a dict or a module), NameError otherwise.
Ref global(Borrowed globals, PyObject* builtins, Borrowed name);
// The same with the builtins that `globals` names, as a module body sees them.
Ref global(Borrowed globals, Borrowed name);

// ---- operators ---------------------------------------------------------
// a + b, a * b: the number protocol, which also concatenates sequences.
inline Ref add(Borrowed a, Borrowed b) { return Ref::result_of(PyNumber_Add(a, b)); }
inline Ref mul(Borrowed a, Borrowed b) { return Ref::result_of(PyNumber_Multiply(a, b)); }
// a == b, a > b: the objects the comparisons give, as in Python (test them
// with truth()).
inline Ref eq(Borrowed a, Borrowed b) { return Ref::result_of(PyObject_RichCompare(a, b, Py_EQ)); }
inline Ref gt(Borrowed a, Borrowed b) { return Ref::result_of(PyObject_RichCompare(a, b, Py_GT)); }
// item in container
inline bool contains(Borrowed container, Borrowed item) {
    const int r = PySequence_Contains(container, item);
    if (r < 0) propagate();
    return r == 1;
}
// dict.setdefault(key, value), for a dict the code made itself.
inline Ref setdefault(Borrowed dict, Borrowed key, Borrowed value) {
    PyObject* stored;
    if (compat::dict_setdefault_ref(dict, key, value, &stored) < 0) propagate();
    return Ref::steal(stored);
}
// list.append(item), for a list the code made itself.
inline void append(Borrowed list, Borrowed item) { check(PyList_Append(list, item)); }

// ---- items, truth, conversions ---------------------------------------
inline Ref getitem(Borrowed obj, Borrowed key) { return Ref::result_of(PyObject_GetItem(obj, key)); }
inline void setitem(Borrowed obj, Borrowed key, Borrowed value) { check(PyObject_SetItem(obj, key, value)); }

RT_HOT_INLINE bool truth(Borrowed obj) {
    // The answers PyObject_IsTrue gives first, without the call.
    if (obj.get() == Py_True) return true;
    if (obj.get() == Py_False || obj.get() == Py_None) return false;
    int r = PyObject_IsTrue(obj);
    if (r < 0) propagate();
    return r == 1;
}

inline bool isinstance(Borrowed obj, Borrowed cls) {
    int r = PyObject_IsInstance(obj, cls);
    if (r < 0) propagate();
    return r == 1;
}

inline Ref str(Borrowed obj) { return Ref::result_of(PyObject_Str(obj)); }
inline Ref tuple(Borrowed iterable) { return Ref::result_of(PySequence_Tuple(iterable)); }
inline Ref list(Borrowed iterable) { return Ref::result_of(PySequence_List(iterable)); }
inline Ref iter(Borrowed iterable) { return Ref::result_of(PyObject_GetIter(iterable)); }
inline Ref boolean(bool value) { return Ref::newref(value ? Py_True : Py_False); }
inline Ref none() { return Ref::newref(Py_None); }

inline Py_ssize_t len(Borrowed obj) {
    Py_ssize_t n = PyObject_Size(obj);
    if (n < 0) propagate();
    return n;
}

// next(it): an empty Ref when the iterator is exhausted.
inline Ref next(Borrowed iterator) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr && PyErr_Occurred()) propagate();
    return Ref::steal(item);
}

// next(it) as a builtin call: exhaustion raises StopIteration.
inline Ref next_or_raise(Borrowed iterator) {
    Ref item = next(iterator);
    if (!item) {
        PyErr_SetNone(PyExc_StopIteration);
        propagate();
    }
    return item;
}

// for item in iterable: body(item)
template <class Body>
void for_each(Borrowed iterable, Body body) {
    Ref it = iter(iterable);
    while (Ref item = next(it)) body(item.get());
}

[[noreturn]] void cannot_unpack(PyObject* obj);

// a, b, ... = obj, with the interpreter's messages.
template <size_t N>
std::array<Ref, N> unpack(Borrowed obj) {
    std::array<Ref, N> out;
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr) cannot_unpack(obj);
    Ref iterator = Ref::steal(it);
    for (size_t i = 0; i < N; i++) {
        out[i] = next(iterator);
        if (!out[i]) raise_new(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, i);
    }
    if (next(iterator)) {
        compat::set_too_many_values_error(obj, N);
        propagate();
    }
    return out;
}

// ---- calls ------------------------------------------------------------
// callable(*args), all positional.
template <class... A>
Ref call(Borrowed callable, const A&... args) {
    PyObject* vector[] = {nullptr, Borrowed(args).get()...};
    return Ref::result_of(PyObject_Vectorcall(callable, vector + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline PyObject* const* as_vector(std::initializer_list<Borrowed> args) {
    return reinterpret_cast<PyObject* const*>(args.begin());
}

// callable(positional..., **dict(zip(kwnames, trailing values))): the last
// len(kwnames) entries of `args` are the keyword values.
inline Ref call_with_kwnames(Borrowed callable, std::initializer_list<Borrowed> args, PyObject* kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return Ref::result_of(PyObject_Vectorcall(callable, as_vector(args), args.size() - nkw, kwnames));
}

// obj.name(*args): the method is looked up on obj as Python's attribute
// lookup would, bound or not.
template <class... A>
Ref call_method(Borrowed obj, Borrowed name, const A&... args) {
    PyObject* vector[] = {obj.get(), Borrowed(args).get()...};
    return Ref::result_of(PyObject_VectorcallMethod(name, vector, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(positional..., **dict(zip(kwnames, trailing values)))
Ref call_method_with_kwnames(Borrowed obj, Borrowed name, std::initializer_list<Borrowed> args, PyObject* kwnames);

// callable(*args, **kwargs) with a tuple and an optional dict.
inline Ref call_with_tuple(Borrowed callable, Borrowed args, PyObject* kwargs) {
    return Ref::result_of(PyObject_Call(callable, args, kwargs));
}

// f(*star_args, name=value..., **star_kwargs), the interpreter's CALL_FUNCTION_EX:
// star_args any iterable, star_kwargs any mapping (either may be null).
struct Keyword {
    Borrowed name;
    Borrowed value;
};
Ref call_unpacking(Borrowed callable, PyObject* star_args, std::initializer_list<Keyword> keywords = {},
            PyObject* star_kwargs = nullptr);

// ---- raise ------------------------------------------------------------
// `raise obj`, with Python's rules for classes and non-exceptions.
[[noreturn]] void raise(Borrowed obj);

}  // namespace rt
