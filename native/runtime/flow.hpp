// Python's control-flow statements that handle exceptions: try/finally,
// try/except, `with`. Each catches every C++ exception through the one
// barrier (error.hpp), so a `finally` block or an `__exit__` runs whatever
// failed, as in Python, where they run on MemoryError too.
//
// Handlers run after the C++ catch block has ended, never inside it: the
// C++ exception has become the Python one by then, and a thread that the
// interpreter ends at exit while a handler runs Python code (exit.hpp) is
// unwound by a foreign exception, which the C++ runtime refuses to start
// inside a catch block (it terminates the process instead).
#pragma once

#include "runtime/function.hpp"
#include "runtime/ops.hpp"

namespace rt {

// try: return body() finally: cleanup()
template <class Body, class Cleanup>
RT_HOT_INLINE Ref try_finally(Body body, Cleanup cleanup) {
    Ref result, exc;
    try {
        result = body();
    } catch (...) {
        exc = caught_exception();
    }
    if (exc) {
        {
            Handling handling(exc);
            cleanup();  // an exception here replaces exc, chained to it
        }
        reraise(std::move(exc));
    }
    cleanup();
    return result;
}

// try: body() except BaseException as e: handler(e); raise
// The handler runs while `e` is the exception being handled, so what it
// raises is chained to `e` and replaces it.
template <class Body, class Handler>
void try_except_raise(Body body, Handler handler) {
    Ref exc;
    try {
        body();
    } catch (...) {
        exc = caught_exception();
    }
    if (!exc) return;
    {
        Handling handling(exc);
        handler(exc.get());
    }
    reraise(std::move(exc));
}

// try: return body() except exc_type as e: return handler(e)   (other errors pass)
template <class Body, class Handler>
Ref try_except(PyObject* exc_type, Body body, Handler handler) {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
    }
    if (!PyErr_ExceptionMatches(exc_type)) propagate();
    Ref exc = fetch_exception();
    Handling handling(exc);
    return handler(exc.get());
}

// One `except type as e:` clause: handler(e) gives the statement's value.
template <class Handler>
struct Except {
    PyObject* type;
    Handler handler;
};
template <class Handler>
Except(PyObject*, Handler) -> Except<Handler>;

// try: return body()
// except clauses[0].type as e: return clauses[0].handler(e)
// except ...                                  (unmatched errors pass)
// in the function `f` is running for the call `a`: the handled exception's
// traceback holds that function's entry, as the frame a Python except
// clause runs in would have added it.
template <class Body, class... Handlers>
Ref try_except_in(const Function& f, const Args& a, Body body, Except<Handlers>... clauses) {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
    }
    Ref result;
    bool matched = false;
    auto clause = [&](auto& c) {
        if (matched || !PyErr_ExceptionMatches(c.type)) return;
        matched = true;
        add_traceback(f, a);
        Ref exc = fetch_exception();
        Handling handling(exc);
        result = c.handler(exc.get());
    };
    (clause(clauses), ...);
    if (!matched) propagate();
    return result;
}

// `with manager: body()`, with the statement's protocol: __exit__ then
// __enter__ looked up on the type, __exit__ told of an exception and able to
// swallow it.
// A method of the manager's type: found as the statement finds it or, when
// that finds none, as reading it from the type does, with that read's
// AttributeError ("type object 'X' has no attribute '__exit__'") or with what
// the metaclass supplies, called with the manager first.
inline Ref lookup_on_type(Borrowed manager, Borrowed name) {
    if (Ref found = lookup_special(manager, name)) return found;
    Ref attr = getattr(reinterpret_cast<PyObject*>(Py_TYPE(manager.get())), name);
    return Ref::result_of(PyMethod_New(attr.get(), manager));
}

template <class Body>
void with(Names names, Borrowed manager, Body body) {
    Ref exit = lookup_on_type(manager, RT_NAME(names, __exit__));
    Ref enter = lookup_on_type(manager, RT_NAME(names, __enter__));
    Ref entered = Ref::result_of(PyObject_CallNoArgs(enter.get()));
    Ref exc;
    try {
        body();
    } catch (...) {
        exc = caught_exception();
    }
    if (!exc) {
        Ref ignored = call(exit, Py_None, Py_None, Py_None);
        return;
    }
    Handling handling(exc);
    PyObject* tb = PyException_GetTraceback(exc.get());
    Ref traceback = Ref::steal(tb ? tb : Py_NewRef(Py_None));
    Ref swallowed = call(exit, reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc, traceback);
    if (truth(swallowed)) return;
    reraise(std::move(exc));
}

}  // namespace rt
