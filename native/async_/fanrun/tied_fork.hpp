// What surrounds the fork of one child in Pcall.start, beyond what Python's
// Process.start does:
//
// - The child is tied to the process that started it: it is killed as soon
//   as that process ends, however it ends (SIGKILL, os._exit, a crash), and
//   not when the thread that forked it ends. The process keeps one pipe, the
//   lifeline, whose write end only it holds (every forked child of the
//   process closes its copy at once, and exec drops it). Each child of a
//   Pcall opens the read end anew, so the open file is its own, and asks the
//   kernel for SIGKILL in place of SIGIO when the pipe changes (O_ASYNC,
//   F_SETOWN, F_SETSIG): the last write end closing is such a change. No
//   thread, no polling, a few system calls in the child right after fork;
//   a child whose parent is already gone when it arms ends at once.
// - Ctrl-C waits: in the main thread SIGINT is blocked from just before the
//   fork until the child is tracked, then delivered, so its handler runs
//   (KeyboardInterrupt by default) with every forked child known to the
//   caller, instead of inside an at-fork hook that would swallow it or
//   between the fork and the tracking, which would orphan the child.
#pragma once

#include "runtime/ops.hpp"

#include <signal.h>

namespace fanrun {

class TiedFork {
  public:
    // Raises OSError when the lifeline cannot be made (no file descriptor left).
    TiedFork();
    ~TiedFork();
    TiedFork(const TiedFork&) = delete;
    TiedFork& operator=(const TiedFork&) = delete;
};

}  // namespace fanrun
