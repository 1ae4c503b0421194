/*
 * Runs import statements through the global __import__, then resolves `from` names on the module
 * it returns.
 */
#include "runtime/imports.hpp"

#include "runtime/ops.hpp"

namespace rt {

Ref import_name(Names names, Borrowed globals, const char* name, PyObject* fromlist, int level, PyObject* locals) {
    Ref import = global(globals, RT_NAME(names, __import__));
    // Same argument order as the interpreter's own call: __import__(name, globals, locals,
    // fromlist, level); a null fromlist becomes None.
    return call(import, str(name), globals, locals, fromlist ? fromlist : Py_None, integer(level));
}

Ref import_from(Borrowed module, const char* name) {
    Ref attr_name = str(name);
    if (Ref value = getattr_optional(module, attr_name)) return value;
    // A submodule that is imported but not yet set on its package.
    Ref package = getattr_optional(module, "__name__");
    if (!package) package = none();
    if (PyUnicode_Check(package.get())) {
        Ref full = Ref::result_of(PyUnicode_FromFormat("%U.%s", package.get(), name));
        // For module pkg and name sub, this looks up 'pkg.sub' in sys.modules.
        if (PyObject* found = PyImport_GetModule(full.get())) return Ref::steal(found);
        if (PyErr_Occurred()) propagate();
    }
    Ref where = getattr_optional(module, "__file__");
    if (!where || where.get() == Py_None) where = str("unknown location");
    Ref error = Ref::result_of(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr_name.get(), package.get(),
                                              where.get()));
    // Sets ImportError with the message, the package name as its `name` and the file as its
    // `path`.
    PyErr_SetImportError(error.get(), package.get(), where.get());
    propagate();
}

Ref from_import(Names names, Borrowed globals, const char* name, const char* attr, int level, PyObject* locals) {
    // A non-empty fromlist makes __import__ return the named module itself rather than its
    // top-level package.
    Ref fromlist = Ref::result_of(PyTuple_Pack(1, str(attr).get()));
    Ref module = import_name(names, globals, name, fromlist.get(), level, locals);
    return import_from(module, attr);
}

}  // namespace rt
