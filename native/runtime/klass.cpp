/*
 * Builds a class the way a class statement does: the constructor asks types.prepare_class for the
 * metaclass and namespace and seeds __module__, __qualname__ and the doc; member calls add wrapped
 * native functions to that namespace while collecting the names their defs assign on self; build()
 * calls the metaclass, then gives each function that needs __class__ the new class as its free
 * value. type_new_in lends f's module name to type.__new__.
 */
#include "runtime/klass.hpp"

#include "runtime/module.hpp"
#include "runtime/own.hpp"

#include <string_view>

namespace rt {

ClassBuilder::ClassBuilder(const ModuleBody& body, const char* name, std::initializer_list<Borrowed> bases,
                           const char* doc, std::source_location where)
    : state_(body.state()), globals_(body.globals()), name_(str(name)) {
    bases_ = Ref::result_of(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each base is given a new one.
    for (Borrowed base : bases) PyTuple_SET_ITEM(bases_.get(), i++, Py_NewRef(base.get()));
    // The interpreter's own choice of metaclass and of namespace
    // (__prepare__), as for a class statement.
    Ref types = Ref::result_of(PyImport_ImportModule("types"));
    Ref prepared = call(getattr(types, str("prepare_class")), name_, bases_);
    // prepare_class returns (metaclass, namespace, kwds); only the first two are taken.
    metaclass_ = Ref::newref(PyTuple_GET_ITEM(prepared.get(), 0));
    namespace_ = Ref::newref(PyTuple_GET_ITEM(prepared.get(), 1));
    setitem(namespace_, RT_NAME(state_, __module__), global(globals_, RT_NAME(state_, __name__)));
    setitem(namespace_, RT_NAME(state_, __qualname__), name_);
#if RT_HAS_STATIC_ATTRIBUTES
    setitem(namespace_, RT_NAME(state_, __firstlineno__), integer(static_cast<long>(where.line())));
#else
    (void)where;
#endif
    if (doc != nullptr) setitem(namespace_, RT_NAME(state_, __doc__), str(doc));
}

// As the compiler collects them: every name assigned on `self`, in any
// method of the body or a def nested in one.
void ClassBuilder::record_stores(const FuncDef& def) {
    if (def.self_stores == nullptr) return;
    // Parses a comma-separated list, trimming spaces and skipping empty items: " x, y ,,x" adds x
    // and y; the set drops duplicates and keeps them sorted.
    std::string_view names(def.self_stores);
    while (!names.empty()) {
        size_t end = names.find(',');
        std::string_view item = names.substr(0, end);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) static_attributes_.emplace(item);
        names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    }
}

Ref ClassBuilder::function(const FuncDef& def) {
    record_stores(def);
    Ref f = make_function(state_, def, globals_);
    // Such a function reads __class__, which exists only once build() has made the class, so it is
    // kept until then.
    if (def.uses_class_cell()) needs_class_.push_back(f);
    return f;
}

void ClassBuilder::set(const char* name, Borrowed value) { setitem(namespace_, str(name), value); }

void ClassBuilder::method(const FuncDef& def) {
    Ref f = function(def);
    // type() turns a plain __new__ into a staticmethod; ours is not a
    // Python function, so do what it would have done.
    if (std::string_view(def.name) == "__new__") f = call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), f);
    set(def.name, f);
}

void ClassBuilder::classmethod(const FuncDef& def) {
    set(def.name, call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), function(def)));
}

void ClassBuilder::staticmethod(const FuncDef& def) {
    set(def.name, call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), function(def)));
}

void ClassBuilder::property(const FuncDef& getter) {
    set(getter.name, call(reinterpret_cast<PyObject*>(&PyProperty_Type), function(getter)));
}

Ref ClassBuilder::build() {
#if RT_HAS_STATIC_ATTRIBUTES
    // Sorted, as the compiler leaves them.
    Ref stores = Ref::result_of(PyTuple_New(static_cast<Py_ssize_t>(static_attributes_.size())));
    Py_ssize_t i = 0;
    // std::set iterates in sorted order; release() hands each str's reference to the tuple.
    for (const std::string& name : static_attributes_) PyTuple_SET_ITEM(stores.get(), i++, str(name.c_str()).release());
    setitem(namespace_, RT_NAME(state_, __static_attributes__), stores);
#endif
    Ref cls = call(metaclass_, name_, bases_, namespace_);
    // Done only after the metaclass returns; until then those functions have no free value.
    for (Ref& f : needs_class_) set_free_value(f, cls);
    return cls;
}

Ref type_new_in(const Function& f, Borrowed type_new, Borrowed cls, Borrowed name, Borrowed bases, Borrowed attrs) {
    // Only the exact type.__new__ with a dict namespace is helped; anything else gets attrs
    // unchanged.
    if (is_type_new(type_new.get()) && PyDict_Check(attrs.get()) && f.globals != nullptr) {
        const int has_module = PyDict_Contains(attrs, RT_NAME(f, __module__));
        if (has_module < 0) propagate();
        PyObject* module_name = nullptr;
        // When attrs has no __module__, the globals' __name__ is fetched; if the globals lack it
        // too, module_name stays null and the plain call below runs.
        if (!has_module && compat::dict_get_ref(f.globals, RT_NAME(f, __name__), &module_name) < 0) propagate();
        if (Ref module = Ref::steal(module_name)) {
            Ref lent = Ref::result_of(PyDict_Copy(attrs));
            setitem(lent, RT_NAME(f, __module__), module);
            return call(type_new, cls, name, bases, lent);
        }
    }
    return call(type_new, cls, name, bases, attrs);
}

}  // namespace rt
