#include "runtime/module.hpp"

#include <memory>
#include <string>

namespace rt {

// ---- name slots ---------------------------------------------------------------
// Filled while the extension is being loaded (static initialisation runs
// single-threaded, under the loader's lock), read-only afterwards.

namespace {

// A slot's object: one str, or a tuple of str (members non-empty).
struct Constant {
    const char* text;
    std::vector<const char*> members;
};

std::vector<Constant>& registered_constants() {
    static std::vector<Constant> constants;
    return constants;
}

int register_constant(Constant constant) {
    auto& constants = registered_constants();
    for (size_t i = 0; i < constants.size(); i++) {
        const Constant& c = constants[i];
        if (c.members.empty() && constant.members.empty() && std::string_view(c.text) == constant.text)
            return static_cast<int>(i) + 1;
    }
    constants.push_back(std::move(constant));
    return static_cast<int>(constants.size());  // slot 0 is the state itself
}

}  // namespace

namespace detail {

int register_string(const char* text) { return register_constant({text, {}}); }

int register_string_tuple(std::initializer_list<const char*> texts) { return register_constant({"", texts}); }

}  // namespace detail

// ---- per-interpreter state ------------------------------------------------------

State::State() {
    constants.push_back(reinterpret_cast<PyObject*>(static_cast<detail::CoreState*>(this)));
    auto intern = [](const char* text) {
        PyObject* s = PyUnicode_InternFromString(text);
        if (s == nullptr) fail();
        return s;
    };
    for (const auto& constant : registered_constants()) {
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
}

State::~State() {
    for (auto& [def, objects] : defs_) {
        Py_XDECREF(objects.varnames);
        Py_XDECREF(objects.code);
        Py_XDECREF(objects.traceback_code);
    }
    Py_XDECREF(reinterpret_cast<PyObject*>(function_type));
    for (size_t i = 1; i < constants.size(); i++) Py_XDECREF(constants[i]);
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
    auto [entry, inserted] =
        defs_.try_emplace(&def, DefObjects{varnames.get(), code.get(), traceback_code.get()});
    if (inserted) {
        varnames.release();
        code.release();
        traceback_code.release();
    }
    return entry->second;
}

namespace {

State* state_of(PyObject* module) {
    void* slot = PyModule_GetState(module);
    return slot ? *static_cast<State**>(slot) : nullptr;
}

}  // namespace

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    State* state = state_of(module);
    if (state != nullptr) Py_VISIT(reinterpret_cast<PyObject*>(state->function_type));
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
        state->function_type = new_function_type();
        State* raw = state.release();
        *static_cast<State**>(PyModule_GetState(module)) = raw;
        StateScope scope(raw);
        ModuleBody m(module);
        body(m);
        return 0;
    });
}

// ---- imports --------------------------------------------------------------------

Ref import_name(Obj globals, const char* name, PyObject* fromlist, int level, PyObject* locals) {
    Ref import = global(globals, RT_NAME(__import__));
    return call(import, str(name), globals, locals, fromlist ? fromlist : Py_None, integer(level));
}

Ref import_from(Obj module, const char* name) {
    Ref attr_name = str(name);
    if (Ref value = getattr_optional(module, attr_name)) return value;
    // A submodule that is imported but not yet set on its package.
    Ref package = getattr(module, RT_NAME(__name__), Py_None);
    if (PyUnicode_Check(package.get())) {
        Ref full = Ref::own(PyUnicode_FromFormat("%U.%s", package.get(), name));
        if (PyObject* found = PyImport_GetModule(full.get())) return Ref::steal(found);
        if (PyErr_Occurred()) fail();
    }
    Ref where = getattr(module, RT_NAME(__file__), Py_None);
    if (where.get() == Py_None) where = str("unknown location");
    Ref error = Ref::own(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr_name.get(), package.get(),
                                              where.get()));
    PyErr_SetImportError(error.get(), package.get(), where.get());
    fail();
}

Ref from_import(Obj globals, const char* name, const char* attr, int level, PyObject* locals) {
    Ref fromlist = Ref::own(PyTuple_Pack(1, str(attr).get()));
    Ref module = import_name(globals, name, fromlist.get(), level, locals);
    return import_from(module, attr);
}

}  // namespace rt
