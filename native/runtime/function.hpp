// The function-like native callable: the one type whose instances stand for
// the modules' functions and methods. It binds like a Python function, has
// the attributes introspection reads (__name__, __qualname__, __code__,
// __defaults__, ...), maps calls onto declared parameters with Python's
// rules and messages, and leaves a traceback entry that tools can read
// when an exception passes.
#pragma once

#include "runtime/args.hpp"

namespace rt {

struct ModuleState;

#if RT_HAS_TYPE_PARAMS
#define RT_IF_TYPE_PARAMS(x) x
#else
#define RT_IF_TYPE_PARAMS(x)
#endif
#if RT_HAS_ANNOTATE
#define RT_IF_ANNOTATE(x) x
#else
#define RT_IF_ANNOTATE(x)
#endif

// Every object field of a function, in one list: the struct, its
// constructor, traverse and clear all follow from it. The second column is
// what the collector's clear leaves, as for the interpreter's functions:
// `clear` empties the field; `keep` keeps it (nothing cyclic can hang off
// it, and calls and introspection read it); `empty` makes it ''.
#define RT_FUNCTION_OBJECT_FIELDS(X)                                                              \
    X(name, empty)                                                                                \
    X(qualname, empty)                                                                            \
    X(module_attr, clear)   /* __module__, usually the name of the module */                      \
    X(module_object, keep)  /* the module whose state `state` is: kept alive with the function */ \
    X(doc, clear)                                                                                 \
    X(defaults, clear)      /* None or tuple */                                                   \
    X(kwdefaults, clear)    /* None or dict */                                                    \
    X(globals, clear)                                                                             \
    X(builtins, clear)                                                                            \
    X(free_value, clear)    /* the value of the def's free variable (a wrapped method, the class) */ \
    X(closure_cells, clear) /* __closure__: one cell holding free_value, or null for a def with none */ \
    X(annotations, clear)   /* made on first access, as for Python functions */                   \
    RT_IF_TYPE_PARAMS(X(type_params, clear))                                                      \
    RT_IF_ANNOTATE(X(annotate, clear))                                                            \
    X(dict, clear)                                                                                \
    X(code, keep)           /* __code__, shared by the functions of one def in one interpreter */ \
    X(varnames, keep)       /* its co_varnames: the parameter names the binder matches */

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FuncDef* def;
    ModuleState* state;             // the module state of module_object
    PyObject* const* names;   // that state's name table (names.hpp)
#define RT_DECLARE_FIELD(field, on_clear) PyObject* field;
    RT_FUNCTION_OBJECT_FIELDS(RT_DECLARE_FIELD)
#undef RT_DECLARE_FIELD
    PyObject* weakrefs;

    PyObject* param_name(int i) const { return PyTuple_GET_ITEM(varnames, i); }
};

inline Names names_of(const Function& f) { return Names(f.names); }

// A field that another thread may replace through its setter, read as a
// strong reference: a borrowed one could be freed under us. Empty when the
// collector has cleared it.
inline Ref read_field(const Function& f, PyObject* Function::*field) {
    Ref value;
    {
        compat::CriticalSection section(reinterpret_cast<PyObject*>(const_cast<Function*>(&f)));
        value = Ref::newref(f.*field);
    }
    return value;
}
// The same, with None for a cleared field (__defaults__, __kwdefaults__).
inline Ref load_or_none(const Function& f, PyObject* Function::*field) {
    Ref value = read_field(f, field);
    return value ? value : Ref::newref(Py_None);
}

// The value of the def's free variable, as the body reads it from its
// cell: NameError when there is none (the collector emptied it).
inline PyObject* free_value(const Function& f) {
    if (f.free_value == nullptr) {
        compat::set_free_variable_error(f.def->freevar ? f.def->freevar : "?");
        propagate();
    }
    return f.free_value;
}

// The code object of a def, with the def's argument layout (what
// inspect.signature reads). `for_traceback` leaves out the free variable:
// the frames made for traceback entries have no closure to fill it from.
Ref make_code(const FuncDef& def, Borrowed varnames, bool for_traceback);

// A new function object for `def` of the module whose state is `state`, as
// executing the def statement would make it: its defaults (written in its
// parameter list) evaluated now; `free_value` the value of the def's free
// variable.
Ref make_function(ModuleState& state, const FuncDef& def, Borrowed globals, PyObject* free_value = nullptr);

// Sets the value of f's free variable, as the interpreter fills a cell.
void set_free_value(Borrowed f, Borrowed value);

// Whether obj is a function of this runtime, made by any extension built
// on it: it stands for a Python function.
bool is_native_function(PyObject* obj);

// `inspect.isfunction(value)` in module code, where `isfunction` is what
// the code looked up: called as Python calls it; its answer counts, except
// that the standard library's own isfunction, which answers for the type
// it is shown, is taken to answer True for a native function, as it would
// for the Python function that one stands for.
bool isfunction(Borrowed isfunction, Borrowed value);

// The function type of one module instance (each state has its own).
PyTypeObject* new_function_type(PyObject* module);

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Adds f's entry to the traceback of the exception being raised, a frame
// that holds the call's bound arguments. Entries are added as exceptions
// leave a function; a body that catches an exception it got from a callee
// calls this first, so the handled exception shows the frame it was caught
// in, as in Python.
void add_traceback(const Function& f, const Args& args);

// Global name lookup at the moment of use: the function's module globals,
// then its builtins, NameError otherwise.
inline Ref global(const Function& f, Borrowed name) { return global(f.globals, f.builtins, name); }

}  // namespace rt
