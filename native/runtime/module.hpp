// Module bodies and their per-interpreter state: names bound one statement
// at a time in the module dict, imports through __import__, and every
// Python object the runtime keeps (interned names, the function type, code
// objects) held by the module instance of one interpreter.
#pragma once

#include "runtime/function.hpp"

#include <mutex>
#include <unordered_map>

namespace rt {

// What one module instance keeps for its interpreter. Nothing in it is
// shared with another interpreter; what threads of one interpreter share
// is either written once, before the module body runs, or behind `mutex`.
struct State : detail::CoreState {
    PyObject* module = nullptr;  // borrowed: the module owns its state
    PyTypeObject* function_type = nullptr;

    // Per def: the str parameter names and the code objects. Made on first
    // use; the mutex is never held while Python code runs.
    struct DefObjects {
        PyObject* varnames;        // tuple of str
        PyObject* code;            // __code__
        PyObject* traceback_code;  // what traceback frames run: no free variables to fill
    };
    const DefObjects& def_objects(const FuncDef& def);

    State();
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

  private:
    std::mutex mutex_;
    std::unordered_map<const FuncDef*, DefObjects> defs_;
};

// The state of the module instance whose code runs on this thread.
inline State& current_state() { return *static_cast<State*>(detail::current_core()); }

// Makes `state` current for this thread while alive, and restores the one
// before: entry points nest (a native function calling Python that calls
// another), even across interpreters sharing the thread.
class StateScope {
  public:
    explicit StateScope(State* state) : previous_(detail::current) { detail::current = state->constants.data(); }
    ~StateScope() { detail::current = previous_; }
    StateScope(const StateScope&) = delete;
    StateScope& operator=(const StateScope&) = delete;

  private:
    PyObject* const* previous_;
};

// `import name` (fromlist null) or the module part of `from name import
// ...` (fromlist a tuple of str), made through builtins.__import__ so an
// installed import hook sees it. `locals` is None inside functions.
Ref import_name(Obj globals, const char* name, PyObject* fromlist = nullptr, int level = 0,
                PyObject* locals = Py_None);

// `from module import name`: the attribute, or the submodule of that name.
Ref import_from(Obj module, const char* name);

// from <name> import <attr>, as one statement.
Ref from_import(Obj globals, const char* name, const char* attr, int level = 0, PyObject* locals = Py_None);

// The body of a module: binds module-level names in order.
class ModuleBody {
  public:
    explicit ModuleBody(PyObject* module) : module_(module), globals_(PyModule_GetDict(module)) {}
    PyObject* module() const { return module_; }
    PyObject* globals() const { return globals_; }
    void bind(const char* name, const Ref& value) { check(PyDict_SetItemString(globals_, name, value.get())); }
    Ref global(Obj name) const { return rt::global(globals_, name); }

  private:
    PyObject* module_;   // borrowed: the module outlives its body
    PyObject* globals_;  // borrowed from the module
};

// The exec function of a module made by multi-phase initialisation: makes
// the module instance's state, then runs its body with that state current.
int exec_module(PyObject* module, void (*body)(ModuleBody&));
// The collector's hooks of such a module: its state holds the module's
// function type.
int traverse_module(PyObject* module, visitproc visit, void* arg);
void free_module(void* module);

}  // namespace rt

// PyInit_<modname>, for a module whose body is `body_function`.
#define RT_MODULE(modname, body_function)                                                             \
    static int rt_exec_##modname(PyObject* module) { return ::rt::exec_module(module, body_function); } \
    static PyModuleDef_Slot rt_slots_##modname[] = {                                                  \
        {Py_mod_exec, ::rt::compat::slot_function(rt_exec_##modname)},                                    \
        RT_MODULE_INTERPRETERS_SLOT RT_MODULE_GIL_SLOT{0, nullptr},                                   \
    };                                                                                                \
    static PyModuleDef rt_module_def_##modname = {                                                    \
        PyModuleDef_HEAD_INIT,   #modname,   nullptr, sizeof(::rt::State*), nullptr, rt_slots_##modname,  \
        ::rt::traverse_module, nullptr, ::rt::free_module};                                           \
    PyMODINIT_FUNC PyInit_##modname() { return PyModuleDef_Init(&rt_module_def_##modname); }
