// orbex.async_.fanrun: one callable, or a list of them, run in parallel in
// forked children, with results and failures collected in child order.
#include "runtime/klass.hpp"
#include "runtime/module.hpp"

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
    Ref super = rt::call(reinterpret_cast<PyObject*>(&PySuper_Type), f.closure, self);
    a.call_star(rt::getattr(super, RT_NAME(__init__)), {});
    rt::setattr(self, RT_NAME(_index), a[1]);
    rt::setattr(self, RT_NAME(_queue), a[2]);
    Ref target = rt::getattr(self, RT_NAME(_target));
    Ref partial = rt::getattr(rt::global(f, RT_NAME(functools)), RT_NAME(partial));
    if (rt::isinstance(target, partial)) target = rt::getattr(target, RT_NAME(func));
    Ref ChildWork = rt::global(f, RT_NAME(ChildWork));
    Ref name = rt::str(rt::getattr(target, RT_NAME(__name__), target));
    Ref args = rt::str(rt::getattr(self, RT_NAME(_args)));
    Ref kwargs = rt::str(rt::getattr(self, RT_NAME(_kwargs)));
    rt::setattr(self, RT_NAME(_work), rt::call(ChildWork, name.get(), args.get(), kwargs.get()));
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
    ChildLabor_init).with_class_cell();

// def _get_current_steps(steps):
//     if not steps.steps:
//         return steps
//     if not isinstance(steps.steps[-1].steps, list):
//         return steps
//     return _get_current_steps(steps.steps[-1])
// The tail call runs as a loop, bounded like the recursion it stands for:
// a cyclic chain of steps ends in RecursionError, not in a stack overflow.
Ref get_current_steps(Function&, Args& a) {
    Ref steps = Ref::borrow(a[0]);
    Ref minus_one = rt::integer(-1);
    for (int depth = 1;; depth++) {
        if (!rt::truth(rt::getattr(steps, RT_NAME(steps)))) return steps;
        Ref last = rt::getitem(rt::getattr(steps, RT_NAME(steps)), minus_one);
        if (!rt::isinstance(rt::getattr(last, RT_NAME(steps)), reinterpret_cast<PyObject*>(&PyList_Type))) return steps;
        if (depth >= Py_GetRecursionLimit()) rt::raise_new(PyExc_RecursionError, "maximum recursion depth exceeded");
        steps = rt::getitem(rt::getattr(steps, RT_NAME(steps)), minus_one);
    }
}
constexpr rt::FuncDef get_current_steps_def =
    RT_DEF("_get_current_steps", "ChildLabor._get_steps.<locals>._get_current_steps", "steps",
           "Recursively grab the latest non-finished step to branch off.", get_current_steps)
        .inner("_get_current_steps");

// def _get_steps(self):
//     def _get_current_steps(steps): ...
//     for frame in inspect.stack():
//         obj = frame.frame.f_locals.get('self')
//         try:
//             steps = obj.parameters.internal.get('steps')
//             return _get_current_steps(steps)
//         except Exception:
//             pass
//     return None
Ref ChildLabor_get_steps(Function& f, Args& a) {
    Ref current = rt::make_function(get_current_steps_def, f.globals);
    auto search = [&](rt::Obj obj) {
        return rt::try_except(
            PyExc_Exception,
            [&] {
                Ref internal = rt::getattr(rt::getattr(obj, RT_NAME(parameters)), RT_NAME(internal));
                Ref steps = rt::call_method(internal, RT_NAME(get), RT_STR("steps"));
                return rt::call(current, steps.get());
            },
            [](PyObject*) { return Ref(); });
    };
    Ref stack = rt::call_method(rt::global(f, RT_NAME(inspect)), RT_NAME(stack));
    // This method leaves no frame on the stack; its own frame, innermost,
    // would hold `self`.
    if (Ref found = search(a[0])) return found;
    Ref iterator = rt::iter(stack);
    while (Ref frame = rt::next(iterator)) {
        Ref locals = rt::getattr(rt::getattr(frame, RT_NAME(frame)), RT_NAME(f_locals));
        Ref obj = rt::call_method(locals, RT_NAME(get), RT_STR("self"));
        if (Ref found = search(obj)) return found;
    }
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
//     result = (self._index,)
//     steps = self._get_steps()
//     if isinstance(steps, Steps):
//         steps.offset = (int(self._index) + 1) * 1000
//     try:
//         result += (True, self._target(*self._args, **self._kwargs))
//     except Exception as e:
//         msg = ("Caught error while executing target in child process-" + str(self._index)
//                + ":\n  target = " + str(self._work.target) + "\n  args = " + str(self._work.args)
//                + "\n  kwargs = " + str(self._work.kwargs) + "\n\n")
//         logger.exception(msg)
//         result += (False, ExceptionWithTraceback(e))
//     except TerminateStepSignal as e:
//         result += (2, ExceptionWithTraceback(e))
//     self._queue.put(result)
Ref ChildLabor_run(Function& f, Args& a) {
    PyObject* self = a[0];
    Ref Steps = rt::from_import(f.globals, "orbex.tribo.steps", "Steps");
    Ref TerminateStepSignal = rt::from_import(f.globals, "orbex.tribo.signals", "TerminateStepSignal");
    Ref index = rt::getattr(self, RT_NAME(_index));
    Ref steps = rt::call_method(self, RT_NAME(_get_steps));
    if (rt::isinstance(steps, Steps)) {
        Ref number = Ref::own(PyNumber_Long(rt::getattr(self, RT_NAME(_index)).get()));
        Ref offset = Ref::own(PyNumber_Multiply(Ref::own(PyNumber_Add(number.get(), rt::integer(1).get())).get(),
                                                rt::integer(1000).get()));
        rt::setattr(steps, RT_NAME(offset), offset);
    }
    Ref success, outcome;
    try {
        Ref target = rt::getattr(self, RT_NAME(_target));
        Ref args = rt::getattr(self, RT_NAME(_args));
        Ref kwargs = rt::getattr(self, RT_NAME(_kwargs));
        outcome = rt::call_ex(target, args.get(), {}, kwargs.get());
        success = rt::boolean(true);
    } catch (rt::Error&) {
        const bool is_exception = PyErr_ExceptionMatches(PyExc_Exception);
        if (!is_exception && !PyErr_ExceptionMatches(TerminateStepSignal.get())) throw;
        rt::add_traceback(f, a);
        Ref e = rt::fetch_exception();
        rt::Handling handling(e);
        if (is_exception) {
            Ref message = rt::str("Caught error while executing target in child process-");
            auto append = [&](rt::Obj text) {
                message = Ref::own(PyUnicode_Concat(message.get(), text));
            };
            append(rt::str(rt::getattr(self, RT_NAME(_index))));
            append(RT_STR(":\n  target = "));
            append(rt::str(rt::getattr(rt::getattr(self, RT_NAME(_work)), RT_NAME(target))));
            append(RT_STR("\n  args = "));
            append(rt::str(rt::getattr(rt::getattr(self, RT_NAME(_work)), RT_NAME(args))));
            append(RT_STR("\n  kwargs = "));
            append(rt::str(rt::getattr(rt::getattr(self, RT_NAME(_work)), RT_NAME(kwargs))));
            append(RT_STR("\n\n"));
            Ref exception = rt::getattr(rt::global(f, RT_NAME(logger)), RT_NAME(exception));
            rt::call(exception, message.get());
            success = rt::boolean(false);
        } else {
            success = rt::integer(2);
        }
        outcome = rt::call(rt::global(f, RT_NAME(ExceptionWithTraceback)), e.get());
    }
    Ref result = Ref::own(PyTuple_Pack(3, index.get(), success.get(), outcome.get()));
    rt::call_method(rt::getattr(self, RT_NAME(_queue)), RT_NAME(put), result.get());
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

// @classmethod
// def pcall(cls, *args, **kwargs):
//     parallels = cls(*args, **kwargs)
//     parallels.start()
//     parallels.join()
//     return parallels.results
Ref Pcall_pcall(Function&, Args& a) {
    Ref parallels = a.call_star(a[0], {});
    rt::call_method(parallels, RT_NAME(start));
    rt::call_method(parallels, RT_NAME(join));
    return rt::getattr(parallels, RT_NAME(results));
}
constexpr rt::FuncDef Pcall_pcall_def = RT_DEF("pcall", "Pcall.pcall", "cls, *args, **kwargs",
    "pcall\n"
    "\n"
    "    Shortcut that wraps start() and join(): constructs the parallel call\n"
    "    with the given arguments, blocks, and returns the results of the\n"
    "    parallel calls in the order they were called.",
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
Ref Pcall_init(Function& f, Args& a) {
    PyObject* self = a[0];
    rt::setattr(self, RT_NAME(targets), a[1]);
    rt::setattr(self, RT_NAME(timeout), a[2]);
    rt::setattr(self, RT_NAME(cargs), a[3]);
    rt::setattr(self, RT_NAME(iargs), rt::list(a[4]));
    rt::setattr(self, RT_NAME(ckwargs), a[5]);
    rt::setattr(self, RT_NAME(ikwargs), rt::list(a[6]));
    Ref varkwargs = a.varkw_dict();
    Ref lists = Ref::own(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(varkwargs.get(), &pos, &key, &value)) rt::setitem(lists, key, rt::list(value));
    rt::setattr(self, RT_NAME(varkwargs), lists);
    rt::setattr(self, RT_NAME(results), Py_None);
    rt::setattr(self, RT_NAME(_queue), rt::call_method(rt::global(f, RT_NAME(multiprocessing)), RT_NAME(SimpleQueue)));
    rt::setattr(self, RT_NAME(_processes), Ref::own(PyList_New(0)));
    Ref arguments = rt::call_method(self, RT_NAME(_build_arguments));
    long index = 0;
    rt::for_each(arguments, [&](PyObject* argument) {
        Ref append = rt::getattr(rt::getattr(self, RT_NAME(_processes)), RT_NAME(append));
        Ref ChildLabor = rt::global(f, RT_NAME(ChildLabor));
        Ref number = rt::integer(index++);
        Ref queue = rt::getattr(self, RT_NAME(_queue));
        Ref child = rt::call_ex(ChildLabor, nullptr, {{RT_NAME(index), number}, {RT_NAME(queue), queue}}, argument);
        rt::call(append, child.get());
    });
    return rt::none();
}
constexpr rt::FuncDef Pcall_init_def = RT_DEF("__init__", "Pcall.__init__",
    "self, targets, timeout, cargs, iargs, ckwargs, ikwargs, **varkwargs", nullptr, Pcall_init);

// @property
// def pids(self):
//     return tuple(p.pid for p in self._processes)
Ref Pcall_pids(Function&, Args& a) {
    Ref pids = Ref::own(PyList_New(0));
    rt::for_each(rt::getattr(a[0], RT_NAME(_processes)),
                 [&](PyObject* p) { rt::check(PyList_Append(pids.get(), rt::getattr(p, RT_NAME(pid)).get())); });
    return rt::tuple(pids);
}
constexpr rt::FuncDef Pcall_pids_def = RT_DEF("pids", "Pcall.pids", "self",
    "pids (property)\n"
    "\n"
    "    The pids of all children, once all children are started.",
    Pcall_pids);

// def start(self):
//     self.starttime = time.time()
//     with managed_handlers.tasklog.consolidate_next_forked_logfile():
//         for p in self._processes:
//             p.start()
Ref Pcall_start(Function& f, Args& a) {
    PyObject* self = a[0];
    rt::setattr(self, RT_NAME(starttime), rt::call_method(rt::global(f, RT_NAME(time)), RT_NAME(time)));
    Ref tasklog = rt::getattr(rt::global(f, RT_NAME(managed_handlers)), RT_NAME(tasklog));
    Ref manager = rt::call_method(tasklog, RT_NAME(consolidate_next_forked_logfile));
    rt::with(manager, [&] {
        rt::for_each(rt::getattr(self, RT_NAME(_processes)), [](PyObject* p) { rt::call_method(p, RT_NAME(start)); });
    });
    return rt::none();
}
constexpr rt::FuncDef Pcall_start_def = RT_DEF("start", "Pcall.start", "self",
    "start\n"
    "\n"
    "    Starts all child worker processes.",
    Pcall_start);

// while not self._queue.empty():
//     records.append(self._queue.get())
void drain(PyObject* self, PyObject* records) {
    while (!rt::truth(rt::call_method(rt::getattr(self, RT_NAME(_queue)), RT_NAME(empty)))) {
        rt::check(PyList_Append(records, rt::call_method(rt::getattr(self, RT_NAME(_queue)), RT_NAME(get)).get()));
    }
}

bool any_alive(PyObject* self) {
    Ref iterator = rt::iter(rt::getattr(self, RT_NAME(_processes)));
    while (Ref p = rt::next(iterator))
        if (rt::truth(rt::call_method(p, RT_NAME(is_alive)))) return true;
    return false;
}

// The time-out path of join: report who is still running and give up on
// them.
[[noreturn]] void timed_out(Function& f, PyObject* self) {
    Ref lines = Ref::own(PyList_New(0));
    rt::for_each(rt::getattr(self, RT_NAME(livings)), [&](PyObject* p) {
        Ref format = rt::getattr(
            RT_STR("    PID-{p.pid}: target={p._work.target}, args={p._work.args}, kwargs={p._work.kwargs}"),
            RT_NAME(format));
        rt::check(PyList_Append(lines.get(), rt::call_kw(format, {p}, RT_KWNAMES("p")).get()));
    });
    rt::call_method(self, RT_NAME(terminate));
    Ref error = rt::getattr(rt::global(f, RT_NAME(logger)), RT_NAME(error));
    Ref format = rt::getattr(
        RT_STR("The following processes are still running after {timeout} seconds:\n{extended_msg}\n"), RT_NAME(format));
    Ref timeout = rt::getattr(self, RT_NAME(timeout));
    Ref joined = Ref::own(PyUnicode_Join(RT_STR("\n"), lines.get()));
    rt::call(error, rt::call_kw(format, {timeout, joined}, RT_KWNAMES("timeout", "extended_msg")).get());
    Ref exc = rt::call(PyExc_TimeoutError, RT_STR("Not all child processes finished running."));
    rt::raise(exc);
}

// The record a child sent, or the error that stands for the record a
// child never sent: it ended (killed, crashed, exited, or its result could
// not be pickled) without one.
[[noreturn]] void missing_record(PyObject* child) {
    Ref index = rt::getattr(child, RT_NAME(_index));
    Ref exitcode = rt::getattr(child, RT_NAME(exitcode));
    Ref work = rt::getattr(child, RT_NAME(_work));
    Ref message = Ref::own(PyUnicode_FromFormat(
        "Child process-%S ended without sending a result (exit code %S):\n  target = %S\n  args = %S\n  kwargs = %S",
        index.get(), exitcode.get(), rt::getattr(work, RT_NAME(target)).get(), rt::getattr(work, RT_NAME(args)).get(),
        rt::getattr(work, RT_NAME(kwargs)).get()));
    rt::raise(rt::call(PyExc_RuntimeError, message.get()));
}

// def join(self):
//     records = []
//     while any(p.is_alive() for p in self._processes):
//         <drain>
//         time.sleep(0.25)
//         if self.timeout and time.time() > self.timeout + self.starttime:
//             <time-out path>
//     self.stoptime = time.time()
//     <drain>
//     for p in self._processes:
//         p.join()
//     by_index = {}
//     for i, success, result in records:
//         by_index.setdefault(i, (success, result))
//     results = []
//     for p in self._processes:
//         if p._index not in by_index:
//             raise RuntimeError("Child process-<index> ended without sending a result ...")
//         success, result = by_index[p._index]
//         if success == 2:
//             from orbex.tribo.signals import TriboStepFailedSignal
//             raise TriboStepFailedSignal(result)
//         elif not success:
//             raise result
//         results.append(result)
//     self.results = tuple(results)
Ref Pcall_join(Function& f, Args& a) {
    PyObject* self = a[0];
    Ref records = Ref::own(PyList_New(0));
    Ref quarter = Ref::own(PyFloat_FromDouble(0.25));
    while (any_alive(self)) {
        drain(self, records.get());
        rt::call_method(rt::global(f, RT_NAME(time)), RT_NAME(sleep), quarter.get());
        if (rt::truth(rt::getattr(self, RT_NAME(timeout)))) {
            Ref now = rt::call_method(rt::global(f, RT_NAME(time)), RT_NAME(time));
            Ref deadline = Ref::own(
                PyNumber_Add(rt::getattr(self, RT_NAME(timeout)).get(), rt::getattr(self, RT_NAME(starttime)).get()));
            if (rt::truth(Ref::own(PyObject_RichCompare(now.get(), deadline.get(), Py_GT)))) timed_out(f, self);
        }
    }
    rt::setattr(self, RT_NAME(stoptime), rt::call_method(rt::global(f, RT_NAME(time)), RT_NAME(time)));
    drain(self, records.get());
    rt::for_each(rt::getattr(self, RT_NAME(_processes)), [](PyObject* p) { rt::call_method(p, RT_NAME(join)); });

    Ref by_index = Ref::own(PyDict_New());
    rt::for_each(records, [&](PyObject* record) {
        auto [i, success, result] = rt::unpack<3>(record);
        Ref pair = Ref::own(PyTuple_Pack(2, success.get(), result.get()));
        if (PyDict_SetDefault(by_index.get(), i.get(), pair.get()) == nullptr) rt::fail();  // borrowed
    });
    Ref results = Ref::own(PyList_New(0));
    rt::for_each(rt::getattr(self, RT_NAME(_processes)), [&](PyObject* p) {
        PyObject* pair;
        if (rt::compat::dict_get_ref(by_index.get(), rt::getattr(p, RT_NAME(_index)).get(), &pair) < 0) rt::fail();
        if (pair == nullptr) missing_record(p);
        auto [success, result] = rt::unpack<2>(Ref::steal(pair));
        Ref two = rt::integer(2);
        if (rt::truth(Ref::own(PyObject_RichCompare(success.get(), two.get(), Py_EQ)))) {
            Ref signal = rt::from_import(f.globals, "orbex.tribo.signals", "TriboStepFailedSignal");
            rt::raise(rt::call(signal, result.get()));
        }
        if (!rt::truth(success)) rt::raise(result);
        rt::check(PyList_Append(results.get(), result.get()));
    });
    rt::setattr(self, RT_NAME(results), rt::tuple(results));
    return rt::none();
}
constexpr rt::FuncDef Pcall_join_def = RT_DEF("join", "Pcall.join", "self",
    "join\n"
    "\n"
    "    Blocks the current process until the time limit is reached or all\n"
    "    children have finished, collects the children's results and sets\n"
    "    them in `results`, in child order, afterwards. An exception raised\n"
    "    in a child is re-thrown here (that of the lowest-numbered failed\n"
    "    child); a child that ended without sending a result is reported as\n"
    "    a RuntimeError naming it.",
    Pcall_join);

// def terminate(self):
//     for p in self._processes:
//         p.terminate()
Ref Pcall_terminate(Function&, Args& a) {
    rt::for_each(rt::getattr(a[0], RT_NAME(_processes)), [](PyObject* p) { rt::call_method(p, RT_NAME(terminate)); });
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
//         if p.exitcode is None:
//             os.kill(p.pid, signal.SIGKILL)
// A child that has ended no longer owns its pid, which may already belong
// to another process: only children still running are signalled.
Ref Pcall_kill(Function& f, Args& a) {
    rt::for_each(rt::getattr(a[0], RT_NAME(_processes)), [&](PyObject* p) {
        if (rt::getattr(p, RT_NAME(exitcode)).get() != Py_None) return;
        Ref kill = rt::getattr(rt::global(f, RT_NAME(os)), RT_NAME(kill));
        Ref pid = rt::getattr(p, RT_NAME(pid));
        Ref sigkill = rt::getattr(rt::global(f, RT_NAME(signal)), RT_NAME(SIGKILL));
        rt::call(kill, pid.get(), sigkill.get());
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
Ref Pcall_livings(Function&, Args& a) {
    Ref alive = Ref::own(PyList_New(0));
    rt::for_each(rt::getattr(a[0], RT_NAME(_processes)), [&](PyObject* p) {
        if (rt::truth(rt::call_method(p, RT_NAME(is_alive)))) rt::check(PyList_Append(alive.get(), p));
    });
    return rt::tuple(alive);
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
//         lengths = [len(self.targets), len(self.iargs), len(self.ikwargs)] + [len(v) for v in ...]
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
    const bool single = PyCallable_Check(rt::getattr(self, RT_NAME(targets)).get());
    Ref lengths = Ref::own(PyList_New(0));
    auto add_length = [&](rt::Obj obj) {
        Py_ssize_t n = rt::len(obj);
        if (n != 0) rt::check(PyList_Append(lengths.get(), Ref::own(PyLong_FromSsize_t(n)).get()));
    };
    if (!single) add_length(rt::getattr(self, RT_NAME(targets)));
    add_length(rt::getattr(self, RT_NAME(iargs)));
    add_length(rt::getattr(self, RT_NAME(ikwargs)));
    rt::for_each(rt::call_method(rt::getattr(self, RT_NAME(varkwargs)), RT_NAME(values)), add_length);
    if (single && PyList_GET_SIZE(lengths.get()) == 0) rt::check(PyList_Append(lengths.get(), rt::integer(1).get()));
    const Py_ssize_t iterations = PyLong_AsSsize_t(rt::call(rt::global(f, RT_NAME(min)), lengths).get());
    if (iterations == -1 && PyErr_Occurred()) rt::fail();

    Ref targets = PyCallable_Check(rt::getattr(self, RT_NAME(targets)).get())
                      ? rt::call_method(rt::global(f, RT_NAME(itertools)), RT_NAME(repeat),
                                        rt::getattr(self, RT_NAME(targets)).get())
                      : rt::iter(rt::getattr(self, RT_NAME(targets)));
    Ref arguments = Ref::own(PyList_New(0));
    for (Py_ssize_t n = 0; n < iterations; n++) {
        Ref i = Ref::own(PyLong_FromSsize_t(n));
        Ref args = rt::tuple(rt::getattr(self, RT_NAME(cargs)));
        if (rt::truth(rt::getattr(self, RT_NAME(iargs)))) {
            Ref own = rt::tuple(rt::getitem(rt::getattr(self, RT_NAME(iargs)), i));
            args = Ref::own(PyNumber_Add(args.get(), own.get()));
        }
        Ref kwargs = rt::call_method(rt::getattr(self, RT_NAME(ckwargs)), RT_NAME(copy));
        if (rt::truth(rt::getattr(self, RT_NAME(ikwargs)))) {
            rt::call_method(kwargs, RT_NAME(update), rt::getitem(rt::getattr(self, RT_NAME(ikwargs)), i).get());
        }
        rt::for_each(rt::call_method(rt::getattr(self, RT_NAME(varkwargs)), RT_NAME(items)), [&](PyObject* item) {
            auto [k, v] = rt::unpack<2>(item);
            rt::setitem(kwargs, k, rt::getitem(v, i));
        });
        Ref argument = Ref::own(PyDict_New());
        rt::setitem(argument, RT_STR("target"), rt::next_or_raise(targets));
        rt::setitem(argument, RT_STR("args"), args);
        rt::setitem(argument, RT_STR("kwargs"), kwargs);
        rt::check(PyList_Append(arguments.get(), argument.get()));
    }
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

    m.bind("os", rt::import_name(g, "os", nullptr, 0, g));
    m.bind("time", rt::import_name(g, "time", nullptr, 0, g));
    m.bind("signal", rt::import_name(g, "signal", nullptr, 0, g));
    m.bind("logging", rt::import_name(g, "logging", nullptr, 0, g));
    m.bind("inspect", rt::import_name(g, "inspect", nullptr, 0, g));
    m.bind("itertools", rt::import_name(g, "itertools", nullptr, 0, g));
    m.bind("functools", rt::import_name(g, "functools", nullptr, 0, g));
    m.bind("namedtuple", rt::from_import(g, "collections", "namedtuple", 0, g));
    m.bind("ExceptionWithTraceback", rt::from_import(g, "exceptions", "ExceptionWithTraceback", 1, g));
    m.bind("managed_handlers", rt::from_import(g, "orbex.log", "managed_handlers", 0, g));
    m.bind("multiprocessing",
           rt::call_method(rt::call(m.global(RT_NAME(__import__)), RT_STR("multiprocessing")), RT_NAME(get_context),
                           RT_STR("fork")));
    m.bind("__pcall_infra__", rt::boolean(true));
    m.bind("logger", rt::call(rt::getattr(m.global(RT_NAME(logging)), RT_NAME(getLogger)),
                              m.global(RT_NAME(__name__)).get()));
    {
        // namedtuple() names its class's module after the calling frame,
        // and a native module body has none: name it explicitly.
        Ref fields = Ref::own(Py_BuildValue("[sss]", "target", "args", "kwargs"));
        m.bind("ChildWork", rt::call_kw(m.global(RT_NAME(namedtuple)),
                                        {RT_STR("ChildWork"), fields.get(), m.global(RT_NAME(__name__)).get()},
                                        RT_KWNAMES("module")));
    }
    {
        Ref Process = rt::getattr(m.global(RT_NAME(multiprocessing)), RT_NAME(Process));
        rt::ClassBuilder c(g, "ChildLabor", {Process.get()}, ChildLabor_doc);
        c.method(ChildLabor_init_def);
        c.method(ChildLabor_get_steps_def);
        c.method(ChildLabor_run_def);
        m.bind("ChildLabor", c.build());
    }
    {
        rt::ClassBuilder c(g, "Pcall", {reinterpret_cast<PyObject*>(&PyBaseObject_Type)}, Pcall_doc);
        c.classmethod(Pcall_pcall_def);
        Ref defaults = Ref::own(Py_BuildValue("(O()(){}())", Py_None));
        c.method(Pcall_init_def, {.defaults = defaults.get()});
        c.property(Pcall_pids_def);
        c.method(Pcall_start_def);
        c.method(Pcall_join_def);
        c.method(Pcall_terminate_def);
        c.method(Pcall_kill_def);
        c.property(Pcall_livings_def);
        c.method(Pcall_build_arguments_def);
        m.bind("Pcall", c.build());
    }
}

}  // namespace

RT_MODULE(fanrun, fanrun_body)
