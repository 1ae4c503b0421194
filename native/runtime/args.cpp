/*
 * Binds one call's vector arguments to a def's declared parameters when the call cannot be used as
 * the binding directly, and raises the interpreter's own TypeErrors when it does not fit. bind
 * fills the Storage slots in a fixed order: positional values, then keywords, then positional
 * defaults, then keyword-only defaults. Keywords that match no parameter stay in the caller's
 * vector, either as all of kwnames or as the positions kwindex lists. varargs_tuple, varkw_dict,
 * values and call_forwarding_copying read those slots and views back, so the Storage passed to
 * bind must outlive every later use of the Args.
 */
#include "runtime/args.hpp"

#include "runtime/function.hpp"
#include "runtime/module.hpp"

#include <algorithm>

namespace rt {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
Ref name_list(const std::vector<PyObject*>& names) {
    Ref text = str("");
    for (size_t i = 0; i < names.size(); i++) {
        // The separator depends on the count: for two names it is " and "; for three (a, b, c) it
        // is "", ", ", ", and ", giving "'a', 'b', and 'c'".
        const char* sep = i == 0 ? "" : (names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", "));
        // %R takes each name's repr, which supplies the quotes.
        text = Ref::result_of(PyUnicode_FromFormat("%U%s%R", text.get(), sep, names[i]));
    }
    return text;
}

// kind is "positional" or "keyword-only", and the plural "s" is added only when more than one name
// is missing.
[[noreturn]] void missing_arguments(const Function& f, const char* kind, const std::vector<PyObject*>& names) {
    Ref qualname = read_field(f, &Function::qualname);
    raise_new(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname.get(),
              static_cast<Py_ssize_t>(names.size()), kind, names.size() == 1 ? "" : "s", name_list(names).get());
}

[[noreturn]] void too_many_positional(const Function& f, PyObject* defaults, Py_ssize_t given,
                                      Py_ssize_t kwonly_given) {
    const int npos = f.def->sig.npositional;
    // The defaults come from load_or_none, so anything that is not a tuple, None included, counts
    // as no defaults.
    Py_ssize_t ndefaults = PyTuple_Check(defaults) ? PyTuple_GET_SIZE(defaults) : 0;
    // With npos=3 and one default this reads "from 2 to 3".
    Ref sig = ndefaults ? Ref::result_of(PyUnicode_FromFormat("from %zd to %d", npos - ndefaults, npos))
                        : Ref::result_of(PyUnicode_FromFormat("%d", npos));
    // A range is always plural; a single count is singular only when it is 1.
    bool plural = ndefaults || npos != 1;
    // Keyword-only parameters filled by keyword are reported the way the interpreter reports them,
    // for example "but 2 positional arguments (and 1 keyword-only argument) were given".
    Ref kwonly_sig = kwonly_given ? Ref::result_of(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                                  given != 1 ? "s" : "", kwonly_given,
                                                                  kwonly_given != 1 ? "s" : ""))
                                  : str("");
    Ref qualname = read_field(f, &Function::qualname);
    raise_new(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", qualname.get(), sig.get(),
              plural ? "s" : "", given, kwonly_sig.get(), given == 1 && !kwonly_given ? "was" : "were");
}

// The interpreter's own message for a keyword no parameter takes, with the
// suggestion it makes where it makes one: a Python function with the same
// parameters and name, given that keyword alone, fails with exactly it (the
// keyword is checked before anything else, and the call never gets to run
// the function's code).
[[noreturn]] void unexpected_keyword(const Function& f, PyObject* key) {
    Ref qualname = read_field(f, &Function::qualname);
#if RT_KEYWORD_SUGGESTIONS
    // Builds a Python function from the def's traceback code, with f's globals or an empty dict,
    // and calls it with only the offending keyword, so the interpreter composes the message,
    // including any suggestion.
    const ModuleState::DefObjects& objects = f.state->def_objects(*f.def);
    Ref globals = f.globals ? Ref::newref(f.globals) : Ref::result_of(PyDict_New());
    Ref stand_in = Ref::result_of(PyFunction_New(objects.traceback_code, globals.get()));
    setattr(stand_in, RT_NAME(f, __qualname__), qualname);
    Ref kwnames = Ref::result_of(PyTuple_Pack(1, key));
    // values[0] is a spare slot, which PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to use.
    PyObject* values[] = {nullptr, Py_None};
    PyObject* result = PyObject_Vectorcall(stand_in.get(), values + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
    // Its TypeError, or whatever stopped it from making one (MemoryError,
    // a signal handler's exception), is the call's error.
    if (result == nullptr) propagate();
    // If that call returns normally, the plain message below is raised instead.
    Py_DECREF(result);
#endif
    raise_new(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname.get(), key);
}

}  // namespace

// kwindex_ maps the i-th **kwargs entry to its position in kwnames; when it is null, the entries
// are all of kwnames in order.
PyObject* Args::kwname(Py_ssize_t i) const { return PyTuple_GET_ITEM(kwnames_, kwindex_ ? kwindex_[i] : i); }

PyObject* Args::kwvalue(Py_ssize_t i) const { return kwvalues_[kwindex_ ? kwindex_[i] : i]; }

// So a bad call fails with the TypeError a Python function would raise,
// after the same checks in the same order.
void Args::bind(const Function& f, Storage& storage, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Signature& d = f.def->sig;
    PyObject** slots = storage.slots;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const int npos = d.npositional;
    const int nnamed = d.nnamed();
    slots_ = slots;
    orig_ = args;
    orig_offset_ = (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) != 0;

    // Positionals beyond npos become the *args view; without *args the excess is reported only
    // after the keywords are checked, as the interpreter orders its errors.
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
            while (j < nnamed && f.param_name(j) != key) j++;
            if (j == nnamed) {
                j = 0;
                while (j < nnamed && !same_name(f.param_name(j), key)) j++;
            }
            if (j < nnamed) {
                // The slot is already filled, either positionally or by an earlier keyword.
                if (slots[j] != nullptr) {
                    Ref qualname = read_field(f, &Function::qualname);
                    raise_new(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname.get(), key);
                }
                slots[j] = kwvalues_[k];
                if (all_extra) {
                    // From here on **kwargs is a selection, not all of kwnames.
                    all_extra = false;
                    // For kwnames (x, y, a) where only a is a parameter, reaching a at k=2 pushes
                    // 0 and 1, so **kwargs becomes kwindex [0, 1].
                    for (Py_ssize_t m = 0; m < k; m++) storage.kwindex.push_back(m);
                }
            } else if (d.has_varkw) {
                if (!all_extra) storage.kwindex.push_back(k);
                nkw_++;
            } else {
                // Raised at the first unknown keyword, before any count or missing-argument check.
                unexpected_keyword(f, key);
            }
        }
        // The pointer stays valid because nothing is pushed onto storage.kwindex after this point.
        if (!all_extra) kwindex_ = storage.kwindex.data();
    }

    // kwonly_given counts the keyword-only slots already filled by keyword, for the message.
    if (nargs > npos && !d.has_varargs) {
        Py_ssize_t kwonly_given = 0;
        for (int j = npos; j < nnamed; j++) kwonly_given += slots[j] != nullptr;
        too_many_positional(f, load_or_none(f, &Function::defaults).get(), nargs, kwonly_given);
    }

    if (nargs < npos) {
        // Defaults are read at call time, as Python does; another thread
        // may replace __defaults__ meanwhile, so hold the tuple we read.
        Ref defaults = load_or_none(f, &Function::defaults);
        const Py_ssize_t ndefaults = PyTuple_Check(defaults.get()) ? PyTuple_GET_SIZE(defaults.get()) : 0;
        // With npos=3 and two defaults, first_default is 1; a call with no arguments and no
        // keywords reports only parameter 0 as missing.
        const Py_ssize_t first_default = npos - ndefaults;
        std::vector<PyObject*> missing;
        for (Py_ssize_t j = nargs; j < first_default; j++)
            if (slots[j] == nullptr) missing.push_back(f.param_name(static_cast<int>(j)));
        if (!missing.empty()) missing_arguments(f, "positional", missing);
        // Slots below nargs were given positionally; keep holds a new reference, so the default
        // stays alive even if __defaults__ is replaced during the call.
        for (Py_ssize_t j = std::max<Py_ssize_t>(nargs, first_default); j < npos; j++) {
            if (slots[j] == nullptr) {
                storage.keep[j] = Ref::newref(PyTuple_GET_ITEM(defaults.get(), j - first_default));
                slots[j] = storage.keep[j].get();
            }
        }
    }

    if (d.nkwonly) {
        // When kwdefaults is not a dict, every unfilled keyword-only parameter is missing.
        Ref kwdefaults = load_or_none(f, &Function::kwdefaults);
        std::vector<PyObject*> missing;
        for (int j = npos; j < nnamed; j++) {
            if (slots[j] != nullptr) continue;
            PyObject* value = nullptr;
            // dict_get_ref gives a new reference, which keep takes over through steal.
            if (PyDict_Check(kwdefaults.get()) && compat::dict_get_ref(kwdefaults.get(), f.param_name(j), &value) < 0)
                propagate();
            if (value != nullptr) {
                storage.keep[j] = Ref::steal(value);
                slots[j] = value;
            } else {
                missing.push_back(f.param_name(j));
            }
        }
        // Missing positional arguments have already raised, so this error only comes when all
        // positionals are present.
        if (!missing.empty()) missing_arguments(f, "keyword-only", missing);
    }
}

// Copies the *args view into a new tuple holding new references.
Ref Args::varargs_tuple() const {
    Ref t = Ref::result_of(PyTuple_New(nvar_));
    for (Py_ssize_t i = 0; i < nvar_; i++) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(var_[i]));
    return t;
}

Ref Args::varkw_dict() const {
    Ref d = Ref::result_of(PyDict_New());
    // Entries are added in call order, and through kwindex_ when the keywords are a selection.
    for (Py_ssize_t i = 0; i < nkw_; i++) check(PyDict_SetItem(d.get(), kwname(i), kwvalue(i)));
    return d;
}

std::vector<Ref> Args::values(const FuncDef& def) const {
    std::vector<Ref> out;
    // Each slot gets a new reference, followed by *args and **kwargs built as objects, in
    // co_varnames order.
    for (int j = 0; j < def.sig.nnamed(); j++) out.push_back(Ref::newref(slots_[j]));
    if (def.sig.has_varargs) out.push_back(varargs_tuple());
    if (def.sig.has_varkw) out.push_back(varkw_dict());
    return out;
}

// Used when prefix, *args and **kwargs are not already contiguous in the caller's vector; slot 0
// is left spare for PY_VECTORCALL_ARGUMENTS_OFFSET.
Ref Args::call_forwarding_copying(Borrowed callable, std::initializer_list<Borrowed> prefix) const {
    const Py_ssize_t k = static_cast<Py_ssize_t>(prefix.size());
    const Py_ssize_t total = k + nvar_ + nkw_;
    std::vector<PyObject*> vector(1 + total);
    PyObject** out = vector.data() + 1;
    for (Borrowed p : prefix) *out++ = p;
    for (Py_ssize_t i = 0; i < nvar_; i++) *out++ = var_[i];
    Ref names;
    if (nkw_) {
        // With no kwindex_, the caller's kwnames is exactly **kwargs and is reused; otherwise a
        // tuple of the selected names is built.
        names = kwindex_ == nullptr ? Ref::newref(kwnames_) : Ref::result_of(PyTuple_New(nkw_));
        for (Py_ssize_t i = 0; i < nkw_; i++) {
            if (kwindex_ != nullptr) PyTuple_SET_ITEM(names.get(), i, Py_NewRef(kwname(i)));
            *out++ = kwvalue(i);
        }
    }
    // The positional count is the prefix plus *args; the keyword values follow them in the vector.
    return Ref::result_of(PyObject_Vectorcall(callable, vector.data() + 1, (k + nvar_) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        names.get()));
}

}  // namespace rt
