// Module bodies and class statements, executed the way the interpreter
// executes them: names bound one statement at a time in the module dict,
// imports through __import__, classes made by calling their metaclass with
// an ordered namespace.
#pragma once

#include "runtime/function.hpp"

namespace rt {

// `import name` (fromlist null) or the module part of `from name import
// ...` (fromlist a tuple of str), made through builtins.__import__ so an
// installed import hook sees it. `locals` is None inside functions.
Ref import_name(PyObject* globals, const char* name, PyObject* fromlist = nullptr, int level = 0,
                PyObject* locals = Py_None);

// `from module import name`: the attribute, or the submodule of that name.
Ref import_from(PyObject* module, const char* name);

// from <name> import <attr>, as one statement.
Ref from_import(PyObject* globals, const char* name, const char* attr, int level = 0, PyObject* locals = Py_None);

// The body of a module: binds module-level names in order.
class ModuleBody {
  public:
    explicit ModuleBody(PyObject* module) : globals_(PyModule_GetDict(module)) {}
    PyObject* globals() const { return globals_; }
    void bind(const char* name, Ref value) { check(PyDict_SetItemString(globals_, name, value)); }
    Ref global(PyObject* name) const { return rt::global(globals_, name); }

  private:
    PyObject* globals_;  // borrowed from the module, which outlives the body
};

struct MemberOptions {
    PyObject* defaults = nullptr;
    PyObject* kwdefaults = nullptr;
};

// A class statement: `class name(*bases): doc; members...`.
class ClassBuilder {
  public:
    ClassBuilder(PyObject* globals, const char* name, std::initializer_list<PyObject*> bases, const char* doc);

    // A plain function member (`def name(...)` in the body).
    void method(FuncDef& def, MemberOptions options = {});
    void classmethod(FuncDef& def, MemberOptions options = {});
    void staticmethod(FuncDef& def, MemberOptions options = {});
    void property(FuncDef& getter);
    // Any other `name = value` in the body.
    void set(const char* name, PyObject* value);

    // metaclass(name, bases, namespace)
    Ref build();

  private:
    Ref function(FuncDef& def, const MemberOptions& options);

    PyObject* globals_;
    Ref name_;
    Ref bases_;
    Ref metaclass_;
    Ref namespace_;
    std::vector<Ref> needs_class_;
};

// PyInit_<name> for a module made by multi-phase initialisation with one
// exec function that runs the module body.
PyObject* init_module(PyModuleDef& def, int (*exec)(PyObject*));

}  // namespace rt

#define RT_MODULE(modname, body_function)                                                         \
    static int rt_exec_##modname(PyObject* module) {                                                \
        return ::rt::guard(-1, [&] {                                                                \
            ::rt::ModuleBody body(module);                                                          \
            body_function(body);                                                                    \
            return 0;                                                                               \
        });                                                                                         \
    }                                                                                               \
    static PyModuleDef rt_module_def_##modname = {PyModuleDef_HEAD_INIT, #modname, nullptr, 0, nullptr, \
                                                  nullptr, nullptr, nullptr, nullptr};             \
    PyMODINIT_FUNC PyInit_##modname() { return ::rt::init_module(rt_module_def_##modname, rt_exec_##modname); }
