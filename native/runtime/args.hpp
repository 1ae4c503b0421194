// Declared signatures and the binder: what a `def` statement states once
// (name, parameters, docstring, body) and how a call is mapped onto its
// parameters with the interpreter's own rules and messages.
#pragma once

#include "runtime/ops.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace rt {

struct Function;
class Args;

using Impl = Ref (*)(Function& self, Args& args);

// The most named parameters a def may declare: the binder keeps their
// values in fixed slots.
inline constexpr int kMaxParams = 8;

// Parameters as written in Python, defaults included, for example
// "self, block=True, timeout=None", "self, *, lock=multiprocessing.RLock"
// or "self, *args, **kwargs", parsed when the declaration is compiled: a
// list the binder could not hold, or a parameter without default after
// one with a default, fails the build instead of misbinding at run time.
// A default is a Python expression, evaluated in the module's namespace
// when the function is made, as a def statement evaluates its defaults.
struct Signature {
    struct Span {
        unsigned short start = 0, length = 0;
    };
    int npositional = 0;  // positional-or-keyword parameters
    int nkwonly = 0;
    bool has_varargs = false;
    bool has_varkw = false;
    Span names[kMaxParams + 2] = {};  // positional, keyword-only, *args, **kwargs
    Span defaults[kMaxParams] = {};   // per named parameter, its default's expression (length 0: none)

    // `(self, *args, **kwargs)`: a wrapper's, whose calls pass on the
    // caller's vector as it came.
    bool self_then_rest() const { return npositional == 1 && nkwonly == 0 && has_varargs && has_varkw; }
    struct SelfThenRest {
        static constexpr int npositional = 1, nkwonly = 0;
        static constexpr bool has_varargs = true, has_varkw = true;
    };
    int nnamed() const { return npositional + nkwonly; }
    int nnames() const { return nnamed() + has_varargs + has_varkw; }
    bool has_defaults() const {
        for (int k = 0; k < nnamed(); k++)
            if (defaults[k].length != 0) return true;
        return false;
    }

    consteval explicit Signature(std::string_view params) {
        Span positional[kMaxParams + 1], kwonly[kMaxParams + 1];
        Span positional_defaults[kMaxParams + 1] = {}, kwonly_defaults[kMaxParams + 1] = {};
        Span varargs{}, varkw{};
        bool after_star = false;
        size_t i = 0;
        auto trimmed = [&](size_t first, size_t last) {
            while (first < last && params[first] == ' ') first++;
            while (last > first && params[last - 1] == ' ') last--;
            return Span{static_cast<unsigned short>(first), static_cast<unsigned short>(last - first)};
        };
        while (i <= params.size()) {
            // The next comma outside brackets and quotes ends the item; its
            // first '=' there starts a default.
            size_t end = i, equals = std::string_view::npos;
            int depth = 0;
            char quote = 0;
            for (; end < params.size(); end++) {
                const char c = params[end];
                if (quote) {
                    if (c == '\\') end++;
                    else if (c == quote) quote = 0;
                } else if (c == '\'' || c == '"') {
                    quote = c;
                } else if (c == '(' || c == '[' || c == '{') {
                    depth++;
                } else if (c == ')' || c == ']' || c == '}') {
                    depth--;
                } else if (depth == 0 && c == ',') {
                    break;
                } else if (depth == 0 && c == '=' && equals == std::string_view::npos) {
                    equals = end;
                }
            }
            const Span whole = trimmed(i, end);
            const Span value = equals == std::string_view::npos ? Span{} : trimmed(equals + 1, end);
            Span item = equals == std::string_view::npos ? whole : trimmed(i, equals);
            i = end + 1;
            if (whole.length == 0) continue;
            const size_t first = item.start;
            if (params.substr(first, 2) == "**") {
                varkw = Span{static_cast<unsigned short>(first + 2), static_cast<unsigned short>(item.length - 2)};
            } else if (params[first] == '*') {
                after_star = true;
                varargs = Span{static_cast<unsigned short>(first + 1), static_cast<unsigned short>(item.length - 1)};
            } else {
                int& count = after_star ? nkwonly : npositional;
                if (npositional + nkwonly >= kMaxParams) throw "more named parameters than rt::kMaxParams";
                if (!after_star && value.length == 0 && count > 0 && positional_defaults[count - 1].length != 0)
                    throw "a parameter without a default follows one with a default";
                (after_star ? kwonly_defaults : positional_defaults)[count] = value;
                (after_star ? kwonly : positional)[count++] = item;
            }
        }
        has_varargs = varargs.length != 0;
        has_varkw = varkw.length != 0;
        int n = 0;
        for (int k = 0; k < npositional; k++) defaults[n] = positional_defaults[k], names[n++] = positional[k];
        for (int k = 0; k < nkwonly; k++) defaults[n] = kwonly_defaults[k], names[n++] = kwonly[k];
        if (has_varargs) names[n++] = varargs;
        if (has_varkw) names[n++] = varkw;
    }
};

// A `def`: immutable, made at compile time, shared by every interpreter.
// What belongs to one interpreter (the parameter names as str, the code
// object) is made from it by the module state (module.hpp).
struct FuncDef {
    const char* file;
    int line;
    const char* name;
    const char* qualname;
    const char* params;
    const char* doc;
    Impl impl;
    Signature sig;
    bool nested = false;            // defined inside another function (CO_NESTED)
    const char* freevar = nullptr;  // the one outer name the body uses; its value is Function::free_value
    const char* self_stores = nullptr;  // "a, b": the attributes the body (or a def nested in it) assigns on self

    consteval FuncDef(const char* file, int line, const char* name, const char* qualname, const char* params,
                      const char* doc, Impl impl)
        : file(file), line(line), name(name), qualname(qualname), params(params), doc(doc), impl(impl),
          sig(params) {}

    // `def` inside another function, closing over `name` of the outer one.
    constexpr FuncDef closing_over(const char* outer_name) const {
        FuncDef d = *this;
        d.nested = true;
        d.freevar = outer_name;
        return d;
    }
    // A method that calls super() without arguments: it closes over __class__.
    constexpr FuncDef with_class_cell() const {
        FuncDef d = *this;
        d.freevar = "__class__";
        return d;
    }
    // The names the body assigns as `self.<name> = ...`, which a class
    // statement records in __static_attributes__.
    constexpr FuncDef assigns(const char* names) const {
        FuncDef d = *this;
        d.self_stores = names;
        return d;
    }
    bool uses_class_cell() const { return freevar != nullptr && std::string_view(freevar) == "__class__"; }
    std::string_view param_name(int i) const {
        return std::string_view(params + sig.names[i].start, sig.names[i].length);
    }
    // The default's expression of named parameter i, empty for none.
    std::string_view default_expression(int i) const {
        return std::string_view(params + sig.defaults[i].start, sig.defaults[i].length);
    }
};

#define RT_DEF(name, qualname, params, doc, impl) ::rt::FuncDef(__FILE__, __LINE__, name, qualname, params, doc, impl)

// callable(*args) through the callable's own vectorcall entry where it has
// one: what PyObject_Vectorcall does, less its checks of the result, which
// the caller's Ref::own and the interpreter's check of our own result make
// anyway.
RT_HOT_INLINE PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (vectorcallfunc entry = compat::vectorcall_slot(callable)) return entry(callable, args, nargsf, kwnames);
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

// Whether a keyword given to a call names a parameter: the same object
// mostly (both interned), else equal text.
inline bool same_name(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && compat::unicode_equal(a, b));
}

// The arguments of one call, bound to the declared parameters. Named
// parameters are slots in declaration order (positional, then
// keyword-only); *args and **kwargs stay views of the caller's vector so a
// call that forwards them copies nothing. When a call needs no rearranging
// (the usual case) the slots are the caller's vector itself.
class Args {
  public:
    PyObject* operator[](int i) const { return slots_[i]; }

    Py_ssize_t nvarargs() const { return nvar_; }
    PyObject* vararg(Py_ssize_t i) const { return var_[i]; }
    bool has_varkw() const { return nkw_ > 0; }

    Ref varargs_tuple() const;  // the *args tuple
    Ref varkw_dict() const;     // the **kwargs dict, in call order

    // The value of every parameter of `def`, in the order of its code
    // object's co_varnames (named, then *args, then **kwargs): what the
    // call's frame holds as its arguments.
    std::vector<Ref> values(const FuncDef& def) const;

    // callable(*prefix, *args, **kwargs)
    Ref call_forwarding(Borrowed callable, std::initializer_list<Borrowed> prefix) const {
        const Py_ssize_t k = static_cast<Py_ssize_t>(prefix.size());
        PyObject* const* pre = as_vector(prefix);
        // The named parameters forwarded in front, as bound in place:
        // exactly the caller's call (a wrapper's `(self, *args, **kwargs)`).
        if (k == direct_named_ && std::equal(pre, pre + k, orig_))
            return Ref::result_of(vectorcall(callable, orig_, orig_nargsf_, kwnames_));
        // The common case: prefix, *args and **kwargs already lie in the
        // caller's vector in that order; pass it on as it is.
        if ((nkw_ == 0 || kwindex_ == nullptr) && var_ - orig_ >= k && std::equal(pre, pre + k, var_ - k)) {
            PyObject* const* start = var_ - k;
            size_t flags = start == orig_ && orig_offset_ ? PY_VECTORCALL_ARGUMENTS_OFFSET : 0;
            return Ref::result_of(vectorcall(callable, start, (k + nvar_) | flags, nkw_ ? kwnames_ : nullptr));
        }
        return call_forwarding_copying(callable, prefix);
    }

    struct Storage;  // what a call that needs rearranging binds into

    // The call's vector already is the binding: every named parameter
    // given positionally, nothing keyword-only, and any keywords all for
    // **kwargs. False when the call needs bind(). `shape` is the def's
    // Signature, or SelfThenRest, whose constants let the compiler drop
    // every check but the ones a wrapper's call needs. `varnames` are the
    // parameter names as str, in the signature's order.
    template <class Shape>
    RT_HOT_INLINE bool bind_direct(const Shape& shape, PyObject* varnames, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const int npositional = shape.npositional;
        if (shape.nkwonly != 0 || nargs < npositional || (nargs > npositional && !shape.has_varargs)) return false;
        if (kwnames != nullptr) {
            if (!shape.has_varkw) return false;
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; k++)
                for (int j = 0; j < npositional; j++)
                    if (same_name(PyTuple_GET_ITEM(varnames, j), PyTuple_GET_ITEM(kwnames, k))) return false;
            kwnames_ = kwnames;
            kwvalues_ = args + nargs;
            nkw_ = nkw;
        }
        slots_ = args;
        orig_ = args;
        orig_offset_ = (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) != 0;
        orig_nargsf_ = nargsf;
        direct_named_ = npositional;
        var_ = args + npositional;
        nvar_ = nargs - npositional;
        return true;
    }
    // The interpreter's own binding rules, in its order of checks.
    void bind(const Function& f, Storage& storage, PyObject* const* args, size_t nargsf, PyObject* kwnames);

  private:
    Ref call_forwarding_copying(Borrowed callable, std::initializer_list<Borrowed> prefix) const;
    PyObject* kwname(Py_ssize_t i) const;
    PyObject* kwvalue(Py_ssize_t i) const;

    PyObject* const* slots_ = nullptr;
    PyObject* const* orig_ = nullptr;
    bool orig_offset_ = false;
    int direct_named_ = -1;    // bound by bind_direct: how many named parameters lead orig_, the whole call
    size_t orig_nargsf_ = 0;   // then, the caller's nargsf
    PyObject* const* var_ = nullptr;
    Py_ssize_t nvar_ = 0;
    PyObject* kwnames_ = nullptr;  // the caller's kwnames
    PyObject* const* kwvalues_ = nullptr;
    Py_ssize_t nkw_ = 0;                   // keywords that landed in **kwargs
    const Py_ssize_t* kwindex_ = nullptr;  // their positions, unless they are all of kwnames
};

struct Args::Storage {
    PyObject* slots[kMaxParams] = {};
    Ref keep[kMaxParams];  // defaults in use, kept alive for the call
    std::vector<Py_ssize_t> kwindex;
};

}  // namespace rt
