// orbex.async_.synchronize: methods serialised on a lock the instance
// carries in `__lock__`, across threads and forked processes.
#include "runtime/builtins.hpp"
#include "runtime/flow.hpp"
#include "runtime/imports.hpp"
#include "runtime/klass.hpp"
#include "runtime/module.hpp"
#include "runtime/one_at_a_time.hpp"
#include "runtime/stdlock.hpp"

using rt::Args;
using rt::Function;
using rt::Ref;

namespace {

// What the module keeps beyond the runtime's own state: the steps that make
// an instance's first lock one thread at a time, and the standard
// semaphore's C methods, which locked calls call directly.
struct SynchronizeState {
    rt::ExclusiveSteps first_locks;
    rt::SemLockMethods semlock;

    template <class F>
    void objects(F f) {
        f(first_locks.allocate_lock);
        f(first_locks.running);
    }
};

// ---- class Lockable ---------------------------------------------------------

const char* const Lockable_doc =
    "Base class that adds locking/unlocking (a semaphore) to a class.\n"
    "\n"
    "Instances of a subclass can be used from several processes and threads\n"
    "without deadlocks: every locked method call acquires the instance lock,\n"
    "does its work and releases the lock again.\n"
    "\n"
    "Subclassing Lockable is the preferred way to build lockable classes. A\n"
    "subclass must call Lockable.__init__ through super(), and should decorate\n"
    "its methods with Lockable.locked rather than with the generic `locked`\n"
    "decorator.";

// def __init__(self, *, lock=multiprocessing.RLock):
//     ("Initialise the base class and set the built-in lock.\n"
//      "\n"
//      ":param lock: the class used for locking and unlocking, expected to be a\n"
//      "    multiprocessing lock class; it is called once, without arguments,\n"
//      "    to make this instance's lock. Changing it (a non-re-entrant lock in\n"
//      "    place of the default re-entrant one) can have harmful effects.")
//     self.__lock__ = lock()
Ref Lockable_init(Function& f, Args& a) {
    PyObject* self = a[0];
    PyObject* lock = a[1];
    rt::setattr(self, RT_NAME(f, __lock__), rt::call(lock));
    return rt::none();
}
constexpr rt::FuncDef Lockable_init_def = RT_DEF("__init__", "Lockable.__init__", "self, *, lock=multiprocessing.RLock",
    "Initialise the base class and set the built-in lock.\n"
    "\n"
    ":param lock: the class used for locking and unlocking, expected to be a\n"
    "    multiprocessing lock class; it is called once, without arguments,\n"
    "    to make this instance's lock. Changing it (a non-re-entrant lock in\n"
    "    place of the default re-entrant one) can have harmful effects.",
    Lockable_init).assigns("__lock__");

// def acquire(self, block=True, timeout=None):
//     ("Acquire the lock of this instance.\n"
//      "\n"
//      ":param block: when true, wait until the lock is free and taken by this\n"
//      "    process or thread.\n"
//      ":param timeout: when blocking, wait at most this many seconds.\n"
//      ":return: whether the lock was acquired.")
//     return self.__lock__.acquire(block=block, timeout=timeout)
Ref Lockable_acquire(Function& f, Args& a) {
    PyObject* self = a[0];
    return rt::call_method_with_kwnames(rt::getattr(self, RT_NAME(f, __lock__)), RT_NAME(f, acquire), {a[1], a[2]},
                              RT_KWNAMES(f, "block", "timeout"));
}
constexpr rt::FuncDef Lockable_acquire_def = RT_DEF("acquire", "Lockable.acquire", "self, block=True, timeout=None",
    "Acquire the lock of this instance.\n"
    "\n"
    ":param block: when true, wait until the lock is free and taken by this\n"
    "    process or thread.\n"
    ":param timeout: when blocking, wait at most this many seconds.\n"
    ":return: whether the lock was acquired.",
    Lockable_acquire);

// def release(self):
//     ("Release the lock of this instance.\n"
//      "\n"
//      "Only the process or thread that owns the lock may release it; otherwise,\n"
//      "or when the lock is not held, the default lock raises AssertionError.")
//     return self.__lock__.release()
Ref Lockable_release(Function& f, Args& a) {
    return rt::call_method(rt::getattr(a[0], RT_NAME(f, __lock__)), RT_NAME(f, release));
}
constexpr rt::FuncDef Lockable_release_def = RT_DEF("release", "Lockable.release", "self",
    "Release the lock of this instance.\n"
    "\n"
    "Only the process or thread that owns the lock may release it; otherwise,\n"
    "or when the lock is not held, the default lock raises AssertionError.",
    Lockable_release);

// def _call_locked(method, self, args, kwargs):
//     if not self.__lock__.acquire(block=False):
//         logger.warning("Waiting for lock on %s" % str(self))
//         self.__lock__.acquire()
//     try:
//         return method(self, *args, **kwargs)
//     finally:
//         self.__lock__.release()
// `lock`, when the caller passes one, is the first read of self.__lock__,
// which the caller's presence test has made already.
RT_HOT_INLINE Ref call_locked(Function& wrapper, Args& a, Ref lock) {
    PyObject* self = a[0];
    PyObject* method = rt::free_value(wrapper);
    const rt::SemLockMethods& semlock = rt::own_state<SynchronizeState>(wrapper).semlock;
    if (!lock) lock = rt::getattr_str(self, RT_NAME(wrapper, __lock__));
    Ref acquired = rt::acquire_nonblocking(wrapper, semlock, rt::getattr_str(lock, RT_NAME(wrapper, acquire)));
    if (!rt::truth(acquired)) {
        Ref warning = rt::getattr(rt::global(wrapper, RT_NAME(wrapper, logger)), RT_NAME(wrapper, warning));
        Ref message = Ref::result_of(PyUnicode_Format(RT_STR(wrapper, "Waiting for lock on %s"), rt::builtin::str(wrapper, self).get()));
        rt::call(warning, message);
        rt::call_method(rt::getattr(self, RT_NAME(wrapper, __lock__)), RT_NAME(wrapper, acquire));
    }
    return rt::try_finally([&] { return a.call_forwarding(method, {self}); },
                           [&] {
                               Ref lock = rt::getattr_str(self, RT_NAME(wrapper, __lock__));
                               rt::call_release(semlock, rt::getattr_str(lock, RT_NAME(wrapper, release)));
                           });
}

// def _wrapped(self, *args, **kwargs):
//     return _call_locked(method, self, args, kwargs)
Ref Lockable_wrapped(Function& wrapper, Args& a) { return call_locked(wrapper, a, Ref()); }

constexpr rt::FuncDef Lockable_wrapped_def =
    RT_DEF("_wrapped", "Lockable.locked.<locals>._wrapped", "self, *args, **kwargs", nullptr, Lockable_wrapped).closing_over("method");

// How both decorators end: the wrapper made as a closure over `method`, then
// `return functools.wraps(method)(_wrapped)`.
Ref make_wrapper(Function& decorator, const rt::FuncDef& wrapper_def, PyObject* method) {
    Ref wrapper = rt::make_function(*decorator.state, wrapper_def, decorator.globals, method);
    Ref functools = rt::global(decorator, RT_NAME(decorator, functools));
    Ref decorate = rt::call(rt::getattr(functools, RT_NAME(decorator, wraps)), method);
    return rt::call(decorate, wrapper);
}

// @staticmethod
// def locked(method):
//     ("Lock decorator reserved for Lockable subclasses.\n"
//      "\n"
//      "It does what the generic `locked` decorator does, but does not check\n"
//      "whether the instance lock exists: Lockable.__init__ has made it.")
//     def _wrapped(self, *args, **kwargs):
//         return _call_locked(method, self, args, kwargs)
//     return functools.wraps(method)(_wrapped)
Ref Lockable_locked(Function& f, Args& a) { return make_wrapper(f, Lockable_wrapped_def, a[0]); }
constexpr rt::FuncDef Lockable_locked_def = RT_DEF("locked", "Lockable.locked", "method",
    "Lock decorator reserved for Lockable subclasses.\n"
    "\n"
    "It does what the generic `locked` decorator does, but does not check\n"
    "whether the instance lock exists: Lockable.__init__ has made it.",
    Lockable_locked);

// ---- def locked(method) ---------------------------------------------------------

// The first locked call on an instance creates its lock. Two threads making
// that first call on the same instance must end up sharing one lock, so a
// thread that finds another creating the lock of the same instance waits
// for it to finish (rt::one_at_a_time). Nothing else waits: creating and
// storing the lock run Python code (RLock(), a custom __setattr__) that may
// do anything, including first calls on other instances from other
// threads.

// def _wrapped(self, *args, **kwargs):
//     present = hasattr
//     if not present(self, '__lock__'):
//         with _one_at_a_time(self):
//             if present is not _own_hasattr or not present(self, '__lock__'):
//                 self.__lock__ = multiprocessing.RLock()
//     return _call_locked(method, self, args, kwargs)
Ref locked_wrapped(Function& wrapper, Args& a) {
    PyObject* self = a[0];
    rt::BuiltinUse hasattr = RT_USE_BUILTIN(wrapper, hasattr, nullptr);
    if (!hasattr.is_interpreters()) {
        // Whatever the name is bound to decides, called once, as in Python.
        if (rt::truth(rt::call(hasattr.replacement(), self, RT_NAME(wrapper, __lock__)))) return call_locked(wrapper, a, Ref());
    } else {
        rt::Presence lock = rt::hasattr_then_read(wrapper.state->attribute_cache, self, RT_NAME(wrapper, __lock__));
        if (lock.present) return call_locked(wrapper, a, std::move(lock.value));
    }
    rt::one_at_a_time(wrapper, rt::own_state<SynchronizeState>(wrapper).first_locks, self, [&] {
        // Another thread may have made the lock meanwhile; a replaced
        // hasattr has answered already.
        if (!hasattr.is_interpreters() || !rt::hasattr(self, RT_NAME(wrapper, __lock__))) {
            Ref multiprocessing = rt::global(wrapper, RT_NAME(wrapper, multiprocessing));
            rt::setattr(self, RT_NAME(wrapper, __lock__), rt::call_method(multiprocessing, RT_NAME(wrapper, RLock)));
        }
    });
    return call_locked(wrapper, a, Ref());
}
constexpr rt::FuncDef locked_wrapped_def =
    RT_DEF("_wrapped", "locked.<locals>._wrapped", "self, *args, **kwargs", nullptr, locked_wrapped).closing_over("method");

// def locked(method):
//     ("Generic lock decorator: adds locking (a semaphore) to a class method,\n"
//      "for forked multi-process and multi-threaded use.\n"
//      "\n"
//      ":param method: the method to wrap.\n"
//      ":return: the wrapped method, which runs under a re-entrant lock of\n"
//      "    multiprocessing.\n"
//      "\n"
//      "The lock lives in the instance attribute __lock__ and is created by the\n"
//      "first locked call. A lock first created in a child process is private\n"
//      "to that child, which breaks the locking: create it in the main process\n"
//      "(by calling a locked method) before forking.")
//     def _wrapped(self, *args, **kwargs):
//         present = hasattr
//         if not present(self, '__lock__'):
//             with _one_at_a_time(self):
//                 if present is not _own_hasattr or not present(self, '__lock__'):
//                     self.__lock__ = multiprocessing.RLock()
//         return _call_locked(method, self, args, kwargs)
//     return functools.wraps(method)(_wrapped)
Ref locked(Function& f, Args& a) { return make_wrapper(f, locked_wrapped_def, a[0]); }
constexpr rt::FuncDef locked_def = RT_DEF("locked", "locked", "method",
    "Generic lock decorator: adds locking (a semaphore) to a class method,\n"
    "for forked multi-process and multi-threaded use.\n"
    "\n"
    ":param method: the method to wrap.\n"
    ":return: the wrapped method, which runs under a re-entrant lock of\n"
    "    multiprocessing.\n"
    "\n"
    "The lock lives in the instance attribute __lock__ and is created by the\n"
    "first locked call. A lock first created in a child process is private\n"
    "to that child, which breaks the locking: create it in the main process\n"
    "(by calling a locked method) before forking.",
    locked);

// ---- class LockableMeta(type) ---------------------------------------------------

const char* const LockableMeta_doc =
    "Metaclass that adds locking/unlocking (a semaphore) to the methods of a\n"
    "class.\n"
    "\n"
    "The class can then be used from several processes and threads without\n"
    "deadlocks: each call of a public method acquires the instance lock, does\n"
    "its work and releases the lock again. This removes the need to decorate\n"
    "each API with the lock decorator.\n"
    "\n"
    "Limitation: the locks do not work across processes unless some locked\n"
    "call was made on the instance before forking.";

// @staticmethod
// def ignore(obj):
//     ("Mark an object, normally a method, to be skipped by the automatic\n"
//      "locking, so that auxiliary APIs can be called without waiting for the\n"
//      "instance lock.")
//     obj._LockedMeta_ignore = True
//     return obj
Ref LockableMeta_ignore(Function& f, Args& a) {
    rt::setattr(a[0], RT_NAME(f, _LockedMeta_ignore), Py_True);
    return Ref::newref(a[0]);
}
constexpr rt::FuncDef LockableMeta_ignore_def = RT_DEF("ignore", "LockableMeta.ignore", "obj",
    "Mark an object, normally a method, to be skipped by the automatic\n"
    "locking, so that auxiliary APIs can be called without waiting for the\n"
    "instance lock.",
    LockableMeta_ignore);

// def __new__(cls, name, bases, attrs):
//     ("Called before class creation: takes over the creation of the class and\n"
//      "puts a locking/unlocking semaphore around all of its public function\n"
//      "calls.\n"
//      "\n"
//      ":param name: the name of the new class.\n"
//      ":param bases: its parent classes.\n"
//      ":param attrs: its namespace.")
//     for key, value in attrs.items():
//         if key.startswith('_'):
//             continue
//         if getattr(value, '_LockedMeta_ignore', False):
//             delattr(value, '_LockedMeta_ignore')
//             continue
//         if inspect.isfunction(value):
//             attrs[key] = locked(value)
//     return super().__new__(cls, name, bases, attrs)
// The module's own functions are not Python functions, yet the standard
// inspect.isfunction stands here for "a def of the class body": they are
// locked as the Python ones are (rt::isfunction). type.__new__ names the
// class's module after the calling frame's globals, which native code has
// none of: rt::type_new_in lends __module__ to a copy of attrs.
Ref LockableMeta_new(Function& f, Args& a) {
    PyObject* cls = a[0];
    PyObject* attrs = a[3];
    rt::for_each(rt::call_method(attrs, RT_NAME(f, items)), [&](PyObject* item) {
        auto [key, value] = rt::unpack<2>(item);
        if (rt::truth(rt::call_method(key, RT_NAME(f, startswith), RT_STR(f, "_")))) return;
        if (rt::truth(rt::builtin::getattr(f, value, RT_NAME(f, _LockedMeta_ignore), Py_False))) {
            rt::builtin::delattr(f, value, RT_NAME(f, _LockedMeta_ignore));
            return;
        }
        Ref isfunction = rt::getattr(rt::global(f, RT_NAME(f, inspect)), RT_NAME(f, isfunction));
        if (rt::isfunction(isfunction, value)) {
            rt::setitem(attrs, key, rt::call(rt::global(f, RT_NAME(f, locked)), value));
        }
    });
    // `super` is looked up as the zero-argument form looks it up; a
    // replacement is called as that form calls it, without arguments.
    Ref super_type = rt::global(f, RT_NAME(f, super));
    Ref super = super_type.get() == reinterpret_cast<PyObject*>(&PySuper_Type)
                    ? rt::call(super_type, rt::free_value(f), cls)
                    : rt::call(super_type);
    return rt::type_new_in(f, rt::getattr(super, RT_NAME(f, __new__)), cls, a[1], a[2], attrs);
}
constexpr rt::FuncDef LockableMeta_new_def = RT_DEF("__new__", "LockableMeta.__new__", "cls, name, bases, attrs",
    "Called before class creation: takes over the creation of the class and\n"
    "puts a locking/unlocking semaphore around all of its public function\n"
    "calls.\n"
    "\n"
    ":param name: the name of the new class.\n"
    ":param bases: its parent classes.\n"
    ":param attrs: its namespace.",
    LockableMeta_new).with_class_cell();

// ---- module body ------------------------------------------------------------------

void synchronize_body(rt::ModuleBody& m) {
    PyObject* g = m.globals();
    {
        SynchronizeState& own = m.own_state<SynchronizeState>();
        own.first_locks.allocate_lock = rt::getattr(Ref::result_of(PyImport_ImportModule("_thread")), RT_NAME(m, allocate_lock));
        own.first_locks.running = Ref::result_of(PyDict_New());
        own.semlock = rt::find_semlock_methods();
    }

    m.bind("inspect", rt::import_name(m, g, "inspect", nullptr, 0, g));
    m.bind("logging", rt::import_name(m, g, "logging", nullptr, 0, g));
    m.bind("functools", rt::import_name(m, g, "functools", nullptr, 0, g));
    m.bind("multiprocessing",
           rt::call_method(rt::call(m.global(RT_NAME(m, __import__)), RT_STR(m, "multiprocessing")), RT_NAME(m, get_context),
                           RT_STR(m, "fork")));
    m.bind("logger", rt::call(rt::getattr(m.global(RT_NAME(m, logging)), RT_NAME(m, getLogger)),
                              m.global(RT_NAME(m, __name__))));

    {
        rt::ClassBuilder c(m, "Lockable", {reinterpret_cast<PyObject*>(&PyBaseObject_Type)}, Lockable_doc);
        c.method(Lockable_init_def);
        c.method(Lockable_acquire_def);
        c.method(Lockable_release_def);
        c.staticmethod(Lockable_locked_def);
        m.bind("Lockable", c.build());
    }

    m.bind("locked", rt::make_function(m.state(), locked_def, g));

    {
        rt::ClassBuilder c(m, "LockableMeta", {reinterpret_cast<PyObject*>(&PyType_Type)}, LockableMeta_doc);
        c.staticmethod(LockableMeta_ignore_def);
        c.method(LockableMeta_new_def);
        m.bind("LockableMeta", c.build());
    }
}

}  // namespace

RT_MODULE(synchronize, SynchronizeState, synchronize_body)
