// Every use of C API that differs between the CPython versions we build for
// (3.11 to 3.14) lives here, behind PY_VERSION_HEX, so the rest of the code
// is written once against one vocabulary.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>  // PyFrame_New is not part of Python.h since 3.11

#include <atomic>
#include <cstring>

#if PY_VERSION_HEX < 0x030B0000
#error "orbex needs CPython 3.11 or newer"
#endif

// Member types took their Py_-prefixed names in 3.12.
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace rt::compat {

// A function pointer as the void* of a type or module slot. Copied, not
// cast: the build makes conditionally-supported constructs errors (they
// include passing a C++ object through C varargs), and this cast is one.
template <class F>
void* slot_function(F* function) {
    static_assert(sizeof(void*) == sizeof(F*), "function and object pointers differ in size");
    void* p;
    std::memcpy(&p, &function, sizeof p);
    return p;
}

// Takes the raised exception out of the error indicator, as one normalised
// instance whose __traceback__ is set; nullptr if none is set.
inline PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return value;
#endif
}

// Puts an exception instance back as the raised one; steals the reference.
inline void restore_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) {
        PyErr_Restore(nullptr, nullptr, nullptr);
        return;
    }
    PyObject* tb = PyException_GetTraceback(exc);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, tb);
#endif
}

// Whether the calling thread has its thread state attached (holds the GIL,
// with one). Before 3.13 no public call reads the thread's own state
// without a fatal error when there is none; PyGILState_Check() answers the
// same question, except once sub-interpreters exist, when it answers yes.
inline bool thread_state_attached() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return PyGILState_Check() != 0;
#endif
}

// getattr that reports a missing attribute as 0 without raising it:
// 1 found (*result set), 0 missing, -1 error.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    // As the interpreter's own optional reads do it: the type's slot, and
    // an AttributeError dropped as it is, never completed first (which
    // could run code of an AttributeError subclass).
    getattrofunc get = Py_TYPE(obj)->tp_getattro;
    *result = get != nullptr && PyUnicode_Check(name) ? get(obj, name) : PyObject_GetAttr(obj, name);
    if (*result != nullptr) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// What PyObject_GetAttr adds to the AttributeError of a failed read before
// it returns (every version from 3.11 on, in the same way): the object and
// the name, on an AttributeError that carries neither yet. For code that
// calls the type's tp_getattro itself.
inline void complete_attribute_error(PyObject* obj, PyObject* name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    PyObject* exc = fetch_exception();
    if (PyErr_GivenExceptionMatches(exc, PyExc_AttributeError)) {
        auto* attribute_error = reinterpret_cast<PyAttributeErrorObject*>(exc);
        if (attribute_error->name == nullptr && attribute_error->obj == nullptr) {
            if (PyObject_SetAttrString(exc, "name", name) < 0 || PyObject_SetAttrString(exc, "obj", obj) < 0) {
                Py_DECREF(exc);
                return;
            }
        }
    }
    restore_exception(exc);
}

// The callable's own vectorcall entry, or null: PyVectorcall_Function, read
// in place (that is a call into the interpreter from 3.12 on).
inline vectorcallfunc vectorcall_slot(PyObject* callable) {
    PyTypeObject* type = Py_TYPE(callable);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) return nullptr;
    vectorcallfunc entry;
    std::memcpy(&entry, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset, sizeof entry);
    return entry;
}

// dict[key] as a new reference: 1 found, 0 missing, -1 error.
inline int dict_get_ref(PyObject* dict, PyObject* key, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, result);
#else
    PyObject* item = PyDict_GetItemWithError(dict, key);
    if (item != nullptr) {
        *result = Py_NewRef(item);
        return 1;
    }
    *result = nullptr;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// dict[key] for a key written in the source, as a new reference.
inline int dict_get_string_ref(PyObject* dict, const char* key, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemStringRef(dict, key, result);
#else
    PyObject* name = PyUnicode_FromString(key);
    if (name == nullptr) return -1;
    int status = dict_get_ref(dict, name, result);
    Py_DECREF(name);
    return status;
#endif
}

// dict.setdefault(key, value) as one step that no other thread can split:
// *result is a new reference to the value now stored under key. The key's
// hash and comparison must run no Python code (with a GIL, that is what
// keeps the step whole).
inline int dict_setdefault_ref(PyObject* dict, PyObject* key, PyObject* value, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_SetDefaultRef(dict, key, value, result);
#else
    PyObject* stored = PyDict_SetDefault(dict, key, value);
    *result = Py_XNewRef(stored);
    return stored == nullptr ? -1 : 0;
#endif
}

// The NameError of a free variable read before its cell was filled (or
// after the collector emptied it).
inline void set_free_variable_error(const char* name) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_Format(PyExc_NameError,
                 "cannot access free variable '%s' where it is not associated with a value in enclosing scope", name);
#else
    PyErr_Format(PyExc_NameError, "free variable '%s' referenced before assignment in enclosing scope", name);
#endif
}

// A type's own attribute dict, as a new reference (builtin static types
// keep theirs per interpreter since 3.12, out of tp_dict's reach).
inline PyObject* type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    return Py_XNewRef(type->tp_dict);
#endif
}

// A type's MRO as a new reference, or nullptr (no error set) before the
// type is ready. Without a GIL another thread may assign __bases__ and
// drop the old tuple at any moment, so the free-threaded build reads it
// through the attribute, which hands out a reference safely.
inline PyObject* type_mro(PyTypeObject* type) {
#ifdef Py_GIL_DISABLED
    static_assert(PY_VERSION_HEX >= 0x030D0000, "free-threaded builds start at 3.13");
    PyObject* mro = nullptr;
    if (PyObject_GetOptionalAttrString(reinterpret_cast<PyObject*>(type), "__mro__", &mro) < 0) PyErr_Clear();
    if (mro != nullptr && !PyTuple_Check(mro)) Py_CLEAR(mro);
    return mro;
#else
    return Py_XNewRef(type->tp_mro);
#endif
}

// The type's version tag: the interpreter changes it on every modification
// of the type or of a base (and makes it 0 when it has none to give), so an
// unchanged non-zero tag means nothing about the type's attributes changed.
// Other threads may assign it while we read: an atomic load, as the
// interpreter's own readers do.
inline unsigned int type_version(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030D0000
    // Still kept alongside the tag before 3.13 (and no longer set after).
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return __atomic_load_n(&type->tp_version_tag, __ATOMIC_ACQUIRE);
}

// A per-object critical section held for a C++ scope, the one idiom for
// them all: an exception leaving the scope ends it too, which the
// interpreter's begin/end macros cannot do. Only free-threaded builds (3.13
// on) have anything to hold; with a GIL, the GIL alone serialises and the
// class is empty.
class CriticalSection {
  public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject* obj) { PyCriticalSection_Begin(&section_, obj); }
    ~CriticalSection() {
        // Not on a thread ended at exit (exit.hpp), which no longer holds it.
#if PY_VERSION_HEX < 0x030E0000
        if (PyThreadState_GetUnchecked() == nullptr) return;
#endif
        PyCriticalSection_End(&section_);
    }
#else
    explicit CriticalSection(PyObject*) {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

  private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

// The same over two objects at once, taken in the interpreter's order so
// that two threads locking the same pair cannot deadlock.
class CriticalSection2 {
  public:
#ifdef Py_GIL_DISABLED
    CriticalSection2(PyObject* a, PyObject* b) { PyCriticalSection2_Begin(&section_, a, b); }
    ~CriticalSection2() {
#if PY_VERSION_HEX < 0x030E0000
        if (PyThreadState_GetUnchecked() == nullptr) return;
#endif
        PyCriticalSection2_End(&section_);
    }
#else
    CriticalSection2(PyObject*, PyObject*) {}
#endif
    CriticalSection2(const CriticalSection2&) = delete;
    CriticalSection2& operator=(const CriticalSection2&) = delete;

  private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection2 section_;
#endif
};

// Gives a frame made by PyFrame_New (which starts with every local unset)
// the value `value` for its local `name`. Before 3.13 the frame's f_locals
// dict is written, then copied into the fast locals that the interpreter
// reads back on every f_locals access; from 3.13 on f_locals is a
// write-through proxy of the fast locals. Returns -1 with an error set.
inline int frame_set_locals(PyFrameObject* frame, PyObject* names, PyObject* const* values) {
    PyObject* locals = PyFrame_GetLocals(frame);
    if (locals == nullptr) return -1;
    int status = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names) && status == 0; i++)
        status = PyObject_SetItem(locals, PyTuple_GET_ITEM(names, i), values[i]);
#if PY_VERSION_HEX < 0x030D0000
    if (status == 0) PyFrame_LocalsToFast(frame, 0);
#endif
    Py_DECREF(locals);
    return status;
}

inline bool unicode_equal(PyObject* a, PyObject* b) {
#if PY_VERSION_HEX >= 0x030E0000
    return a == b || PyUnicode_Equal(a, b) == 1;
#else
    return a == b || PyUnicode_Compare(a, b) == 0;
#endif
}

// "too many values to unpack": from 3.14 on the interpreter also says how
// many there were when the object is a list, tuple or dict it can size.
inline void set_too_many_values_error(PyObject* obj, size_t expected) {
#if PY_VERSION_HEX >= 0x030E0000
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj)) {
        const Py_ssize_t got = PyDict_CheckExact(obj) ? PyDict_Size(obj) : Py_SIZE(obj);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu, got %zd)", expected, got);
        return;
    }
#else
    (void)obj;
#endif
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", expected);
}

// Whether the interpreter adds "Did you mean ...?" to an unexpected keyword
// argument of a Python function (3.13 on). Where it does, the binder asks it
// for the message rather than copying its rule.
#define RT_KEYWORD_SUGGESTIONS (PY_VERSION_HEX >= 0x030D0000)

// Class statements record __firstlineno__ and __static_attributes__ from 3.13 on.
#define RT_HAS_STATIC_ATTRIBUTES (PY_VERSION_HEX >= 0x030D0000)

// Telling when a dict has changed, for caches of what a global name
// resolves to. From 3.12 on a dict watcher sees every change of the dicts
// it watches and bumps one counter; a cached answer holds while the counter
// stands where it stood when the answer was looked up. Before 3.12 each
// dict carries a version tag that every change replaces by a value never
// used before, and a cached answer holds while both tags are unchanged.
struct DictStamp {
    unsigned long long first = 0, second = 0;
    bool operator==(const DictStamp&) const = default;
};
// Whether `second` says anything (the second dict's tag); with a watcher it
// stays 0.
inline constexpr bool kDictStampHasSecond = PY_VERSION_HEX < 0x030C0000;
#if PY_VERSION_HEX >= 0x030C0000
inline std::atomic<unsigned long long>& dict_generation() {
    static std::atomic<unsigned long long> generation{1};  // 0: never looked up
    return generation;
}
inline int on_watched_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    dict_generation().fetch_add(1, std::memory_order_acq_rel);
    return 0;
}
// Watches both dicts; the watcher id, or -1 (no error set) when none is free.
inline int watch_dicts(PyObject* a, PyObject* b) {
    const int id = PyDict_AddWatcher(on_watched_dict_change);
    if (id < 0) {
        PyErr_Clear();
        return -1;
    }
    if (PyDict_Watch(id, a) < 0 || PyDict_Watch(id, b) < 0) {
        PyErr_Clear();
        PyDict_ClearWatcher(id);
        PyErr_Clear();
        return -1;
    }
    return id;
}
inline void unwatch_dicts(int id, PyObject* a, PyObject* b) {
    if (id < 0) return;
    PyObject* pending = fetch_exception();
    if (PyDict_Unwatch(id, a) < 0 || PyDict_Unwatch(id, b) < 0) PyErr_Clear();
    if (PyDict_ClearWatcher(id) < 0) PyErr_Clear();
    restore_exception(pending);
}
inline DictStamp dict_stamp(PyObject*, PyObject*) { return {dict_generation().load(std::memory_order_acquire), 0}; }
#else
inline int watch_dicts(PyObject*, PyObject*) { return 0; }
inline void unwatch_dicts(int, PyObject*, PyObject*) {}
inline DictStamp dict_stamp(PyObject* a, PyObject* b) {
    return {reinterpret_cast<PyDictObject*>(a)->ma_version_tag, reinterpret_cast<PyDictObject*>(b)->ma_version_tag};
}
#endif

// Lets threads that only pass obj around (the interpreter's stack holding a
// function while it is called) skip its reference count, so threads calling
// one shared function do not contend on it. From 3.14 on, and only where
// that matters (free-threaded builds); elsewhere a no-op.
inline void enable_deferred_refcount(PyObject* obj) {
#if PY_VERSION_HEX >= 0x030E0000
    (void)PyUnstable_Object_EnableDeferredRefcount(obj);
#else
    (void)obj;
#endif
}

// The C signature of a METH_FASTCALL | METH_KEYWORDS method, named publicly
// from 3.13 on.
#if PY_VERSION_HEX >= 0x030D0000
using FastWithKeywords = PyCFunctionFastWithKeywords;
#else
using FastWithKeywords = _PyCFunctionFastWithKeywords;
#endif

// Function objects gained __type_params__ in 3.12 and __annotate__ in 3.14;
// functools.wraps copies both where they exist, so ours must carry them too.
#define RT_HAS_TYPE_PARAMS (PY_VERSION_HEX >= 0x030C0000)
#define RT_HAS_ANNOTATE (PY_VERSION_HEX >= 0x030E0000)

}  // namespace rt::compat

// Module definition slots that only newer versions know: both modules
// keep no Python object outside per-interpreter state and guard their C
// state themselves, so they run without the GIL and in interpreters with
// a GIL of their own.
#if PY_VERSION_HEX >= 0x030D0000
#define RT_MODULE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define RT_MODULE_GIL_SLOT
#endif
#if PY_VERSION_HEX >= 0x030C0000
#define RT_MODULE_INTERPRETERS_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define RT_MODULE_INTERPRETERS_SLOT
#endif
