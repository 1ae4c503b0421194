/*
 * Gives a module instance its interned name objects and caches Python objects made for each def.
 * The constructor builds a str, or a tuple of str, for each name slot and owns them until the
 * state is destroyed. traverse and clear expose and drop the cyclic parts for the collector.
 * watch_builtins sets up the builtin stamps and dict watcher once. def_objects lazily builds a
 * def's names and code objects, first insert wins.
 */
#include "runtime/state.hpp"

#include "runtime/compat.hpp"

#include <string_view>

namespace rt {

namespace {

// The object of each name slot: a str, or a tuple of str.
std::vector<Ref> make_name_objects() {
    auto intern = [](const char* text) {
        PyObject* s = PyUnicode_InternFromString(text);
        if (s == nullptr) propagate();
        return Ref::steal(s);
    };
    std::vector<Ref> made;
    const size_t n = detail::constant_count();
    made.reserve(n);
    for (size_t slot = 0; slot < n; slot++) {
        const detail::Constant& constant = detail::constant_at(slot);
        // A slot with no members is a single str; one with members {"a", "b"} becomes the tuple
        // ("a", "b").
        if (constant.members.empty()) {
            made.push_back(intern(constant.text));
            continue;
        }
        Ref t = Ref::result_of(PyTuple_New(static_cast<Py_ssize_t>(constant.members.size())));
        for (size_t i = 0; i < constant.members.size(); i++)
            PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), intern(constant.members[i]).release());
        made.push_back(std::move(t));
    }
    return made;
}

}  // namespace

ModuleState::ModuleState() {
    // The objects stay in Refs until every slot is made, so a failure part way does not strand raw
    // pointers.
    std::vector<Ref> made = make_name_objects();
    name_objects.reserve(made.size());
    for (Ref& object : made) name_objects.push_back(object.release());
}

ModuleState::~ModuleState() {
    ModuleState::clear();
    for (PyObject* object : name_objects) Py_XDECREF(object);
}

int ModuleState::traverse(visitproc visit, void* arg) {
    Py_VISIT(function_type.get());
    Py_VISIT(watched_globals.get());
    Py_VISIT(watched_builtins.get());
    for (PyObject* object : name_objects) Py_VISIT(object);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [def, objects] : defs_) {
        Py_VISIT(objects.varnames);
        Py_VISIT(objects.code);
        Py_VISIT(objects.traceback_code);
    }
    return 0;
}

// The name objects stay until the state is freed: str objects and tuples
// of them refer to nothing that could lead back, and functions still alive
// read them.
void ModuleState::clear() {
    // The map is swapped out under the lock and emptied after it, because Py_XDECREF can run
    // Python code, which must never happen with the mutex held.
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
    // Only a state whose watch succeeded holds watched_globals, so only that case has a watcher to
    // give back.
    if (watched_globals) compat::unwatch_dicts(dict_watcher, watched_globals.get(), watched_builtins.get());
    dict_watcher = -1;
    watched_globals = Ref();
    watched_builtins = Ref();
    function_type = Ref();
}

void ModuleState::watch_builtins(PyObject* globals, PyObject* builtins) {
    if (!PyDict_Check(builtins)) return;
    // Allocated before the watcher is known: one zeroed stamp pair per name slot.
    builtin_stamps = std::make_unique<BuiltinStamp[]>(name_objects.size());
    dict_watcher = compat::watch_dicts(globals, builtins);
    if (dict_watcher < 0) return;  // no watcher free: every use looks the name up
    watched_globals = Ref::newref(globals);
    watched_builtins = Ref::newref(builtins);
    builtins_cached.store(true, std::memory_order_release);
}

const ModuleState::DefObjects& ModuleState::def_objects(const FuncDef& def) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = defs_.find(&def);
        // An unordered_map keeps references to its elements valid across inserts, so callers may
        // hold the entry.
        if (found != defs_.end()) return found->second;
    }
    // Made outside the lock: making a code object runs Python code, which
    // may need this state again.
    const int n = def.sig.nnames();
    Ref varnames = Ref::result_of(PyTuple_New(n));
    for (int i = 0; i < n; i++) {
        std::string_view text = def.param_name(i);
        PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (s == nullptr) propagate();
        PyUnicode_InternInPlace(&s);
        PyTuple_SET_ITEM(varnames.get(), i, s);
    }
    Ref code = make_code(def, varnames, false);
    Ref traceback_code = make_code(def, varnames, true);
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have inserted this def meanwhile; then its entry wins and our Refs free
    // the objects made here.
    auto [entry, inserted] = defs_.try_emplace(&def, DefObjects{varnames.get(), code.get(), traceback_code.get()});
    if (inserted) {
        varnames.release();
        code.release();
        traceback_code.release();
    }
    return entry->second;
}

}  // namespace rt
