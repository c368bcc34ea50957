// _Event: the event a RepeatTimer waits on and cancel() sets, with threading.Event's interface.
//
// threading.Event guards its flag with `with self._cond:`, which a signal can cut between taking the
// lock and entering the block: a Ctrl-C there leaves the lock taken, and every later set() or
// wait() (the timer's own thread included) waits for it for ever. Here the flag and its mutex are
// C++: taking and giving back the mutex runs no bytecode, so no signal handler can run in between,
// and the mutex is never held across a call into Python or a wait.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "marrowby/common.hpp"
#include "marrowby/steps.hpp"

namespace marrowby {
namespace {

using pyrt::Args;
using pyrt::Ref;
using Clock = std::chrono::steady_clock;

// Counts the fork()s this process came out of as the child. A mutex that a parent's thread held at
// the fork stays taken in the child, so an event made before the latest fork gets a fresh mutex
// before its first use there. Bumped in the child's fork handler, where only the forking thread runs.
std::atomic<uint64_t> g_forks{0};

void forked_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

struct Sync {
  std::mutex mutex;
  std::condition_variable changed;
};

struct EventObject {
  PyObject_HEAD
  std::atomic<bool> flag;
  uint64_t sets;   // set() calls that found the flag clear; guarded by the mutex
  Sync* sync;      // owned; replaced (the old one leaked: it may be taken) after a fork
  uint64_t forks;  // g_forks when `sync` was made
};

PyTypeObject* g_event_type = nullptr;  // lives as long as the module

EventObject* as_event(PyObject* self) { return reinterpret_cast<EventObject*>(self); }

// A fresh mutex and condition variable. The old ones are left as they are: a thread of the parent
// may have held the mutex at the fork, and a taken mutex must not be destroyed.
void renew(EventObject* e) {
  e->sync = new Sync;
  e->forks = g_forks.load(std::memory_order_relaxed);
}

// The event's sync, renewed when the process forked since it was made. Called with the GIL held,
// which orders it against every other use in the child.
Sync* sync_of(EventObject* e) {
  if (e->forks != g_forks.load(std::memory_order_relaxed)) [[unlikely]]
    renew(e);
  return e->sync;
}

PyObject* event_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* e = as_event(o);
  new (&e->flag) std::atomic<bool>(false);
  e->sets = 0;
  try {
    renew(e);
  } catch (std::bad_alloc&) {
    e->sync = nullptr;
    Py_DECREF(o);
    return PyErr_NoMemory();
  }
  return o;
}

void event_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* e = as_event(self);
  // No thread waits on it: a waiter holds a reference. One made before a fork is left to leak.
  if (e->sync && e->forks == g_forks.load(std::memory_order_relaxed)) delete e->sync;
  tp->tp_free(self);
  Py_DECREF(tp);
}

Ref Event_is_set(Args& a) { return pyrt::boolean(as_event(a.self())->flag.load(std::memory_order_acquire)); }

Ref Event_set(Args& a) {
  auto* e = as_event(a.self());
  Sync* s = sync_of(e);
  {
    std::lock_guard<std::mutex> held(s->mutex);
    if (!e->flag.load(std::memory_order_relaxed)) {
      e->flag.store(true, std::memory_order_release);
      ++e->sets;
    }
  }
  s->changed.notify_all();
  return {};
}

Ref Event_clear(Args& a) {
  auto* e = as_event(a.self());
  Sync* s = sync_of(e);
  std::lock_guard<std::mutex> held(s->mutex);
  e->flag.store(false, std::memory_order_release);
  return {};
}

Ref Event_at_fork_reinit(Args& a) {
  renew(as_event(a.self()));
  return {};
}

// The ident of the thread that runs signal handlers (threading's main thread), looked up once per
// process: a fork from another thread makes that thread the main one in the child.
unsigned long g_main_ident = 0;
uint64_t g_main_forks = UINT64_MAX;

bool handles_signals() {
  const uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (g_main_forks != forks) {
    Ref main = pyrt::call_method(g_module->global("threading"), PYRT_ID(main_thread));
    Ref ident = pyrt::getattr(main, PYRT_ID(ident));
    if (!PyLong_Check(ident.get())) return false;
    const unsigned long value = PyLong_AsUnsignedLong(ident);
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw pyrt::Error();
    g_main_ident = value;
    g_main_forks = forks;
  }
  return g_main_ident == PyThread_get_thread_ident();
}

// How long the main thread waits between two looks for signals: threading's own waits are cut
// short by a signal, and a Ctrl-C must end this one as soon.
constexpr auto kSignalSlice = std::chrono::milliseconds(5);
// Longer waits than this (an infinite one included) wait without end.
constexpr double kForever = 1e9;

// wait(self, timeout=None): True once the flag is set (also when it was cleared again before this
// thread woke), False when the time ran out first.
Ref Event_wait(Args& a) {
  auto* e = as_event(a.self());
  if (e->flag.load(std::memory_order_acquire)) return pyrt::boolean(true);
  bool forever = a[1] == Py_None;
  double timeout = 0;
  if (!forever) {
    timeout = PyFloat_AsDouble(a[1]);
    if (timeout == -1.0 && PyErr_Occurred()) throw pyrt::Error();
    // as threading's: zero, a negative time and NaN only look
    if (!(timeout > 0)) return pyrt::boolean(e->flag.load(std::memory_order_acquire));
    forever = timeout >= kForever;
  }
  const bool sliced = handles_signals();
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(forever ? 0 : timeout));
  Sync* s = sync_of(e);
  uint64_t sets;
  {
    std::lock_guard<std::mutex> held(s->mutex);
    if (e->flag.load(std::memory_order_relaxed)) return pyrt::boolean(true);
    sets = e->sets;
  }
  for (;;) {
    const bool woken = pyrt::without_gil([&] {
      const auto told = [&] { return e->sets != sets; };
      std::unique_lock<std::mutex> held(s->mutex);
      if (!sliced && forever) {
        s->changed.wait(held, told);
        return true;
      }
      auto until = sliced ? Clock::now() + kSignalSlice : end;
      if (!forever) until = std::min(until, end);
      return s->changed.wait_until(held, until, told);
    });
    if (woken) return pyrt::boolean(true);
    if (!forever && Clock::now() >= end) return pyrt::boolean(e->flag.load(std::memory_order_acquire));
    pyrt::check_signals();
  }
}

PyType_Slot g_event_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(event_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc)},
    {0, nullptr},
};

}  // namespace

Ref new_event() { return pyrt::call(reinterpret_cast<PyObject*>(g_event_type)); }

void add_timer_event(pyrt::Module& m) {
  static bool fork_handler = false;
  if (!fork_handler) {
    if (int rc = pthread_atfork(nullptr, nullptr, forked_child))
      pyrt::raise(PyExc_OSError, "pthread_atfork failed (%d)", rc);
    fork_handler = true;
  }
  pyrt::ClassBuilder c(m, "_Event");
  c.native(pyrt::NativeLayout{static_cast<int>(sizeof(EventObject)), 0, g_event_slots});
  c.def("is_set(self)", Event_is_set);
  c.def("set(self)", Event_set);
  c.def("clear(self)", Event_clear);
  c.def("wait(self, timeout=None)", Event_wait);
  c.def("_at_fork_reinit(self)", Event_at_fork_reinit);
  // Not bound in the module: it is the timers' own, reached through their `finished`.
  Ref cls = c.build();
  Py_XSETREF(g_event_type, reinterpret_cast<PyTypeObject*>(cls.release()));
}

}  // namespace marrowby
