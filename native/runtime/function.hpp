// The function-like native callable: the one type whose instances stand for
// the modules' functions and methods. It binds like a Python function, has
// the attributes introspection reads (__name__, __qualname__, __code__,
// __defaults__, ...), maps calls onto declared parameters with Python's
// rules and messages, and leaves a traceback entry when an exception passes.
#pragma once

#include "runtime/core.hpp"

#include <algorithm>
#include <vector>

namespace rt {

struct Function;
class Args;

using Impl = Ref (*)(Function& self, Args& args);

inline constexpr int kMaxParams = 8;

// What a `def` statement states once: name, parameters, docstring, body.
// Parameters are written as in Python without defaults, for example
// "self, block, timeout", "self, *, lock" or "self, *args, **kwargs"; the
// default values belong to each function object (__defaults__ and
// __kwdefaults__), as in Python.
struct FuncDef {
    const char* file;
    int line;
    const char* name;
    const char* qualname;
    const char* params;
    const char* doc;
    Impl impl;
    bool nested = false;          // defined inside another function (CO_NESTED)
    const char* freevar = nullptr;  // the one outer name the body uses, held in Function::closure

    // `def` inside another function, closing over `name` of the outer one.
    FuncDef inner(const char* name) const {
        FuncDef d = *this;
        d.nested = true;
        d.freevar = name;
        return d;
    }
    // A method that calls super() without arguments: it closes over __class__.
    FuncDef with_class_cell() const {
        FuncDef d = *this;
        d.freevar = "__class__";
        return d;
    }
    bool uses_class_cell() const;

    // Filled from `params` on first use.
    bool parsed = false;
    int npositional = 0;  // positional-or-keyword parameters
    int nkwonly = 0;
    bool has_varargs = false;
    bool has_varkw = false;
    PyObject* names[kMaxParams + 2] = {};  // positional, keyword-only, *args, **kwargs
    PyObject* code = nullptr;              // the __code__ shared by every function of this def

    void prepare();
    PyObject* code_object();  // borrowed
};

#define RT_DEF(name, qualname, params, doc, impl) ::rt::FuncDef{__FILE__, __LINE__, name, qualname, params, doc, impl}

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FuncDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;    // None or tuple
    PyObject* kwdefaults;  // None or dict
    PyObject* globals;
    PyObject* builtins;
    PyObject* closure;      // the value of the def's freevar (a wrapped method, the defining class)
    PyObject* cells;        // __closure__, made on first access
    PyObject* annotations;  // created on first access, as for Python functions
#if RT_HAS_TYPE_PARAMS
    PyObject* type_params;
#endif
#if RT_HAS_ANNOTATE
    PyObject* annotate;
#endif
    PyObject* dict;
    PyObject* weakrefs;
};

extern PyTypeObject FunctionType;

// A new function object for `def`, as executing the def statement would
// make it; `defaults` and `kwdefaults` may be null for none.
Ref make_function(FuncDef& def, PyObject* globals, PyObject* defaults = nullptr, PyObject* kwdefaults = nullptr,
                  PyObject* closure = nullptr);

void ready_function_type();

// Sets the value of f's freevar, as the interpreter fills a cell.
void set_closure(PyObject* f, PyObject* value);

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

    // callable(*prefix, *args, **kwargs)
    Ref call_star(PyObject* callable, std::initializer_list<PyObject*> prefix) const {
        const Py_ssize_t k = static_cast<Py_ssize_t>(prefix.size());
        // The common case: prefix, *args and **kwargs already lie in the
        // caller's vector in that order; pass it on as it is.
        if ((nkw_ == 0 || kwindex_ == nullptr) && var_ - orig_ >= k &&
            std::equal(prefix.begin(), prefix.end(), var_ - k)) {
            PyObject* const* start = var_ - k;
            size_t flags = start == orig_ && orig_offset_ ? PY_VECTORCALL_ARGUMENTS_OFFSET : 0;
            return Ref::own(PyObject_Vectorcall(callable, start, (k + nvar_) | flags, nkw_ ? kwnames_ : nullptr));
        }
        return call_star_copying(callable, prefix);
    }

  private:
    friend PyObject* function_vectorcall(PyObject*, PyObject* const*, size_t, PyObject*);
    struct Storage;  // what a call that needs rearranging binds into
    bool bind_direct(const FuncDef& d, PyObject* const* args, size_t nargsf, PyObject* kwnames);
    void bind(Function& f, Storage& storage, PyObject* const* args, size_t nargsf, PyObject* kwnames);
    Ref call_star_copying(PyObject* callable, std::initializer_list<PyObject*> prefix) const;
    PyObject* kwname(Py_ssize_t i) const;
    PyObject* kwvalue(Py_ssize_t i) const;

    PyObject* const* slots_ = nullptr;
    PyObject* const* orig_ = nullptr;
    bool orig_offset_ = false;
    PyObject* const* var_ = nullptr;
    Py_ssize_t nvar_ = 0;
    PyObject* kwnames_ = nullptr;  // the caller's kwnames
    PyObject* const* kwvalues_ = nullptr;
    Py_ssize_t nkw_ = 0;                      // keywords that landed in **kwargs
    const Py_ssize_t* kwindex_ = nullptr;     // their positions, unless they are all of kwnames
};

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Adds f's entry to the traceback of the exception being raised. Entries
// are added as exceptions leave a function; a body that catches an
// exception it got from a callee calls this first, so the handled
// exception shows the frame it was caught in, as in Python.
void add_traceback(Function& f);

// Global name lookup at the moment of use: the function's module globals,
// then its builtins, NameError otherwise.
Ref global(Function& f, PyObject* name);
Ref global(PyObject* globals, PyObject* name);

}  // namespace rt
