// The master's locks (`_threadLock`, `_commThreadLock`) are plain threading.Lock objects and not
// re-entrant: a thread that asks again for a lock it holds waits for ever (a host callback that
// runs under its master's lock and calls that master). These helpers take and give back such a
// lock and remember which thread took it, so that a second request of the same thread is refused
// with DriverException instead.
//
// The owner is remembered per lock object for the whole module; only locks taken through these
// helpers are known. Everything runs with the GIL held, except the wait inside acquire().
#pragma once

#include "kestrine/table.hpp"

namespace kestrine::master_lock {

// Takes `lock` through its acquire(), which releases the GIL while it waits. `timeout` < 0 waits
// without end. Returns false when the time-out passed first. Raises DriverException when the
// calling thread holds the lock already.
bool acquire(PyObject* lock, double timeout = -1.0);

// Gives the lock back through its release() and forgets its owner.
void release(PyObject* lock);

// True when the calling thread took `lock` through acquire() and has not given it back.
bool held_by_this_thread(PyObject* lock);

// Holds a lock for one scope (acquire without time-out). The release keeps a pending Python error
// and is skipped on a thread that the interpreter ends at exit.
class Guard {
 public:
  explicit Guard(PyObject* lock);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  pyrt::Ref lock_;
};

}  // namespace kestrine::master_lock
