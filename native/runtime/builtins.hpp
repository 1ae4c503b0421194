// Builtins as module code reaches them: by name, at each use, through the
// module's globals and then the function's builtins, like LOAD_GLOBAL. So
// `module.len = spy` or `builtins.callable = spy` takes effect on the next
// call, as it would for the Python the module stands for.
//
// A use first asks whether the name still resolves to the interpreter's own
// builtin; only then may the module do the builtin's work in C, which no
// program can tell from calling it. The answer is cached per module state
// and name, and the cache is exact: it holds only while neither the
// module's dict nor the builtins dict has changed since the answer was
// looked up (compat::dict_stamp).
#pragma once

#include "runtime/state.hpp"

namespace rt {

// The builtins a function whose globals are `globals` sees: the dict of
// their `__builtins__` (a module or a dict), else the interpreter's.
Ref builtins_of(PyObject* globals);

// What a builtin name resolves to at this use: the interpreter's own
// builtin (own()), or whatever the module or the builtins now bind to it.
class BuiltinUse {
  public:
    static BuiltinUse own_builtin() { return BuiltinUse(Ref()); }
    static BuiltinUse replaced_by(Ref found) { return BuiltinUse(std::move(found)); }
    bool is_interpreters() const { return !found_; }
    Borrowed replacement() const { return found_; }

  private:
    explicit BuiltinUse(Ref found) : found_(std::move(found)) {}
    Ref found_;
};

// The interpreter's own object of a builtin name: a static type (`own_type`),
// or, when that is null, the builtin function of that name.
bool is_own_builtin(PyObject* obj, const char* name, PyTypeObject* own_type);

// Resolves the builtin `name` (the text of name slot `slot`) for a use in f:
// the cached answer while it holds, else a lookup.
BuiltinUse look_up_builtin(const Function& f, int slot, const char* name, PyTypeObject* own_type);
RT_HOT_INLINE BuiltinUse use_builtin(const Function& f, int slot, const char* name, PyTypeObject* own_type) {
    const ModuleState& state = *f.state;
    // Watched dicts are never null while builtins_cached holds.
    if (state.builtins_cached.load(std::memory_order_acquire) && f.globals == state.watched_globals.get() &&
        f.builtins == state.watched_builtins.get()) {
        const compat::DictStamp now = compat::dict_stamp(f.globals, f.builtins);
        const ModuleState::BuiltinStamp& stamp = state.builtin_stamps[slot];
        if (stamp.first.load(std::memory_order_acquire) == now.first &&
            (!compat::kDictStampHasSecond || stamp.second.load(std::memory_order_acquire) == now.second))
            return BuiltinUse::own_builtin();
    }
    return look_up_builtin(f, slot, name, own_type);
}

}  // namespace rt

#define RT_USE_BUILTIN(f, identifier, own_type) \
    ::rt::use_builtin(f, ::rt::detail::StringSlot<::rt::detail::Text{#identifier}>::slot, #identifier, own_type)

namespace rt::builtin {

// Each is the call `name(args)` of module code: the interpreter's own
// builtin's work done in C while the name resolves to it, else a call of
// what the name is bound to. Results a replacement returns are used as
// Python would use them (tested for truth where the code tests them).

inline bool hasattr(const Function& f, Borrowed obj, Borrowed name) {
    BuiltinUse use = RT_USE_BUILTIN(f, hasattr, nullptr);
    if (use.is_interpreters()) return rt::hasattr(obj, name);
    return truth(call(use.replacement(), obj, name));
}

inline Ref getattr(const Function& f, Borrowed obj, Borrowed name, Borrowed dflt) {
    BuiltinUse use = RT_USE_BUILTIN(f, getattr, nullptr);
    if (use.is_interpreters()) return rt::getattr(obj, name, dflt);
    return call(use.replacement(), obj, name, dflt);
}

inline Ref getattr(const Function& f, Borrowed obj, Borrowed name) {
    BuiltinUse use = RT_USE_BUILTIN(f, getattr, nullptr);
    if (use.is_interpreters()) return rt::getattr(obj, name);
    return call(use.replacement(), obj, name);
}

inline void delattr(const Function& f, Borrowed obj, Borrowed name) {
    BuiltinUse use = RT_USE_BUILTIN(f, delattr, nullptr);
    if (use.is_interpreters()) return rt::delattr(obj, name);
    call(use.replacement(), obj, name);
}

inline Ref len(const Function& f, Borrowed obj) {
    BuiltinUse use = RT_USE_BUILTIN(f, len, nullptr);
    if (use.is_interpreters()) return Ref::result_of(PyLong_FromSsize_t(rt::len(obj)));
    return call(use.replacement(), obj);
}

inline bool callable(const Function& f, Borrowed obj) {
    BuiltinUse use = RT_USE_BUILTIN(f, callable, nullptr);
    if (use.is_interpreters()) return PyCallable_Check(obj) == 1;
    return truth(call(use.replacement(), obj));
}

inline bool isinstance(const Function& f, Borrowed obj, Borrowed cls) {
    BuiltinUse use = RT_USE_BUILTIN(f, isinstance, nullptr);
    if (use.is_interpreters()) return rt::isinstance(obj, cls);
    return truth(call(use.replacement(), obj, cls));
}

inline Ref iter(const Function& f, Borrowed obj) {
    BuiltinUse use = RT_USE_BUILTIN(f, iter, nullptr);
    if (use.is_interpreters()) return rt::iter(obj);
    return call(use.replacement(), obj);
}

// next(iterator): StopIteration when it is exhausted.
inline Ref next(const Function& f, Borrowed iterator) {
    BuiltinUse use = RT_USE_BUILTIN(f, next, nullptr);
    if (use.is_interpreters()) return rt::next_or_raise(iterator);
    return call(use.replacement(), iterator);
}

// The builtin types: called as Python calls them; the C equivalents where
// the name still is the type itself.
inline Ref tuple(const Function& f, Borrowed obj) {
    BuiltinUse use = RT_USE_BUILTIN(f, tuple, &PyTuple_Type);
    if (use.is_interpreters()) return rt::tuple(obj);
    return call(use.replacement(), obj);
}

inline Ref list(const Function& f, Borrowed obj) {
    BuiltinUse use = RT_USE_BUILTIN(f, list, &PyList_Type);
    if (use.is_interpreters()) return rt::list(obj);
    return call(use.replacement(), obj);
}

inline Ref str(const Function& f, Borrowed obj) {
    BuiltinUse use = RT_USE_BUILTIN(f, str, &PyUnicode_Type);
    if (use.is_interpreters()) return rt::str(obj);
    return call(use.replacement(), obj);
}

inline Ref int_(const Function& f, Borrowed obj) {
    BuiltinUse use = RT_USE_BUILTIN(f, int, &PyLong_Type);
    if (use.is_interpreters()) return Ref::result_of(PyNumber_Long(obj));
    return call(use.replacement(), obj);
}

inline Ref type(const Function& f, Borrowed obj) {
    BuiltinUse use = RT_USE_BUILTIN(f, type, &PyType_Type);
    if (use.is_interpreters()) return Ref::newref(reinterpret_cast<PyObject*>(Py_TYPE(obj.get())));
    return call(use.replacement(), obj);
}

// min(...), enumerate(iterable), range(stop), and builtin classes such as
// RuntimeError or TimeoutError are used as objects: the global lookup
// alone, rt::global(f, RT_NAME(f, enumerate)), is what Python does.

}  // namespace rt::builtin
