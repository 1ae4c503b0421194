// orbex.async_.fanrun: one callable, or a list of them, run in parallel in
// forked children, with results and failures collected in child order.
#include "runtime/flow.hpp"
#include "runtime/klass.hpp"
#include "runtime/module.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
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
    a.call_star(rt::getattr(super, RT_NAME(f, __init__)), {});
    rt::setattr(self, RT_NAME(f, _index), a[1]);
    rt::setattr(self, RT_NAME(f, _queue), a[2]);
    Ref target = rt::getattr(self, RT_NAME(f, _target));
    Ref partial = rt::getattr(rt::global(f, RT_NAME(f, functools)), RT_NAME(f, partial));
    if (rt::isinstance(target, partial)) target = rt::getattr(target, RT_NAME(f, func));
    Ref ChildWork = rt::global(f, RT_NAME(f, ChildWork));
    Ref name = rt::str(rt::getattr(target, RT_NAME(f, __name__), target));
    Ref args = rt::str(rt::getattr(self, RT_NAME(f, _args)));
    Ref kwargs = rt::str(rt::getattr(self, RT_NAME(f, _kwargs)));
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
    ChildLabor_init).with_class_cell();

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
        if (!rt::isinstance(rt::getattr(last, RT_NAME(f, steps)), reinterpret_cast<PyObject*>(&PyList_Type))) return steps;
        if (depth >= Py_GetRecursionLimit()) rt::raise_new(PyExc_RecursionError, "maximum recursion depth exceeded");
        steps = rt::getitem(rt::getattr(steps, RT_NAME(f, steps)), minus_one);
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
    Ref current = rt::make_function(*f.state, get_current_steps_def, f.globals);
    auto search = [&](rt::Borrowed obj) {
        return rt::try_except(
            PyExc_Exception,
            [&] {
                Ref internal = rt::getattr(rt::getattr(obj, RT_NAME(f, parameters)), RT_NAME(f, internal));
                Ref steps = rt::call_method(internal, RT_NAME(f, get), RT_STR(f, "steps"));
                return rt::call(current, steps);
            },
            [](PyObject*) { return Ref(); });
    };
    Ref stack = rt::call_method(rt::global(f, RT_NAME(f, inspect)), RT_NAME(f, stack));
    // This method leaves no frame on the stack; its own frame, innermost,
    // would hold `self`.
    if (Ref found = search(a[0])) return found;
    Ref iterator = rt::iter(stack);
    while (Ref frame = rt::next(iterator)) {
        Ref locals = rt::getattr(rt::getattr(frame, RT_NAME(f, frame)), RT_NAME(f, f_locals));
        Ref obj = rt::call_method(locals, RT_NAME(f, get), RT_STR(f, "self"));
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
    Ref Steps = rt::from_import(f, f.globals, "orbex.tribo.steps", "Steps");
    Ref TerminateStepSignal = rt::from_import(f, f.globals, "orbex.tribo.signals", "TerminateStepSignal");
    Ref index = rt::getattr(self, RT_NAME(f, _index));
    Ref steps = rt::call_method(self, RT_NAME(f, _get_steps));
    if (rt::isinstance(steps, Steps)) {
        Ref number = Ref::own(PyNumber_Long(rt::getattr(self, RT_NAME(f, _index)).get()));
        Ref offset = Ref::own(PyNumber_Multiply(Ref::own(PyNumber_Add(number.get(), rt::integer(1).get())).get(),
                                                rt::integer(1000).get()));
        rt::setattr(steps, RT_NAME(f, offset), offset);
    }
    Ref success, outcome;
    try {
        Ref target = rt::getattr(self, RT_NAME(f, _target));
        Ref args = rt::getattr(self, RT_NAME(f, _args));
        Ref kwargs = rt::getattr(self, RT_NAME(f, _kwargs));
        outcome = rt::call_ex(target, args.get(), {}, kwargs.get());
        success = rt::boolean(true);
    } catch (...) {
        rt::set_error_from_current_exception();
        const bool is_exception = PyErr_ExceptionMatches(PyExc_Exception);
        if (!is_exception && !PyErr_ExceptionMatches(TerminateStepSignal.get())) rt::fail();
        rt::add_traceback(f, a);
        Ref e = rt::fetch_exception();
        rt::Handling handling(e);
        if (is_exception) {
            Ref message = rt::str("Caught error while executing target in child process-");
            auto append = [&](rt::Borrowed text) {
                message = Ref::own(PyUnicode_Concat(message.get(), text));
            };
            append(rt::str(rt::getattr(self, RT_NAME(f, _index))));
            append(RT_STR(f, ":\n  target = "));
            append(rt::str(rt::getattr(rt::getattr(self, RT_NAME(f, _work)), RT_NAME(f, target))));
            append(RT_STR(f, "\n  args = "));
            append(rt::str(rt::getattr(rt::getattr(self, RT_NAME(f, _work)), RT_NAME(f, args))));
            append(RT_STR(f, "\n  kwargs = "));
            append(rt::str(rt::getattr(rt::getattr(self, RT_NAME(f, _work)), RT_NAME(f, kwargs))));
            append(RT_STR(f, "\n\n"));
            Ref exception = rt::getattr(rt::global(f, RT_NAME(f, logger)), RT_NAME(f, exception));
            rt::call(exception, message);
            success = rt::boolean(false);
        } else {
            success = rt::integer(2);
        }
        outcome = rt::call(rt::global(f, RT_NAME(f, ExceptionWithTraceback)), e);
    }
    Ref result = Ref::own(PyTuple_Pack(3, index.get(), success.get(), outcome.get()));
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
                Ref left = Ref::own(PyFloat_FromDouble(std::max(0.0, grace_end - monotonic())));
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

// e.add_note(f, text)
void add_note(rt::Names n, PyObject* exc, Ref text) { rt::call_method(exc, RT_NAME(n, add_note), text); }

// @classmethod
// def pcall(cls, *args, **kwargs):
//     parallels = cls(*args, **kwargs)
//     try:
//         parallels.start()
//         parallels.join()
//     except BaseException as e:
//         if stopped := _stop(parallels._processes):
//             e.add_note(f, f"{stopped} child processes were still running; they were stopped and reaped ...")
//         raise
//     return parallels.results
// No child outlives a call that raised, Ctrl-C included: the caller has no
// handle on them to stop them with.
Ref Pcall_pcall(Function& f, Args& a) {
    Ref parallels = a.call_star(a[0], {});
    rt::try_except_raise(
        [&] {
            rt::call_method(parallels, RT_NAME(f, start));
            rt::call_method(parallels, RT_NAME(f, join));
        },
        [&](PyObject* e) {
            const Py_ssize_t stopped = stop(f, rt::getattr(parallels, RT_NAME(f, _processes)).get(), true);
            if (stopped == 1)
                add_note(f, e, rt::str("1 child process was still running; it was stopped and reaped before "
                                    "this error was raised"));
            else if (stopped > 1)
                add_note(f, e, Ref::own(PyUnicode_FromFormat("%zd child processes were still running; they were "
                                                           "stopped and reaped before this error was raised",
                                                           stopped)));
        });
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
Ref Pcall_init(Function& f, Args& a) {
    PyObject* self = a[0];
    rt::setattr(self, RT_NAME(f, targets), a[1]);
    rt::setattr(self, RT_NAME(f, timeout), a[2]);
    rt::setattr(self, RT_NAME(f, cargs), a[3]);
    rt::setattr(self, RT_NAME(f, iargs), rt::list(a[4]));
    rt::setattr(self, RT_NAME(f, ckwargs), a[5]);
    rt::setattr(self, RT_NAME(f, ikwargs), rt::list(a[6]));
    Ref varkwargs = a.varkw_dict();
    Ref lists = Ref::own(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(varkwargs.get(), &pos, &key, &value)) rt::setitem(lists, key, rt::list(value));
    rt::setattr(self, RT_NAME(f, varkwargs), lists);
    rt::setattr(self, RT_NAME(f, results), Py_None);
    rt::setattr(self, RT_NAME(f, _queue), rt::call_method(rt::global(f, RT_NAME(f, multiprocessing)), RT_NAME(f, SimpleQueue)));
    rt::setattr(self, RT_NAME(f, _processes), Ref::own(PyList_New(0)));
    Ref arguments = rt::call_method(self, RT_NAME(f, _build_arguments));
    long index = 0;
    rt::for_each(arguments, [&](PyObject* argument) {
        Ref append = rt::getattr(rt::getattr(self, RT_NAME(f, _processes)), RT_NAME(f, append));
        Ref ChildLabor = rt::global(f, RT_NAME(f, ChildLabor));
        Ref number = rt::integer(index++);
        Ref queue = rt::getattr(self, RT_NAME(f, _queue));
        Ref child = rt::call_ex(ChildLabor, nullptr, {{RT_NAME(f, index), number}, {RT_NAME(f, queue), queue}}, argument);
        rt::call(append, child);
    });
    return rt::none();
}
constexpr rt::FuncDef Pcall_init_def = RT_DEF("__init__", "Pcall.__init__",
    "self, targets, timeout, cargs, iargs, ckwargs, ikwargs, **varkwargs", nullptr, Pcall_init);

// @property
// def pids(self):
//     return tuple(p.pid for p in self._processes)
Ref Pcall_pids(Function& f, Args& a) {
    Ref pids = Ref::own(PyList_New(0));
    rt::for_each(rt::getattr(a[0], RT_NAME(f, _processes)),
                 [&](PyObject* p) { rt::check(PyList_Append(pids.get(), rt::getattr(p, RT_NAME(f, pid)).get())); });
    return rt::tuple(pids);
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
//                 p.start()
//                 started.append(p)
//     except BaseException as e:
//         if started:
//             _stop(started)
//             e.add_note(f, f"{len(started)} of {len(self._processes)} child processes had started; they were ...")
//         raise
//     self._queue._writer.close()
// Once every child holds its copy of the write end, the parent drops its
// own: the queue then reads as ended when the last child is gone, and the
// parent keeps one descriptor less.
Ref Pcall_start(Function& f, Args& a) {
    PyObject* self = a[0];
    rt::setattr(self, RT_NAME(f, starttime), rt::call_method(rt::global(f, RT_NAME(f, time)), RT_NAME(f, time)));
    Ref started = Ref::own(PyList_New(0));
    rt::try_except_raise(
        [&] {
            Ref tasklog = rt::getattr(rt::global(f, RT_NAME(f, managed_handlers)), RT_NAME(f, tasklog));
            Ref manager = rt::call_method(tasklog, RT_NAME(f, consolidate_next_forked_logfile));
            rt::with(f, manager, [&] {
                rt::for_each(rt::getattr(self, RT_NAME(f, _processes)), [&](PyObject* p) {
                    rt::call_method(p, RT_NAME(f, start));
                    rt::check(PyList_Append(started.get(), p));
                });
            });
        },
        [&](PyObject* e) {
            if (const Py_ssize_t count = PyList_GET_SIZE(started.get())) {
                stop(f, started.get(), true);
                const Py_ssize_t all = rt::len(rt::getattr(self, RT_NAME(f, _processes)));
                add_note(f, e, Ref::own(PyUnicode_FromFormat(
                                "%zd of %zd child processes had started; %s stopped and reaped before this "
                                "error was raised",
                                count, all, count == 1 ? "it was" : "they were")));
            }
        });
    rt::call_method(rt::getattr(rt::getattr(self, RT_NAME(f, _queue)), RT_NAME(f, _writer)), RT_NAME(f, close));
    return rt::none();
}
constexpr rt::FuncDef Pcall_start_def = RT_DEF("start", "Pcall.start", "self",
    "start\n"
    "\n"
    "    Starts all child worker processes.",
    Pcall_start);

// def _past_deadline(self):
//     return self.timeout and time.time() > self.timeout + self.starttime
bool past_deadline(Function& f, PyObject* self) {
    if (!rt::truth(rt::getattr(self, RT_NAME(f, timeout)))) return false;
    Ref now = rt::call_method(rt::global(f, RT_NAME(f, time)), RT_NAME(f, time));
    Ref deadline = Ref::own(
        PyNumber_Add(rt::getattr(self, RT_NAME(f, timeout)).get(), rt::getattr(self, RT_NAME(f, starttime)).get()));
    return rt::truth(Ref::own(PyObject_RichCompare(now.get(), deadline.get(), Py_GT)).get());
}

// The child index heading a record that will not decode, or an empty Ref.
// A record is the pickle of (index, success, result): after the protocol
// and frame opcodes its first value is the index, readable even when the
// result is not.
Ref record_index(PyObject* data) {
    const auto* p = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(data));
    const Py_ssize_t n = PyByteArray_GET_SIZE(data);
    Py_ssize_t i = 0;
    if (i + 2 <= n && p[i] == 0x80) i += 2;  // PROTO
    if (i + 9 <= n && p[i] == 0x95) i += 9;  // FRAME
    if (i + 2 <= n && p[i] == 'K') return rt::integer(p[i + 1]);  // BININT1
    if (i + 3 <= n && p[i] == 'M') return rt::integer(p[i + 1] | p[i + 2] << 8);  // BININT2
    if (i + 5 <= n && p[i] == 'J')  // BININT
        return rt::integer(static_cast<int32_t>(static_cast<uint32_t>(p[i + 1]) | static_cast<uint32_t>(p[i + 2]) << 8 |
                                                static_cast<uint32_t>(p[i + 3]) << 16 |
                                                static_cast<uint32_t>(p[i + 4]) << 24));
    return Ref();
}

// The parent's end of the result queue.
//
// SimpleQueue.get() reads a whole record in one blocking call, so a child
// killed halfway through sending its record would hold the parent there
// until every other holder of the write end is gone, whatever the time
// limit. The parent therefore reads the queue's pipe itself, as the bytes
// come, in the framing SimpleQueue.put writes (a 4-byte big-endian length,
// or -1 and an 8-byte one, then the pickled record), and decodes each
// record as SimpleQueue.get() would. It never reads past the record it is
// on, and it never waits for bytes that may not come: a record cut short
// stays pending while children live, and is dropped once none does (its
// child then counts as one that sent nothing).
//
// class _Incoming:
//     def __init__(self, pcall, records, undecodable):
//         self.pcall, self.records, self.undecodable = pcall, records, undecodable
//         self.reader = self.loads = None
//         self.pending = None                      # the bytes of a record cut short so far
//     def drain(self, wait):
//         if self.reader is None:
//             self.reader = self.pcall._queue._reader
//         check_at = _monotonic() + 0.25
//         while True:
//             pending = self.pending is not None
//             if not self.reader.poll(0.25 if wait and pending else 0):
//                 if pending and not wait:
//                     self.pending = None          # its writer is gone: it never ends
//                 return
//             chunk = os.read(self.reader.fileno(), <what the record still lacks>)
//             if not chunk:
//                 self.pending = None              # end of file: no writer is left
//                 return
//             <add chunk to self.pending; when the record is whole: self.decode(record)>
//             if wait and _monotonic() >= check_at:
//                 if _past_deadline(self.pcall):
//                     return
//                 check_at = _monotonic() + 0.25
//     def decode(self, data):
//         if self.loads is None:
//             from multiprocessing.reduction import ForkingPickler
//             self.loads = ForkingPickler.loads
//         try:
//             self.records.append(self.loads(data))
//         except Exception as e:
//             self.undecodable.append((_record_index(data), e))
class Incoming {
  public:
    Incoming(Function& f, PyObject* pcall, PyObject* records, PyObject* undecodable)
        : f_(f), pcall_(pcall), records_(records), undecodable_(undecodable) {}

    // `wait`: children may still be writing, so a record cut short is
    // waited for, a poll period at a time, and kept pending; otherwise no
    // writer is left, and such a record is dropped.
    void drain(bool wait) {
        if (!reader_) open();
        auto check_at = Clock::now() + kPeriod;
        for (;;) {
            const bool pending = head_have_ > 0;
            if (!readable(wait && pending ? kPeriodMs : 0) || read_some() < 0) {
                if (pending && !wait) reset();
                return;
            }
            if (eof_) {
                reset();
                return;
            }
            if (wait && Clock::now() >= check_at) {
                if (past_deadline(f_, pcall_)) return;
                check_at = Clock::now() + kPeriod;
            }
        }
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kPeriod = std::chrono::milliseconds(250);
    static constexpr int kPeriodMs = 250;
    static constexpr Py_ssize_t kFirstChunk = 1 << 16;

    void open() {
        reader_ = rt::getattr(rt::getattr(pcall_, RT_NAME(f_, _queue)), RT_NAME(f_, _reader));
        Ref fileno = rt::call_method(reader_, RT_NAME(f_, fileno));
        fd_ = PyLong_AsLong(fileno.get());
        if (fd_ == -1 && PyErr_Occurred()) rt::fail();
    }

    // Whether a read would not block (data, or end of file), waiting at
    // most timeout_ms. Signals are handled as the interpreter would while
    // blocked: a handler that raises (Ctrl-C) ends the wait.
    bool readable(int timeout_ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int r;
            if (timeout_ms == 0) {
                r = poll(&p, 1, 0);
            } else {
                Py_BEGIN_ALLOW_THREADS
                r = poll(&p, 1, timeout_ms);
                Py_END_ALLOW_THREADS
            }
            if (r >= 0) return r > 0;
            if (errno != EINTR) {
                PyErr_SetFromErrno(PyExc_OSError);
                rt::fail();
            }
            if (PyErr_CheckSignals() < 0) rt::fail();
            if (timeout_ms > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
                timeout_ms = left > 0 ? static_cast<int>(left) : 0;
            }
        }
    }

    // One read of what the current record still lacks, never more: the
    // bytes after it stay in the pipe. Returns the count read (0 at end of
    // file, which sets eof_), or -1 when nothing was there after all.
    Py_ssize_t read_into(char* buffer, Py_ssize_t wanted) {
        for (;;) {
            const ssize_t n = read(fd_, buffer, static_cast<size_t>(wanted));
            if (n > 0) return n;
            if (n == 0) {
                eof_ = true;
                return 0;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
            if (errno != EINTR) {
                PyErr_SetFromErrno(PyExc_OSError);
                rt::fail();
            }
            if (PyErr_CheckSignals() < 0) rt::fail();
        }
    }

    Py_ssize_t read_some() {
        eof_ = false;
        Py_ssize_t n;
        if (size_ < 0) {
            n = read_into(reinterpret_cast<char*>(head_) + head_have_, head_need_ - head_have_);
            if (n <= 0) return n;
            head_have_ += static_cast<int>(n);
            if (head_have_ == 4) {
                const auto length = static_cast<int32_t>(static_cast<uint32_t>(head_[0]) << 24 |
                                                         static_cast<uint32_t>(head_[1]) << 16 |
                                                         static_cast<uint32_t>(head_[2]) << 8 | head_[3]);
                if (length == -1)
                    head_need_ = 12;
                else
                    begin_body(length < 0 ? 0 : length);
            } else if (head_have_ == 12) {
                uint64_t length = 0;
                for (int i = 4; i < 12; i++) length = length << 8 | head_[i];
                begin_body(length > static_cast<uint64_t>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX
                                                                          : static_cast<Py_ssize_t>(length));
            }
        } else {
            // Grown as the bytes come, never past the announced length, so a
            // garbled length costs no memory that was not sent.
            const Py_ssize_t capacity = PyByteArray_GET_SIZE(body_.get());
            if (have_ == capacity) {
                const Py_ssize_t grown = std::min(size_, std::max(kFirstChunk, capacity > size_ / 2 ? size_ : 2 * capacity));
                rt::check(PyByteArray_Resize(body_.get(), grown));
            }
            n = read_into(PyByteArray_AS_STRING(body_.get()) + have_, PyByteArray_GET_SIZE(body_.get()) - have_);
            if (n <= 0) return n;
            have_ += n;
        }
        if (size_ >= 0 && have_ == size_) {
            Ref record = std::move(body_);
            reset();
            decode(record.get());
        }
        return n;
    }

    void begin_body(Py_ssize_t size) {
        size_ = size;
        have_ = 0;
        body_ = Ref::own(PyByteArray_FromStringAndSize(nullptr, 0));
    }

    void reset() {
        head_have_ = 0;
        head_need_ = 4;
        size_ = -1;
        have_ = 0;
        body_ = Ref();
    }

    void decode(PyObject* data) {
        if (!loads_) {
            Ref pickler = rt::from_import(f_, f_.globals, "multiprocessing.reduction", "ForkingPickler");
            loads_ = rt::getattr(pickler, RT_NAME(f_, loads));
        }
        rt::try_except(
            PyExc_Exception,
            [&] {
                Ref record = rt::call(loads_, data);
                rt::check(PyList_Append(records_, record.get()));
                return rt::none();
            },
            [&](PyObject* e) {
                Ref index = record_index(data);
                Ref entry = Ref::own(PyTuple_Pack(2, index ? index.get() : Py_None, e));
                rt::check(PyList_Append(undecodable_, entry.get()));
                return rt::none();
            });
    }

    Function& f_;
    PyObject* pcall_;
    PyObject* records_;
    PyObject* undecodable_;
    Ref reader_;  // keeps the descriptor open while it is read
    Ref loads_;
    int fd_ = -1;
    bool eof_ = false;
    // The record being read: its length header, then its body.
    unsigned char head_[12] = {};
    int head_have_ = 0;
    int head_need_ = 4;
    Py_ssize_t size_ = -1;  // known once the header is whole
    Py_ssize_t have_ = 0;
    Ref body_;
};

bool any_alive(rt::Names n, PyObject* self) {
    Ref iterator = rt::iter(rt::getattr(self, RT_NAME(n, _processes)));
    while (Ref p = rt::next(iterator))
        if (rt::truth(rt::call_method(p, RT_NAME(n, is_alive)))) return true;
    return false;
}

// The time-out path of join: report who is still running, and stop them.
//     extended_msg = [...for p in self.livings]
//     self.terminate()
//     _stop(self._processes, terminate=False)
//     logger.error(...)
//     raise TimeoutError("Not all child processes finished running.")
// A child that ignores the terminate request is killed after the grace,
// and every child is reaped, before the caller hears of the time-out.
[[noreturn]] void timed_out(Function& f, PyObject* self) {
    Ref lines = Ref::own(PyList_New(0));
    rt::for_each(rt::getattr(self, RT_NAME(f, livings)), [&](PyObject* p) {
        Ref format = rt::getattr(
            RT_STR(f, "    PID-{p.pid}: target={p._work.target}, args={p._work.args}, kwargs={p._work.kwargs}"),
            RT_NAME(f, format));
        rt::check(PyList_Append(lines.get(), rt::call_kw(format, {p}, RT_KWNAMES(f, "p")).get()));
    });
    rt::call_method(self, RT_NAME(f, terminate));
    stop(f, rt::getattr(self, RT_NAME(f, _processes)).get(), false);
    Ref error = rt::getattr(rt::global(f, RT_NAME(f, logger)), RT_NAME(f, error));
    Ref format = rt::getattr(
        RT_STR(f, "The following processes are still running after {timeout} seconds:\n{extended_msg}\n"), RT_NAME(f, format));
    Ref timeout = rt::getattr(self, RT_NAME(f, timeout));
    Ref joined = Ref::own(PyUnicode_Join(RT_STR(f, "\n"), lines.get()));
    rt::call(error, rt::call_kw(format, {timeout, joined}, RT_KWNAMES(f, "timeout", "extended_msg")));
    Ref exc = rt::call(PyExc_TimeoutError, RT_STR(f, "Not all child processes finished running."));
    rt::raise(exc);
}

// The decoding error that stands for the missing record of the child with
// this index: one read from a record headed by that index, else one whose
// index could not be read or names no child.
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
        if (i.get() != Py_None && rt::truth(Ref::own(PyObject_RichCompare(i.get(), index, Py_EQ)).get())) found = e;
    });
    if (found) return found;
    Ref indexes = Ref::own(PyList_New(0));
    rt::for_each(rt::getattr(self, RT_NAME(n, _processes)), [&](PyObject* p) {
        rt::check(PyList_Append(indexes.get(), rt::getattr(p, RT_NAME(n, _index)).get()));
    });
    rt::for_each(undecodable, [&](PyObject* entry) {
        if (found) return;
        auto [i, e] = rt::unpack<2>(entry);
        if (i.get() == Py_None) {
            found = e;
            return;
        }
        const int known = PySequence_Contains(indexes.get(), i.get());
        if (known < 0) rt::fail();
        if (!known) found = e;
    });
    return found;
}

// The error that stands for the record a child never sent: it ended
// (killed, crashed, exited, or its result could not be pickled) without
// one, or the one it sent could not be decoded, which is then the cause.
[[noreturn]] void missing_record(rt::Names n, PyObject* child, Ref cause) {
    Ref index = rt::getattr(child, RT_NAME(n, _index));
    Ref exitcode = rt::getattr(child, RT_NAME(n, exitcode));
    Ref work = rt::getattr(child, RT_NAME(n, _work));
    Ref message = Ref::own(PyUnicode_FromFormat(
        "Child process-%S ended without sending a result (exit code %S):\n  target = %S\n  args = %S\n  kwargs = %S",
        index.get(), exitcode.get(), rt::getattr(work, RT_NAME(n, target)).get(), rt::getattr(work, RT_NAME(n, args)).get(),
        rt::getattr(work, RT_NAME(n, kwargs)).get()));
    Ref exc = rt::call(PyExc_RuntimeError, message);
    if (cause) PyException_SetCause(exc.get(), cause.release());
    rt::raise(exc);
}

// def join(self):
//     records, undecodable = [], []
//     incoming = _Incoming(self, records, undecodable)
//     while any(p.is_alive() for p in self._processes):
//         incoming.drain(wait=True)
//         time.sleep(0.25)
//         if _past_deadline(self):
//             <time-out path>
//     self.stoptime = time.time()
//     incoming.drain(wait=False)
//     for p in self._processes:
//         p.join()
//     by_index = {}
//     for i, success, result in records:
//         by_index.setdefault(i, (success, result))
//     results = []
//     for p in self._processes:
//         if p._index not in by_index:
//             raise RuntimeError("Child process-<index> ended without sending a result ...") from <decoding error>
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
    Ref undecodable = Ref::own(PyList_New(0));
    Incoming incoming(f, self, records.get(), undecodable.get());
    Ref quarter = Ref::own(PyFloat_FromDouble(0.25));
    while (any_alive(f, self)) {
        incoming.drain(true);
        rt::call_method(rt::global(f, RT_NAME(f, time)), RT_NAME(f, sleep), quarter);
        if (past_deadline(f, self)) timed_out(f, self);
    }
    rt::setattr(self, RT_NAME(f, stoptime), rt::call_method(rt::global(f, RT_NAME(f, time)), RT_NAME(f, time)));
    incoming.drain(false);
    rt::for_each(rt::getattr(self, RT_NAME(f, _processes)), [&](PyObject* p) { rt::call_method(p, RT_NAME(f, join)); });

    Ref by_index = Ref::own(PyDict_New());
    rt::for_each(records, [&](PyObject* record) {
        auto [i, success, result] = rt::unpack<3>(record);
        Ref pair = Ref::own(PyTuple_Pack(2, success.get(), result.get()));
        if (PyDict_SetDefault(by_index.get(), i.get(), pair.get()) == nullptr) rt::fail();  // borrowed
    });
    Ref results = Ref::own(PyList_New(0));
    rt::for_each(rt::getattr(self, RT_NAME(f, _processes)), [&](PyObject* p) {
        PyObject* pair;
        Ref index = rt::getattr(p, RT_NAME(f, _index));
        if (rt::compat::dict_get_ref(by_index.get(), index.get(), &pair) < 0) rt::fail();
        if (pair == nullptr) missing_record(f, p, decoding_error(f, self, undecodable.get(), index.get()));
        auto [success, result] = rt::unpack<2>(Ref::steal(pair));
        Ref two = rt::integer(2);
        if (rt::truth(Ref::own(PyObject_RichCompare(success.get(), two.get(), Py_EQ)).get())) {
            Ref signal = rt::from_import(f, f.globals, "orbex.tribo.signals", "TriboStepFailedSignal");
            rt::raise(rt::call(signal, result));
        }
        if (!rt::truth(success)) rt::raise(result);
        rt::check(PyList_Append(results.get(), result.get()));
    });
    rt::setattr(self, RT_NAME(f, results), rt::tuple(results));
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
    "    Past the time limit the children still running are terminated,\n"
    "    killed after a short grace if need be, and reaped, and TimeoutError\n"
    "    is raised.",
    Pcall_join);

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
    Ref alive = Ref::own(PyList_New(0));
    rt::for_each(rt::getattr(a[0], RT_NAME(f, _processes)), [&](PyObject* p) {
        if (rt::truth(rt::call_method(p, RT_NAME(f, is_alive)))) rt::check(PyList_Append(alive.get(), p));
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
    const bool single = PyCallable_Check(rt::getattr(self, RT_NAME(f, targets)).get());
    Ref lengths = Ref::own(PyList_New(0));
    auto add_length = [&](rt::Borrowed obj) {
        Py_ssize_t n = rt::len(obj);
        if (n != 0) rt::check(PyList_Append(lengths.get(), Ref::own(PyLong_FromSsize_t(n)).get()));
    };
    if (!single) add_length(rt::getattr(self, RT_NAME(f, targets)));
    add_length(rt::getattr(self, RT_NAME(f, iargs)));
    add_length(rt::getattr(self, RT_NAME(f, ikwargs)));
    rt::for_each(rt::call_method(rt::getattr(self, RT_NAME(f, varkwargs)), RT_NAME(f, values)), add_length);
    if (single && PyList_GET_SIZE(lengths.get()) == 0) rt::check(PyList_Append(lengths.get(), rt::integer(1).get()));
    const Py_ssize_t iterations = PyLong_AsSsize_t(rt::call(rt::global(f, RT_NAME(f, min)), lengths).get());
    if (iterations == -1 && PyErr_Occurred()) rt::fail();

    Ref targets = PyCallable_Check(rt::getattr(self, RT_NAME(f, targets)).get())
                      ? rt::call_method(rt::global(f, RT_NAME(f, itertools)), RT_NAME(f, repeat),
                                        rt::getattr(self, RT_NAME(f, targets)))
                      : rt::iter(rt::getattr(self, RT_NAME(f, targets)));
    Ref arguments = Ref::own(PyList_New(0));
    for (Py_ssize_t n = 0; n < iterations; n++) {
        Ref i = Ref::own(PyLong_FromSsize_t(n));
        Ref args = rt::tuple(rt::getattr(self, RT_NAME(f, cargs)));
        if (rt::truth(rt::getattr(self, RT_NAME(f, iargs)))) {
            Ref own = rt::tuple(rt::getitem(rt::getattr(self, RT_NAME(f, iargs)), i));
            args = Ref::own(PyNumber_Add(args.get(), own.get()));
        }
        Ref kwargs = rt::call_method(rt::getattr(self, RT_NAME(f, ckwargs)), RT_NAME(f, copy));
        if (rt::truth(rt::getattr(self, RT_NAME(f, ikwargs)))) {
            rt::call_method(kwargs, RT_NAME(f, update), rt::getitem(rt::getattr(self, RT_NAME(f, ikwargs)), i));
        }
        rt::for_each(rt::call_method(rt::getattr(self, RT_NAME(f, varkwargs)), RT_NAME(f, items)), [&](PyObject* item) {
            auto [k, v] = rt::unpack<2>(item);
            rt::setitem(kwargs, k, rt::getitem(v, i));
        });
        Ref argument = Ref::own(PyDict_New());
        rt::setitem(argument, RT_STR(f, "target"), rt::next_or_raise(targets));
        rt::setitem(argument, RT_STR(f, "args"), args);
        rt::setitem(argument, RT_STR(f, "kwargs"), kwargs);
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
        Ref fields = Ref::own(Py_BuildValue("[sss]", "target", "args", "kwargs"));
        m.bind("ChildWork", rt::call_kw(m.global(RT_NAME(m, namedtuple)),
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
