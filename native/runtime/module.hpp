// Module bodies and their per-interpreter state: names bound one statement
// at a time in the module dict, imports through __import__, and every
// Python object the runtime keeps (interned names, the function type, code
// objects) held by the module instance of one interpreter. Code reaches the
// state from what it runs for: a function holds its state, a module body is
// handed it.
#pragma once

#include "runtime/function.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace rt {

// What one module instance keeps for its interpreter. Nothing in it is
// shared with another interpreter; what threads of one interpreter share
// is either written once, before the module body runs, or guarded.
struct State {
    PyObject* module = nullptr;  // borrowed: the module owns its state
    PyTypeObject* function_type = nullptr;
    PyObject* allocate_lock = nullptr;  // _thread.allocate_lock, for Gate (gate.hpp)
    PyObject* gates = nullptr;          // the steps Gate runs: dict
    // Module-level names the module body keeps out of the module's
    // namespace (its Python twin has them as private globals): dict.
    PyObject* hidden = nullptr;
    // The C methods of the standard library's SemLock (stdlock.hpp): static
    // data of that extension, which outlives every interpreter.
    const PyMethodDef* semlock_acquire = nullptr;
    const PyMethodDef* semlock_release = nullptr;

    // The object of every name slot (names.hpp), in slot order. Filled by
    // the constructor and never resized, so functions may keep its address.
    std::vector<PyObject*> constants;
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
    PyObject* watched_globals = nullptr;   // strong, while watched
    PyObject* watched_builtins = nullptr;  // strong, while watched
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

    State();
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The collector's view: every object the state owns.
    int traverse(visitproc visit, void* arg);
    void clear();

  private:
    std::mutex mutex_;
    std::unordered_map<const FuncDef*, DefObjects> defs_;
};

inline Names names_of(const State& state) { return Names(state.constants.data()); }

// `import name` (fromlist null) or the module part of `from name import
// ...` (fromlist a tuple of str), made through builtins.__import__ so an
// installed import hook sees it. `locals` is None inside functions.
Ref import_name(Names names, Borrowed globals, const char* name, PyObject* fromlist = nullptr, int level = 0,
                PyObject* locals = Py_None);

// `from module import name`: the attribute, or the submodule of that name.
Ref import_from(Borrowed module, const char* name);

// from <name> import <attr>, as one statement.
Ref from_import(Names names, Borrowed globals, const char* name, const char* attr, int level = 0,
                PyObject* locals = Py_None);

// The body of a module: binds module-level names in order.
class ModuleBody {
  public:
    ModuleBody(State& state, PyObject* module)
        : state_(state), module_(module), globals_(PyModule_GetDict(module)) {}
    State& state() const { return state_; }
    PyObject* module() const { return module_; }
    PyObject* globals() const { return globals_; }
    void bind(const char* name, const Ref& value) { check(PyDict_SetItemString(globals_, name, value.get())); }
    // A module-level name kept out of the module's namespace: hidden_global() reads it.
    void bind_hidden(const char* name, const Ref& value) {
        check(PyDict_SetItemString(state_.hidden, name, value.get()));
    }
    Ref global(Borrowed name) const { return rt::global(globals_, name); }

  private:
    State& state_;
    PyObject* module_;   // borrowed: the module outlives its body
    PyObject* globals_;  // borrowed from the module
};
inline Names names_of(const ModuleBody& body) { return names_of(body.state()); }

// A name the module body bound with bind_hidden.
Ref hidden_global(const State& state, const char* name);

// The exec function of a module made by multi-phase initialisation: makes
// the module instance's state, then runs its body.
int exec_module(PyObject* module, void (*body)(ModuleBody&));
// The collector's hooks of such a module, and its release.
int traverse_module(PyObject* module, visitproc visit, void* arg);
int clear_module(PyObject* module);
void free_module(void* module);

}  // namespace rt

// PyInit_<modname>, for a module whose body is `body_function`.
#define RT_MODULE(modname, body_function)                                                                  \
    static int rt_exec_##modname(PyObject* module) { return ::rt::exec_module(module, body_function); }      \
    static PyModuleDef_Slot rt_slots_##modname[] = {                                                       \
        {Py_mod_exec, ::rt::compat::slot_function(rt_exec_##modname)},                                    \
        RT_MODULE_INTERPRETERS_SLOT RT_MODULE_GIL_SLOT{0, nullptr},                                        \
    };                                                                                                     \
    static PyModuleDef rt_module_def_##modname = {                                                         \
        PyModuleDef_HEAD_INIT, #modname, nullptr, sizeof(::rt::State*), nullptr, rt_slots_##modname,        \
        ::rt::traverse_module, ::rt::clear_module, ::rt::free_module};                                     \
    PyMODINIT_FUNC PyInit_##modname() { return PyModuleDef_Init(&rt_module_def_##modname); }
