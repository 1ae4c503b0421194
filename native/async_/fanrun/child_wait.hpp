// Waiting in the parent as a Python thread waits (the thread state released,
// signal handlers run, one that raises ends the wait): for the result pipe
// to turn readable, or for a child to end.
#pragma once

#include "runtime/names.hpp"
#include "runtime/ops.hpp"

#include <poll.h>
#include <sys/types.h>

#include <vector>

namespace fanrun {

// Whether a read of fd would not block (data, or end of file), waiting at
// most timeout_ms.
bool readable(int fd, int timeout_ms);

// The wait of a join between two drains, over as soon as a record can be
// read from fd or a child of `processes` has ended, and after a period
// (0.25 s) at the latest. Kept for one join: a child seen ended is not
// watched again.
class EndWatch {
  public:
    void wait(rt::Names n, PyObject* processes, int fd);

  private:
    // The pipe, then the sentinels of the children not yet seen ended.
    // Filled at the first wait.
    std::vector<pollfd> fds_;
    std::vector<pid_t> pids_;     // the child of each sentinel
    std::vector<pid_t> exiting_;  // sentinel readable, not yet reapable
};

}  // namespace fanrun
