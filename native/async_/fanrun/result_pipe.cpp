#include "async_/fanrun/result_pipe.hpp"

#include "runtime/flow.hpp"
#include "runtime/imports.hpp"
#include "runtime/module.hpp"
#include "runtime/own.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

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


// Whether this is the pipe a Pcall constructor made.
bool is_pipe(PyObject* pipe) {
    if (!PyTuple_CheckExact(pipe) || PyTuple_GET_SIZE(pipe) != kSlots) return false;
    PyObject* reader = PyTuple_GET_ITEM(pipe, kReader);
    return PyList_CheckExact(PyTuple_GET_ITEM(pipe, kRecords)) && PyList_CheckExact(PyTuple_GET_ITEM(pipe, kUndecodable)) &&
           PySet_CheckExact(PyTuple_GET_ITEM(pipe, kConsumed)) &&
           (reader == Py_None || PyCapsule_IsValid(reader, kReaderName));
}

}  // namespace

// The record being read from the pipe, in the framing SimpleQueue.put
// writes: a 4-byte big-endian length, or -1 and an 8-byte one, then the
// pickled record. It never reads past the record it is on, so the bytes of
// the next record stay in the pipe.
class FrameReader {
  public:
    enum class Read { nothing, some, end_of_file };

    // One read of what the current record still lacks; `whole` receives
    // the record once its last byte is in.
    Read read_some(int fd, Ref& whole) {
        Py_ssize_t n;
        if (size_ < 0) {
            n = read_into(fd, reinterpret_cast<char*>(head_) + head_have_, head_need_ - head_have_);
            if (n <= 0) return n == 0 ? Read::end_of_file : Read::nothing;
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
                const Py_ssize_t grown =
                    std::min(size_, std::max(kFirstChunk, capacity > size_ / 2 ? size_ : 2 * capacity));
                rt::check(PyByteArray_Resize(body_.get(), grown));
            }
            n = read_into(fd, PyByteArray_AS_STRING(body_.get()) + have_, PyByteArray_GET_SIZE(body_.get()) - have_);
            if (n <= 0) return n == 0 ? Read::end_of_file : Read::nothing;
            have_ += n;
        }
        if (size_ >= 0 && have_ == size_) {
            whole = std::move(body_);
            reset();
        }
        return Read::some;
    }

    // Part of a record is in: its writer may still send the rest.
    bool pending() const { return head_have_ > 0; }

    void reset() {
        head_have_ = 0;
        head_need_ = 4;
        size_ = -1;
        have_ = 0;
        body_ = Ref();
    }

  private:
    static constexpr Py_ssize_t kFirstChunk = 1 << 16;

    // The count read, 0 at end of file, -1 when nothing was there after all.
    static Py_ssize_t read_into(int fd, char* buffer, Py_ssize_t wanted) {
        for (;;) {
            const ssize_t n = read(fd, buffer, static_cast<size_t>(wanted));
            if (n >= 0) return n;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
            if (errno != EINTR) {
                PyErr_SetFromErrno(PyExc_OSError);
                rt::propagate();
            }
            rt::check(PyErr_CheckSignals());
        }
    }

    void begin_body(Py_ssize_t size) {
        size_ = size;
        have_ = 0;
        body_ = Ref::result_of(PyByteArray_FromStringAndSize(nullptr, 0));
    }

    unsigned char head_[12] = {};
    int head_have_ = 0;
    int head_need_ = 4;
    Py_ssize_t size_ = -1;  // known once the header is whole
    Py_ssize_t have_ = 0;
    Ref body_;  // a bytearray: it refers to nothing, so the capsule needs no collector support
};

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

// Whether a read would not block (data, or end of file), waiting at most
// timeout_ms with the thread state released. A signal handler runs as it
// would while the interpreter sleeps: one that raises ends the wait.
bool ResultCollector::readable(int timeout_ms) {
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
            rt::propagate();
        }
        rt::check(PyErr_CheckSignals());
        if (timeout_ms > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            timeout_ms = left > 0 ? static_cast<int>(left) : 0;
        }
    }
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
//             if not self._readable(0):
//                 if not reader.pending():
//                     return
//                 if not children_may_write:
//                     reader.reset()
//                     return
//                 if not self._readable(self._PERIOD):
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
        if (!readable(0)) {
            if (!reader->pending()) return;
            if (!children_may_write) {
                reader->reset();  // its writer is gone: it never ends
                return;
            }
            if (!readable(kPeriodMs)) return;  // kept: the rest may still come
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
//         self._wait_for_event()
//         return
//     sleep(0.25)
void ResultCollector::sleep() {
    Ref sleep = rt::getattr(rt::global(f_, RT_NAME(f_, time)), RT_NAME(f_, sleep));
    if (rt::is_own_c_function(sleep.get(), "time", "sleep") && own_reader() != nullptr) {
        wait_for_event();
        return;
    }
    rt::call(sleep, Ref::result_of(PyFloat_FromDouble(0.25)));
}

// Whether a child whose sentinel turned readable can be reaped now, so that
// is_alive() sees it ended: the sentinel turns readable as the child closes
// its files, which can be milliseconds before that on a busy machine.
// waitid with WNOWAIT reaps nothing; a child another waiter took (or the
// kernel, with SIGCHLD ignored) is gone as well.
namespace {
bool reapable(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return true;
    return info.si_pid == pid;
}
}  // namespace

// As time.sleep(0.25) from the caller's point of view (the thread state
// released, signal handlers run, one that raises ends it), but over as soon
// as a record can be read from our own queue or a child has ended: its
// sentinel turns readable when it exits, reaped or not, and the wait then
// lasts until the child can be reaped. A child seen ended is not watched
// again in this join.
void ResultCollector::wait_for_event() {
    if (fds_.empty()) {
        fds_.push_back(pollfd{fd_, POLLIN, 0});
        pids_.push_back(0);
        rt::for_each(rt::getattr(pcall_, RT_NAME(f_, _processes)), [&](PyObject* p) {
            // A child never started has no sentinel, and never ends.
            Ref sentinel = rt::try_except(
                PyExc_ValueError, [&] { return rt::getattr(p, RT_NAME(f_, sentinel)); },
                [](PyObject*) { return Ref(); });
            if (!sentinel) return;
            const long fd = PyLong_AsLong(sentinel.get());
            if (fd == -1 && PyErr_Occurred()) rt::propagate();
            const long pid = PyLong_AsLong(rt::getattr(p, RT_NAME(f_, pid)).get());
            if (pid == -1 && PyErr_Occurred()) rt::propagate();
            fds_.push_back(pollfd{static_cast<int>(fd), POLLIN, 0});
            pids_.push_back(static_cast<pid_t>(pid));
        });
    }
    fds_[0].fd = fd_;
    const auto until = Clock::now() + kPeriod;
    // While a child is exiting, it is looked at again after 10 us, then
    // twice as long each time, up to 1 ms.
    std::chrono::nanoseconds step = std::chrono::microseconds(10);
    for (;;) {
        bool event = false;
        int r = 0;
        Py_BEGIN_ALLOW_THREADS
        const size_t before = exiting_.size();
        exiting_.erase(std::remove_if(exiting_.begin(), exiting_.end(), reapable), exiting_.end());
        event = exiting_.size() < before;
        if (!event) {
            auto left = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(until - Clock::now()));
            if (!exiting_.empty()) {
                left = std::min(left, step);
                step = std::min(step * 2, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
            }
            const timespec timeout{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
            r = ppoll(fds_.data(), static_cast<nfds_t>(fds_.size()), &timeout, nullptr);
        }
        Py_END_ALLOW_THREADS
        if (event) return;
        if (r < 0) {
            if (errno != EINTR) {
                PyErr_SetFromErrno(PyExc_OSError);
                rt::propagate();
            }
            rt::check(PyErr_CheckSignals());
        } else if (r > 0) {
            size_t kept = 1;
            for (size_t i = 1; i < fds_.size(); i++) {
                if (fds_[i].revents != 0) {
                    exiting_.push_back(pids_[i]);
                    continue;
                }
                fds_[kept] = fds_[i];
                pids_[kept] = pids_[i];
                kept++;
            }
            fds_.resize(kept);
            pids_.resize(kept);
            if (fds_[0].revents != 0) return;  // a record, or end of file
            continue;  // a child ending: wait until it can be reaped
        }
        if (Clock::now() >= until) return;
    }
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
