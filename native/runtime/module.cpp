#include "runtime/module.hpp"

#include <string_view>

namespace rt {

Ref import_name(PyObject* globals, const char* name, PyObject* fromlist, int level, PyObject* locals) {
    Ref import = global(globals, RT_NAME(__import__));
    return call(import, str(name).get(), globals, locals, fromlist ? fromlist : Py_None, integer(level).get());
}

Ref import_from(PyObject* module, const char* name) {
    Ref attr_name = str(name);
    PyObject* value;
    if (compat::get_optional_attr(module, attr_name, &value) < 0) fail();
    if (value != nullptr) return Ref::steal(value);
    // A submodule that is imported but not yet set on its package.
    Ref package = getattr(module, RT_NAME(__name__), Py_None);
    if (PyUnicode_Check(package.get())) {
        Ref full = Ref::own(PyUnicode_FromFormat("%U.%s", package.get(), name));
        if (PyObject* found = PyImport_GetModule(full)) return Ref::steal(found);
        if (PyErr_Occurred()) fail();
    }
    Ref where = getattr(module, RT_NAME(__file__), Py_None);
    if (where.get() == Py_None) where = str("unknown location");
    Ref error = Ref::own(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr_name.get(), package.get(),
                                              where.get()));
    PyErr_SetImportError(error, package, where);
    fail();
}

Ref from_import(PyObject* globals, const char* name, const char* attr, int level, PyObject* locals) {
    Ref fromlist = Ref::own(Py_BuildValue("(s)", attr));
    Ref module = import_name(globals, name, fromlist, level, locals);
    return import_from(module, attr);
}

ClassBuilder::ClassBuilder(PyObject* globals, const char* name, std::initializer_list<PyObject*> bases,
                           const char* doc)
    : globals_(globals), name_(str(name)) {
    bases_ = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    Py_ssize_t i = 0;
    for (PyObject* base : bases) PyTuple_SET_ITEM(bases_.get(), i++, Py_NewRef(base));
    // The interpreter's own choice of metaclass and of namespace
    // (__prepare__), as for a class statement.
    Ref types = Ref::own(PyImport_ImportModule("types"));
    Ref prepared = call(getattr(types, RT_NAME(prepare_class)), name_.get(), bases_.get());
    metaclass_ = Ref::borrow(PyTuple_GET_ITEM(prepared.get(), 0));
    namespace_ = Ref::borrow(PyTuple_GET_ITEM(prepared.get(), 1));
    setitem(namespace_, RT_NAME(__module__), global(globals_, RT_NAME(__name__)));
    setitem(namespace_, RT_NAME(__qualname__), name_);
    if (doc != nullptr) setitem(namespace_, RT_NAME(__doc__), str(doc));
}

Ref ClassBuilder::function(FuncDef& def, const MemberOptions& options) {
    Ref f = make_function(def, globals_, options.defaults, options.kwdefaults);
    if (def.uses_class_cell()) needs_class_.push_back(f);
    return f;
}

void ClassBuilder::set(const char* name, PyObject* value) { setitem(namespace_, str(name), value); }

void ClassBuilder::method(FuncDef& def, MemberOptions options) {
    Ref f = function(def, options);
    // type() turns a plain __new__ into a staticmethod; ours is not a
    // Python function, so do what it would have done.
    if (std::string_view(def.name) == "__new__") f = call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), f.get());
    set(def.name, f);
}

void ClassBuilder::classmethod(FuncDef& def, MemberOptions options) {
    set(def.name, call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), function(def, options).get()));
}

void ClassBuilder::staticmethod(FuncDef& def, MemberOptions options) {
    set(def.name, call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), function(def, options).get()));
}

void ClassBuilder::property(FuncDef& getter) {
    set(getter.name, call(reinterpret_cast<PyObject*>(&PyProperty_Type), function(getter, {}).get()));
}

Ref ClassBuilder::build() {
    Ref cls = call(metaclass_, name_.get(), bases_.get(), namespace_.get());
    for (Ref& f : needs_class_) set_closure(f, cls);
    return cls;
}

PyObject* init_module(PyModuleDef& def, int (*exec)(PyObject*)) {
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, nullptr},
        RT_MODULE_INTERPRETERS_SLOT
        RT_MODULE_GIL_SLOT
        {0, nullptr},
    };
    slots[0].value = reinterpret_cast<void*>(exec);
    def.m_slots = slots;
    return PyModuleDef_Init(&def);
}

}  // namespace rt
