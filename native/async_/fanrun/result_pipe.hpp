// The parent's side of a Pcall's result queue: what join reads, how it
// waits, and what it keeps between joins.
//
// A Pcall keeps, in the module's `_pipes` under its id, the queue it made itself and what its joins
// have read of it: the records not yet consumed, the records that could not
// be decoded, the indexes whose records a join has consumed, and the state
// of a record being read. A join that raises (Ctrl-C, an alarm, the time
// limit) leaves all of it for the next join; a join that reaches the
// records consumes them.
//
// When `_queue` is that queue (a SimpleQueue of the standard library), the
// parent reads its pipe itself, in the framing SimpleQueue.put writes, so
// that a child killed halfway through sending holds nobody, and it waits on
// that pipe and on the children's sentinels. Any other `_queue` (a test
// double, a queue of the caller's) is read through its empty() and get().
#pragma once

#include "async_/fanrun/child_wait.hpp"
#include "async_/fanrun/frame_reader.hpp"
#include "runtime/state.hpp"

#include <poll.h>
#include <sys/types.h>

#include <vector>

namespace fanrun {

using rt::Ref;

// What the module keeps beyond the runtime's own state.
struct FanrunState {
    // What each Pcall's joins have read of the queue it made, by id of the
    // Pcall: the twin's `_pipes`, kept out of the module's namespace.
    Ref pipes;

    template <class F>
    void objects(F f) {
        f(pipes);
    }
};

// What a Pcall keeps of the queue its constructor has just made.
Ref new_pipe(rt::Names n, rt::Borrowed queue);

// Keeps a Pcall's pipe, out of its namespace, for as long as the Pcall lives.
void keep_pipe(rt::Function& f, PyObject* pcall, rt::Borrowed pipe);

// Whether `_queue` is still the queue this Pcall made itself, a standard
// SimpleQueue whose pipe the parent reads.
bool owns_queue(rt::Function& f, PyObject* pcall);


// What one join reads from the result queue.
class ResultCollector {
  public:
    using Deadline = bool (*)(rt::Function& f, PyObject* pcall);
    ResultCollector(rt::Function& f, PyObject* pcall, Deadline past_deadline);

    // Drain the queue: every record that can be read now is added to the
    // records. `children_may_write`: a record cut short is waited for (a
    // period at a time, the deadline checked between) and else kept for
    // later; when false no writer is left and such a record is dropped.
    void drain(bool children_may_write);

    // End of file on our own queue's pipe: every child has ended, whatever
    // is_alive() answers (it answers true forever when SIGCHLD is ignored).
    bool ended() const { return ended_; }

    // The pause between two passes: time.sleep(0.25) through the module's
    // namespace; or, while that is the interpreter's own sleep and the
    // queue our own, a wait that ends as soon as a record can be read or a
    // child has ended, and after 0.25 s at the latest.
    void sleep();

    // The records read so far, in arrival order, taken from the Pcall: the
    // decoded ones, and (index or None, error) for those that did not decode.
    struct Records {
        Ref records;
        Ref undecodable;
    };
    Records consume();

    // A record of the child with this index has been consumed; whether a
    // join of this Pcall has consumed one.
    void note_consumed(PyObject* index);
    bool consumed(PyObject* index);

  private:
    FrameReader* own_reader();
    void decode(PyObject* data);

    rt::Function& f_;
    PyObject* pcall_;
    Deadline past_deadline_;
    Ref pipe_;  // the Pcall's kept pipe, or empty for a Pcall made without one
    Ref records_, undecodable_, consumed_;
    Ref loads_;
    bool ended_ = false;
    int fd_ = -1;  // of our own queue's pipe, once read
    EndWatch watch_;
};

}  // namespace fanrun
