#include "runtime/function.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace rt {

// ---- FuncDef ------------------------------------------------------------

void FuncDef::prepare() {
    if (parsed) return;
    // "self, block, timeout" / "self, *, lock" / "self, *args, **kwargs"
    std::vector<std::string_view> positional, kwonly;
    std::string_view varargs, varkw;
    bool after_star = false;
    std::string_view rest = params;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.empty()) continue;
        if (item.starts_with("**")) {
            varkw = item.substr(2);
        } else if (item.starts_with("*")) {
            after_star = true;
            varargs = item.substr(1);
        } else {
            (after_star ? kwonly : positional).push_back(item);
        }
    }
    auto intern = [](std::string_view text) {
        PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (s == nullptr) fail();
        PyUnicode_InternInPlace(&s);
        return s;
    };
    int n = 0;
    for (auto p : positional) names[n++] = intern(p);
    for (auto p : kwonly) names[n++] = intern(p);
    if (!varargs.empty()) names[n++] = intern(varargs);
    if (!varkw.empty()) names[n++] = intern(varkw);
    npositional = static_cast<int>(positional.size());
    nkwonly = static_cast<int>(kwonly.size());
    has_varargs = !varargs.empty();
    has_varkw = !varkw.empty();
    parsed = true;
}

bool FuncDef::uses_class_cell() const { return freevar != nullptr && std::string_view(freevar) == "__class__"; }

PyObject* FuncDef::code_object() {
    if (code != nullptr) return code;
    prepare();
    // Tracebacks name the source file relative to the project, as they
    // would name a .py file.
    const char* source = std::strstr(file, "native/");
    int nnames = npositional + nkwonly + has_varargs + has_varkw;
    Ref varnames = Ref::own(PyTuple_New(nnames));
    for (int i = 0; i < nnames; i++) PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(names[i]));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (has_varargs ? CO_VARARGS : 0) | (has_varkw ? CO_VARKEYWORDS : 0) |
                (nested ? CO_NESTED : 0);
    Ref empty = Ref::own(reinterpret_cast<PyObject*>(PyCode_NewEmpty(source ? source : file, name, line)));
    Ref kwargs = Ref::own(PyDict_New());
    check(PyDict_SetItemString(kwargs, "co_argcount", integer(npositional)));
    check(PyDict_SetItemString(kwargs, "co_kwonlyargcount", integer(nkwonly)));
    check(PyDict_SetItemString(kwargs, "co_nlocals", integer(nnames)));
    check(PyDict_SetItemString(kwargs, "co_varnames", varnames));
    check(PyDict_SetItemString(kwargs, "co_flags", integer(flags)));
    check(PyDict_SetItemString(kwargs, "co_qualname", str(qualname)));
    if (freevar != nullptr) {
        Ref freevars = Ref::own(Py_BuildValue("(s)", freevar));
        check(PyDict_SetItemString(kwargs, "co_freevars", freevars));
    }
    Ref empty_args = Ref::own(PyTuple_New(0));
    code = call_args(getattr(empty, RT_NAME(replace)), empty_args, kwargs).release();
    return code;
}

// ---- argument binding ---------------------------------------------------

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
Ref name_list(const std::vector<PyObject*>& names) {
    Ref text = str("");
    for (size_t i = 0; i < names.size(); i++) {
        const char* sep = i == 0 ? "" : (names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", "));
        text = Ref::own(PyUnicode_FromFormat("%U%s%R", text.get(), sep, names[i]));
    }
    return text;
}

[[noreturn]] void missing_arguments(Function& f, const char* kind, const std::vector<PyObject*>& names) {
    raise_new(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f.qualname,
              static_cast<Py_ssize_t>(names.size()), kind, names.size() == 1 ? "" : "s", name_list(names).get());
}

[[noreturn]] void too_many_positional(Function& f, Py_ssize_t given, Py_ssize_t kwonly_given) {
    FuncDef& d = *f.def;
    Py_ssize_t ndefaults = PyTuple_Check(f.defaults) ? PyTuple_GET_SIZE(f.defaults) : 0;
    Ref sig = ndefaults ? Ref::own(PyUnicode_FromFormat("from %zd to %d", d.npositional - ndefaults, d.npositional))
                        : Ref::own(PyUnicode_FromFormat("%d", d.npositional));
    bool plural = ndefaults || d.npositional != 1;
    Ref kwonly_sig = kwonly_given ? Ref::own(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                                  given != 1 ? "s" : "", kwonly_given,
                                                                  kwonly_given != 1 ? "s" : ""))
                                  : str("");
    raise_new(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f.qualname, sig.get(),
              plural ? "s" : "", given, kwonly_sig.get(), given == 1 && !kwonly_given ? "was" : "were");
}

}  // namespace

struct Args::Storage {
    PyObject* slots[kMaxParams] = {};
    Ref keep[kMaxParams];  // defaults in use, kept alive for the call
    std::vector<Py_ssize_t> kwindex;
};

PyObject* Args::kwname(Py_ssize_t i) const { return PyTuple_GET_ITEM(kwnames_, kwindex_ ? kwindex_[i] : i); }

PyObject* Args::kwvalue(Py_ssize_t i) const { return kwvalues_[kwindex_ ? kwindex_[i] : i]; }

namespace {

inline bool same_name(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && compat::unicode_equal(a, b));
}

}  // namespace

// The call's vector already is the binding: every named parameter given
// positionally, nothing keyword-only, and any keywords all for **kwargs.
RT_HOT_INLINE bool Args::bind_direct(const FuncDef& d, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (d.nkwonly != 0 || nargs < d.npositional || (nargs > d.npositional && !d.has_varargs)) return false;
    if (kwnames != nullptr) {
        if (!d.has_varkw) return false;
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++)
            for (int j = 0; j < d.npositional; j++)
                if (same_name(d.names[j], PyTuple_GET_ITEM(kwnames, k))) return false;
        kwnames_ = kwnames;
        kwvalues_ = args + nargs;
        nkw_ = nkw;
    }
    slots_ = args;
    orig_ = args;
    orig_offset_ = (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) != 0;
    var_ = args + d.npositional;
    nvar_ = nargs - d.npositional;
    return true;
}

// The interpreter's own binding rules, in its order of checks, so a bad
// call fails with the TypeError a Python function would raise.
void Args::bind(Function& f, Storage& storage, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FuncDef& d = *f.def;
    PyObject** slots = storage.slots;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const int npos = d.npositional;
    const int nnamed = npos + d.nkwonly;
    slots_ = slots;
    orig_ = args;
    orig_offset_ = (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) != 0;

    const Py_ssize_t n = std::min<Py_ssize_t>(nargs, npos);
    for (Py_ssize_t i = 0; i < n; i++) slots[i] = args[i];
    var_ = args + n;
    nvar_ = d.has_varargs ? nargs - n : 0;

    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        kwnames_ = kwnames;
        kwvalues_ = args + nargs;
        bool all_extra = true;
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            int j = 0;
            while (j < nnamed && d.names[j] != key) j++;
            if (j == nnamed) {
                j = 0;
                while (j < nnamed && !same_name(d.names[j], key)) j++;
            }
            if (j < nnamed) {
                if (slots[j] != nullptr)
                    raise_new(PyExc_TypeError, "%U() got multiple values for argument '%S'", f.qualname, key);
                slots[j] = kwvalues_[k];
                if (all_extra) {
                    // From here on **kwargs is a selection, not all of kwnames.
                    all_extra = false;
                    for (Py_ssize_t m = 0; m < k; m++) storage.kwindex.push_back(m);
                }
            } else if (d.has_varkw) {
                if (!all_extra) storage.kwindex.push_back(k);
                nkw_++;
            } else {
                raise_new(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f.qualname, key);
            }
        }
        if (!all_extra) kwindex_ = storage.kwindex.data();
    }

    if (nargs > npos && !d.has_varargs) {
        Py_ssize_t kwonly_given = 0;
        for (int j = npos; j < nnamed; j++) kwonly_given += slots[j] != nullptr;
        too_many_positional(f, nargs, kwonly_given);
    }

    if (nargs < npos) {
        PyObject* defaults = f.defaults;
        const Py_ssize_t ndefaults = PyTuple_Check(defaults) ? PyTuple_GET_SIZE(defaults) : 0;
        const Py_ssize_t first_default = npos - ndefaults;
        std::vector<PyObject*> missing;
        for (Py_ssize_t j = nargs; j < first_default; j++)
            if (slots[j] == nullptr) missing.push_back(d.names[j]);
        if (!missing.empty()) missing_arguments(f, "positional", missing);
        for (Py_ssize_t j = std::max<Py_ssize_t>(nargs, first_default); j < npos; j++) {
            if (slots[j] == nullptr) {
                storage.keep[j] = Ref::borrow(PyTuple_GET_ITEM(defaults, j - first_default));
                slots[j] = storage.keep[j];
            }
        }
    }

    if (d.nkwonly) {
        std::vector<PyObject*> missing;
        for (int j = npos; j < nnamed; j++) {
            if (slots[j] != nullptr) continue;
            PyObject* value = nullptr;
            if (PyDict_Check(f.kwdefaults) && compat::dict_get_ref(f.kwdefaults, d.names[j], &value) < 0) fail();
            if (value != nullptr) {
                storage.keep[j] = Ref::steal(value);
                slots[j] = value;
            } else {
                missing.push_back(d.names[j]);
            }
        }
        if (!missing.empty()) missing_arguments(f, "keyword-only", missing);
    }
}

Ref Args::varargs_tuple() const {
    Ref t = Ref::own(PyTuple_New(nvar_));
    for (Py_ssize_t i = 0; i < nvar_; i++) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(var_[i]));
    return t;
}

Ref Args::varkw_dict() const {
    Ref d = Ref::own(PyDict_New());
    for (Py_ssize_t i = 0; i < nkw_; i++) check(PyDict_SetItem(d, kwname(i), kwvalue(i)));
    return d;
}

Ref Args::call_star_copying(PyObject* callable, std::initializer_list<PyObject*> prefix) const {
    const Py_ssize_t k = static_cast<Py_ssize_t>(prefix.size());
    const Py_ssize_t total = k + nvar_ + nkw_;
    std::vector<PyObject*> vector(1 + total);
    PyObject** out = vector.data() + 1;
    for (PyObject* p : prefix) *out++ = p;
    for (Py_ssize_t i = 0; i < nvar_; i++) *out++ = var_[i];
    Ref names;
    if (nkw_) {
        names = kwindex_ == nullptr ? Ref::borrow(kwnames_) : Ref::own(PyTuple_New(nkw_));
        for (Py_ssize_t i = 0; i < nkw_; i++) {
            if (kwindex_ != nullptr) PyTuple_SET_ITEM(names.get(), i, Py_NewRef(kwname(i)));
            *out++ = kwvalue(i);
        }
    }
    return Ref::own(PyObject_Vectorcall(callable, vector.data() + 1, (k + nvar_) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        names.get()));
}

// ---- globals --------------------------------------------------------------

Ref global(PyObject* globals, PyObject* builtins, PyObject* name) {
    PyObject* value;
    if (compat::dict_get_ref(globals, name, &value) < 0) fail();
    if (value == nullptr && builtins != nullptr) {
        if (PyDict_Check(builtins)) {
            if (compat::dict_get_ref(builtins, name, &value) < 0) fail();
        } else {
            if (compat::get_optional_attr(builtins, name, &value) < 0) fail();
        }
    }
    if (value == nullptr) raise_new(PyExc_NameError, "name '%U' is not defined", name);
    return Ref::steal(value);
}

Ref global(Function& f, PyObject* name) { return global(f.globals, f.builtins, name); }

static PyObject* builtins_of(PyObject* globals) {
    PyObject* builtins = PyDict_GetItemWithError(globals, RT_NAME(__builtins__));
    if (builtins == nullptr) {
        if (PyErr_Occurred()) fail();
        return PyEval_GetBuiltins();
    }
    return PyModule_Check(builtins) ? PyModule_GetDict(builtins) : builtins;
}

Ref global(PyObject* globals, PyObject* name) { return global(globals, builtins_of(globals), name); }

// ---- calls with * and ** ------------------------------------------------

namespace {

// How the interpreter names a callable in call errors: "mod.qualname()".
Ref function_str(PyObject* callable) {
    PyObject* qualname;
    if (compat::get_optional_attr(callable, RT_NAME(__qualname__), &qualname) < 0) fail();
    if (qualname == nullptr) return str(callable);
    Ref q = Ref::steal(qualname);
    Ref module = getattr(callable, RT_NAME(__module__), Py_None);
    if (PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module, "builtins") != 0)
        return Ref::own(PyUnicode_FromFormat("%S.%S()", module.get(), q.get()));
    return Ref::own(PyUnicode_FromFormat("%S()", q.get()));
}

}  // namespace

Ref call_ex(PyObject* callable, PyObject* star_args, std::initializer_list<Keyword> keywords, PyObject* star_kwargs) {
    Ref args;
    if (star_args == nullptr) {
        args = Ref::own(PyTuple_New(0));
    } else if (PyTuple_CheckExact(star_args)) {
        args = Ref::borrow(star_args);
    } else {
        PyObject* converted = PySequence_Tuple(star_args);
        if (converted == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(star_args)->tp_iter == nullptr &&
                !PySequence_Check(star_args)) {
                PyErr_Clear();
                raise_new(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s",
                          function_str(callable).get(), Py_TYPE(star_args)->tp_name);
            }
            fail();
        }
        args = Ref::steal(converted);
    }
    Ref kwargs = Ref::own(PyDict_New());
    for (const Keyword& k : keywords) check(PyDict_SetItem(kwargs, k.name, k.value));
    if (star_kwargs != nullptr) {
        auto add = [&](PyObject* key, PyObject* value) {
            int present = PyDict_Contains(kwargs, key);
            if (present < 0) fail();
            if (present)
                raise_new(PyExc_TypeError, "%U got multiple values for keyword argument '%S'",
                          function_str(callable).get(), key);
            check(PyDict_SetItem(kwargs, key, value));
        };
        if (PyDict_Check(star_kwargs)) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            Ref keep = Ref::borrow(star_kwargs);
            while (PyDict_Next(star_kwargs, &pos, &key, &value)) {
                Ref k = Ref::borrow(key), v = Ref::borrow(value);
                add(k, v);
            }
        } else {
            PyObject* keys_method;
            if (compat::get_optional_attr(star_kwargs, RT_NAME(keys), &keys_method) < 0) fail();
            if (keys_method == nullptr)
                raise_new(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                          function_str(callable).get(), Py_TYPE(star_kwargs)->tp_name);
            Ref keys = call(Ref::steal(keys_method));
            for_each(keys, [&](PyObject* key) { add(key, getitem(star_kwargs, key)); });
        }
    }
    return Ref::own(PyObject_Call(callable, args, PyDict_GET_SIZE(kwargs.get()) ? kwargs.get() : nullptr));
}

namespace {

// The attribute `name` as the type or a base defines it (the interpreter's
// type lookup, uncached); an empty Ref when none does.
Ref find_in_mro(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr) return Ref();
    Ref keep = Ref::borrow(mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        Ref dict = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        if (!dict) continue;
        PyObject* found;
        if (compat::dict_get_ref(dict, name, &found) < 0) fail();
        if (found != nullptr) return Ref::steal(found);
    }
    return Ref();
}

}  // namespace

Ref lookup_special(PyObject* obj, PyObject* name) {
    // Like the interpreter: the type's MRO only, then bind the descriptor.
    Ref attr = find_in_mro(Py_TYPE(obj), name);
    if (!attr) return attr;
    descrgetfunc get = Py_TYPE(attr.get())->tp_descr_get;
    if (get == nullptr) return attr;
    return Ref::own(get(attr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

// ---- attribute lookups ---------------------------------------------------

namespace {

// What plain_instance_attribute() learnt, per (type, version, name); a
// changed type has a new version, so stale entries never match.
struct PlainEntry {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyObject* name = nullptr;
};
PlainEntry plain_cache[64];

}  // namespace

bool plain_instance_attribute(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    const unsigned int version = compat::type_version(type);
    if (version == 0) return false;
    PlainEntry& entry = plain_cache[((reinterpret_cast<uintptr_t>(type) >> 4) ^ (reinterpret_cast<uintptr_t>(name) >> 4)) % 64];
    if (entry.type == type && entry.version == version && entry.name == name) return true;
    // A type not ready yet has no MRO to search: assume the worst.
    if (type->tp_mro == nullptr || find_in_mro(type, name) || compat::type_version(type) != version) return false;
    entry = PlainEntry{type, version, name};
    return true;
}

// ---- raise ----------------------------------------------------------------

void raise(PyObject* obj) {
    if (PyExceptionClass_Check(obj)) {
        Ref instance = call(obj);
        if (!PyExceptionInstance_Check(instance.get()))
            raise_new(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", obj,
                      Py_TYPE(instance.get())->tp_name);
        PyErr_SetObject(obj, instance);
    } else if (PyExceptionInstance_Check(obj)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj)), obj);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    fail();
}

// ---- the function type ----------------------------------------------------

// A traceback entry for this function, as its frame would leave when an
// exception passes through it.
void add_traceback(Function& f) {
    Ref exc = fetch_exception();
    PyFrameObject* frame = nullptr;
    try {
        PyCodeObject* code = reinterpret_cast<PyCodeObject*>(f.def->code_object());
        frame = PyFrame_New(PyThreadState_Get(), code, f.globals, nullptr);
    } catch (Error&) {
    }
    PyErr_Clear();  // a traceback we cannot make must not mask the real error
    restore_exception(std::move(exc));
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

namespace {

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

PyObject* func_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int func_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->closure);
    Py_VISIT(f->cells);
    Py_VISIT(f->annotations);
#if RT_HAS_TYPE_PARAMS
    Py_VISIT(f->type_params);
#endif
#if RT_HAS_ANNOTATE
    Py_VISIT(f->annotate);
#endif
    Py_VISIT(f->dict);
    return 0;
}

int func_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->cells);
    Py_CLEAR(f->annotations);
#if RT_HAS_TYPE_PARAMS
    Py_CLEAR(f->type_params);
#endif
#if RT_HAS_ANNOTATE
    Py_CLEAR(f->annotate);
#endif
    Py_CLEAR(f->dict);
    return 0;
}

void func_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    func_clear(self);
    PyObject_GC_Del(self);
}

// A getter/setter pair over one PyObject* field; `check` validates a new value.
using Validator = bool (*)(PyObject*);
struct Field {
    size_t offset;
    Validator valid;
    const char* message;  // TypeError raised when `valid` refuses
    PyObject* on_delete;  // value stored by `del`, or nullptr when deleting is refused
};

PyObject*& field_of(PyObject* self, const Field* field) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + field->offset);
}

PyObject* field_get(PyObject* self, void* closure) {
    return Py_NewRef(field_of(self, static_cast<const Field*>(closure)));
}

int field_set(PyObject* self, PyObject* value, void* closure) {
    const Field* field = static_cast<const Field*>(closure);
    if (value == nullptr) {
        if (field->on_delete == nullptr) {
            PyErr_SetString(PyExc_TypeError, field->message);
            return -1;
        }
        value = field->on_delete;
    }
    if (field->valid != nullptr && !field->valid(value)) {
        PyErr_SetString(PyExc_TypeError, field->message);
        return -1;
    }
    Py_XSETREF(field_of(self, field), Py_NewRef(value));
    return 0;
}

bool is_str(PyObject* v) { return PyUnicode_Check(v); }
bool is_tuple_or_none(PyObject* v) { return v == Py_None || PyTuple_Check(v); }
bool is_dict_or_none(PyObject* v) { return v == Py_None || PyDict_Check(v); }
#if RT_HAS_TYPE_PARAMS
bool is_tuple(PyObject* v) { return PyTuple_Check(v); }
#endif
#if RT_HAS_ANNOTATE
bool is_callable_or_none(PyObject* v) { return v == Py_None || PyCallable_Check(v); }
#endif

#define RT_FIELD(member, valid, message, on_delete) Field{offsetof(Function, member), valid, message, on_delete}
const Field name_field = RT_FIELD(name, is_str, "__name__ must be set to a string object", nullptr);
const Field qualname_field = RT_FIELD(qualname, is_str, "__qualname__ must be set to a string object", nullptr);
const Field module_field = RT_FIELD(module, nullptr, "", Py_None);
const Field doc_field = RT_FIELD(doc, nullptr, "", Py_None);
const Field defaults_field = RT_FIELD(defaults, is_tuple_or_none, "__defaults__ must be set to a tuple object", Py_None);
const Field kwdefaults_field =
    RT_FIELD(kwdefaults, is_dict_or_none, "__kwdefaults__ must be set to a dict object", Py_None);
const Field globals_field = RT_FIELD(globals, nullptr, "", nullptr);
const Field builtins_field = RT_FIELD(builtins, nullptr, "", nullptr);
#if RT_HAS_TYPE_PARAMS
const Field type_params_field = RT_FIELD(type_params, is_tuple, "__type_params__ must be set to a tuple", nullptr);
#endif
#undef RT_FIELD

PyObject* get_code(PyObject* self, void*) {
    return guard<PyObject*>(nullptr, [&] { return Py_NewRef(as_function(self)->def->code_object()); });
}

PyObject* get_closure(PyObject* self, void*) {
    Function* f = as_function(self);
    if (f->def->freevar == nullptr) Py_RETURN_NONE;
    if (f->cells == nullptr) {
        PyObject* cell = PyCell_New(f->closure);
        if (cell == nullptr) return nullptr;
        f->cells = PyTuple_Pack(1, cell);
        Py_DECREF(cell);
        if (f->cells == nullptr) return nullptr;
    }
    return Py_NewRef(f->cells);
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    return guard<PyObject*>(nullptr, [&] {
        if (f->annotations == nullptr) {
#if RT_HAS_ANNOTATE
            if (f->annotate != Py_None) {
                Ref computed = call(f->annotate, integer(1).get());
                if (!PyDict_Check(computed.get()))
                    raise_new(PyExc_TypeError, "__annotate__ returned non-dict of type '%s'",
                              Py_TYPE(computed.get())->tp_name);
                f->annotations = computed.release();
            }
#endif
            if (f->annotations == nullptr) f->annotations = Ref::own(PyDict_New()).release();
        }
        return Py_NewRef(f->annotations);
    });
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

#if RT_HAS_ANNOTATE
int set_annotate(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (!is_callable_or_none(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Function* f = as_function(self);
    Py_XSETREF(f->annotate, Py_NewRef(value));
    if (value != Py_None) Py_CLEAR(f->annotations);
    return 0;
}

PyObject* get_annotate(PyObject* self, void*) { return Py_NewRef(as_function(self)->annotate); }
#endif

void* field(const Field& f) { return const_cast<Field*>(&f); }

PyGetSetDef func_getset[] = {
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", field_get, field_set, nullptr, field(defaults_field)},
    {"__kwdefaults__", field_get, field_set, nullptr, field(kwdefaults_field)},
    {"__name__", field_get, field_set, nullptr, field(name_field)},
    {"__qualname__", field_get, field_set, nullptr, field(qualname_field)},
    {"__module__", field_get, field_set, nullptr, field(module_field)},
    {"__doc__", field_get, field_set, nullptr, field(doc_field)},
    {"__globals__", field_get, nullptr, nullptr, field(globals_field)},
    {"__builtins__", field_get, nullptr, nullptr, field(builtins_field)},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if RT_HAS_TYPE_PARAMS
    {"__type_params__", field_get, field_set, nullptr, field(type_params_field)},
#endif
#if RT_HAS_ANNOTATE
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, as Python pickles functions: the qualified name is
// looked up in the module on loading.
PyObject* func_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace {

// Bodies only call Python code, whose frames take the interpreter's depth
// check; none calls itself natively.
RT_HOT_INLINE PyObject* run_body(Function& f, Args& args) {
    PyObject* result = guard<PyObject*>(nullptr, [&] { return f.def->impl(f, args).release(); });
    if (result == nullptr) add_traceback(f);
    return result;
}

}  // namespace

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function& f = *as_function(callable);
    Args bound;
    if (bound.bind_direct(*f.def, args, nargsf, kwnames)) return run_body(f, bound);
    Args::Storage storage;
    // A bad call fails before the body starts: no traceback entry, as for
    // a Python function.
    if (!guard(false, [&] {
            bound.bind(f, storage, args, nargsf, kwnames);
            return true;
        }))
        return nullptr;
    return run_body(f, bound);
}

// Filled in by ready_function_type(); only the header is set statically.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

void ready_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    // Named like the interpreter's own function type: users see functions.
    FunctionType.tp_name = "function";
    FunctionType.tp_basicsize = sizeof(Function);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(Function, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_repr = func_repr;
    FunctionType.tp_descr_get = func_descr_get;
    FunctionType.tp_traverse = func_traverse;
    FunctionType.tp_clear = func_clear;
    FunctionType.tp_dealloc = func_dealloc;
    FunctionType.tp_getset = func_getset;
    FunctionType.tp_methods = func_methods;
    FunctionType.tp_dictoffset = offsetof(Function, dict);
    FunctionType.tp_weaklistoffset = offsetof(Function, weakrefs);
    check(PyType_Ready(&FunctionType));
}

void set_closure(PyObject* self, PyObject* value) {
    Function* f = as_function(self);
    Py_XSETREF(f->closure, Py_XNewRef(value));
    if (f->cells != nullptr) check(PyCell_Set(PyTuple_GET_ITEM(f->cells, 0), value));
}

Ref make_function(FuncDef& def, PyObject* globals, PyObject* defaults, PyObject* kwdefaults, PyObject* closure) {
    ready_function_type();
    def.prepare();
    Ref name = str(def.name);
    Ref qualname = str(def.qualname ? def.qualname : def.name);
    Ref doc = def.doc ? str(def.doc) : none();
    PyObject* module = PyDict_GetItemWithError(globals, RT_NAME(__name__));
    if (module == nullptr && PyErr_Occurred()) fail();
    PyObject* builtins = builtins_of(globals);
#if RT_HAS_TYPE_PARAMS
    Ref type_params = Ref::own(PyTuple_New(0));
#endif
    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (f == nullptr) fail();
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_NewRef(module ? module : Py_None);
    f->doc = doc.release();
    f->defaults = Py_NewRef(defaults ? defaults : Py_None);
    f->kwdefaults = Py_NewRef(kwdefaults ? kwdefaults : Py_None);
    f->globals = Py_NewRef(globals);
    f->builtins = Py_NewRef(builtins);
    f->closure = Py_XNewRef(closure);
    f->cells = nullptr;
    f->annotations = nullptr;
#if RT_HAS_TYPE_PARAMS
    f->type_params = type_params.release();
#endif
#if RT_HAS_ANNOTATE
    f->annotate = Py_NewRef(Py_None);
#endif
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace rt
