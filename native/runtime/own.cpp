/*
 * Tells the interpreter's and standard library's own functions and C methods apart from
 * replacements by checking what Python code cannot make again: a C function's owning module
 * definition and method name, or a Python function's module name, file and code. A non-module
 * self, a missing __name__ or __file__, or any mismatch answers false, and only a failing look-up
 * or comparison raises. c_method_def finds the definition that is_own_c_method later compares a
 * bound method against.
 */
#include "runtime/own.hpp"

#include "runtime/compat.hpp"
#include "runtime/ops.hpp"

#include <cstring>

namespace rt {

bool is_own_c_function(PyObject* obj, const char* module, const char* name) {
    if (!PyCFunction_Check(obj)) return false;
    PyObject* self = PyCFunction_GET_SELF(obj);
    // Only a C function bound to a module object qualifies; one bound to an instance or to nothing
    // fails here.
    if (self == nullptr || !PyModule_Check(self)) return false;
    PyModuleDef* def = PyModule_GetDef(self);
    if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, module) != 0) return false;
    return std::strcmp(reinterpret_cast<PyCFunctionObject*>(obj)->m_ml->ml_name, name) == 0;
}

bool is_own_python_function(PyObject* obj, const char* module, const char* name) {
    if (!PyFunction_Check(obj)) return false;
    PyObject* globals = PyFunction_GetGlobals(obj);
    PyObject *module_name = nullptr, *file = nullptr;
    if (compat::dict_get_string_ref(globals, "__name__", &module_name) < 0) propagate();
    Ref keep_name = Ref::steal(module_name);
    if (!module_name || !PyUnicode_Check(module_name) || PyUnicode_CompareWithASCIIString(module_name, module) != 0)
        return false;
    if (compat::dict_get_string_ref(globals, "__file__", &file) < 0) propagate();
    Ref keep_file = Ref::steal(file);
    if (!file) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GetCode(obj));
    // The name checked is the code's co_name. co_filename must then equal the globals' __file__,
    // so a same-named function compiled elsewhere but run in the module's globals fails.
    if (!PyUnicode_Check(code->co_name) || PyUnicode_CompareWithASCIIString(code->co_name, name) != 0) return false;
    const int same_file = PyObject_RichCompareBool(code->co_filename, file, Py_EQ);
    if (same_file < 0) propagate();
    return same_file == 1;
}

const PyMethodDef* c_method_def(PyObject* type, const char* name, int flags) {
    Ref descriptor = getattr_optional(type, name);
    if (!descriptor || !Py_IS_TYPE(descriptor.get(), &PyMethodDescr_Type)) return nullptr;
    const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descriptor.get())->d_method;
    // A method taking other calling conventions gives null, so is_own_c_method never matches it.
    return def->ml_flags == flags ? def : nullptr;
}

}  // namespace rt
