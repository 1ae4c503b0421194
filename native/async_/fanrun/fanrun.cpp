// orbex.async_.fanrun: one callable, or a list of them, run in parallel in
// forked children, with results and failures collected in child order.
#include "async_/fanrun/tied_fork.hpp"
#include "async_/fanrun/result_pipe.hpp"
#include "runtime/builtins.hpp"
#include "runtime/flow.hpp"
#include "runtime/klass.hpp"
#include "runtime/imports.hpp"
#include "runtime/module.hpp"
#include "runtime/own.hpp"

#include <chrono>
#include <vector>

using rt::Args;
using rt::Function;
using rt::Ref;

namespace {

// ---- class ChildLabor(multiprocessing.Process) -----------------------------

const char* const ChildLabor_doc =
    "Worker process of a parallel call.\n"
    "\n"
    "A subclass of the fork context's multiprocessing Process, customised only\n"
    "for use by Pcall: it runs one target in a forked child and sends the\n"
    "outcome back to the parent as one record on the result queue.";

// def __init__(self, index, queue, *args, **kwargs):
//     super().__init__(*args, **kwargs)
//     self._index = index
//     self._queue = queue
//     target = self._target
//     if isinstance(target, functools.partial):
//         target = target.func
//     self._work = ChildWork(str(getattr(target, '__name__', target)), str(self._args), str(self._kwargs))
Ref ChildLabor_init(Function& f, Args& a) {
    PyObject* self = a[0];
    Ref super = rt::call(reinterpret_cast<PyObject*>(&PySuper_Type), rt::free_value(f), self);
    a.call_forwarding(rt::getattr(super, RT_NAME(f, __init__)), {});
    rt::setattr(self, RT_NAME(f, _index), a[1]);
    rt::setattr(self, RT_NAME(f, _queue), a[2]);
    Ref target = rt::getattr(self, RT_NAME(f, _target));
    Ref partial = rt::getattr(rt::global(f, RT_NAME(f, functools)), RT_NAME(f, partial));
    if (rt::builtin::isinstance(f, target, partial)) target = rt::getattr(target, RT_NAME(f, func));
    Ref ChildWork = rt::global(f, RT_NAME(f, ChildWork));
    Ref name = rt::builtin::str(f, rt::builtin::getattr(f, target, RT_NAME(f, __name__), target));
    Ref args = rt::builtin::str(f, rt::getattr(self, RT_NAME(f, _args)));
    Ref kwargs = rt::builtin::str(f, rt::getattr(self, RT_NAME(f, _kwargs)));
    rt::setattr(self, RT_NAME(f, _work), rt::call(ChildWork, name, args, kwargs));
    return rt::none();
}
constexpr rt::FuncDef ChildLabor_init_def = RT_DEF("__init__", "ChildLabor.__init__", "self, index, queue, *args, **kwargs",
    "Create the worker of one parallel instance.\n"
    "\n"
    ":param index: the child's integer order among the parallel instances,\n"
    "    counted from 0; the first item of the record the child sends.\n"
    ":param queue: the queue that pipes results back to the parent.\n"
    ":param args: passed on to the multiprocessing Process initialiser\n"
    "    (target=, args=, kwargs=, ...).",
    ChildLabor_init).with_class_cell().assigns("_index, _queue, _work");

// def _get_current_steps(steps):
//     if not steps.steps:
//         return steps
//     if not isinstance(steps.steps[-1].steps, list):
//         return steps
//     return _get_current_steps(steps.steps[-1])
// The tail call runs as a loop, bounded like the recursion it stands for:
// a cyclic chain of steps ends in RecursionError, not in a stack overflow.
Ref get_current_steps(Function& f, Args& a) {
    Ref steps = Ref::newref(a[0]);
    Ref minus_one = rt::integer(-1);
    for (int depth = 1;; depth++) {
        if (!rt::truth(rt::getattr(steps, RT_NAME(f, steps)))) return steps;
        Ref last = rt::getitem(rt::getattr(steps, RT_NAME(f, steps)), minus_one);
        if (!rt::builtin::isinstance(f, rt::getattr(last, RT_NAME(f, steps)), rt::global(f, RT_NAME(f, list))))
            return steps;
        if (depth >= Py_GetRecursionLimit()) rt::raise_new(PyExc_RecursionError, "maximum recursion depth exceeded");
        steps = rt::getitem(rt::getattr(steps, RT_NAME(f, steps)), minus_one);
    }
}
constexpr rt::FuncDef get_current_steps_def =
    RT_DEF("_get_current_steps", "ChildLabor._get_steps.<locals>._get_current_steps", "steps",
           "Recursively grab the latest non-finished step to branch off.", get_current_steps)
        .closing_over("_get_current_steps");

// def _get_steps(self):
//     def _get_current_steps(steps):
//         if not steps.steps:
//             return steps
//         if not isinstance(steps.steps[-1].steps, list):
//             return steps
//         return _get_current_steps(steps.steps[-1])
//     for frame in inspect.stack():
//         obj = frame.frame.f_locals.get('self')
//         try:
//             steps = obj.parameters.internal.get('steps')
//             return _get_current_steps(steps)
//         except Exception:
//             pass
//     return None
// When the module's inspect.stack is the standard library's own, the same
// frames are walked without it: inspect.stack() reads the source lines of
// every frame (files, linecache), and only each frame's locals are wanted.

Ref ChildLabor_get_steps(Function& f, Args& a) {
    // The nested def is made once a frame offers steps to descend, not on
    // entry: nothing can tell the two apart, most children of a call find
    // no steps at all, and making it is what a child's first walk paid most
    // for (the pages it touches are copied from the parent). An error in
    // making it still propagates, as from the def outside the try.
    Ref current;
    auto search = [&](rt::Borrowed obj) {
        bool offered = false;
        Ref steps = rt::try_except(
            PyExc_Exception,
            [&] {
                // Most frames' `self` has no `parameters` (or is None): that
                // AttributeError would be discarded, so it is not raised.
                Ref parameters = rt::getattr_optional(obj, RT_NAME(f, parameters));
                if (!parameters) return Ref();
                Ref internal = rt::getattr(parameters, RT_NAME(f, internal));
                Ref found = rt::call_method(internal, RT_NAME(f, get), RT_STR(f, "steps"));
                offered = true;
                return found;
            },
            [](PyObject*) { return Ref(); });
        if (!offered) return Ref();
        if (!current) current = rt::make_function(*f.state, get_current_steps_def, f.globals);
        return rt::try_except(
            PyExc_Exception, [&] { return rt::call(current, steps); }, [](PyObject*) { return Ref(); });
    };
    auto search_frame = [&](rt::Borrowed frame) {
        Ref locals = rt::getattr(frame, RT_NAME(f, f_locals));
        return search(rt::call_method(locals, RT_NAME(f, get), RT_STR(f, "self")));
    };
    Ref stack = rt::getattr(rt::global(f, RT_NAME(f, inspect)), RT_NAME(f, stack));
    if (rt::is_own_python_function(stack.get(), "inspect", "stack")) {
        // What inspect.stack() would list, innermost first: the caller of
        // this method outward, since this method leaves no frame of its own.
        // That frame, innermost, would hold `self`.
        if (Ref found = search(a[0])) return found;
        for (Ref frame = Ref::newref(reinterpret_cast<PyObject*>(PyEval_GetFrame())); frame;
             frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get())))))
            if (Ref found = search_frame(frame)) return found;
        return rt::none();
    }
    Ref records = rt::call(stack);
    if (Ref found = search(a[0])) return found;
    Ref iterator = rt::iter(records);
    while (Ref record = rt::next(iterator))
        if (Ref found = search_frame(rt::getattr(record, RT_NAME(f, frame)))) return found;
    return rt::none();
}
constexpr rt::FuncDef ChildLabor_get_steps_def = RT_DEF("_get_steps", "ChildLabor._get_steps", "self",
    "Attempt to retrieve the test case's steps.\n"
    "\n"
    "Walks the call stack the child inherited from the parent, innermost\n"
    "frame first, for a test harness object that holds steps.\n"
    "\n"
    ":return: the test case's Steps, or None outside a test.",
    ChildLabor_get_steps);

// def run(self):
//     from orbex.tribo.steps import Steps
//     from orbex.tribo.signals import TerminateStepSignal
//     index = self._index
//     steps = self._get_steps()
//     if isinstance(steps, Steps):
//         steps.offset = (int(self._index) + 1) * 1000
//     try:
//         result = (index, True, self._target(*self._args, **self._kwargs))
//     except Exception as e:
//         msg = ("Caught error while executing target in child process-" + str(self._index)
//                + ":\n  target = " + str(self._work.target) + "\n  args = " + str(self._work.args)
//                + "\n  kwargs = " + str(self._work.kwargs) + "\n\n")
//         logger.exception(msg)
//         result = (index, False, ExceptionWithTraceback(e))
//     except TerminateStepSignal as e:
//         result = (index, 2, ExceptionWithTraceback(e))
//     self._queue.put(result)
Ref ChildLabor_run(Function& f, Args& a) {
    PyObject* self = a[0];
    Ref Steps = rt::from_import(f, f.globals, "orbex.tribo.steps", "Steps");
    Ref TerminateStepSignal = rt::from_import(f, f.globals, "orbex.tribo.signals", "TerminateStepSignal");
    Ref index = rt::getattr(self, RT_NAME(f, _index));
    Ref steps = rt::call_method(self, RT_NAME(f, _get_steps));
    if (rt::builtin::isinstance(f, steps, Steps)) {
        Ref number = rt::builtin::int_(f, rt::getattr(self, RT_NAME(f, _index)));
        rt::setattr(steps, RT_NAME(f, offset), rt::mul(rt::add(number, rt::integer(1)), rt::integer(1000)));
    }
    auto record = [&](rt::Borrowed success, rt::Borrowed outcome) {
        return Ref::result_of(PyTuple_Pack(3, index.get(), success.get(), outcome.get()));
    };
    Ref result = rt::try_except_in(
        f, a,
        [&] {
            Ref target = rt::getattr(self, RT_NAME(f, _target));
            Ref args = rt::getattr(self, RT_NAME(f, _args));
            Ref kwargs = rt::getattr(self, RT_NAME(f, _kwargs));
            return record(Py_True, rt::call_unpacking(target, args.get(), {}, kwargs.get()));
        },
        rt::Except{PyExc_Exception,
                   [&](PyObject* e) {
                       auto work = [&](rt::Borrowed name) {
                           return rt::builtin::str(f, rt::getattr(rt::getattr(self, RT_NAME(f, _work)), name));
                       };
                       Ref msg = Ref::newref(RT_STR(f, "Caught error while executing target in child process-"));
                       msg = rt::add(msg, rt::builtin::str(f, rt::getattr(self, RT_NAME(f, _index))));
                       msg = rt::add(msg, RT_STR(f, ":\n  target = "));
                       msg = rt::add(msg, work(RT_NAME(f, target)));
                       msg = rt::add(msg, RT_STR(f, "\n  args = "));
                       msg = rt::add(msg, work(RT_NAME(f, args)));
                       msg = rt::add(msg, RT_STR(f, "\n  kwargs = "));
                       msg = rt::add(msg, work(RT_NAME(f, kwargs)));
                       msg = rt::add(msg, RT_STR(f, "\n\n"));
                       rt::call(rt::getattr(rt::global(f, RT_NAME(f, logger)), RT_NAME(f, exception)), msg);
                       return record(Py_False, rt::call(rt::global(f, RT_NAME(f, ExceptionWithTraceback)), e));
                   }},
        rt::Except{TerminateStepSignal.get(), [&](PyObject* e) {
                       return record(rt::integer(2), rt::call(rt::global(f, RT_NAME(f, ExceptionWithTraceback)), e));
                   }});
    rt::call_method(rt::getattr(self, RT_NAME(f, _queue)), RT_NAME(f, put), result);
    return rt::none();
}
constexpr rt::FuncDef ChildLabor_run_def = RT_DEF("run", "ChildLabor.run", "self",
    "Run the target in the child process.\n"
    "\n"
    "Updates the offset of the test case's steps so that the child continues\n"
    "the step numbering, calls the target, and stores every return or error\n"
    "in the queue as (index, flag, result).",
    ChildLabor_run);

// ---- class Pcall(object) ----------------------------------------------------

const char* const Pcall_doc =
    "Parallel call: run one callable, or a list of callables, in forked child\n"
    "processes, one child per parallel instance.\n"
    "\n"
    ":param targets: one callable run by every child, or a list of callables,\n"
    "    the i-th run by child i.\n"
    ":param timeout: the longest time in seconds the children may run;\n"
    "    None or 0 for no limit.\n"
    ":param cargs: positional arguments common to every child.\n"
    ":param iargs: per-instance positional arguments: item i is the iterable\n"
    "    of extra positional arguments of child i.\n"
    ":param ckwargs: keyword arguments common to every child.\n"
    ":param ikwargs: per-instance keyword arguments: item i is the mapping of\n"
    "    extra keyword arguments of child i.\n"
    ":param varkwargs: any other keyword: a sequence whose item i is that\n"
    "    keyword's value for child i.\n"
    "\n"
    "Rules:\n"
    "    1. The number of parallel instances is the length of the shortest\n"
    "       non-empty instance input (targets list, iargs, ikwargs, varkwargs).\n"
    "    2. Positional arguments are passed in order: the common ones first,\n"
    "       then the child's own.\n"
    "    3. Results come back in child order, whatever order the children\n"
    "       finish in; the failure of the lowest-numbered failed child is\n"
    "       raised in the parent.";

// ---- stopping children -------------------------------------------------------

// What children asked to terminate get before SIGKILL.
constexpr double kGrace = 1.0;

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// def _stop(children, terminate=True):
//     living = [p for p in children if p.is_alive()]
//     if terminate:
//         for p in living:
//             p.terminate()
//     grace_end = _monotonic() + _GRACE
//     try:
//         for p in living:
//             p.join(max(0.0, grace_end - _monotonic()))
//     finally:
//         for p in living:
//             if p.is_alive():
//                 p.kill()
//         for p in living:
//             p.join()
//     return len(living)
// The grace is no time a caller sets, so its clock is a private one, not
// the module's `time`, which callers may replace. A second Ctrl-C during
// the grace cuts it short: the children are killed and reaped all the same.
Py_ssize_t stop(rt::Names n, PyObject* children, bool terminate) {
    std::vector<Ref> living;
    rt::for_each(children, [&](PyObject* p) {
        if (rt::truth(rt::call_method(p, RT_NAME(n, is_alive)))) living.push_back(Ref::newref(p));
    });
    if (terminate)
        for (const Ref& p : living) rt::call_method(p, RT_NAME(n, terminate));
    const double grace_end = monotonic() + kGrace;
    rt::try_finally(
        [&] {
            for (const Ref& p : living) {
                Ref left = Ref::result_of(PyFloat_FromDouble(std::max(0.0, grace_end - monotonic())));
                rt::call_method(p, RT_NAME(n, join), left);
            }
            return rt::none();
        },
        [&] {
            for (const Ref& p : living)
                if (rt::truth(rt::call_method(p, RT_NAME(n, is_alive))))
                    rt::call_method(p, RT_NAME(n, kill));
            for (const Ref& p : living) rt::call_method(p, RT_NAME(n, join));
        });
    return static_cast<Py_ssize_t>(living.size());
}

// def _note_stopped(e, stopped):
//     if stopped == 1:
//         e.add_note("1 child process was still running; it was stopped and reaped before this error was raised")
//     elif stopped > 1:
//         e.add_note(f"{stopped} child processes were still running; they were stopped and reaped before this error was raised")
void note_stopped(rt::Names n, PyObject* e, Py_ssize_t stopped) {
    if (stopped == 1)
        rt::call_method(e, RT_NAME(n, add_note),
                        rt::str("1 child process was still running; it was stopped and reaped before this error was raised"));
    else if (stopped > 1)
        rt::call_method(e, RT_NAME(n, add_note),
                        Ref::result_of(PyUnicode_FromFormat("%zd child processes were still running; they were stopped and "
                                                      "reaped before this error was raised",
                                                      stopped)));
}

// def _note_started(e, count, all):
//     verb = "it was" if count == 1 else "they were"
//     e.add_note(f"{count} of {all} child processes had started; {verb} stopped and reaped before this error was raised")
void note_started(rt::Names n, PyObject* e, Py_ssize_t count, Py_ssize_t all) {
    rt::call_method(e, RT_NAME(n, add_note),
                    Ref::result_of(PyUnicode_FromFormat("%zd of %zd child processes had started; %s stopped and reaped before "
                                                  "this error was raised",
                                                  count, all, count == 1 ? "it was" : "they were")));
}

// @classmethod
// def pcall(cls, *args, **kwargs):
//     parallels = cls(*args, **kwargs)
//     try:
//         parallels.start()
//         parallels.join()
//     except BaseException as e:
//         # Mend: the caller has no handle on the children to stop them with.
//         _note_stopped(e, _stop(parallels._processes))
//         raise
//     return parallels.results
// No child outlives a call that raised, Ctrl-C included: the caller has no
// handle on them to stop them with.
Ref Pcall_pcall(Function& f, Args& a) {
    Ref parallels = a.call_forwarding(a[0], {});
    rt::try_except_raise(
        [&] {
            rt::call_method(parallels, RT_NAME(f, start));
            rt::call_method(parallels, RT_NAME(f, join));
        },
        [&](PyObject* e) { note_stopped(f, e, stop(f, rt::getattr(parallels, RT_NAME(f, _processes)).get(), true)); });
    return rt::getattr(parallels, RT_NAME(f, results));
}
constexpr rt::FuncDef Pcall_pcall_def = RT_DEF("pcall", "Pcall.pcall", "cls, *args, **kwargs",
    "pcall\n"
    "\n"
    "    Shortcut that wraps start() and join(): constructs the parallel call\n"
    "    with the given arguments, blocks, and returns the results of the\n"
    "    parallel calls in the order they were called. If it raises, no child\n"
    "    is left running: the living ones are terminated (killed after a\n"
    "    short grace) and reaped first.",
    Pcall_pcall);

// def __init__(self, targets, timeout=None, cargs=(), iargs=(), ckwargs={}, ikwargs=(), **varkwargs):
//     self.targets = targets
//     self.timeout = timeout
//     self.cargs = cargs
//     self.iargs = list(iargs)
//     self.ckwargs = ckwargs
//     self.ikwargs = list(ikwargs)
//     self.varkwargs = {k: list(v) for k, v in varkwargs.items()}
//     self.results = None
//     self._queue = multiprocessing.SimpleQueue()
//     self._processes = []
//     for index, argument in enumerate(self._build_arguments()):
//         self._processes.append(ChildLabor(index=index, queue=self._queue, **argument))
//     # Mend: what the joins read of this queue is kept for the next join
//     # (one may raise halfway), out of the instance's namespace.
//     _keep_pipe(self, _Pipe(self._queue))
Ref Pcall_init(Function& f, Args& a) {
    PyObject* self = a[0];
    rt::setattr(self, RT_NAME(f, targets), a[1]);
    rt::setattr(self, RT_NAME(f, timeout), a[2]);
    rt::setattr(self, RT_NAME(f, cargs), a[3]);
    rt::setattr(self, RT_NAME(f, iargs), rt::builtin::list(f, a[4]));
    rt::setattr(self, RT_NAME(f, ckwargs), a[5]);
    rt::setattr(self, RT_NAME(f, ikwargs), rt::builtin::list(f, a[6]));
    Ref varkwargs = a.varkw_dict();
    Ref lists = Ref::result_of(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(varkwargs.get(), &pos, &key, &value)) rt::setitem(lists, key, rt::builtin::list(f, value));
    rt::setattr(self, RT_NAME(f, varkwargs), lists);
    rt::setattr(self, RT_NAME(f, results), Py_None);
    rt::setattr(self, RT_NAME(f, _queue),
                rt::call_method(rt::global(f, RT_NAME(f, multiprocessing)), RT_NAME(f, SimpleQueue)));
    rt::setattr(self, RT_NAME(f, _processes), Ref::result_of(PyList_New(0)));
    Ref arguments = rt::call_method(self, RT_NAME(f, _build_arguments));
    rt::for_each(rt::call(rt::global(f, RT_NAME(f, enumerate)), arguments), [&](PyObject* item) {
        auto [number, argument] = rt::unpack<2>(item);
        Ref append = rt::getattr(rt::getattr(self, RT_NAME(f, _processes)), RT_NAME(f, append));
        Ref ChildLabor = rt::global(f, RT_NAME(f, ChildLabor));
        Ref queue = rt::getattr(self, RT_NAME(f, _queue));
        Ref child = rt::call_unpacking(ChildLabor, nullptr, {{RT_NAME(f, index), number}, {RT_NAME(f, queue), queue}},
                                argument.get());
        rt::call(append, child);
    });
    fanrun::keep_pipe(f, self, fanrun::new_pipe(f, rt::getattr(self, RT_NAME(f, _queue))));
    return rt::none();
}
constexpr rt::FuncDef Pcall_init_def = RT_DEF("__init__", "Pcall.__init__",
    "self, targets, timeout=None, cargs=(), iargs=(), ckwargs={}, ikwargs=(), **varkwargs", nullptr, Pcall_init)
    .assigns("targets, timeout, cargs, iargs, ckwargs, ikwargs, varkwargs, results, _queue, _processes");

// @property
// def pids(self):
//     return tuple(p.pid for p in self._processes)
Ref Pcall_pids(Function& f, Args& a) {
    Ref pids = Ref::result_of(PyList_New(0));
    rt::for_each(rt::getattr(a[0], RT_NAME(f, _processes)),
                 [&](PyObject* p) { rt::append(pids, rt::getattr(p, RT_NAME(f, pid))); });
    return rt::builtin::tuple(f, pids);
}
constexpr rt::FuncDef Pcall_pids_def = RT_DEF("pids", "Pcall.pids", "self",
    "pids (property)\n"
    "\n"
    "    The pids of all children, once all children are started.",
    Pcall_pids);

// def start(self):
//     self.starttime = time.time()
//     started = []
//     try:
//         with managed_handlers.tasklog.consolidate_next_forked_logfile():
//             for p in self._processes:
//                 # Mend: a Ctrl-C waits until p is tracked; p dies with this process.
//                 with _TiedFork():
//                     p.start()
//                     started.append(p)
//         # Mend: the queue reads as ended once the last child is gone.
//         if _owns_queue(self):
//             self._queue._writer.close()
//     except BaseException as e:
//         # Mend: no child the caller cannot reach is left running.
//         if started:
//             _stop(started)
//             _note_started(e, len(started), len(self._processes))
//         raise
// Once every child holds its copy of the write end of the queue this Pcall
// made, the parent drops its own: the queue then reads as ended when the
// last child is gone, and the parent keeps one descriptor less. A queue
// the caller put in `_queue` is theirs, and left alone.
Ref Pcall_start(Function& f, Args& a) {
    PyObject* self = a[0];
    rt::setattr(self, RT_NAME(f, starttime), rt::call_method(rt::global(f, RT_NAME(f, time)), RT_NAME(f, time)));
    Ref started = Ref::result_of(PyList_New(0));
    rt::try_except_raise(
        [&] {
            Ref tasklog = rt::getattr(rt::global(f, RT_NAME(f, managed_handlers)), RT_NAME(f, tasklog));
            Ref manager = rt::call_method(tasklog, RT_NAME(f, consolidate_next_forked_logfile));
            rt::with(f, manager, [&] {
                rt::for_each(rt::getattr(self, RT_NAME(f, _processes)), [&](PyObject* p) {
                    {
                        fanrun::TiedFork tied;
                        rt::check(PyErr_CheckSignals());  // a Ctrl-C that came before
                        rt::call_method(p, RT_NAME(f, start));
                        rt::append(started, p);
                    }
                    rt::check(PyErr_CheckSignals());  // one that came meanwhile
                });
            });
            if (fanrun::owns_queue(f, self))
                rt::call_method(rt::getattr(rt::getattr(self, RT_NAME(f, _queue)), RT_NAME(f, _writer)), RT_NAME(f, close));
        },
        [&](PyObject* e) {
            if (const Py_ssize_t count = PyList_GET_SIZE(started.get())) {
                stop(f, started.get(), true);
                note_started(f, e, count, rt::len(rt::getattr(self, RT_NAME(f, _processes))));
            }
        });
    return rt::none();
}
constexpr rt::FuncDef Pcall_start_def = RT_DEF("start", "Pcall.start", "self",
    "start\n"
    "\n"
    "    Starts all child worker processes.",
    Pcall_start).assigns("starttime");

// def _past_deadline(self):
//     return self.timeout and time.time() > self.timeout + self.starttime
bool past_deadline(Function& f, PyObject* self) {
    if (!rt::truth(rt::getattr(self, RT_NAME(f, timeout)))) return false;
    Ref now = rt::call_method(rt::global(f, RT_NAME(f, time)), RT_NAME(f, time));
    Ref deadline = rt::add(rt::getattr(self, RT_NAME(f, timeout)), rt::getattr(self, RT_NAME(f, starttime)));
    return rt::truth(rt::gt(now, deadline));
}

// def _any_alive(self):
//     for p in self._processes:
//         if p.is_alive():
//             return True
//     return False
bool any_alive(rt::Names n, PyObject* self) {
    Ref iterator = rt::iter(rt::getattr(self, RT_NAME(n, _processes)));
    while (Ref p = rt::next(iterator))
        if (rt::truth(rt::call_method(p, RT_NAME(n, is_alive)))) return true;
    return false;
}

// def _timed_out(self):
//     extended_msg = ["    PID-{p.pid}: target={p._work.target}, args={p._work.args}, kwargs={p._work.kwargs}".format(p=p)
//                     for p in self.livings]
//     self.terminate()
//     _stop(self._processes, terminate=False)
//     logger.error("The following processes are still running after {timeout} seconds:\n{extended_msg}\n".format(
//         timeout=self.timeout, extended_msg="\n".join(extended_msg)))
//     raise TimeoutError("Not all child processes finished running.")
// The time-out path of join. A child that ignores the terminate request is killed after the grace,
// and every child is reaped, before the caller hears of the time-out.
[[noreturn]] void timed_out(Function& f, PyObject* self) {
    Ref lines = Ref::result_of(PyList_New(0));
    rt::for_each(rt::getattr(self, RT_NAME(f, livings)), [&](PyObject* p) {
        Ref format = rt::getattr(
            RT_STR(f, "    PID-{p.pid}: target={p._work.target}, args={p._work.args}, kwargs={p._work.kwargs}"),
            RT_NAME(f, format));
        rt::append(lines, rt::call_with_kwnames(format, {p}, RT_KWNAMES(f, "p")));
    });
    rt::call_method(self, RT_NAME(f, terminate));
    stop(f, rt::getattr(self, RT_NAME(f, _processes)).get(), false);
    Ref error = rt::getattr(rt::global(f, RT_NAME(f, logger)), RT_NAME(f, error));
    Ref format = rt::getattr(
        RT_STR(f, "The following processes are still running after {timeout} seconds:\n{extended_msg}\n"), RT_NAME(f, format));
    Ref timeout = rt::getattr(self, RT_NAME(f, timeout));
    Ref joined = Ref::result_of(PyUnicode_Join(RT_STR(f, "\n"), lines.get()));
    rt::call(error, rt::call_with_kwnames(format, {timeout, joined}, RT_KWNAMES(f, "timeout", "extended_msg")));
    Ref exc = rt::call(rt::global(f, RT_NAME(f, TimeoutError)), RT_STR(f, "Not all child processes finished running."));
    rt::raise(exc);
}

// The decoding error that stands for the missing record of the child with
// this index: one read from a record headed by that index, else one whose
// index could not be read or names no child.
// def _decoding_error(self, undecodable, index):
//     for i, e in undecodable:
//         if i is not None and i == index:
//             return e
//     indexes = [p._index for p in self._processes]
//     for i, e in undecodable:
//         if i is None or i not in indexes:
//             return e
//     return None
Ref decoding_error(rt::Names n, PyObject* self, PyObject* undecodable, PyObject* index) {
    if (PyList_GET_SIZE(undecodable) == 0) return Ref();
    Ref found;
    rt::for_each(undecodable, [&](PyObject* entry) {
        if (found) return;
        auto [i, e] = rt::unpack<2>(entry);
        if (i.get() != Py_None && rt::truth(rt::eq(i, index))) found = e;
    });
    if (found) return found;
    Ref indexes = Ref::result_of(PyList_New(0));
    rt::for_each(rt::getattr(self, RT_NAME(n, _processes)), [&](PyObject* p) {
        rt::append(indexes, rt::getattr(p, RT_NAME(n, _index)));
    });
    rt::for_each(undecodable, [&](PyObject* entry) {
        if (found) return;
        auto [i, e] = rt::unpack<2>(entry);
        if (i.get() == Py_None) {
            found = e;
            return;
        }
        if (!rt::contains(indexes, i)) found = e;
    });
    return found;
}

// The error that stands for the record a child never sent: it ended
// (killed, crashed, exited, or its result could not be pickled) without
// one, or the one it sent could not be decoded, which is then the cause.
// def _missing_record(child, cause):
//     index, exitcode, work = child._index, child.exitcode, child._work
//     raise RuntimeError(f"Child process-{index} ended without sending a result (exit code {exitcode}):"
//                        f"\n  target = {work.target}\n  args = {work.args}\n  kwargs = {work.kwargs}") from cause
[[noreturn]] void missing_record(Function& f, PyObject* child, Ref cause) {
    rt::Names n = f;
    Ref index = rt::getattr(child, RT_NAME(n, _index));
    Ref exitcode = rt::getattr(child, RT_NAME(n, exitcode));
    Ref work = rt::getattr(child, RT_NAME(n, _work));
    Ref message = Ref::result_of(PyUnicode_FromFormat(
        "Child process-%S ended without sending a result (exit code %S):\n  target = %S\n  args = %S\n  kwargs = %S",
        index.get(), exitcode.get(), rt::getattr(work, RT_NAME(n, target)).get(), rt::getattr(work, RT_NAME(n, args)).get(),
        rt::getattr(work, RT_NAME(n, kwargs)).get()));
    Ref exc = rt::call(rt::global(f, RT_NAME(f, RuntimeError)), message);
    PyException_SetCause(exc.get(), cause.release());  // `from None` too: the context is suppressed
    rt::raise(exc);
}

// def join(self):
//     incoming = _ResultCollector(self, _past_deadline)
//     while _any_alive(self):
//         incoming.drain(True)
//         if incoming.ended:
//             break
//         incoming.sleep()
//         if _past_deadline(self):
//             _timed_out(self)
//     self.stoptime = time.time()
//     incoming.drain(False)
//     for p in self._processes:
//         p.join()
//     records, undecodable = incoming.consume()
//     # Mend: the first record of each child counts, in child order; results
//     # need not be orderable, and a child without one is an error, not a gap.
//     by_index = {}
//     for i, success, result in records:
//         by_index.setdefault(i, (success, result))
//         incoming.note_consumed(i)
//     results = []
//     for p in self._processes:
//         index = p._index
//         if index not in by_index:
//             if incoming.consumed(index):
//                 continue
//             _missing_record(p, _decoding_error(self, undecodable, index))
//         success, result = by_index[index]
//         if success == 2:
//             from orbex.tribo.signals import TriboStepFailedSignal
//             raise TriboStepFailedSignal(result)
//         if not success:
//             raise result
//         results.append(result)
//     self.results = tuple(results)
Ref Pcall_join(Function& f, Args& a) {
    PyObject* self = a[0];
    fanrun::ResultCollector incoming(f, self, past_deadline);
    while (any_alive(f, self)) {
        incoming.drain(true);
        if (incoming.ended()) break;
        incoming.sleep();
        if (past_deadline(f, self)) timed_out(f, self);
    }
    rt::setattr(self, RT_NAME(f, stoptime), rt::call_method(rt::global(f, RT_NAME(f, time)), RT_NAME(f, time)));
    incoming.drain(false);
    rt::for_each(rt::getattr(self, RT_NAME(f, _processes)), [&](PyObject* p) { rt::call_method(p, RT_NAME(f, join)); });

    auto [records, undecodable] = incoming.consume();
    Ref by_index = Ref::result_of(PyDict_New());
    rt::for_each(records, [&](PyObject* record) {
        auto [i, success, result] = rt::unpack<3>(record);
        Ref pair = Ref::result_of(PyTuple_Pack(2, success.get(), result.get()));
        rt::setdefault(by_index, i, pair);
        incoming.note_consumed(i.get());
    });
    Ref results = Ref::result_of(PyList_New(0));
    rt::for_each(rt::getattr(self, RT_NAME(f, _processes)), [&](PyObject* p) {
        PyObject* pair;
        Ref index = rt::getattr(p, RT_NAME(f, _index));
        if (rt::compat::dict_get_ref(by_index.get(), index.get(), &pair) < 0) rt::propagate();
        if (pair == nullptr) {
            if (incoming.consumed(index.get())) return;  // collected by an earlier join
            missing_record(f, p, decoding_error(f, self, undecodable.get(), index.get()));
        }
        auto [success, result] = rt::unpack<2>(Ref::steal(pair));
        if (rt::truth(rt::eq(success, rt::integer(2)))) {
            Ref signal = rt::from_import(f, f.globals, "orbex.tribo.signals", "TriboStepFailedSignal");
            rt::raise(rt::call(signal, result));
        }
        if (!rt::truth(success)) rt::raise(result);
        rt::append(results, result);
    });
    rt::setattr(self, RT_NAME(f, results), rt::builtin::tuple(f, results));
    return rt::none();
}
constexpr rt::FuncDef Pcall_join_def = RT_DEF("join", "Pcall.join", "self",
    "join\n"
    "\n"
    "    Blocks the current process until the time limit is reached or all\n"
    "    children have finished, collects the children's results and sets\n"
    "    them in `results`, in child order, afterwards. An exception raised\n"
    "    in a child is re-thrown here (that of the lowest-numbered failed\n"
    "    child); a child that ended without sending a result, or sent one\n"
    "    that cannot be decoded, is reported as a RuntimeError naming it.\n"
    "    Records read by a join that raised (Ctrl-C, an alarm) are kept for\n"
    "    the next join; a child whose record an earlier join collected adds\n"
    "    nothing.\n"
    "    Past the time limit the children still running are terminated,\n"
    "    killed after a short grace if need be, and reaped, and TimeoutError\n"
    "    is raised.",
    Pcall_join).assigns("stoptime, results");

// def terminate(self):
//     for p in self._processes:
//         p.terminate()
Ref Pcall_terminate(Function& f, Args& a) {
    rt::for_each(rt::getattr(a[0], RT_NAME(f, _processes)), [&](PyObject* p) { rt::call_method(p, RT_NAME(f, terminate)); });
    return rt::none();
}
constexpr rt::FuncDef Pcall_terminate_def = RT_DEF("terminate", "Pcall.terminate", "self",
    "terminate\n"
    "\n"
    "    Terminates all child processes. Note that this may take a moment to\n"
    "    take effect.",
    Pcall_terminate);

// def kill(self):
//     for p in self._processes:
//         # Mend: an ended child no longer owns its pid; another process may.
//         if p.exitcode is None:
//             os.kill(p.pid, signal.SIGKILL)
// A child that has ended no longer owns its pid, which may already belong
// to another process: only children still running are signalled.
Ref Pcall_kill(Function& f, Args& a) {
    rt::for_each(rt::getattr(a[0], RT_NAME(f, _processes)), [&](PyObject* p) {
        if (rt::getattr(p, RT_NAME(f, exitcode)).get() != Py_None) return;
        Ref kill = rt::getattr(rt::global(f, RT_NAME(f, os)), RT_NAME(f, kill));
        Ref pid = rt::getattr(p, RT_NAME(f, pid));
        Ref sigkill = rt::getattr(rt::global(f, RT_NAME(f, signal)), RT_NAME(f, SIGKILL));
        rt::call(kill, pid, sigkill);
    });
    return rt::none();
}
constexpr rt::FuncDef Pcall_kill_def = RT_DEF("kill", "Pcall.kill", "self",
    "kill\n"
    "\n"
    "    Kills all child processes that are still running with SIGKILL.",
    Pcall_kill);

// @property
// def livings(self):
//     return tuple(p for p in self._processes if p.is_alive())
Ref Pcall_livings(Function& f, Args& a) {
    Ref alive = Ref::result_of(PyList_New(0));
    rt::for_each(rt::getattr(a[0], RT_NAME(f, _processes)), [&](PyObject* p) {
        if (rt::truth(rt::call_method(p, RT_NAME(f, is_alive)))) rt::append(alive, p);
    });
    return rt::builtin::tuple(f, alive);
}
constexpr rt::FuncDef Pcall_livings_def = RT_DEF("livings", "Pcall.livings", "self",
    "livings (property)\n"
    "\n"
    "    All child processes currently alive.",
    Pcall_livings);

// def _build_arguments(self):
//     if callable(self.targets):
//         lengths = [len(self.iargs), len(self.ikwargs)] + [len(v) for v in self.varkwargs.values()]
//         iterations = min([n for n in lengths if n] or [1])
//     else:
//         lengths = [len(self.targets), len(self.iargs), len(self.ikwargs)] + [len(v) for v in self.varkwargs.values()]
//         iterations = min([n for n in lengths if n])
//     targets = itertools.repeat(self.targets) if callable(self.targets) else iter(self.targets)
//     arguments = []
//     for i in range(iterations):
//         args = tuple(self.cargs)
//         if self.iargs:
//             args = args + tuple(self.iargs[i])
//         kwargs = self.ckwargs.copy()
//         if self.ikwargs:
//             kwargs.update(self.ikwargs[i])
//         for k, v in self.varkwargs.items():
//             kwargs[k] = v[i]
//         argument = {}
//         argument["target"] = next(targets)
//         argument["args"] = args
//         argument["kwargs"] = kwargs
//         arguments.append(argument)
//     return arguments
Ref Pcall_build_arguments(Function& f, Args& a) {
    PyObject* self = a[0];
    const bool single = rt::builtin::callable(f, rt::getattr(self, RT_NAME(f, targets)));
    Ref lengths = Ref::result_of(PyList_New(0));
    auto add_length = [&](rt::Borrowed obj) {
        Ref n = rt::builtin::len(f, obj);
        if (rt::truth(n)) rt::append(lengths, n);
    };
    if (!single) add_length(rt::getattr(self, RT_NAME(f, targets)));
    add_length(rt::getattr(self, RT_NAME(f, iargs)));
    add_length(rt::getattr(self, RT_NAME(f, ikwargs)));
    rt::for_each(rt::call_method(rt::getattr(self, RT_NAME(f, varkwargs)), RT_NAME(f, values)), add_length);
    if (single && PyList_GET_SIZE(lengths.get()) == 0) rt::append(lengths, rt::integer(1));
    Ref iterations = rt::call(rt::global(f, RT_NAME(f, min)), lengths);

    Ref targets = rt::builtin::callable(f, rt::getattr(self, RT_NAME(f, targets)))
                      ? rt::call_method(rt::global(f, RT_NAME(f, itertools)), RT_NAME(f, repeat),
                                        rt::getattr(self, RT_NAME(f, targets)))
                      : rt::builtin::iter(f, rt::getattr(self, RT_NAME(f, targets)));
    Ref arguments = Ref::result_of(PyList_New(0));
    rt::for_each(rt::call(rt::global(f, RT_NAME(f, range)), iterations), [&](PyObject* i) {
        Ref args = rt::builtin::tuple(f, rt::getattr(self, RT_NAME(f, cargs)));
        if (rt::truth(rt::getattr(self, RT_NAME(f, iargs)))) {
            Ref own = rt::builtin::tuple(f, rt::getitem(rt::getattr(self, RT_NAME(f, iargs)), i));
            args = rt::add(args, own);
        }
        Ref kwargs = rt::call_method(rt::getattr(self, RT_NAME(f, ckwargs)), RT_NAME(f, copy));
        if (rt::truth(rt::getattr(self, RT_NAME(f, ikwargs)))) {
            rt::call_method(kwargs, RT_NAME(f, update), rt::getitem(rt::getattr(self, RT_NAME(f, ikwargs)), i));
        }
        rt::for_each(rt::call_method(rt::getattr(self, RT_NAME(f, varkwargs)), RT_NAME(f, items)), [&](PyObject* item) {
            auto [k, v] = rt::unpack<2>(item);
            rt::setitem(kwargs, k, rt::getitem(v, i));
        });
        Ref argument = Ref::result_of(PyDict_New());
        rt::setitem(argument, RT_STR(f, "target"), rt::builtin::next(f, targets));
        rt::setitem(argument, RT_STR(f, "args"), args);
        rt::setitem(argument, RT_STR(f, "kwargs"), kwargs);
        rt::append(arguments, argument);
    });
    return arguments;
}
constexpr rt::FuncDef Pcall_build_arguments_def = RT_DEF("_build_arguments", "Pcall._build_arguments", "self",
    "_build_arguments\n"
    "\n"
    "    Internal: builds the arguments of each child from the user inputs,\n"
    "    combining the common and per-instance arguments and keyword\n"
    "    arguments. Returns one dict per child, in child order, with the\n"
    "    keys \"target\", \"args\" and \"kwargs\".",
    Pcall_build_arguments);

// ---- module body ------------------------------------------------------------

void fanrun_body(rt::ModuleBody& m) {
    PyObject* g = m.globals();

    m.bind("os", rt::import_name(m, g, "os", nullptr, 0, g));
    m.bind("time", rt::import_name(m, g, "time", nullptr, 0, g));
    m.bind("signal", rt::import_name(m, g, "signal", nullptr, 0, g));
    m.bind("logging", rt::import_name(m, g, "logging", nullptr, 0, g));
    m.bind("inspect", rt::import_name(m, g, "inspect", nullptr, 0, g));
    m.bind("itertools", rt::import_name(m, g, "itertools", nullptr, 0, g));
    m.bind("functools", rt::import_name(m, g, "functools", nullptr, 0, g));
    m.bind("namedtuple", rt::from_import(m, g, "collections", "namedtuple", 0, g));
    m.bind("ExceptionWithTraceback", rt::from_import(m, g, "exceptions", "ExceptionWithTraceback", 1, g));
    m.bind("managed_handlers", rt::from_import(m, g, "orbex.log", "managed_handlers", 0, g));
    m.bind("multiprocessing",
           rt::call_method(rt::call(m.global(RT_NAME(m, __import__)), RT_STR(m, "multiprocessing")), RT_NAME(m, get_context),
                           RT_STR(m, "fork")));
    m.bind("__pcall_infra__", rt::boolean(true));
    m.bind("logger", rt::call(rt::getattr(m.global(RT_NAME(m, logging)), RT_NAME(m, getLogger)),
                              m.global(RT_NAME(m, __name__))));
    {
        // namedtuple() names its class's module after the calling frame,
        // and a native module body has none: name it explicitly.
        Ref fields = Ref::result_of(Py_BuildValue("[sss]", "target", "args", "kwargs"));
        m.bind("ChildWork", rt::call_with_kwnames(m.global(RT_NAME(m, namedtuple)),
                                        {RT_STR(m, "ChildWork"), fields, m.global(RT_NAME(m, __name__))},
                                        RT_KWNAMES(m, "module")));
    }
    {
        Ref Process = rt::getattr(m.global(RT_NAME(m, multiprocessing)), RT_NAME(m, Process));
        rt::ClassBuilder c(m, "ChildLabor", {Process}, ChildLabor_doc);
        c.method(ChildLabor_init_def);
        c.method(ChildLabor_get_steps_def);
        c.method(ChildLabor_run_def);
        m.bind("ChildLabor", c.build());
    }
    {
        rt::ClassBuilder c(m, "Pcall", {reinterpret_cast<PyObject*>(&PyBaseObject_Type)}, Pcall_doc);
        c.classmethod(Pcall_pcall_def);
        c.method(Pcall_init_def);
        c.property(Pcall_pids_def);
        c.method(Pcall_start_def);
        c.method(Pcall_join_def);
        c.method(Pcall_terminate_def);
        c.method(Pcall_kill_def);
        c.property(Pcall_livings_def);
        c.method(Pcall_build_arguments_def);
        m.bind("Pcall", c.build());
    }
    m.own_state<fanrun::FanrunState>().pipes = Ref::result_of(PyDict_New());
}

}  // namespace

RT_MODULE(fanrun, fanrun::FanrunState, fanrun_body)
