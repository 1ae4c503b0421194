#include "async_/fanrun/child_wait.hpp"

#include "runtime/flow.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace fanrun {

using rt::Ref;
using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = std::chrono::milliseconds(250);

// A signal handler runs as it would while the interpreter sleeps.
// Whether a read would not block (data, or end of file), waiting at most
// timeout_ms with the thread state released. A signal handler runs as it
// would while the interpreter sleeps: one that raises ends the wait.
// def _readable(fd, timeout):
//     return bool(_select.select([fd], [], [], timeout)[0])
bool readable(int fd, int timeout_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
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

// Whether a child whose sentinel turned readable can be reaped now, so that
// is_alive() sees it ended: the sentinel turns readable as the child closes
// its files, which can be milliseconds before that on a busy machine.
// waitid with WNOWAIT reaps nothing; a child another waiter took (or the
// kernel, with SIGCHLD ignored) is gone as well.
namespace {
// def _reapable(pid):
//     try:
//         info = _os.waitid(_os.P_PID, pid, _os.WEXITED | _os.WNOHANG | _os.WNOWAIT)
//     except ChildProcessError:
//         return True
//     return info is not None and info.si_pid == pid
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
// def wait(self, processes, fd):
//     if self._watched is None:
//         self._watched = {}
//         for p in processes:
//             try:
//                 sentinel = p.sentinel
//             except ValueError:  # never started: no sentinel, never ends
//                 continue
//             self._watched[sentinel] = p.pid
//     until = _monotonic() + self._PERIOD
//     step = 10e-6
//     while True:
//         before = len(self._exiting)
//         self._exiting = [pid for pid in self._exiting if not _reapable(pid)]
//         if len(self._exiting) < before:
//             return
//         left = max(0.0, until - _monotonic())
//         if self._exiting:
//             left = min(left, step)
//             step = min(step * 2, 1e-3)
//         ready = _select.select([fd, *self._watched], [], [], left)[0]
//         for sentinel in ready:
//             if sentinel in self._watched:
//                 self._exiting.append(self._watched.pop(sentinel))
//         if fd in ready:
//             return
//         if not ready and _monotonic() >= until:
//             return
void EndWatch::wait(rt::Names n, PyObject* processes, int fd) {
    if (fds_.empty()) {
        fds_.push_back(pollfd{fd, POLLIN, 0});
        pids_.push_back(0);
        rt::for_each(processes, [&](PyObject* p) {
            // A child never started has no sentinel, and never ends.
            Ref sentinel = rt::try_except(
                PyExc_ValueError, [&] { return rt::getattr(p, RT_NAME(n, sentinel)); },
                [](PyObject*) { return Ref(); });
            if (!sentinel) return;
            const long fd = PyLong_AsLong(sentinel.get());
            if (fd == -1 && PyErr_Occurred()) rt::propagate();
            const long pid = PyLong_AsLong(rt::getattr(p, RT_NAME(n, pid)).get());
            if (pid == -1 && PyErr_Occurred()) rt::propagate();
            fds_.push_back(pollfd{static_cast<int>(fd), POLLIN, 0});
            pids_.push_back(static_cast<pid_t>(pid));
        });
    }
    fds_[0].fd = fd;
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

}  // namespace fanrun
