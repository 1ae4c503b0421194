#include "async_/fanrun/result_pipe.hpp"

#include "runtime/flow.hpp"
#include "runtime/imports.hpp"
#include "runtime/module.hpp"
#include "runtime/own.hpp"

#include <chrono>

namespace fanrun {
namespace {

Ref pipes_of(rt::Function& f) {
    Ref pipes = rt::own_state<FanrunState>(f).pipes;
    if (!pipes) rt::raise_new(PyExc_SystemError, "the module's state is gone (interpreter shutting down)");
    return pipes;
}

using Clock = std::chrono::steady_clock;
constexpr int kPeriodMs = 250;
constexpr auto kPeriod = std::chrono::milliseconds(kPeriodMs);

// A kept pipe: (queue, records, undecodable, consumed indexes, reader), the
// reader being None for a queue that is no standard SimpleQueue.
enum PipeField { kQueue, kRecords, kUndecodable, kConsumed, kReader, kSlots };
constexpr const char* kReaderName = "orbex.async_.fanrun.reader";



// Whether this is the pipe a Pcall constructor made.
bool is_pipe(PyObject* pipe) {
    if (!PyTuple_CheckExact(pipe) || PyTuple_GET_SIZE(pipe) != kSlots) return false;
    PyObject* reader = PyTuple_GET_ITEM(pipe, kReader);
    return PyList_CheckExact(PyTuple_GET_ITEM(pipe, kRecords)) && PyList_CheckExact(PyTuple_GET_ITEM(pipe, kUndecodable)) &&
           PySet_CheckExact(PyTuple_GET_ITEM(pipe, kConsumed)) &&
           (reader == Py_None || PyCapsule_IsValid(reader, kReaderName));
}

}  // namespace

// What a Pcall made of the queue it made: (queue, records, undecodable,
// consumed indexes, reader), as the twin's _Pipe holds them.
Ref new_pipe(rt::Names, rt::Borrowed queue) {
    Ref reader = rt::none();
    // A reader only for the standard library's SimpleQueue, whose pipe and
    // framing are known; anything else is read through empty() and get().
    if (Ref queues = Ref::steal(PyImport_GetModule(Ref::result_of(PyUnicode_FromString("multiprocessing.queues")).get()))) {
        Ref simple = rt::getattr_optional(queues, "SimpleQueue");
        if (simple && reinterpret_cast<PyObject*>(Py_TYPE(queue.get())) == simple.get()) {
            reader = Ref::result_of(PyCapsule_New(new FrameReader, kReaderName, [](PyObject* capsule) {
                delete static_cast<FrameReader*>(PyCapsule_GetPointer(capsule, kReaderName));
            }));
        }
    } else if (PyErr_Occurred()) {
        rt::propagate();
    }
    return Ref::result_of(PyTuple_Pack(kSlots, queue.get(), Ref::result_of(PyList_New(0)).get(), Ref::result_of(PyList_New(0)).get(),
                                 Ref::result_of(PySet_New(nullptr)).get(), reader.get()));
}

// def _keep_pipe(pcall, pipe):
//     _pipes[id(pcall)] = pipe
//     _weakref.finalize(pcall, _pipes.pop, id(pcall), None)
// Kept out of the Pcall's namespace, and dropped with the Pcall: the
// finalizer runs as the Pcall is freed, before its id can be reused.
void keep_pipe(rt::Function& f, PyObject* pcall, rt::Borrowed pipe) {
    Ref id = rt::call(rt::global(f, RT_NAME(f, id)), pcall);
    rt::setitem(pipes_of(f), id, pipe);
    Ref weakref = Ref::result_of(PyImport_ImportModule("weakref"));
    Ref pop = rt::getattr(pipes_of(f), RT_NAME(f, pop));
    rt::call(rt::getattr(weakref, RT_NAME(f, finalize)), pcall, pop, rt::call(rt::global(f, RT_NAME(f, id)), pcall), Py_None);
}

namespace {
// _pipes.get(id(pcall)), when it is a pipe a constructor made.
Ref find_pipe(rt::Function& f, PyObject* pcall) {
    Ref id = rt::call(rt::global(f, RT_NAME(f, id)), pcall);
    Ref pipe = rt::call_method(pipes_of(f), RT_NAME(f, get), id);
    return is_pipe(pipe.get()) ? pipe : Ref();
}
}  // namespace

// def _owns_queue(pcall):
//     pipe = _pipes.get(id(pcall))
//     return pipe is not None and pipe.reader is not None and pcall._queue is pipe.queue
bool owns_queue(rt::Function& f, PyObject* pcall) {
    Ref pipe = find_pipe(f, pcall);
    if (!pipe || PyTuple_GET_ITEM(pipe.get(), kReader) == Py_None) return false;
    return rt::getattr(pcall, RT_NAME(f, _queue)).get() == PyTuple_GET_ITEM(pipe.get(), kQueue);
}

ResultCollector::ResultCollector(rt::Function& f, PyObject* pcall, Deadline past_deadline)
    : f_(f), pcall_(pcall), past_deadline_(past_deadline) {
    pipe_ = find_pipe(f, pcall);
    if (pipe_) {
        records_ = Ref::newref(PyTuple_GET_ITEM(pipe_.get(), kRecords));
        undecodable_ = Ref::newref(PyTuple_GET_ITEM(pipe_.get(), kUndecodable));
        consumed_ = Ref::newref(PyTuple_GET_ITEM(pipe_.get(), kConsumed));
    } else {
        // A Pcall whose constructor kept no pipe keeps nothing between joins.
        records_ = Ref::result_of(PyList_New(0));
        undecodable_ = Ref::result_of(PyList_New(0));
        consumed_ = Ref::result_of(PySet_New(nullptr));
    }
}

FrameReader* ResultCollector::own_reader() {
    if (!pipe_) return nullptr;
    PyObject* capsule = PyTuple_GET_ITEM(pipe_.get(), kReader);
    if (capsule == Py_None) return nullptr;
    Ref queue = rt::getattr(pcall_, RT_NAME(f_, _queue));
    if (queue.get() != PyTuple_GET_ITEM(pipe_.get(), kQueue)) return nullptr;
    if (fd_ < 0) {
        Ref fileno = rt::call_method(rt::getattr(queue, RT_NAME(f_, _reader)), RT_NAME(f_, fileno));
        const long fd = PyLong_AsLong(fileno.get());
        if (fd == -1 && PyErr_Occurred()) rt::propagate();
        fd_ = static_cast<int>(fd);
    }
    return static_cast<FrameReader*>(PyCapsule_GetPointer(capsule, kReaderName));
}

// def drain(self, children_may_write):
//     reader = self._own_reader()
//     if reader is None:
//         while not self._pcall._queue.empty():
//             self._pipe.records.append(self._pcall._queue.get())
//         return
//     # One thread at a time in the reader of one pipe.
//     with self._lock:
//         check_at = _monotonic() + self._PERIOD
//         while True:
//             if not _readable(self._fd, 0):
//                 if not reader.pending():
//                     return
//                 if not children_may_write:
//                     reader.reset()
//                     return
//                 if not _readable(self._fd, self._PERIOD):
//                     return
//             else:
//                 whole = reader.read_some(self._fd)
//                 if whole == b"":
//                     reader.reset()
//                     self.ended = True
//                     return
//                 if isinstance(whole, bytes):
//                     self._decode(whole)
//             if children_may_write and _monotonic() >= check_at:
//                 if self._past_deadline(self._pcall):
//                     return
//                 check_at = _monotonic() + self._PERIOD
void ResultCollector::drain(bool children_may_write) {
    FrameReader* reader = own_reader();
    if (reader == nullptr) {
        while (!rt::truth(rt::call_method(rt::getattr(pcall_, RT_NAME(f_, _queue)), RT_NAME(f_, empty)))) {
            Ref record = rt::call_method(rt::getattr(pcall_, RT_NAME(f_, _queue)), RT_NAME(f_, get));
            rt::append(records_, record);
        }
        return;
    }
    // One thread at a time in the reader of one pipe, without a GIL too.
    // (With it, the reads never release it between poll and read.)
    rt::compat::CriticalSection section(pipe_.get());
    auto check_at = Clock::now() + kPeriod;
    for (;;) {
        // Checked again right before each read, which then never blocks.
        if (!readable(fd_, 0)) {
            if (!reader->pending()) return;
            if (!children_may_write) {
                reader->reset();  // its writer is gone: it never ends
                return;
            }
            if (!readable(fd_, kPeriodMs)) return;  // kept: the rest may still come
        } else {
            Ref whole;
            if (reader->read_some(fd_, whole) == FrameReader::Read::end_of_file) {
                reader->reset();
                ended_ = true;
                return;
            }
            if (whole) decode(whole.get());
        }
        // A signal is acted on between reads, as between two get() calls.
        rt::check(PyErr_CheckSignals());
        if (children_may_write && Clock::now() >= check_at) {
            if (past_deadline_(f_, pcall_)) return;
            check_at = Clock::now() + kPeriod;
        }
    }
}

// def _decode(self, data):
//     from multiprocessing.reduction import ForkingPickler
//     try:
//         self._pipe.records.append(ForkingPickler.loads(data))
//     except Exception as e:
//         self._pipe.undecodable.append((_record_index(data), e))
// What SimpleQueue.get() does with the bytes of a record; one that does not
// decode is kept with its child's index, when that can be read, for the
// error that reports the child.
void ResultCollector::decode(PyObject* data) {
    if (!loads_) {
        Ref pickler = rt::from_import(f_, f_.globals, "multiprocessing.reduction", "ForkingPickler");
        loads_ = rt::getattr(pickler, RT_NAME(f_, loads));
    }
    rt::try_except(
        PyExc_Exception,
        [&] {
            Ref record = rt::call(loads_, data);
            rt::append(records_, record);
            return rt::none();
        },
        [&](PyObject* e) {
            Ref index = record_index(data);
            Ref entry = Ref::result_of(PyTuple_Pack(2, index ? index.get() : Py_None, e));
            rt::append(undecodable_, entry);
            return rt::none();
        });
}

// def sleep(self):
//     sleep = time.sleep
//     if _is_interpreters_sleep(sleep) and self._own_reader() is not None:
//         self._watch.wait(self._pcall._processes, self._fd)
//         return
//     sleep(0.25)
void ResultCollector::sleep() {
    Ref sleep = rt::getattr(rt::global(f_, RT_NAME(f_, time)), RT_NAME(f_, sleep));
    if (rt::is_own_c_function(sleep.get(), "time", "sleep") && own_reader() != nullptr) {
        watch_.wait(f_, rt::getattr(pcall_, RT_NAME(f_, _processes)).get(), fd_);
        return;
    }
    rt::call(sleep, Ref::result_of(PyFloat_FromDouble(0.25)));
}

// def consume(self):
//     taken = (list(self._pipe.records), list(self._pipe.undecodable))
//     del self._pipe.records[:]
//     del self._pipe.undecodable[:]
//     return taken
ResultCollector::Records ResultCollector::consume() {
    Records taken{rt::list(records_), rt::list(undecodable_)};
    rt::check(PyList_SetSlice(records_.get(), 0, PY_SSIZE_T_MAX, nullptr));
    rt::check(PyList_SetSlice(undecodable_.get(), 0, PY_SSIZE_T_MAX, nullptr));
    return taken;
}

// def note_consumed(self, index):
//     self._pipe.consumed.add(index)
void ResultCollector::note_consumed(PyObject* index) { rt::check(PySet_Add(consumed_.get(), index)); }

// def consumed(self, index):
//     return index in self._pipe.consumed
bool ResultCollector::consumed(PyObject* index) {
    const int found = PySet_Contains(consumed_.get(), index);
    if (found < 0) rt::propagate();
    return found == 1;
}

}  // namespace fanrun
