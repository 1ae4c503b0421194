// The per-interpreter state of a module instance: every Python object the
// runtime keeps for it (interned names, the function type, code objects,
// the builtins cache's stamps) and the objects the module itself keeps.
// Code reaches the state from what it runs for: a function holds its
// state, a module body is handed it.
#pragma once

#include "runtime/function.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace rt {

// What the runtime keeps for one module instance in its interpreter.
// Nothing in it is shared with another interpreter; what threads of one
// interpreter share is either written once, before the module body runs,
// or guarded. A module that keeps objects of its own declares them in a
// struct of its own, which the module's state carries too (StateWith).
struct ModuleState {
    PyObject* module = nullptr;  // borrowed: the module owns its state
    Ref function_type;           // the PyTypeObject of our functions (function.hpp)

    // The object of every name slot (names.hpp), in slot order, owned.
    // Filled by the constructor and never resized, so functions may keep
    // its address.
    std::vector<PyObject*> name_objects;
    AttributeCache attribute_cache;

    // Which builtin names still resolve to the interpreter's own builtin
    // (builtins.hpp): per name slot, the stamp of the module's dict and of
    // the builtins dict when that was last found true; a stamp that no
    // longer matches means "look again". Valid only for functions whose
    // globals and builtins are the two dicts watched here.
    struct BuiltinStamp {
        std::atomic<unsigned long long> first{0}, second{0};
    };
    std::unique_ptr<BuiltinStamp[]> builtin_stamps;
    Ref watched_globals;   // while watched
    Ref watched_builtins;  // while watched
    std::atomic<bool> builtins_cached{false};
    int dict_watcher = -1;
    void watch_builtins(PyObject* globals, PyObject* builtins);

    // Per def: the str parameter names and the code objects. Made on first
    // use; the mutex guards the map alone and is never held while Python
    // code runs or the thread state is detached.
    struct DefObjects {
        PyObject* varnames;        // tuple of str
        PyObject* code;            // __code__
        PyObject* traceback_code;  // what traceback frames run: no free variables to fill
    };
    const DefObjects& def_objects(const FuncDef& def);

    ModuleState();
    virtual ~ModuleState();
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

    // The collector's view: every object the state owns.
    virtual int traverse(visitproc visit, void* arg);
    // Drops what may take part in a reference cycle.
    virtual void clear();

  private:
    std::mutex mutex_;
    std::unordered_map<const FuncDef*, DefObjects> defs_;
};

inline Names names_of(const ModuleState& state) { return Names(state.name_objects.data()); }

// The state of a module that keeps objects of its own in `Own`: a struct of
// Ref fields that lists them once, in `template <class F> void objects(F f)`
// calling f on each, which traverse and clear then walk.
template <class Own>
struct StateWith final : ModuleState, Own {
    int traverse(visitproc visit, void* arg) override {
        int status = ModuleState::traverse(visit, arg);
        Own::objects([&](Ref& field) {
            if (status == 0 && field) status = visit(field.get(), arg);
        });
        return status;
    }
    void clear() override {
        Own::objects([](Ref& field) { field = Ref(); });
        ModuleState::clear();
    }
};

// The module's own part of the state `f` (a Function, a ModuleBody's
// state) belongs to; `Own` must be the struct that module declared.
template <class Own>
Own& own_state(ModuleState& state) {
    return static_cast<StateWith<Own>&>(state);
}
template <class Own>
Own& own_state(const Function& f) {
    return own_state<Own>(*f.state);
}

}  // namespace rt
