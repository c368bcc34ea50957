// The master lock helper: lock owners by lock object, refusing a thread that asks again.
#include <cstring>
#include "kestrine/framework/master_lock.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "kestrine/links.hpp"
#include "kestrine/support.hpp"
#include "kestrine/table.hpp"
#include "pyrt/parking.hpp"
#include "pyrt/site_cache.hpp"

namespace kestrine::master_lock {

const char* const kReentryText =
    "Lock already held by this thread: an event callback must not call operations of its own "
    "master that take the master's lock";

const char* const kDeadlockText =
    "Lock held by a thread that waits for a lock of this thread: callbacks of two masters must not "
    "call operations of each other's master that take its lock";

const char* const kCallbackText =
    "Lock held by a thread that waits for this event callback to end (a disconnect, close or removal "
    "of the callback's master under way): the callback's call is refused, that thread's goes on";

const char* const kDecoderReentryText =
    "Lock already held by this thread: a stream's decoder must not call operations that take the lock "
    "its tick holds: of its own master, or of a master that shares its communication lock";

const char* const kDecoderDeadlockText =
    "Lock held by a thread that waits for a lock of this thread: a stream's decoder must not call "
    "operations of a master whose callback or decoder calls operations of the decoder's master";

const char* const kDecoderWaitText =
    "Lock held by a thread that waits for this stream's decoder to end (a disconnect, close or "
    "removal of the stream's master under way): the decoder's call is refused, that thread's goes on";

const char* const kCloseText =
    "Lock already held by this thread: an event callback must not close its own master or the base "
    "driver it belongs to";

const char* const kDecoderCloseText =
    "Lock already held by this thread: a stream's decoder must not close its own master or the base "
    "driver it belongs to";

const char* const kSharedCloseText =
    "Lock already held by this thread: the master shares its communication lock with the master whose "
    "event callback or stream's decoder runs on this thread, so its disconnect, close or removal would "
    "wait for this very thread";

const char* const kParentText = links::kParentText;

namespace {

struct Owner {
  PyObject* lock;  // not owned: the holder keeps the lock alive while the entry exists
  unsigned long thread;
  PyObject* waits_for = nullptr;  // the lock the holder blocks on in an acquire, if it does
};

// Few locks are held at any moment (one or two per thread that works on a master): a short
// vector beats a hash table. Touched only with the GIL held.
PYRT_HOT std::vector<Owner>& owners() {
  static std::vector<Owner> v;
  return v;
}

// Locks that threads block on in an acquire without time-out, with how many threads do, and how
// many of those are an ending's wait for the master to be free (wait_until_free). A timed wait
// ends by itself, so it closes no cycle. Few locks, however many threads wait (the masters of one
// base driver share its lock): nothing here grows with the number of waiting threads. Touched
// only with the GIL held.
struct Waited {
  PyObject* lock;
  size_t threads;
  size_t endings;
};
PYRT_HOT std::vector<Waited>& waiters() {
  static std::vector<Waited> v;
  return v;
}

// Threads that run a host's event callback or a stream's decoder now, with the master they run
// for (a thread may nest none: the master's own lock refuses it re-entry). Touched only with the
// GIL held.
struct Marked {
  unsigned long thread;
  PyObject* master;  // not owned: the scope's caller keeps it alive; null when not told
  Runs what;
};
PYRT_HOT std::vector<Marked>& in_callbacks() {
  static std::vector<Marked> v;
  return v;
}

const Marked* marked(unsigned long thread) {
  for (const Marked& m : in_callbacks())
    if (m.thread == thread) return &m;
  return nullptr;
}

bool runs_callback(unsigned long thread) { return marked(thread) != nullptr; }

bool runs_decoder(unsigned long thread) {
  const Marked* m = marked(thread);
  return m && m->what == Runs::kStreamDecoder;
}

// Callback threads whose wait (without time-out) closes a cycle with a thread that is no callback:
// that thread goes on, the callback's wait ends with a refusal. Touched only with the GIL held.
std::vector<unsigned long>& refused_waits() {
  static std::vector<unsigned long> v;
  return v;
}

bool take_refusal(unsigned long thread) {
  auto& v = refused_waits();
  auto it = std::find(v.begin(), v.end(), thread);
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

PYRT_HOT Owner* find(PyObject* lock) {
  for (Owner& o : owners())
    if (o.lock == lock) return &o;
  return nullptr;
}

PYRT_HOT void forget(PyObject* lock) {
  auto& v = owners();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].lock == lock) {
      v[i] = v.back();
      v.pop_back();
      return;
    }
}

// The inherited locks of a child (empty in a process that never forked). Never destroyed: the
// references must not be released after the interpreter has gone.
PYRT_HOT std::vector<PyObject*>& inherited() {
  static auto* const v = new std::vector<PyObject*>();
  return *v;
}

[[noreturn]] void refuse(const char* why = kReentryText) {
  pyrt::Ref cls = pyrt::getattr(global("Marrowby"), PYRT_ID(DriverException));
  pyrt::Ref text = pyrt::str(why);
  pyrt::raise_with(cls, text);
}

// Whether waiting for `lock` would close a cycle: its holder waits for a lock whose holder waits
// ... for a lock that `me` holds. Each thread waits for at most one lock, so the chain passes each
// held lock at most once.
// `callback` is set to the first thread of the cycle (other than `me`) that runs a callback, or 0;
// `host` to whether the cycle holds a thread (other than `me`) that runs none.
PYRT_HOT bool would_deadlock(PyObject* lock, unsigned long me, unsigned long& callback, bool& host) {
  callback = 0;
  host = false;
  PyObject* wanted = lock;
  for (size_t steps = 0; steps <= owners().size(); ++steps) {
    Owner* o = find(wanted);
    if (!o) return false;
    if (o->thread == me) return true;
    if (!runs_callback(o->thread))
      host = true;
    else if (!callback)
      callback = o->thread;
    wanted = o->waits_for;
    if (!wanted) return false;
  }
  return false;
}

// What this thread holds waits for `lock` (null: for nothing).
void mark_holdings(unsigned long me, PyObject* lock) {
  for (Owner& o : owners())
    if (o.thread == me) o.waits_for = lock;
}

// What a lock's acquire answered. A stand-in whose acquire answers neither True nor False (a host
// object passed where a lock belongs) is refused: a sliced wait would ask it again for ever.
PYRT_HOT bool answered(const pyrt::Ref& ok) {
  if (ok.get() == Py_True) return true;
  if (ok.get() == Py_False) return false;
  pyrt::raise(PyExc_TypeError, "A lock's acquire() answered %.100s, not True or False", Py_TYPE(ok.get())->tp_name);
}

// A callback's wait without time-out, in slices: a thread that is no callback and would close a
// cycle with it (a disconnect or close of the callback's master) ends it with a refusal. Each
// slice also looks for a cycle that formed while it waited: a signal handler's wait inside the
// host's wait gives the host's marks back only when it ends, after this wait began.
pyrt::Ref refusable_acquire(PyObject* lock, unsigned long me) {
  pyrt::Ref slice = pyrt::floating(0.05);
  for (;;) {
    pyrt::Ref ok = pyrt::site::call_method(PYRT_SITE(), lock, PYRT_ID(acquire), Py_True, slice.get());
    if (answered(ok)) {
      take_refusal(me);  // it came too late: the lock is this thread's
      return ok;
    }
    const bool decoder = runs_decoder(me);
    if (take_refusal(me)) refuse(decoder ? kDecoderWaitText : kCallbackText);
    unsigned long callback = 0;
    bool host = false;
    if (would_deadlock(lock, me, callback, host)) {
      if (host) refuse(decoder ? kDecoderWaitText : kCallbackText);
      refuse(decoder ? kDecoderDeadlockText : kDeadlockText);
    }
  }
}

// A wait for a lock (`timeout` < 0: without end), a sliced one: on the main thread a Ctrl-C whose
// handler ran in another thread interrupts no acquire, and the holder may keep the lock for seconds
// (a tick that waits for an owed answer). Elsewhere the lock's own wait (without end: its acquire()).
pyrt::Ref wait_acquire(PyObject* lock, double timeout) {
  pyrt::Ref ok;
  pyrt::sliced_wait(timeout, [&](double slice) {
    try {
      ok = slice < 0 ? pyrt::site::call_method(PYRT_SITE(), lock, PYRT_ID(acquire))
                     : pyrt::site::call_method(PYRT_SITE(), lock, PYRT_ID(acquire), Py_True, pyrt::floating(slice).get());
    } catch (pyrt::Error&) {
      // a real lock's wait fails only when a signal's handler that ran in it raised
      const char* type = Py_TYPE(lock)->tp_name;
      if (!std::strcmp(type, "_thread.lock") || !std::strcmp(type, "_thread.RLock")) pyrt::mark_signal_error();
      throw;
    }
    return answered(ok);
  });
  return ok;
}

// Marks this thread as waiting for a lock while it blocks in the acquire. A wait may run inside
// another one of the same thread (a signal handler that calls the library runs in the main
// thread's sliced wait): its end gives the holdings back the marks they had, so the outer wait
// still counts for the cycles it can close.
class Waiting {
 public:
  PYRT_HOT Waiting(PyObject* lock, unsigned long me, bool ending) : lock_(lock), me_(me), ending_(ending) {
    for (const Owner& o : owners())
      if (o.thread == me && o.waits_for) saved_.push_back({o.lock, o.waits_for});
    mark_holdings(me, lock);
    for (Waited& w : waiters())
      if (w.lock == lock) {
        ++w.threads;
        w.endings += ending;
        return;
      }
    waiters().push_back({lock, 1, ending ? 1u : 0u});
  }
  PYRT_HOT ~Waiting() {
    if (pyrt::ended_at_exit()) return;  // no GIL: the tables are not ours to touch
    mark_holdings(me_, nullptr);
    for (const auto& [held, waited] : saved_)
      if (Owner* o = find(held); o && o->thread == me_) o->waits_for = waited;
    auto& v = waiters();
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i].lock == lock_) {
        v[i].endings -= ending_;
        if (--v[i].threads == 0) {
          v[i] = v.back();
          v.pop_back();
        }
        return;
      }
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  PyObject* lock_;
  unsigned long me_;
  bool ending_;
  std::vector<std::pair<PyObject*, PyObject*>> saved_;  // (held lock, what it waited for) of an outer wait
};

// Whether the lock object says it is taken; an object without locked() counts as taken.
PYRT_HOT bool reports_locked(PyObject* lock) {
  pyrt::Ref fn = pyrt::getattr_opt(lock, PYRT_ID(locked));
  if (!fn) return true;
  return pyrt::truthy(pyrt::call(fn));
}

}  // namespace

namespace {

// The rest of endings whose wait for a lock was cut short (wait_until_free), by lock. Never
// destroyed: the references must not be released after the interpreter has gone. Touched only
// with the GIL held.
struct LeftFor {
  pyrt::Ref lock;
  Left left;
  std::vector<pyrt::Ref> scope;  // the locks of the masters of the ending's base driver
};
std::vector<LeftFor>& left_for() {
  static auto* const v = new std::vector<LeftFor>();
  return *v;
}

// Runs what is left for `lock` (for every lock when null), each once. An error pending goes on as
// it was; else an interrupt that met the rest is raised, and an ordinary failure dropped (the
// ending ran to its end, and the call that gave the lock back did its own work).
void run_left(PyObject* lock) {
  auto& v = left_for();
  std::vector<Left> due;
  for (size_t i = 0; i < v.size();) {
    if (lock && v[i].lock.get() != lock) {
      ++i;
      continue;
    }
    due.push_back(std::move(v[i].left));
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (due.empty()) return;
  PyObject *t, *val, *tb;
  PyErr_Fetch(&t, &val, &tb);
  pyrt::Ref raised;
  for (const Left& f : due) {
    try {
      f();
    } catch (std::exception&) {
      pyrt::translate_exception();
      pyrt::Ref exc = support::take_error();
      if (!raised && (pyrt::handler_error(exc) || !pyrt::is_ordinary_error(exc))) raised = exc;
    }
  }
  if (t) return PyErr_Restore(t, val, tb);
  if (raised) pyrt::raise_object(raised);
}

pyrt::Ref end_left_at_exit(pyrt::Args&) {
  try {
    run_left(nullptr);
  } catch (std::exception&) {
    pyrt::translate_exception();
    PyErr_Clear();  // the exit goes on
  }
  return {};
}

// Keeps `left` for `lock`; the interpreter's exit runs what is left then.
pyrt::Ref masters_of_base(PyObject* base);

void leave(PyObject* lock, const Left& left, PyObject* master) {
  // the locks of the masters of its base driver; an error while they are looked up (an interrupt)
  // leaves the ending kept all the same, and goes on after
  std::vector<pyrt::Ref> scope{pyrt::Ref::borrow(lock)};
  PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
  try {
    pyrt::Ref base = master ? pyrt::getattr_opt(master, PYRT_ID(baseDrv)) : pyrt::Ref();
    if (base && base.get() != Py_None) {
      pyrt::Ref masters = masters_of_base(base.get());
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(masters.get()); ++i) {
        pyrt::Ref l = pyrt::getattr_opt(PyList_GET_ITEM(masters.get(), i), PYRT_ID(_threadLock));
        if (l && l.get() != Py_None) scope.push_back(l);
      }
    }
  } catch (pyrt::Error&) {
    PyErr_Fetch(&et, &ev, &etb);
  }
  left_for().push_back({pyrt::Ref::borrow(lock), left, std::move(scope)});
  static bool hooked = false;  // once per process
  if (!hooked) {
    hooked = true;
    pyrt::Ref fn = pyrt::make_function("_end_left_endings()", end_left_at_exit, g_module->dict(), nullptr, "",
                                       g_module->name(), nullptr);
    pyrt::call(pyrt::getattr(pyrt::import("threading"), "_register_atexit"), fn);
  }
  if (et) {
    PyErr_Restore(et, ev, etb);
    throw pyrt::Error();
  }
}

bool acquire_for(pyrt::Borrowed lock, double timeout, bool ending);
}  // namespace

PYRT_HOT bool acquire(pyrt::Borrowed lock, double timeout) { return acquire_for(lock, timeout, false); }

namespace {

// acquire(); `ending`: the wait is an ending's for the master to be free (ending_waits_for).
PYRT_HOT bool acquire_for(pyrt::Borrowed lock, double timeout, bool ending) {
  if (!lock.p) pyrt::null_argument();
  if (is_inherited(lock)) refuse(kParentText);
  const unsigned long me = PyThread_get_thread_ident();
  if (Owner* o = find(lock); o && o->thread == me) {
    // Python code may have released it behind the helper's back: then the record is stale.
    if (reports_locked(lock)) refuse(runs_decoder(me) ? kDecoderReentryText : kReentryText);
    forget(lock);
  }
  pyrt::Ref ok;
  pyrt::check_signals();
  if (timeout < 0) {
    // Checked and recorded with no Python code in between (the GIL is held), so of two threads
    // that close a cycle the second one to ask always sees the first one waiting.
    // A cycle is broken at a callback: the call of a thread that is no callback (the host's
    // disconnect or close) is never the one refused for a callback's wait.
    unsigned long callback = 0;
    bool host = false;
    const bool mine = runs_callback(me);
    if (would_deadlock(lock, me, callback, host)) {
      if (mine) {
        const bool decoder = runs_decoder(me);
        if (host) refuse(decoder ? kDecoderWaitText : kCallbackText);
        refuse(decoder ? kDecoderDeadlockText : kDeadlockText);
      }
      if (!callback) refuse(kDeadlockText);
      refused_waits().push_back(callback);
    }
    Waiting waiting(lock, me, ending);
    ok = mine ? refusable_acquire(lock, me) : wait_acquire(lock, -1.0);
  } else {
    ok = wait_acquire(lock, timeout);
  }
  if (!answered(ok)) return false;
  // Any record left for this lock is stale now that this thread holds it.
  if (Owner* o = find(lock))
    *o = Owner{lock.p, me};
  else
    owners().push_back({lock.p, me});
  return true;
}

}  // namespace

PYRT_HOT void release(pyrt::Borrowed lock) {
  if (!lock.p) pyrt::null_argument();
  // Forget first: once released, another thread may take the lock and record itself.
  if (Owner* o = find(lock); o && o->thread == PyThread_get_thread_ident()) forget(lock);
  pyrt::site::call_method(PYRT_SITE(), lock.p, PYRT_ID(release));
  // The turn is given back: an ending left for it ends, unless this thread still holds the turn of
  // a master that ending ends (it is inside a callback of another master of the same base driver):
  // then it is left for that turn.
  if (!left_for().empty()) {
    const unsigned long me = PyThread_get_thread_ident();
    for (LeftFor& f : left_for()) {
      if (f.lock.get() != lock.p) continue;
      for (const Owner& o : owners())
        if (o.thread == me && std::any_of(f.scope.begin(), f.scope.end(), [&](const pyrt::Ref& l) { return l.get() == o.lock; })) {
          f.lock = pyrt::Ref::borrow(o.lock);
          break;
        }
    }
    run_left(lock.p);
  }
}

PYRT_HOT bool held_by_this_thread(pyrt::Borrowed lock) {
  Owner* o = find(lock);
  return o && o->thread == PyThread_get_thread_ident();
}

bool in_callback() { return runs_callback(PyThread_get_thread_ident()); }

PYRT_HOT Guard::Guard(pyrt::Borrowed lock) : lock_(pyrt::Ref::borrow(lock)) {
  owned_ = acquire(lock_);
}

Guard::Guard(pyrt::Borrowed lock, double timeout) : lock_(pyrt::Ref::borrow(lock)) {
  owned_ = acquire(lock_, timeout);
}

void Guard::unlock() {
  if (!owned_) return;
  owned_ = false;
  release(lock_);
}

PYRT_HOT Guard::~Guard() noexcept(false) {
  if (!owned_ || pyrt::ended_at_exit()) return;
  owned_ = false;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    release(lock_);
  } catch (pyrt::Error&) {
    PyErr_WriteUnraisable(lock_.get());
  }
  PyErr_Restore(t, v, tb);
}

CallbackScope::CallbackScope(PyObject* master, Runs what) : thread_(PyThread_get_thread_ident()) {
  in_callbacks().push_back({thread_, master, what});
}

CallbackScope::~CallbackScope() {
  if (pyrt::ended_at_exit()) return;  // no GIL: the table is not ours to touch
  // scopes of one thread end in the reverse order they began: the last mark is this one's
  auto& v = in_callbacks();
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (it->thread == thread_) {
      v.erase(std::next(it).base());
      break;
    }
  take_refusal(thread_);
}

bool waited_for(pyrt::Borrowed lock) {
  // the calling thread runs, so it is none of the threads that wait
  for (const Waited& w : waiters())
    if (w.lock == lock.p) return w.threads > 0;
  return false;
}

bool ending_waits_for(pyrt::Borrowed lock) {
  for (const Waited& w : waiters())
    if (w.lock == lock.p) return w.endings > 0;
  return false;
}

void forget_other_threads() {
  const unsigned long me = PyThread_get_thread_ident();
  std::erase_if(owners(), [me](const Owner& o) { return o.thread != me; });
  // the forking thread waits for nothing: every waiting thread was another one
  waiters().clear();
  mark_holdings(me, nullptr);
  std::erase_if(in_callbacks(), [me](const Marked& m) { return m.thread != me; });
  std::erase_if(refused_waits(), [me](unsigned long t) { return t != me; });
  left_for().clear();  // the parent's endings: its own threads finish them
}

void mark_inherited(pyrt::Borrowed lock) {
  if (!lock.p || lock.p == Py_None || is_inherited(lock)) return;
  Py_INCREF(lock.p);
  inherited().push_back(lock.p);
}

PYRT_HOT bool is_inherited(pyrt::Borrowed lock) {
  const auto& v = inherited();
  return !v.empty() && std::find(v.begin(), v.end(), lock.p) != v.end();
}

namespace {

// `of_base`: the close of the base driver the thread's master belongs to, which is its own.
void refuse_close_held(PyObject* master, bool of_base) {
  const unsigned long me = PyThread_get_thread_ident();
  const Marked* runs = marked(me);
  for (PyObject* name : {PYRT_ID(_threadLock), PYRT_ID(_commThreadLock)}) {
    pyrt::Ref lock = pyrt::getattr_opt(master, name);
    if (!lock || lock.get() == Py_None || !held_by_this_thread(lock)) continue;
    // Another master than the one this thread runs for: it holds the lock they share.
    if (!of_base && runs && runs->master && runs->master != master) refuse(kSharedCloseText);
    refuse(runs && runs->what == Runs::kStreamDecoder ? kDecoderCloseText : kCloseText);
  }
}

}  // namespace

void refuse_close_while_held(PyObject* master) { refuse_close_held(master, false); }

namespace {

// The masters the registry holds for `base` (registered or active), when `base` is the registered
// driver of its class.
pyrt::Ref masters_of_base(PyObject* base) {
  pyrt::Ref masters = pyrt::list();
  pyrt::Ref reg = support::registry();
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(base));
  if (!pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkBaseDriverActive), cls))) return masters;
  if (pyrt::call_method(reg, PYRT_ID(getBaseDriver), cls).get() != base) return masters;
  pyrt::Ref addresses = pyrt::call_method(reg, PYRT_ID(getDriverAddresses), cls);
  pyrt::Ref list = pyrt::check(PySequence_List(addresses));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* address = PyList_GET_ITEM(list.get(), i);
    if (!pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkMasterDriver), address))) continue;
    pyrt::append(masters, pyrt::call_method(reg, PYRT_ID(getMasterDriver), address));
  }
  // a master the registry lists active only (removed as a master, then connected again) goes with
  // the close as well
  pyrt::Ref active = pyrt::call_method(reg, PYRT_ID(getActiveDriverAddresses), cls);
  list = pyrt::check(PySequence_List(active));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* address = PyList_GET_ITEM(list.get(), i);
    if (!pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkActiveMasterDriver), address))) continue;
    pyrt::Ref m = pyrt::call_method(reg, PYRT_ID(getActiveMasterDriver), address);
    int known = PySequence_Contains(masters, m);
    if (known < 0) throw pyrt::Error();
    if (!known) pyrt::append(masters, m);
  }
  return masters;
}

// "Waiting for <thread> to release master <address>", at info level. A log line never stops the
// close it reports: only an interrupt goes on.
void log_wait(PyObject* master, PyObject* lock) {
  try {
    pyrt::Ref who;
    if (Owner* o = find(lock)) {
      pyrt::Ref threads = pyrt::call_method(global("threading"), PYRT_ID(enumerate));
      pyrt::Ref list = pyrt::check(PySequence_List(threads));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()) && !who; ++i) {
        PyObject* t = PyList_GET_ITEM(list.get(), i);
        pyrt::Ref ident = pyrt::getattr(t, PYRT_ID(ident));
        if (ident.get() != Py_None && PyLong_AsUnsignedLong(ident) == o->thread) who = pyrt::getattr(t, PYRT_ID(name));
        if (PyErr_Occurred()) throw pyrt::Error();
      }
    }
    if (!who) who = pyrt::str("another thread");
    pyrt::Ref address = pyrt::getattr(master, PYRT_ID(address));
    pyrt::Ref logger = support::host_logger();
    pyrt::Ref fmt = pyrt::str("Waiting for %s to release master %s");
    pyrt::call_method(logger, PYRT_ID(info), fmt, who, address);
  }
  catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;  // an interrupt, or the host's signal handler's
    PyErr_Clear();
  }
}

}  // namespace

void refuse_close_of_base(PyObject* base) {
  pyrt::Ref masters = masters_of_base(base);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(masters.get()); ++i)
    refuse_close_held(PyList_GET_ITEM(masters.get(), i), true);
}

namespace {

// A wait of an ending cut short (the error pending): `left` is kept for `lock` while another
// thread holds it, else (no lock, or free) run now; then the error goes on.
[[noreturn]] void leave_or_end(PyObject* lock, const Left& left, PyObject* master = nullptr) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    if (lock && reports_locked(lock))
      leave(lock, left, master);
    else
      left();
  } catch (std::exception&) {
    pyrt::translate_exception();
    PyErr_Clear();  // the error that cut the wait short is the one to raise
  }
  PyErr_Restore(t, v, tb);
  throw pyrt::Error();
}

}  // namespace

void wait_until_free(PyObject* master, const Left& left, bool refusals_first) {
  pyrt::Ref lock;
  try {
    lock = pyrt::getattr_opt(master, PYRT_ID(_threadLock));
    if (!lock || lock.get() == Py_None) return;
    if (!acquire(lock, 0.0)) {
      log_wait(master, lock);
      acquire_for(lock, -1.0, true);  // Ctrl-C ends this wait: the lock's acquire answers signals
    }
  } catch (pyrt::Error&) {
    if (!left || (refusals_first && pyrt::ordinary_error_pending())) throw;
    leave_or_end(lock && lock.get() != Py_None ? lock.get() : nullptr, left, master);
  }
  release(lock);
}

void prepare_close_of_base(PyObject* base) {
  refuse_close_of_base(base);
  wait_for_masters(base, {});
}

void wait_for_masters(PyObject* base, const Left& left) {
  pyrt::Ref masters;
  try {
    masters = masters_of_base(base);
  } catch (pyrt::Error&) {
    if (!left) throw;
    leave_or_end(nullptr, left);
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(masters.get()); ++i)
    wait_until_free(PyList_GET_ITEM(masters.get(), i), left);
}

pyrt::Ref thread_lock(PyObject* master) { return pyrt::getattr(master, PYRT_ID(_threadLock)); }

}  // namespace kestrine::master_lock
