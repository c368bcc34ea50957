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
// A cycle that a thread running no event callback (the host's disconnect, close or removal) would
// close with a callback's wait is broken at the callback: the host's call waits, and the callback's
// wait (in short slices while it runs a callback) ends with DriverException (kCallbackText). A
// callback that would close such a cycle itself is refused at once. So the lock order is: a
// master's running callback, then the base driver's lifecycle lock, then the master's locks; a
// callback's call that needs them in the other order is the one refused.
//
// A stream's tick runs the host's decoder while it holds the master's communication lock: it is
// marked as a callback is, and its refusals name the decoder.
//
// The main thread waits in slices and runs signal handlers between them; a handler's call that
// waits for a lock of its own gives the outer wait its marks back when it ends.
//
// The owners are kept per lock object (the Ethernet masters share their base driver's lock under
// both names), in one table for the whole module, guarded by the GIL.
#pragma once

#include <functional>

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
// Whether this thread runs a host's event callback or a stream's decoder (it holds that master's turn).
bool in_callback();

// Whether another thread waits without time-out for `lock` (taken through this helper): a holder
// that works in a loop can leave the rest to a later turn instead of keeping that thread waiting.
bool waited_for(pyrt::Borrowed lock);

// Whether one of those threads is a close's, disconnect's or removal's wait for the lock's master to
// be free (wait_until_free): the ending has begun, though not marked yet (its refusals come after
// the wait), and a holder that loops (a stream read) gives way to it at once.
bool ending_waits_for(pyrt::Borrowed lock);

// The refusal texts: a second acquire by the owning thread; a wait that would close a cycle. Each
// names what runs on the refused thread: an event callback (also any thread CallbackScope does not
// mark), or a stream's decoder (the kDecoder... texts).
extern const char* const kReentryText;
extern const char* const kDeadlockText;
extern const char* const kCallbackText;
extern const char* const kDecoderReentryText;
extern const char* const kDecoderDeadlockText;
extern const char* const kDecoderWaitText;

// What a thread marked by CallbackScope runs: a host's event callback, or the host's decoder of a
// stream's samples (a stream timer's tick, which holds the master's communication lock).
enum class Runs { kEventCallback, kStreamDecoder };

// Marks this thread as running a host's event callback (or a stream's decoder) of `master` for the
// scope (see above): a cycle with the host's disconnect, close or removal is broken here.
class CallbackScope {
 public:
  explicit CallbackScope(PyObject* master = nullptr, Runs what = Runs::kEventCallback);
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  unsigned long thread_;
};

// A close or removal of a master on a thread that holds one of the master's locks through this
// helper (an event callback that closes the base driver of its own master, say) would have the
// master's disconnect wait for this very thread: it is refused with DriverException, before
// anything changes. refuse_close_while_held() checks one master (its `_threadLock` and
// `_commThreadLock`); refuse_close_of_base() the masters the registry holds for `base` while
// `base` is the registered driver of its class.
// A master that shares its communication lock with the one this thread runs for (the masters of
// one Ethernet base driver share its socket's lock, which a stream's tick holds) is refused with
// kSharedCloseText: it is another master, and its disconnect would wait for this thread all the same.
extern const char* const kCloseText;
extern const char* const kDecoderCloseText;
extern const char* const kSharedCloseText;
void refuse_close_while_held(PyObject* master);
void refuse_close_of_base(PyObject* base);

// Waits until no other thread holds the master's `_threadLock` (an event callback that runs, a
// tick), after a log line that names the thread it waits for. The wait answers Ctrl-C at once. An
// ending that waits after its mark passes `left`, the rest of it: a wait cut short leaves `left` to
// the thread that gives the lock back (release() runs it), at the latest to the interpreter's exit
// (threading's at-exit hook, run before the exit waits for the timer threads), or runs it at once
// when no thread holds the lock; then its error goes on up. With `refusals_first`, a refusal (an
// ordinary error: a wait that would close a cycle) is raised with `left` neither kept nor run.
// prepare_close_of_base() refuses as refuse_close_of_base() does, then waits for each master;
// wait_for_masters() waits only.
using Left = std::function<void()>;
void wait_until_free(PyObject* master, const Left& left = {}, bool refusals_first = false);
void prepare_close_of_base(PyObject* base);
void wait_for_masters(PyObject* base, const Left& left);
// In a child made by fork() only the forking thread lives on: the records of the others go, so a
// thread of the child that gets the same ident is not taken for one of them.
void forget_other_threads();

// In a child made by fork(): a lock of a master (or base driver) the parent made. Any thread of the
// parent may have held it at the fork, and the master is the parent's: an acquire through this
// helper is refused with DriverException (kParentText) instead of waiting. The lock is kept alive
// for the child's life, so that its address names it alone.
void mark_inherited(pyrt::Borrowed lock);
bool is_inherited(pyrt::Borrowed lock);
extern const char* const kParentText;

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
