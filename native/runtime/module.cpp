/*
 * Hooks of a multi-phase module whose state slot holds one pointer to a heap ModuleState: exec
 * makes and stores it, traverse and clear forward to it, free deletes it.
 */
#include "runtime/module.hpp"

#include "runtime/builtins.hpp"
#include "runtime/exit.hpp"

namespace rt {

// ---- the module's hooks -------------------------------------------------------------

namespace {

ModuleState* state_of(PyObject* module) {
    void* slot = PyModule_GetState(module);
    // The slot is null before exec has stored the state and after free_module has reset it.
    return slot ? *static_cast<ModuleState**>(slot) : nullptr;
}

}  // namespace

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = state_of(module);
    return state != nullptr ? state->traverse(visit, arg) : 0;
}

int clear_module(PyObject* module) {
    if (ModuleState* state = state_of(module)) state->clear();
    return 0;
}

void free_module(void* module) {
    ModuleState* state = state_of(static_cast<PyObject*>(module));
    if (state == nullptr) return;
    *static_cast<ModuleState**>(PyModule_GetState(static_cast<PyObject*>(module))) = nullptr;
    delete state;
}

int exec_module(PyObject* module, std::unique_ptr<ModuleState> (*make_state)(), void (*body)(ModuleBody&)) {
    return with_error_value(-1, [&] {
        std::unique_ptr<ModuleState> state = make_state();
        state->module = module;
        state->function_type = Ref::steal(reinterpret_cast<PyObject*>(new_function_type(module)));
        watch_for_exit();
        // From here the module owns the state and free_module deletes it; a failure before this
        // line lets the unique_ptr delete it.
        ModuleState* raw = state.release();
        *static_cast<ModuleState**>(PyModule_GetState(module)) = raw;
        raw->watch_builtins(PyModule_GetDict(module), builtins_of(PyModule_GetDict(module)).get());
        ModuleBody m(*raw, module);
        body(m);
        return 0;
    });
}

}  // namespace rt
