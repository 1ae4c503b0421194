#include "runtime/module.hpp"

#include "runtime/builtins.hpp"
#include "runtime/stdlock.hpp"

#include <cstring>

#include <memory>
#include <string>

namespace rt {

// ---- per-interpreter state ------------------------------------------------------

State::State() {
    const size_t n = detail::constant_count();
    constants.reserve(n);
    auto intern = [](const char* text) {
        PyObject* s = PyUnicode_InternFromString(text);
        if (s == nullptr) fail();
        return s;
    };
    try {
        for (size_t slot = 0; slot < n; slot++) {
            const detail::Constant& constant = detail::constant_at(slot);
            if (constant.members.empty()) {
                constants.push_back(intern(constant.text));
                continue;
            }
            PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(constant.members.size()));
            if (t == nullptr) fail();
            constants.push_back(t);
            for (size_t i = 0; i < constant.members.size(); i++)
                PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), intern(constant.members[i]));
        }
    } catch (...) {
        // No destructor runs for a constructor that throws.
        for (PyObject* c : constants) Py_XDECREF(c);
        throw;
    }
}

State::~State() {
    clear();
    for (PyObject* c : constants) Py_XDECREF(c);
}

int State::traverse(visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(function_type));
    Py_VISIT(watched_globals);
    Py_VISIT(watched_builtins);
    Py_VISIT(allocate_lock);
    Py_VISIT(gates);
    Py_VISIT(hidden);
    for (PyObject* c : constants) Py_VISIT(c);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [def, objects] : defs_) {
        Py_VISIT(objects.varnames);
        Py_VISIT(objects.code);
        Py_VISIT(objects.traceback_code);
    }
    return 0;
}

// Drops what may take part in a reference cycle. The name constants stay
// until the state is freed: str objects and tuples of them refer to nothing
// that could lead back, and functions still alive read them.
void State::clear() {
    std::unordered_map<const FuncDef*, DefObjects> defs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        defs.swap(defs_);
    }
    for (auto& [def, objects] : defs) {
        Py_XDECREF(objects.varnames);
        Py_XDECREF(objects.code);
        Py_XDECREF(objects.traceback_code);
    }
    builtins_cached.store(false, std::memory_order_release);
    if (watched_globals != nullptr) compat::unwatch_dicts(dict_watcher, watched_globals, watched_builtins);
    dict_watcher = -1;
    Py_CLEAR(watched_globals);
    Py_CLEAR(watched_builtins);
    PyObject* type = reinterpret_cast<PyObject*>(std::exchange(function_type, nullptr));
    Py_XDECREF(type);
    Py_CLEAR(allocate_lock);
    Py_CLEAR(gates);
    Py_CLEAR(hidden);
}

Ref hidden_global(const State& state, const char* name) {
    PyObject* value = state.hidden == nullptr ? nullptr : PyDict_GetItemString(state.hidden, name);  // borrowed
    if (value == nullptr) raise_new(PyExc_SystemError, "a hidden module-level name is missing");
    return Ref::newref(value);
}

const State::DefObjects& State::def_objects(const FuncDef& def) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = defs_.find(&def);
        if (found != defs_.end()) return found->second;
    }
    // Made outside the lock: making a code object runs Python code, which
    // may need this state again.
    const int n = def.sig.nnames();
    Ref varnames = Ref::own(PyTuple_New(n));
    for (int i = 0; i < n; i++) {
        std::string_view text = def.param_name(i);
        PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (s == nullptr) fail();
        PyUnicode_InternInPlace(&s);
        PyTuple_SET_ITEM(varnames.get(), i, s);
    }
    Ref code = make_code(def, varnames, false);
    Ref traceback_code = make_code(def, varnames, true);
    std::lock_guard<std::mutex> lock(mutex_);
    auto [entry, inserted] = defs_.try_emplace(&def, DefObjects{varnames.get(), code.get(), traceback_code.get()});
    if (inserted) {
        varnames.release();
        code.release();
        traceback_code.release();
    }
    return entry->second;
}

void State::watch_builtins(PyObject* globals, PyObject* builtins) {
    if (!PyDict_Check(builtins)) return;
    builtin_stamps = std::make_unique<BuiltinStamp[]>(constants.size());
    dict_watcher = compat::watch_dicts(globals, builtins);
    if (dict_watcher < 0) return;  // no watcher free: every use looks the name up
    watched_globals = Py_NewRef(globals);
    watched_builtins = Py_NewRef(builtins);
    builtins_cached.store(true, std::memory_order_release);
}

// ---- builtins (builtins.hpp) ------------------------------------------------------

bool is_own_builtin(PyObject* obj, const char* name, PyTypeObject* own_type) {
    if (own_type != nullptr) return obj == reinterpret_cast<PyObject*>(own_type);
    // A builtin function is a method of the builtins module, whose
    // definition no Python code can make again.
    if (!PyCFunction_CheckExact(obj)) return false;
    PyObject* self = PyCFunction_GET_SELF(obj);
    if (self == nullptr || !PyModule_Check(self)) return false;
    PyModuleDef* def = PyModule_GetDef(self);
    if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, "builtins") != 0) return false;
    return std::strcmp(reinterpret_cast<PyCFunctionObject*>(obj)->m_ml->ml_name, name) == 0;
}

BuiltinUse look_up_builtin(const Function& f, int slot, const char* name, PyTypeObject* own_type) {
    State& state = *f.state;
    PyObject* globals = f.globals;
    PyObject* builtins = f.builtins;
    const bool cacheable = state.builtins_cached.load(std::memory_order_acquire) && globals != nullptr &&
                           globals == state.watched_globals && builtins == state.watched_builtins;
    // Read before the lookup: a change made after it shows as a newer stamp.
    const compat::DictStamp now = cacheable ? compat::dict_stamp(globals, builtins) : compat::DictStamp{};
    PyObject* key = names_of(f)[slot];
    if (!cacheable) {
        Ref found = global(f, key);
        return is_own_builtin(found.get(), name, own_type) ? BuiltinUse::own_builtin() : BuiltinUse::replaced_by(found);
    }
    // Looked up while no one can change either dict.
    PyObject* found = nullptr;
    int status;
    RT_BEGIN_CRITICAL_SECTION2(globals, builtins);
    status = compat::dict_get_ref(globals, key, &found);
    if (status == 0) status = compat::dict_get_ref(builtins, key, &found);
    RT_END_CRITICAL_SECTION2();
    if (status < 0) fail();
    if (found == nullptr) raise_new(PyExc_NameError, "name '%U' is not defined", key);
    Ref value = Ref::steal(found);
    if (!is_own_builtin(value.get(), name, own_type)) return BuiltinUse::replaced_by(std::move(value));
    State::BuiltinStamp& stamp = state.builtin_stamps[slot];
    stamp.first.store(now.first, std::memory_order_release);
    stamp.second.store(now.second, std::memory_order_release);
    return BuiltinUse::own_builtin();
}

// ---- the standard semaphore lock (stdlock.hpp) ---------------------------------------

namespace {

const PyMethodDef* c_method_def(PyObject* type, const char* name, int flags) {
    Ref descriptor = getattr_optional(type, name);
    if (!descriptor || !Py_IS_TYPE(descriptor.get(), &PyMethodDescr_Type)) return nullptr;
    const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descriptor.get())->d_method;
    return def->ml_flags == flags ? def : nullptr;
}

}  // namespace

void find_semlock_methods(State& state) {
    // try: from _multiprocessing import SemLock
    // except ImportError: every call goes the general way
    Ref module = Ref::steal(PyImport_ImportModule("_multiprocessing"));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) fail();
        PyErr_Clear();
        return;
    }
    Ref semlock = getattr_optional(module, "SemLock");
    if (!semlock) return;
    state.semlock_acquire = c_method_def(semlock.get(), "acquire", METH_FASTCALL | METH_KEYWORDS);
    state.semlock_release = c_method_def(semlock.get(), "release", METH_NOARGS);
}

// ---- the module's hooks -------------------------------------------------------------

namespace {

// The builtins the module's functions see (make_function reads the same).
Ref builtins_of(PyObject* globals) {
    PyObject* builtins;
    if (compat::dict_get_string_ref(globals, "__builtins__", &builtins) < 0) fail();
    Ref found = Ref::steal(builtins);
    if (!found) return Ref::newref(PyEval_GetBuiltins());
    if (PyModule_Check(builtins)) return Ref::newref(PyModule_GetDict(builtins));
    return found;
}

State* state_of(PyObject* module) {
    void* slot = PyModule_GetState(module);
    return slot ? *static_cast<State**>(slot) : nullptr;
}

}  // namespace

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    State* state = state_of(module);
    return state != nullptr ? state->traverse(visit, arg) : 0;
}

int clear_module(PyObject* module) {
    if (State* state = state_of(module)) state->clear();
    return 0;
}

void free_module(void* module) {
    State* state = state_of(static_cast<PyObject*>(module));
    if (state == nullptr) return;
    *static_cast<State**>(PyModule_GetState(static_cast<PyObject*>(module))) = nullptr;
    delete state;
}

int exec_module(PyObject* module, void (*body)(ModuleBody&)) {
    return guard(-1, [&] {
        auto state = std::make_unique<State>();
        state->module = module;
        state->function_type = new_function_type(module);
        state->allocate_lock = getattr(Ref::own(PyImport_ImportModule("_thread")), str("allocate_lock")).release();
        state->gates = Ref::own(PyDict_New()).release();
        state->hidden = Ref::own(PyDict_New()).release();
        find_semlock_methods(*state);
        watch_for_exit();
        State* raw = state.release();
        *static_cast<State**>(PyModule_GetState(module)) = raw;
        raw->watch_builtins(PyModule_GetDict(module), builtins_of(PyModule_GetDict(module)).get());
        ModuleBody m(*raw, module);
        body(m);
        return 0;
    });
}

// ---- imports --------------------------------------------------------------------

Ref import_name(Names names, Borrowed globals, const char* name, PyObject* fromlist, int level, PyObject* locals) {
    Ref import = global(globals, RT_NAME(names, __import__));
    return call(import, str(name), globals, locals, fromlist ? fromlist : Py_None, integer(level));
}

Ref import_from(Borrowed module, const char* name) {
    Ref attr_name = str(name);
    if (Ref value = getattr_optional(module, attr_name)) return value;
    // A submodule that is imported but not yet set on its package.
    Ref package = getattr_optional(module, "__name__");
    if (!package) package = none();
    if (PyUnicode_Check(package.get())) {
        Ref full = Ref::own(PyUnicode_FromFormat("%U.%s", package.get(), name));
        if (PyObject* found = PyImport_GetModule(full.get())) return Ref::steal(found);
        if (PyErr_Occurred()) fail();
    }
    Ref where = getattr_optional(module, "__file__");
    if (!where || where.get() == Py_None) where = str("unknown location");
    Ref error = Ref::own(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr_name.get(), package.get(),
                                              where.get()));
    PyErr_SetImportError(error.get(), package.get(), where.get());
    fail();
}

Ref from_import(Names names, Borrowed globals, const char* name, const char* attr, int level, PyObject* locals) {
    Ref fromlist = Ref::own(PyTuple_Pack(1, str(attr).get()));
    Ref module = import_name(names, globals, name, fromlist.get(), level, locals);
    return import_from(module, attr);
}

}  // namespace rt
