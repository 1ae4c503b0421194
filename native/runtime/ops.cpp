/*
 * Implements the out-of-line parts of the runtime's everyday operations: special-method lookup
 * along the type's MRO, the slow path that fills the attribute cache, global names, unpacking and
 * call errors worded as the interpreter words them, method calls built from argument vectors,
 * calls with unpacked arguments, and raise. Failures leave a Python exception set and leave
 * through propagate() or raise_new, so callers only ever receive results. find_in_mro serves both
 * lookup_special and learn_plain_instance_attribute, and function_str serves only call_unpacking's
 * messages.
 */
#include "runtime/ops.hpp"

#include "runtime/builtins.hpp"

namespace rt {

// ---- attributes -----------------------------------------------------------------

Ref getattr_optional(Borrowed obj, const char* name) { return getattr_optional(obj, str(name)); }

namespace {

// The attribute `name` as the type or a base defines it (the interpreter's
// type lookup, uncached); an empty Ref when none does.
Ref find_in_mro(PyTypeObject* type, Borrowed name) {
    Ref mro = Ref::steal(compat::type_mro(type));
    // An MRO that type_mro cannot give is treated as nothing found, not as an error.
    if (!mro) return Ref();
    // Walks the MRO in order, so the first class that defines name wins: for class B(A) where both
    // define f, B's f is returned.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
        Ref dict = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
        if (!dict) continue;
        PyObject* found;
        // A failing look-up raises; a missing key leaves found null and the walk goes on to the
        // next base.
        if (compat::dict_get_ref(dict.get(), name, &found) < 0) propagate();
        if (found != nullptr) return Ref::steal(found);
    }
    return Ref();
}

}  // namespace

Ref lookup_special(Borrowed obj, Borrowed name) {
    PyTypeObject* type = Py_TYPE(obj.get());
    Ref attr = find_in_mro(type, name);
    if (!attr) return attr;
    // A descriptor on the type, such as a function, is bound by calling its __get__ slot with the
    // instance and the type; an attribute that is no descriptor comes back unbound.
    descrgetfunc get = Py_TYPE(attr.get())->tp_descr_get;
    if (get == nullptr) return attr;
    return Ref::result_of(get(attr.get(), obj, reinterpret_cast<PyObject*>(type)));
}

bool learn_plain_instance_attribute(PyTypeObject* type, unsigned version, Borrowed name, AttributeCache::Entry& entry) {
    // A type not ready yet has no MRO to search: assume the worst.
    if (!PyType_HasFeature(type, Py_TPFLAGS_READY) || find_in_mro(type, name) ||
        compat::type_version(type) != version)
        return false;
    // Only the thread that moves seq from even to odd writes the entry. A concurrent writer fails
    // the exchange and skips the write, which costs nothing but a later miss; true is returned
    // either way, since the checks above already hold.
    unsigned expected = entry.seq.load(std::memory_order_relaxed);
    if ((expected & 1) == 0 &&
        entry.seq.compare_exchange_strong(expected, expected + 1, std::memory_order_acquire)) {
        // Orders the odd seq before the field stores, so a reader that sees any new field also
        // sees a changed seq and misses.
        std::atomic_thread_fence(std::memory_order_release);
        entry.type.store(type, std::memory_order_relaxed);
        entry.version.store(version, std::memory_order_relaxed);
        entry.name.store(name.get(), std::memory_order_relaxed);
        // seq ends even and two higher, 4 becoming 5 during the write and then 6, so a reader that
        // loaded 4 before the write finds a different seq and discards what it read.
        entry.seq.store(expected + 2, std::memory_order_release);
    }
    return true;
}

// ---- globals ----------------------------------------------------------------

Ref global(Borrowed globals, PyObject* builtins, Borrowed name) {
    PyObject* value = nullptr;
    // globals may be null, and then only builtins are searched.
    if (globals.get() != nullptr && compat::dict_get_ref(globals, name, &value) < 0) propagate();
    if (value == nullptr && builtins != nullptr) {
        // A builtins dict is read directly; anything else, such as a module, is read by attribute.
        if (PyDict_Check(builtins)) {
            if (compat::dict_get_ref(builtins, name, &value) < 0) propagate();
        } else {
            if (compat::get_optional_attr(builtins, name, &value) < 0) propagate();
        }
    }
    // NameError only for a name found in neither place; a failing look-up has already raised its
    // own error.
    if (value == nullptr) raise_new(PyExc_NameError, "name '%U' is not defined", name.get());
    return Ref::steal(value);
}

Ref global(Borrowed globals, Borrowed name) { return global(globals, builtins_of(globals).get(), name); }

// ---- unpacking ------------------------------------------------------------------

void cannot_unpack(PyObject* obj) {
    // Only a TypeError for an object that is not an iterator is reworded; any other error,
    // including a TypeError from an iterator's own __iter__, passes on unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIter_Check(obj)) {
        PyErr_Clear();
        raise_new(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
    }
    propagate();
}

// ---- calls ------------------------------------------------------------------------

Ref call_method_with_kwnames(Borrowed obj, Borrowed name, std::initializer_list<Borrowed> args, PyObject* kwnames) {
    // Up to seven arguments fit on the stack beside obj; more take a vector of 1 + args.size()
    // slots, so nine arguments need ten.
    constexpr size_t kOnStack = 7;
    PyObject* small[1 + kOnStack];
    std::vector<PyObject*> large;
    PyObject** vector = small;
    if (args.size() > kOnStack) {
        large.resize(1 + args.size());
        vector = large.data();
    }
    // obj goes first as self. nargs counts obj and the positionals: obj with three args, one of
    // them a keyword value, gives 1 + 3 - 1 = 3.
    vector[0] = obj;
    std::copy(as_vector(args), as_vector(args) + args.size(), vector + 1);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return Ref::result_of(PyObject_VectorcallMethod(name, vector, (1 + args.size() - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              kwnames));
}

namespace {

// How the interpreter names a callable in call errors: "mod.qualname()".
Ref function_str(Borrowed callable) {
    Ref qualname = getattr_optional(callable, "__qualname__");
    // A callable without __qualname__ is named by its str().
    if (!qualname) return str(callable);
    Ref module = getattr_optional(callable, "__module__");
    // The module is left out when it is builtins or not a str, giving len() but json.dumps().
    if (module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0)
        return Ref::result_of(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
    return Ref::result_of(PyUnicode_FromFormat("%S()", qualname.get()));
}

}  // namespace

Ref call_unpacking(Borrowed callable, PyObject* star_args, std::initializer_list<Keyword> keywords, PyObject* star_kwargs) {
    Ref args;
    // No star_args means an empty tuple; an exact tuple is shared, and anything else is converted
    // to one.
    if (star_args == nullptr) {
        args = Ref::result_of(PyTuple_New(0));
    } else if (PyTuple_CheckExact(star_args)) {
        args = Ref::newref(star_args);
    } else {
        PyObject* converted = PySequence_Tuple(star_args);
        if (converted == nullptr) {
            // Only a TypeError for an object that is neither iterable nor a sequence gets the
            // interpreter's message; an error raised while iterating a real iterable passes as it
            // is.
            if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(star_args)->tp_iter == nullptr &&
                !PySequence_Check(star_args)) {
                PyErr_Clear();
                raise_new(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s",
                          function_str(callable).get(), Py_TYPE(star_args)->tp_name);
            }
            propagate();
        }
        args = Ref::steal(converted);
    }
    Ref kwargs = Ref::result_of(PyDict_New());
    // Explicit keywords go in first, so a ** key repeating one of them is reported by add as a
    // second value.
    for (const Keyword& k : keywords) check(PyDict_SetItem(kwargs.get(), k.name, k.value));
    if (star_kwargs != nullptr) {
        auto add = [&](PyObject* key, PyObject* value) {
            int present = PyDict_Contains(kwargs.get(), key);
            if (present < 0) propagate();
            if (present)
                raise_new(PyExc_TypeError, "%U got multiple values for keyword argument '%S'",
                          function_str(callable).get(), key);
            check(PyDict_SetItem(kwargs.get(), key, value));
        };
        if (PyDict_Check(star_kwargs)) {
            // A copy first: the mapping may be changed by other threads,
            // and PyDict_Next over a live dict hands out borrowed items.
            Ref items = Ref::result_of(PyDict_Copy(star_kwargs));
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(items.get(), &pos, &key, &value)) add(key, value);
        } else {
            // A mapping that is not a dict is read through keys() and item access; an object
            // without keys is rejected.
            Ref keys_method = getattr_optional(star_kwargs, "keys");
            if (!keys_method)
                raise_new(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                          function_str(callable).get(), Py_TYPE(star_kwargs)->tp_name);
            Ref keys = call(keys_method);
            for_each(keys, [&](PyObject* key) { add(key, getitem(star_kwargs, key).get()); });
        }
    }
    // An empty kwargs dict is passed as null, so the callee receives no keyword dict.
    return Ref::result_of(PyObject_Call(callable, args.get(), PyDict_GET_SIZE(kwargs.get()) ? kwargs.get() : nullptr));
}

// ---- raise ------------------------------------------------------------------------

void raise(Borrowed obj) {
    if (PyExceptionClass_Check(obj.get())) {
        // A class is called with no arguments, and the call must produce a BaseException instance.
        Ref instance = call(obj);
        if (!PyExceptionInstance_Check(instance.get()))
            raise_new(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                      obj.get(), Py_TYPE(instance.get())->tp_name);
        PyErr_SetObject(obj, instance.get());
    } else if (PyExceptionInstance_Check(obj.get())) {
        // An instance is raised with its own type.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj.get())), obj);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    // Each branch leaves an exception set, which propagate raises.
    propagate();
}

}  // namespace rt
