// Modules made by multi-phase initialisation: the hooks the interpreter
// calls (exec, traverse, clear, free) and the module body, which binds the
// module-level names one statement at a time in the module dict.
#pragma once

#include "runtime/state.hpp"

#include <memory>

namespace rt {

// The body of a module: binds module-level names in order.
class ModuleBody {
  public:
    ModuleBody(ModuleState& state, PyObject* module)
        : state_(state), module_(module), globals_(PyModule_GetDict(module)) {}
    ModuleState& state() const { return state_; }
    // The module's own part of its state (StateWith<Own>).
    template <class Own>
    Own& own_state() const {
        return rt::own_state<Own>(state_);
    }
    PyObject* module() const { return module_; }
    PyObject* globals() const { return globals_; }
    void bind(const char* name, const Ref& value) { check(PyDict_SetItemString(globals_, name, value.get())); }
    Ref global(Borrowed name) const { return rt::global(globals_, name); }

  private:
    ModuleState& state_;
    PyObject* module_;   // borrowed: the module outlives its body
    PyObject* globals_;  // borrowed from the module
};
inline Names names_of(const ModuleBody& body) { return names_of(body.state()); }

// The exec function of a module made by multi-phase initialisation: makes
// the module instance's state with `make_state`, then runs its body.
int exec_module(PyObject* module, std::unique_ptr<ModuleState> (*make_state)(), void (*body)(ModuleBody&));
// The collector's hooks of such a module, and its release.
int traverse_module(PyObject* module, visitproc visit, void* arg);
int clear_module(PyObject* module);
void free_module(void* module);

// A module that keeps no objects of its own.
struct NoOwnState {
    template <class F>
    void objects(F) {}
};

}  // namespace rt

// PyInit_<modname>, for a module whose body is `body_function` and whose
// own objects are the fields of `OwnState` (rt::NoOwnState for none).
#define RT_MODULE(modname, OwnState, body_function)                                                        \
    static std::unique_ptr<::rt::ModuleState> rt_state_##modname() {                                       \
        return std::make_unique<::rt::StateWith<OwnState>>();                                              \
    }                                                                                                      \
    static int rt_exec_##modname(PyObject* module) {                                                       \
        return ::rt::exec_module(module, rt_state_##modname, body_function);                               \
    }                                                                                                      \
    static PyModuleDef_Slot rt_slots_##modname[] = {                                                       \
        {Py_mod_exec, ::rt::compat::slot_function(rt_exec_##modname)},                                    \
        RT_MODULE_INTERPRETERS_SLOT RT_MODULE_GIL_SLOT{0, nullptr},                                        \
    };                                                                                                     \
    static PyModuleDef rt_module_def_##modname = {                                                         \
        PyModuleDef_HEAD_INIT, #modname, nullptr, sizeof(::rt::ModuleState*), nullptr, rt_slots_##modname,  \
        ::rt::traverse_module, ::rt::clear_module, ::rt::free_module};                                     \
    PyMODINIT_FUNC PyInit_##modname() { return PyModuleDef_Init(&rt_module_def_##modname); }
