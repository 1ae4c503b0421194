// "Is this the interpreter's own X?": the one place that decides whether an
// object module code has just looked up is the standard library's or the
// interpreter's own, not a replacement. Every shortcut that does an own
// object's work in C asks here first; a replacement is always called.
//
// Each test looks at what no Python code can make again: a C function's
// method definition and the module that owns it, or a Python function's
// code and the module it was compiled from and runs in.
#pragma once

#include "runtime/ref.hpp"

namespace rt {

// A C function (builtin_function_or_method) named `name` of the extension
// module named `module`: builtins.len, time.sleep.
bool is_own_c_function(PyObject* obj, const char* module, const char* name);

// A Python function named `name` compiled from the file of the module named
// `module` and running in that module's globals: inspect.stack.
bool is_own_python_function(PyObject* obj, const char* module, const char* name);

// The C method `def` of a type (as c_method_def found it), bound to an object.
inline bool is_own_c_method(PyObject* method, const PyMethodDef* def) {
    return def != nullptr && PyCFunction_Check(method) && PyCFunction_GET_FUNCTION(method) == def->ml_meth &&
           PyCFunction_GET_FLAGS(method) == def->ml_flags;
}

// The definition of the C method `name` of `type`, when it is one taking
// exactly these calling conventions; null otherwise.
const PyMethodDef* c_method_def(PyObject* type, const char* name, int flags);

// type.__new__ itself, as `super().__new__` finds it in a metaclass.
inline bool is_type_new(PyObject* obj) {
    return PyCFunction_Check(obj) && PyCFunction_GET_SELF(obj) == reinterpret_cast<PyObject*>(&PyType_Type);
}

}  // namespace rt
