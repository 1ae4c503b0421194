// Import statements as module code runs them: through builtins.__import__,
// so that an installed import hook sees each one.
#pragma once

#include "runtime/names.hpp"

namespace rt {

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

}  // namespace rt
