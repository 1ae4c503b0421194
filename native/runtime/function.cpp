#include "runtime/function.hpp"

#include "runtime/builtins.hpp"
#include "runtime/module.hpp"
#include "runtime/own.hpp"
#include "runtime/stack.hpp"

#include <cstring>
#include <string>

namespace rt {

// ---- code objects ---------------------------------------------------------------

Ref make_code(const FuncDef& def, Borrowed varnames, bool for_traceback) {
    const Signature& sig = def.sig;
    // Tracebacks name the source file relative to the project, as they
    // would name a .py file.
    const char* source = std::strstr(def.file, "native/");
    const bool has_freevar = def.freevar != nullptr && !for_traceback;
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (sig.has_varargs ? CO_VARARGS : 0) |
                (sig.has_varkw ? CO_VARKEYWORDS : 0) | (def.nested ? CO_NESTED : 0);
    Ref empty = Ref::result_of(reinterpret_cast<PyObject*>(PyCode_NewEmpty(source ? source : def.file, def.name, def.line)));
    Ref kwargs = Ref::result_of(PyDict_New());
    auto set = [&](const char* key, const Ref& value) { check(PyDict_SetItemString(kwargs.get(), key, value.get())); };
    set("co_argcount", integer(sig.npositional));
    set("co_kwonlyargcount", integer(sig.nkwonly));
    set("co_nlocals", integer(sig.nnames()));
    set("co_varnames", Ref::newref(varnames));
    set("co_flags", integer(flags));
    set("co_qualname", str(def.qualname ? def.qualname : def.name));
    if (has_freevar) set("co_freevars", Ref::result_of(PyTuple_Pack(1, str(def.freevar).get())));
    Ref no_args = Ref::result_of(PyTuple_New(0));
    return call_with_tuple(getattr(empty, str("replace")), no_args, kwargs.get());
}

// ---- traceback entries --------------------------------------------------------------

namespace {

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

// A frame for f's traceback code holding the call's arguments, as the
// frame of the Python function would hold them when the exception passed.
PyFrameObject* traceback_frame(const Function& f, const Args& args) {
    const ModuleState::DefObjects& objects = f.state->def_objects(*f.def);
    std::vector<Ref> values = args.values(*f.def);
    std::vector<PyObject*> raw;
    for (const Ref& v : values) raw.push_back(v.get());
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(objects.traceback_code),
                                       f.globals, nullptr);
    if (frame == nullptr) propagate();
    if (compat::frame_set_locals(frame, objects.varnames, raw.data()) < 0) {
        Py_DECREF(frame);
        propagate();
    }
    return frame;
}

}  // namespace

void add_traceback(const Function& f, const Args& args) {
    Ref exc = fetch_exception();
    PyFrameObject* frame = with_error_value<PyFrameObject*>(nullptr, [&] { return traceback_frame(f, args); });
    PyErr_Clear();  // a traceback we cannot make must not mask the real error
    restore_exception(std::move(exc));
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// ---- the function type ------------------------------------------------------------

namespace {

PyObject* func_repr(PyObject* self) {
    Ref qualname = read_field(*as_function(self), &Function::qualname);
    return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int func_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Function* f = as_function(self);
#define RT_VISIT_FIELD(field, on_clear) Py_VISIT(f->field);
    RT_FUNCTION_OBJECT_FIELDS(RT_VISIT_FIELD)
#undef RT_VISIT_FIELD
    return 0;
}

// What tp_clear does to each field (see RT_FUNCTION_OBJECT_FIELDS). Names
// become the empty str rather than NULL: they may be str subclasses, which
// can take part in cycles, and everything that reads them expects a str.
void clear_field_clear(PyObject*& field) { Py_CLEAR(field); }
void clear_field_keep(PyObject*&) {}
void clear_field_empty(PyObject*& field) {
    if (PyObject* empty = PyUnicode_FromStringAndSize("", 0)) Py_SETREF(field, empty);
    else PyErr_Clear();  // only the empty singleton is asked for: cannot fail in practice
}

int func_clear(PyObject* self) {
    Function* f = as_function(self);
#define RT_CLEAR_FIELD(field, on_clear) clear_field_##on_clear(f->field);
    RT_FUNCTION_OBJECT_FIELDS(RT_CLEAR_FIELD)
#undef RT_CLEAR_FIELD
    return 0;
}

void func_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Function* f = as_function(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
#define RT_RELEASE_FIELD(field, on_clear) Py_CLEAR(f->field);
    RT_FUNCTION_OBJECT_FIELDS(RT_RELEASE_FIELD)
#undef RT_RELEASE_FIELD
    type->tp_free(self);
    Py_DECREF(type);
}

// A getter/setter pair over one PyObject* field; `valid` checks a new value.
using Validator = bool (*)(PyObject*);
struct Field {
    PyObject* Function::*member;
    Validator valid;
    const char* message;      // TypeError raised when `valid` refuses
    bool deletes_to_none;     // `del` stores None; otherwise deleting is refused
};

// A field the collector cleared reads as None, as the interpreter's
// function attributes do.
PyObject* field_get(PyObject* self, void* closure) {
    return load_or_none(*as_function(self), static_cast<const Field*>(closure)->member).release();
}

int field_set(PyObject* self, PyObject* value, void* closure) {
    const Field* field = static_cast<const Field*>(closure);
    if (value == nullptr) {
        if (!field->deletes_to_none) {
            PyErr_SetString(PyExc_TypeError, field->message);
            return -1;
        }
        value = Py_None;
    }
    if (field->valid != nullptr && !field->valid(value)) {
        PyErr_SetString(PyExc_TypeError, field->message);
        return -1;
    }
    PyObject* old;
    {
        compat::CriticalSection section(self);
        old = std::exchange(as_function(self)->*(field->member), Py_NewRef(value));
    }
    Py_XDECREF(old);
    return 0;
}

bool is_str(PyObject* v) { return PyUnicode_Check(v); }
bool is_tuple_or_none(PyObject* v) { return v == Py_None || PyTuple_Check(v); }
bool is_dict_or_none(PyObject* v) { return v == Py_None || PyDict_Check(v); }
[[maybe_unused]] bool is_tuple(PyObject* v) { return PyTuple_Check(v); }

const Field name_field{&Function::name, is_str, "__name__ must be set to a string object", false};
const Field qualname_field{&Function::qualname, is_str, "__qualname__ must be set to a string object", false};
const Field module_field{&Function::module_attr, nullptr, "", true};
const Field doc_field{&Function::doc, nullptr, "", true};
const Field defaults_field{&Function::defaults, is_tuple_or_none, "__defaults__ must be set to a tuple object", true};
const Field kwdefaults_field{&Function::kwdefaults, is_dict_or_none, "__kwdefaults__ must be set to a dict object",
                             true};
const Field globals_field{&Function::globals, nullptr, "", false};
const Field builtins_field{&Function::builtins, nullptr, "", false};
const Field code_field{&Function::code, nullptr, "", false};
#if RT_HAS_TYPE_PARAMS
const Field type_params_field{&Function::type_params, is_tuple, "__type_params__ must be set to a tuple", false};
#endif

PyObject* get_closure(PyObject* self, void*) {
    return load_or_none(*as_function(self), &Function::closure_cells).release();
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    return with_error_value<PyObject*>(nullptr, [&] {
        if (Ref known = read_field(*f, &Function::annotations)) return known.release();
        Ref computed;
#if RT_HAS_ANNOTATE
        Ref annotate = read_field(*f, &Function::annotate);
        if (annotate.get() != Py_None) {
            computed = call(annotate, Ref::result_of(PyLong_FromLong(1)));
            if (!PyDict_Check(computed.get()))
                raise_new(PyExc_TypeError, "__annotate__ returned non-dict of type '%s'",
                          Py_TYPE(computed.get())->tp_name);
        }
#endif
        if (!computed) computed = Ref::result_of(PyDict_New());
        // Another thread may have got there first: keep the first one made.
        PyObject* result;
        {
            compat::CriticalSection section(self);
            if (f->annotations == nullptr) f->annotations = Py_NewRef(computed.get());
            result = Py_NewRef(f->annotations);
        }
        return result;
    });
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    PyObject* old;
    {
        compat::CriticalSection section(self);
        old = std::exchange(as_function(self)->annotations, Py_XNewRef(value));
    }
    Py_XDECREF(old);
    return 0;
}

#if RT_HAS_ANNOTATE
int set_annotate(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Function* f = as_function(self);
    PyObject *old_annotate, *old_annotations = nullptr;
    {
        compat::CriticalSection section(self);
        old_annotate = std::exchange(f->annotate, Py_NewRef(value));
        if (value != Py_None) old_annotations = std::exchange(f->annotations, nullptr);
    }
    Py_XDECREF(old_annotate);
    Py_XDECREF(old_annotations);
    return 0;
}

PyObject* get_annotate(PyObject* self, void*) { return load_or_none(*as_function(self), &Function::annotate).release(); }
#endif

void* field(const Field& f) { return const_cast<Field*>(&f); }

PyGetSetDef func_getset[] = {
    {"__code__", field_get, nullptr, nullptr, field(code_field)},
    {"__defaults__", field_get, field_set, nullptr, field(defaults_field)},
    {"__kwdefaults__", field_get, field_set, nullptr, field(kwdefaults_field)},
    {"__name__", field_get, field_set, nullptr, field(name_field)},
    {"__qualname__", field_get, field_set, nullptr, field(qualname_field)},
    // Replaced in the type's dict once the type exists (new_function_type):
    // listed so that the type is made with a __module__ of its own.
    {"__module__", field_get, field_set, nullptr, field(module_field)},
    {"__doc__", field_get, field_set, nullptr, field(doc_field)},
    {"__globals__", field_get, nullptr, nullptr, field(globals_field)},
    {"__builtins__", field_get, nullptr, nullptr, field(builtins_field)},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if RT_HAS_TYPE_PARAMS
    {"__type_params__", field_get, field_set, nullptr, field(type_params_field)},
#endif
#if RT_HAS_ANNOTATE
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, as Python pickles functions: the qualified name is
// looked up in the module on loading.
PyObject* func_reduce(PyObject* self, PyObject*) { return load_or_none(*as_function(self), &Function::qualname).release(); }

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef func_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __module__ is served here rather than by a descriptor in the type's
// dict: that entry is the type's own __module__, a str, as for the
// interpreter's function type (pickle and repr read it).
bool is_module_name(const Function& f, PyObject* name) {
    if (name == RT_NAME(f, __module__)) return true;
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 10 &&
           PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject* func_getattro(PyObject* self, PyObject* name) {
    if (is_module_name(*as_function(self), name)) return field_get(self, field(module_field));
    return PyObject_GenericGetAttr(self, name);
}

int func_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (is_module_name(*as_function(self), name)) return field_set(self, value, field(module_field));
    return PyObject_GenericSetAttr(self, name, value);
}

PyType_Slot func_slots[] = {
    {Py_tp_getattro, compat::slot_function(func_getattro)},
    {Py_tp_setattro, compat::slot_function(func_setattro)},
    {Py_tp_repr, compat::slot_function(func_repr)},
    {Py_tp_call, compat::slot_function(PyVectorcall_Call)},
    {Py_tp_descr_get, compat::slot_function(func_descr_get)},
    {Py_tp_traverse, compat::slot_function(func_traverse)},
    {Py_tp_clear, compat::slot_function(func_clear)},
    {Py_tp_dealloc, compat::slot_function(func_dealloc)},
    {Py_tp_getset, func_getset},
    {Py_tp_methods, func_methods},
    {Py_tp_members, func_members},
    {0, nullptr},
};

PyType_Spec func_spec = {
    // Named like the interpreter's own function type: users see functions.
    "function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    func_slots,
};

// Bodies call Python code, whose frames take the interpreter's depth
// check, and none calls itself natively; where the interpreter does not
// watch the C stack, the entry does (stack.hpp).
RT_HOT_INLINE PyObject* run_body(Function& f, Args& args) {
    PyObject* result = with_error_value<PyObject*>(nullptr, [&] { return f.def->impl(f, args).release(); });
    if (result == nullptr) add_traceback(f, args);
    return result;
}

}  // namespace

PyTypeObject* new_function_type(PyObject* module) {
    Ref type = Ref::result_of(PyType_FromModuleAndSpec(module, &func_spec, nullptr));
    // The module a built-in type names, as the interpreter's function type
    // does: the type is no attribute of any module.
    Ref dict = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(type.get())));
    check(PyDict_SetItemString(dict.get(), "__module__", str("builtins").get()));
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
    return reinterpret_cast<PyTypeObject*>(type.release());
}

bool is_native_function(PyObject* obj) {
    // Each extension compiles its own copy of this runtime and makes its
    // own type per interpreter, so the type is recognised by the shape
    // every copy gives it, which no class written in Python can have.
    PyTypeObject* type = Py_TYPE(obj);
    constexpr unsigned long flags = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                    Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_GC;
    return (PyType_GetFlags(type) & flags) == flags && std::strcmp(type->tp_name, "function") == 0 &&
           type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(Function)) &&
           type->tp_vectorcall_offset == static_cast<Py_ssize_t>(offsetof(Function, vectorcall)) &&
           type->tp_dictoffset == static_cast<Py_ssize_t>(offsetof(Function, dict));
}

bool isfunction(Borrowed isfunction, Borrowed value) {
    if (truth(call(isfunction, value))) return true;
    return is_native_function(value) && is_own_python_function(isfunction, "inspect", "isfunction");
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function& f = *as_function(callable);
    if (!enough_c_stack()) return nullptr;
    if (f.globals == nullptr) {
        // Only the collector empties it, and only on a function it found in
        // garbage: a finalizer or weakref callback may still reach one.
        PyErr_SetString(PyExc_SystemError, "function called after the garbage collector cleared it");
        return nullptr;
    }
    Args bound;
    const Signature& sig = f.def->sig;
    if (sig.self_then_rest() ? bound.bind_direct(Signature::SelfThenRest{}, f.varnames, args, nargsf, kwnames)
                             : bound.bind_direct(sig, f.varnames, args, nargsf, kwnames))
        return run_body(f, bound);
    Args::Storage storage;
    // A bad call fails before the body starts: no traceback entry, as for
    // a Python function.
    if (!with_error_value(false, [&] {
            bound.bind(f, storage, args, nargsf, kwnames);
            return true;
        }))
        return nullptr;
    return run_body(f, bound);
}

void set_free_value(Borrowed self, Borrowed value) {
    Function* f = as_function(self);
    PyObject *old, *cells;
    {
        compat::CriticalSection section(self.get());
        old = std::exchange(f->free_value, Py_XNewRef(value.get()));
        cells = Py_XNewRef(f->closure_cells);
    }
    Py_XDECREF(old);
    Ref keep = Ref::steal(cells);
    if (keep) check(PyCell_Set(PyTuple_GET_ITEM(cells, 0), value));
}

namespace {
// The defaults the declaration writes, evaluated left to right in the
// module's namespace, as executing the def evaluates them.
void evaluate_defaults(const FuncDef& def, Borrowed globals, Ref& defaults, Ref& kwdefaults) {
    const Signature& sig = def.sig;
    // Evaluated over a copy: evaluation would add __builtins__ to a dict
    // that lacks it, and a native module's namespace does.
    Ref scope = Ref::result_of(PyDict_Copy(globals));
    if (PyDict_SetDefault(scope.get(), str("__builtins__").get(), PyEval_GetBuiltins()) == nullptr) propagate();
    Ref positional = Ref::result_of(PyList_New(0));
    for (int k = 0; k < sig.nnamed(); k++) {
        const std::string_view text = def.default_expression(k);
        if (text.empty()) continue;
        Ref value = Ref::result_of(PyRun_String(std::string(text).c_str(), Py_eval_input, scope.get(), scope.get()));
        if (k < sig.npositional) {
            check(PyList_Append(positional.get(), value.get()));
        } else {
            if (!kwdefaults) kwdefaults = Ref::result_of(PyDict_New());
            const std::string_view name = def.param_name(k);
            setitem(kwdefaults, Ref::result_of(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))),
                    value);
        }
    }
    if (PyList_GET_SIZE(positional.get()) > 0) defaults = Ref::result_of(PyList_AsTuple(positional.get()));
}
}  // namespace

Ref make_function(ModuleState& state, const FuncDef& def, Borrowed globals, PyObject* free_value) {
    Ref defaults, kwdefaults;
    if (def.sig.has_defaults()) evaluate_defaults(def, globals, defaults, kwdefaults);
    if (!state.function_type) {
        PyErr_SetString(PyExc_SystemError, "the module's function type is gone (interpreter shutting down)");
        propagate();
    }
    const ModuleState::DefObjects& objects = state.def_objects(def);
    Ref name = str(def.name);
    Ref qualname = str(def.qualname ? def.qualname : def.name);
    Ref doc = def.doc ? str(def.doc) : none();
    PyObject* module_name;
    if (compat::dict_get_string_ref(globals, "__name__", &module_name) < 0) propagate();
    Ref module_attr = module_name ? Ref::steal(module_name) : none();
    Ref builtins_ref = builtins_of(globals);
#if RT_HAS_TYPE_PARAMS
    Ref type_params = Ref::result_of(PyTuple_New(0));
#endif
    Ref cells;
    if (def.freevar != nullptr) {
        Ref cell = Ref::result_of(PyCell_New(free_value));
        cells = Ref::result_of(PyTuple_Pack(1, cell.get()));
    }
    Function* f = PyObject_GC_New(Function, reinterpret_cast<PyTypeObject*>(state.function_type.get()));
    if (f == nullptr) propagate();
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->state = &state;
    f->names = state.name_objects.data();
#define RT_INIT_FIELD(field, on_clear) f->field = nullptr;
    RT_FUNCTION_OBJECT_FIELDS(RT_INIT_FIELD)
#undef RT_INIT_FIELD
    f->weakrefs = nullptr;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module_attr = module_attr.release();
    f->module_object = Py_NewRef(state.module);
    f->doc = doc.release();
    f->defaults = defaults ? defaults.release() : Py_NewRef(Py_None);
    f->kwdefaults = kwdefaults ? kwdefaults.release() : Py_NewRef(Py_None);
    f->globals = Py_NewRef(globals.get());
    f->builtins = builtins_ref.release();
    f->free_value = Py_XNewRef(free_value);
    f->closure_cells = cells.release();
#if RT_HAS_TYPE_PARAMS
    f->type_params = type_params.release();
#endif
#if RT_HAS_ANNOTATE
    f->annotate = Py_NewRef(Py_None);
#endif
    f->code = Py_NewRef(objects.code);
    f->varnames = Py_NewRef(objects.varnames);
    PyObject_GC_Track(f);
    compat::enable_deferred_refcount(reinterpret_cast<PyObject*>(f));
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace rt
