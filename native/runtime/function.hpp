// The function-like native callable: the one type whose instances stand for
// the modules' functions and methods. It binds like a Python function, has
// the attributes introspection reads (__name__, __qualname__, __code__,
// __defaults__, ...), maps calls onto declared parameters with Python's
// rules and messages, and leaves a traceback entry that tools can read
// when an exception passes.
#pragma once

#include "runtime/args.hpp"

namespace rt {

struct State;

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
// constructor, traverse and clear all follow from it.
#define RT_FUNCTION_OBJECT_FIELDS(X)                                                      \
    X(name)                                                                               \
    X(qualname)                                                                           \
    X(module)                                                                             \
    X(doc)                                                                                \
    X(defaults)    /* None or tuple */                                                    \
    X(kwdefaults)  /* None or dict */                                                     \
    X(globals)                                                                            \
    X(builtins)                                                                           \
    X(closure)     /* the value of the def's freevar (a wrapped method, the class) */     \
    X(cells)       /* __closure__, made on first access */                                \
    X(annotations) /* made on first access, as for Python functions */                    \
    RT_IF_TYPE_PARAMS(X(type_params))                                                     \
    RT_IF_ANNOTATE(X(annotate))                                                           \
    X(dict)                                                                               \
    X(code)        /* __code__, shared by the functions of one def in one interpreter */  \
    X(varnames)    /* its co_varnames: the parameter names the binder matches */         \
    X(owner)       /* the module whose state `state` is: kept alive with the function */

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FuncDef* def;
    State* state;
#define RT_DECLARE_FIELD(field) PyObject* field;
    RT_FUNCTION_OBJECT_FIELDS(RT_DECLARE_FIELD)
#undef RT_DECLARE_FIELD
    PyObject* weakrefs;

    PyObject* param_name(int i) const { return PyTuple_GET_ITEM(varnames, i); }
};

// A field that another thread may replace through its setter, read as a
// strong reference: a borrowed one could be freed under us.
inline Ref load(const Function& f, PyObject* Function::*field) {
    Ref value;
    RT_BEGIN_CRITICAL_SECTION(reinterpret_cast<PyObject*>(const_cast<Function*>(&f)));
    value = Ref::borrow(f.*field);
    RT_END_CRITICAL_SECTION();
    return value;
}

// The code object of a def, with the def's argument layout (what
// inspect.signature reads). `for_traceback` leaves out the free variable:
// the frames made for traceback entries have no closure to fill it from.
Ref make_code(const FuncDef& def, Obj varnames, bool for_traceback);

// A new function object for `def`, as executing the def statement would
// make it; `defaults` and `kwdefaults` may be null for none. Made in the
// current module state's interpreter.
Ref make_function(const FuncDef& def, Obj globals, PyObject* defaults = nullptr, PyObject* kwdefaults = nullptr,
                  PyObject* closure = nullptr);

// Sets the value of f's freevar, as the interpreter fills a cell.
void set_closure(Obj f, Obj value);

// The function type of one module state (module.cpp makes one per state).
PyTypeObject* new_function_type();

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Adds f's entry to the traceback of the exception being raised, a frame
// that holds the call's bound arguments. Entries are added as exceptions
// leave a function; a body that catches an exception it got from a callee
// calls this first, so the handled exception shows the frame it was caught
// in, as in Python.
void add_traceback(const Function& f, const Args& args);

// Global name lookup at the moment of use: the function's module globals,
// then its builtins, NameError otherwise.
inline Ref global(const Function& f, Obj name) { return global(f.globals, f.builtins, name); }

}  // namespace rt
