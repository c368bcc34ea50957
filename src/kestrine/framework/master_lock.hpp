// Taking a master's lock (`_threadLock`, `_commThreadLock`: plain threading.Lock objects) from C++.
//
// The locks are not re-entrant, and host callbacks run on the event timer's thread while it holds
// the master's lock. A callback that calls an operation of its own master would wait for a lock
// its own thread holds, and with it every later call on that master. So every acquire through
// this helper records the owning thread, and a thread that asks again for a lock it took here is
// refused with DriverException instead of waiting for itself.
//
// Two masters whose callbacks call each other would each hold their own lock and wait for the
// other's: a thread that would wait for a lock whose holder waits (directly or down a chain) for a
// lock this thread holds is refused with DriverException as well.
//
// The owners are kept per lock object (the Ethernet masters share their base driver's lock under
// both names), in one table for the whole module, guarded by the GIL.
#pragma once

#include "pyrt/pyrt.hpp"

namespace kestrine::master_lock {

// Takes `lock` (anything with acquire/release). `timeout` < 0 waits without end; returns false
// when the time-out passed without the lock. Raises DriverException when this thread already holds
// the lock through this helper, or when waiting for it without time-out would deadlock.
bool acquire(pyrt::Borrowed lock, double timeout = -1.0);

// Releases `lock` and forgets its owner.
void release(pyrt::Borrowed lock);

// Whether this thread holds `lock`, taken through this helper.
bool held_by_this_thread(pyrt::Borrowed lock);

// Whether another thread waits without time-out for `lock` (taken through this helper): a holder
// that works in a loop can leave the rest to a later turn instead of keeping that thread waiting.
bool waited_for(pyrt::Borrowed lock);

// The refusal texts: a second acquire by the owning thread; a wait that would close a cycle.
extern const char* const kReentryText;
extern const char* const kDeadlockText;

// Holds a lock for a scope. Without a time-out it waits without end; with one, ask owns().
class Guard {
 public:
  explicit Guard(pyrt::Borrowed lock);
  Guard(pyrt::Borrowed lock, double timeout);
  // Not noexcept: the release calls into Python, and a thread ended at exit unwinds through it.
  ~Guard() noexcept(false);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  bool owns() const noexcept { return owned_; }
  // Releases before the end of the scope (errors of the release are raised here).
  void unlock();

 private:
  pyrt::Ref lock_;
  bool owned_ = false;
};

// The master's `_threadLock`, read from the object now (a host or test may replace it).
pyrt::Ref thread_lock(PyObject* master);

}  // namespace kestrine::master_lock
