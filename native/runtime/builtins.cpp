/*
 * Resolves builtin names in the order LOAD_GLOBAL uses and, when a name turns out to be the
 * interpreter's own builtin, records per name slot the stamps of the globals and builtins dicts it
 * was found under. use_builtin compares those stamps with the current ones to skip the lookup
 * entirely.
 */
#include "runtime/builtins.hpp"

#include "runtime/own.hpp"

namespace rt {

Ref builtins_of(PyObject* globals) {
    PyObject* builtins;
    // If there is no __builtins__, the interpreter's builtins are used; a module yields its dict;
    // anything else is returned as found.
    if (compat::dict_get_string_ref(globals, "__builtins__", &builtins) < 0) propagate();
    Ref found = Ref::steal(builtins);
    if (!found) return Ref::newref(PyEval_GetBuiltins());
    if (PyModule_Check(builtins)) return Ref::newref(PyModule_GetDict(builtins));
    return found;
}

bool is_own_builtin(PyObject* obj, const char* name, PyTypeObject* own_type) {
    // With own_type, ownership means identity with the static type; otherwise the object must be
    // the builtins module's C function of that name.
    if (own_type != nullptr) return obj == reinterpret_cast<PyObject*>(own_type);
    return is_own_c_function(obj, "builtins", name);
}

BuiltinUse look_up_builtin(const Function& f, int slot, const char* name, PyTypeObject* own_type) {
    ModuleState& state = *f.state;
    PyObject* globals = f.globals;
    PyObject* builtins = f.builtins;
    // The cache is used only while the state watches exactly these two dicts.
    const bool cacheable = state.builtins_cached.load(std::memory_order_acquire) && globals != nullptr &&
                           globals == state.watched_globals.get() && builtins == state.watched_builtins.get();
    // Read before the lookup: a change made after it shows as a newer stamp.
    const compat::DictStamp now = cacheable ? compat::dict_stamp(globals, builtins) : compat::DictStamp{};
    PyObject* key = names_of(f)[slot];
    if (!cacheable) {
        // Uncached path: a plain global lookup, with nothing recorded.
        Ref found = global(f, key);
        return is_own_builtin(found.get(), name, own_type) ? BuiltinUse::own_builtin() : BuiltinUse::replaced_by(found);
    }
    // Looked up while no one can change either dict.
    PyObject* found = nullptr;
    int status;
    {
        compat::CriticalSection2 section(globals, builtins);
        status = compat::dict_get_ref(globals, key, &found);
        // Globals are searched first and builtins only when globals lack the key (status 0).
        if (status == 0) status = compat::dict_get_ref(builtins, key, &found);
    }
    if (status < 0) propagate();
    if (found == nullptr) raise_new(PyExc_NameError, "name '%U' is not defined", key);
    Ref value = Ref::steal(found);
    // Only an answer of "own builtin" is cached, so a replacement is looked up again at every use.
    if (!is_own_builtin(value.get(), name, own_type)) return BuiltinUse::replaced_by(std::move(value));
    ModuleState::BuiltinStamp& stamp = state.builtin_stamps[slot];
    // The stamps read before the lookup are stored, so any change made after that lookup will not
    // match at the next use.
    stamp.first.store(now.first, std::memory_order_release);
    stamp.second.store(now.second, std::memory_order_release);
    return BuiltinUse::own_builtin();
}

}  // namespace rt
