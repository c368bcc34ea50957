// _Event: the event a RepeatTimer waits on and cancel() sets, with threading.Event's interface.
//
// threading.Event guards its flag with `with self._cond:`, which a signal can cut between taking the
// lock and entering the block: a Ctrl-C there leaves the lock taken, and every later set() or
// wait() (the timer's own thread included) waits for it for ever. Here the flag and its mutex are
// C++: taking and giving back the mutex runs no bytecode, so no signal handler can run in between,
// and the mutex is never held across a call into Python or a wait.
#include <atomic>
#include <new>

#include "marrowby/common.hpp"
#include "marrowby/steps.hpp"
#include "pyrt/parking.hpp"

namespace marrowby {
namespace {

using pyrt::Args;
using pyrt::Ref;

struct EventObject {
  PyObject_HEAD
  std::atomic<bool> flag;
  pyrt::Parking* parking;  // owned; a set() that finds the flag clear is its change
};

PyTypeObject* g_event_type = nullptr;  // lives as long as the module

EventObject* as_event(PyObject* self) { return reinterpret_cast<EventObject*>(self); }

PyObject* event_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* e = as_event(o);
  new (&e->flag) std::atomic<bool>(false);
  e->parking = nullptr;
  try {
    e->parking = new pyrt::Parking;
  } catch (std::bad_alloc&) {
    Py_DECREF(o);
    return PyErr_NoMemory();
  } catch (pyrt::Error&) {
    Py_DECREF(o);
    return nullptr;
  }
  return o;
}

void event_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  delete as_event(self)->parking;  // no thread waits on it: a waiter holds a reference
  tp->tp_free(self);
  Py_DECREF(tp);
}

Ref Event_is_set(Args& a) { return pyrt::boolean(as_event(a.self())->flag.load(std::memory_order_acquire)); }

// The flag changes with the GIL held, as every look at it before a wait: no wake is lost.
Ref Event_set(Args& a) {
  auto* e = as_event(a.self());
  if (!e->flag.exchange(true, std::memory_order_acq_rel)) e->parking->announce();
  return {};
}

Ref Event_clear(Args& a) {
  as_event(a.self())->flag.store(false, std::memory_order_release);
  return {};
}

Ref Event_at_fork_reinit(Args& a) {
  as_event(a.self())->parking->renew();
  return {};
}

// wait(self, timeout=None): True once the flag is set (also when it was cleared again before this
// thread woke), False when the time ran out first.
Ref Event_wait(Args& a) {
  auto* e = as_event(a.self());
  if (e->flag.load(std::memory_order_acquire)) return pyrt::boolean(true);
  double timeout = -1;  // none: no end
  if (a[1] != Py_None) {
    timeout = PyFloat_AsDouble(a[1]);
    if (timeout == -1.0 && PyErr_Occurred()) throw pyrt::Error();
    // as threading's: zero, a negative time and NaN only look
    if (!(timeout > 0)) return pyrt::boolean(e->flag.load(std::memory_order_acquire));
  }
  const uint64_t seen = e->parking->changes();
  if (e->parking->wait(seen, timeout)) return pyrt::boolean(true);
  return pyrt::boolean(e->flag.load(std::memory_order_acquire));
}

PyType_Slot g_event_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(event_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc)},
    {0, nullptr},
};

}  // namespace

Ref new_event() { return pyrt::call(reinterpret_cast<PyObject*>(g_event_type)); }

void add_timer_event(pyrt::Module& m) {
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
