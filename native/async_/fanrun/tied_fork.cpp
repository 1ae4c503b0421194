#include "async_/fanrun/tied_fork.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace fanrun {
namespace {

// The lifeline of this process, made by the first Pcall.start. State of the
// process, not of an interpreter: every interpreter of the process shares
// it, as they share the process's death. Written under `lifeline_mutex`;
// the at-fork handlers take that mutex around every fork of the process,
// so a child never inherits it half-written or locked.
struct PipeEnd {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;

    // Whether fd is still the file it was: a program may close descriptors
    // it does not own, and the number may then name another file.
    bool intact() const {
        struct stat st;
        return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }
    void close_if_intact() {
        if (intact()) close(fd);
        *this = PipeEnd{};
    }
};
struct Lifeline {
    pid_t owner = 0;  // the process that made it
    PipeEnd read, write;
};
Lifeline lifeline;
std::mutex lifeline_mutex;

// In a child of a Pcall: its own open file of its parent's lifeline.
PipeEnd parents_lifeline;

// The forks under way in this thread: facts of the thread, which the forked
// child (a copy of that thread alone) reads. Guards are counted, not pointed
// to: a guard lives on a stack that a greenlet switch may move away, and the
// guards of several greenlets of one thread may overlap and end in any
// order. The first guard of a thread blocks SIGINT, the last to end
// unblocks it. (Global-dynamic TLS, as in every library loaded late.)
struct ForksInThread {
    int depth = 0;
    pid_t parent = 0;
    bool from_main_thread = false;
    bool sigint_blocked = false;
    sigset_t previous_mask;
};
thread_local ForksInThread forks_in_thread __attribute__((tls_model("global-dynamic")));

void path_of(int fd, char (&path)[32]) {
    static const char prefix[] = "/proc/self/fd/";
    size_t n = 0;
    for (; prefix[n]; n++) path[n] = prefix[n];
    char digits[12];
    size_t count = 0;
    unsigned value = static_cast<unsigned>(fd);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (count) path[n++] = digits[--count];
    path[n] = '\0';
}

// In the child, right after fork, before anything else runs there: only
// async-signal-safe calls.
void arm(const ForksInThread& guard, const PipeEnd& inherited_read) {
    char path[32];
    path_of(inherited_read.fd, path);
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && fcntl(fd, F_SETOWN, getpid()) == 0 && fcntl(fd, F_SETSIG, SIGKILL) == 0 &&
        fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC) == 0) {
        struct stat st;
        fstat(fd, &st);
        parents_lifeline = PipeEnd{fd, st.st_dev, st.st_ino};
        // Armed: from now on the end of the parent kills this process. Had
        // it ended already, no write end is left and the pipe reads as hung up.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) kill(getpid(), SIGKILL);
        return;
    }
    if (fd >= 0) close(fd);
    // No /proc to open the pipe anew: the parent-death signal, which follows
    // the thread that forked, is enough when that thread is the main one.
    if (guard.from_main_thread) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != guard.parent) kill(getpid(), SIGKILL);
    }
}

void before_fork() { lifeline_mutex.lock(); }
void after_fork_in_parent() { lifeline_mutex.unlock(); }

void after_fork_in_child() {
    const ForksInThread guard = forks_in_thread;
    forks_in_thread = ForksInThread{};
    const bool guarded = guard.depth > 0;
    if (guarded && guard.sigint_blocked) pthread_sigmask(SIG_SETMASK, &guard.previous_mask, nullptr);
    // Only the process that made the lifeline holds its write end, whoever
    // forked; a child of a child is watched by its parent alone. (Every child
    // empties what it inherited, so a lifeline that is set is the parent's.)
    const bool ours = lifeline.owner != 0;
    if (ours) lifeline.write.close_if_intact();
    parents_lifeline.close_if_intact();
    if (ours && guarded && lifeline.read.intact()) arm(guard, lifeline.read);
    if (ours) lifeline.read.close_if_intact();
    lifeline = Lifeline{};
    lifeline_mutex.unlock();
}

}  // namespace

TiedFork::TiedFork() {
    const pid_t parent = getpid();
    static std::once_flag handlers;
    std::call_once(handlers, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
    {
        std::lock_guard<std::mutex> lock(lifeline_mutex);
        if (lifeline.owner != parent || !lifeline.read.intact() || !lifeline.write.intact()) {
            // The old numbers, if any, name files that are no longer ours.
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) < 0) {
                PyErr_SetFromErrno(PyExc_OSError);
                rt::propagate();
            }
            struct stat st;
            fstat(fds[0], &st);
            lifeline = Lifeline{parent, PipeEnd{fds[0], st.st_dev, st.st_ino}, PipeEnd{fds[1], st.st_dev, st.st_ino}};
        }
    }
    ForksInThread& thread = forks_in_thread;
    if (thread.depth++ > 0) return;
    thread.parent = parent;
    thread.from_main_thread = syscall(SYS_gettid) == parent;
    thread.sigint_blocked = false;
    if (thread.from_main_thread) {
        sigset_t sigint;
        sigemptyset(&sigint);
        sigaddset(&sigint, SIGINT);
        pthread_sigmask(SIG_BLOCK, &sigint, &thread.previous_mask);
        thread.sigint_blocked = !sigismember(&thread.previous_mask, SIGINT);
    }
}

TiedFork::~TiedFork() {
    ForksInThread& thread = forks_in_thread;
    if (--thread.depth > 0 || !thread.sigint_blocked) return;
    thread.sigint_blocked = false;
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &sigint, nullptr);
}

}  // namespace fanrun
