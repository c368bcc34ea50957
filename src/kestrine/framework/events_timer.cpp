// The master's event timer and event collections: per-port bounded collections with one arrival
// order over all ports, the timer decision and its tick, the polling period, the lock guard and
// the event-order queue of master kinds that buffer events themselves.
//
// The tick runs on the timer's own thread. Nothing that goes wrong with one event may end that
// thread: `_eventTimer` would go on holding a dead timer, and polling would stop for good without
// a word. So each event's failure is caught, logged and the tick goes on with the next event.
#include <algorithm>
#include <vector>

#include "kestrine/framework/events_support.hpp"
#include "kestrine/framework/life.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace events;
using master_lock::Guard;

using support::compare;
using support::get;

PyObject* zero() {
  static PyObject* const z = PyLong_FromLong(0);  // a small int: made without running Python code
  return z;
}

bool above_zero(pyrt::Borrowed v) { return compare(v, zero(), Py_GT); }

Py_ssize_t length(PyObject* o) {
  Py_ssize_t n = PyObject_Length(o);
  if (n < 0) throw pyrt::Error();
  return n;
}

// Index of a port in the per-port tables, -1 for anything that does not index them.
Py_ssize_t port_index(PyObject* port, Py_ssize_t nports) {
  if (!PyIndex_Check(port)) return -1;
  Py_ssize_t idx = PyNumber_AsSsize_t(port, nullptr);
  if (idx == -1 && PyErr_Occurred()) throw pyrt::Error();
  return idx < 0 || idx >= nports ? -1 : idx;
}

// Length of a port's collection; an absent one (None) holds nothing.
Py_ssize_t collection_length(PyObject* colls, Py_ssize_t idx) {
  Ref coll = pyrt::check(PySequence_GetItem(colls, idx));
  return coll.get() == Py_None ? 0 : length(coll);
}

// The host owns the live per-port lists (getEventCollection(port) hands them out) and may empty
// or shorten them. The order queue then holds more entries for a port than its list has events:
// the surplus stands for the oldest events, the ones a host removes, so the oldest entries of
// that port are dropped until every entry pairs with an event again. Entries of ports the table
// does not have pair with nothing and go too. The queue stays the same object.
void drop_stale_order(PyObject* self, PyObject* colls) {
  Ref queue = get(self, PYRT_ID(eventCollectionOrder));
  Ref order = pyrt::check(PySequence_List(queue));
  const size_t nports = static_cast<size_t>(length(colls));
  const size_t n = static_cast<size_t>(PyList_GET_SIZE(order.get()));
  std::vector<Py_ssize_t> ports(n);  // table index of each entry, -1 for none
  std::vector<Py_ssize_t> surplus(nports, 0);
  bool stale = false;
  for (size_t i = 0; i < n; ++i) {
    ports[i] = port_index(PyList_GET_ITEM(order.get(), i), static_cast<Py_ssize_t>(nports));
    if (ports[i] < 0)
      stale = true;
    else
      ++surplus[static_cast<size_t>(ports[i])];
  }
  for (size_t p = 0; p < nports; ++p) {
    surplus[p] -= collection_length(colls, static_cast<Py_ssize_t>(p));
    if (surplus[p] > 0) stale = true;
  }
  if (!stale) return;
  Ref kept = pyrt::check(PyList_New(0));
  for (size_t i = 0; i < n; ++i) {
    if (ports[i] < 0) continue;
    Py_ssize_t& extra = surplus[static_cast<size_t>(ports[i])];
    if (extra > 0) {
      --extra;
      continue;
    }
    pyrt::append(kept, PyList_GET_ITEM(order.get(), i));
  }
  pyrt::call_method(queue, PYRT_ID(clear));
  pyrt::call_method(queue, PYRT_ID(extend), kept);
}

// Entries in the order queue, events in the collections: they differ only when the host changed
// a live list.
bool order_out_of_step(PyObject* self, PyObject* colls) {
  Py_ssize_t events = 0;
  const Py_ssize_t nports = length(colls);
  for (Py_ssize_t p = 0; p < nports; ++p) events += collection_length(colls, p);
  Ref order = get(self, PYRT_ID(eventCollectionOrder));
  return length(order) > events;
}

Ref address_text(PyObject* self) { return pyrt::to_str(get(self, PYRT_ID(address))); }

// --- lock guard -----------------------------------------------------------------------------------

Ref check_lock(Args& a) {
  Ref lock = master_lock::thread_lock(a.self());
  Ref locked = pyrt::call_method(lock, PYRT_ID(locked));
  if (!pyrt::truthy(locked)) {
    Ref text = pyrt::str("Application error. Please send report to support team.");
    raise_driver(text);
  }
  return {};
}

// --- collections ----------------------------------------------------------------------------------

Ref get_collection_size(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Guard held(master_lock::thread_lock(self));
  Ref sizes = get(self, PYRT_ID(_eventCollectionSizes));
  if (port == Py_None || !PyList_Check(sizes.get())) return sizes;
  return pyrt::getitem(sizes, port);
}

// Keeps the newest events of one port's collection that `size` allows (none for a size of 0 or
// less) and drops as many of the port's entries from the order queue.
void trim(PyObject* self, PyObject* colls, PyObject* port, PyObject* size) {
  Ref coll = pyrt::getitem(colls, port);
  if (coll.get() == Py_None) return;
  int overflow = 0;
  long long keep = PyLong_AsLongLongAndOverflow(size, &overflow);
  if (keep == -1 && PyErr_Occurred()) throw pyrt::Error();
  if (overflow > 0) return;  // nothing is long enough to need trimming
  // A negative size keeps nothing; it must not remove more order entries than the port has.
  if (overflow < 0 || keep < 0) keep = 0;
  Py_ssize_t len = length(coll);
  if (keep >= len) return;
  Ref newest = pyrt::check(PySequence_GetSlice(coll, len - static_cast<Py_ssize_t>(keep), len));
  pyrt::setitem(colls, port, newest);
  drop_stale_order(self, colls);  // the port's oldest entries, as many as events went
}

Ref set_collection_size(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Ref cur = pyrt::call_method(self, PYRT_ID(getEventCollectionSize), port);
  Guard held(master_lock::thread_lock(self));
  Ref size = pyrt::check(PyNumber_Long(a[2]));
  if (port == Py_None) {
    pyrt::setattr(self, PYRT_ID(_eventCollectionSizes), size);
  } else if (!pyrt::equal(cur, size)) {
    Ref sizes = get(self, PYRT_ID(_eventCollectionSizes));
    if (!PyList_Check(sizes.get())) {
      sizes = port_table(self);
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sizes.get()); ++i)
        PyList_SetItem(sizes.get(), i, Py_NewRef(cur.get()));
      pyrt::setattr(self, PYRT_ID(_eventCollectionSizes), sizes);
    }
    pyrt::setitem(sizes, port, size);
  }
  Ref colls = get(self, PYRT_ID(_eventCollections));
  if (pyrt::truthy(colls)) {
    if (port != Py_None) {
      trim(self, colls, port, size);
    } else {
      // One size for all ports: every collection is held to it, as for one port.
      Py_ssize_t n = length(colls);
      for (Py_ssize_t p = 0; p < n; ++p) {
        Ref port_number = pyrt::integer(p);
        trim(self, colls, port_number, size);
      }
    }
  }
  pyrt::call_method(self, PYRT_ID(_setupEventTimer));
  return {};
}

Ref get_collection(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Guard held(master_lock::thread_lock(self));
  Ref colls = get(self, PYRT_ID(_eventCollections));
  if (!pyrt::truthy(colls)) return pyrt::list();
  if (port != Py_None) {
    Ref coll = pyrt::getitem(colls, port);
    if (coll.get() == Py_None) return pyrt::list();
    return coll;  // the collection itself: later events of the port show in it
  }
  // Every event in arrival order: once the queue pairs with the collections again, the n-th entry
  // of port p in the order queue is the n-th event of p's collection.
  drop_stale_order(self, colls);
  Ref queue = get(self, PYRT_ID(eventCollectionOrder));
  Ref order = pyrt::check(PySequence_List(queue));
  const Py_ssize_t nports = length(colls);
  std::vector<Py_ssize_t> next(static_cast<size_t>(nports), 0);
  Ref out = pyrt::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.get()); ++i) {
    Ref p = Ref::borrow(PyList_GET_ITEM(order.get(), i));
    Py_ssize_t idx = port_index(p, nports);
    if (idx < 0) continue;
    Py_ssize_t at = next[static_cast<size_t>(idx)]++;
    Ref coll = pyrt::getitem(colls, p);
    if (coll.get() == Py_None || at >= length(coll)) continue;
    Ref ev = pyrt::check(PySequence_GetItem(coll, at));
    pyrt::append(out, pyrt::tuple(p, ev));
  }
  return out;
}

Ref clear_collection(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Guard held(master_lock::thread_lock(self));
  Ref colls = get(self, PYRT_ID(_eventCollections));
  if (!pyrt::truthy(colls)) return {};
  if (port == Py_None) {
    pyrt::setattr(self, PYRT_ID(_eventCollections), Py_None);
    Ref order = get(self, PYRT_ID(eventCollectionOrder));
    pyrt::call_method(order, PYRT_ID(clear));
    return {};
  }
  Ref coll = pyrt::getitem(colls, port);
  if (coll.get() == Py_None) return {};
  pyrt::check(PySequence_DelSlice(coll, 0, length(coll)));  // in place: callers may hold the list
  drop_stale_order(self, colls);  // every entry of the port, also those of events the host removed
  return {};
}

// --- timer decision -------------------------------------------------------------------------------

// Some port collects, or some callback is set.
bool wants_events(PyObject* self) {
  Ref sizes = get(self, PYRT_ID(_eventCollectionSizes));
  if (!PyList_Check(sizes.get())) {
    if (!pyrt::equal(sizes, zero())) return true;
  } else {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sizes.get()); ++i) {
      Ref s = Ref::borrow(PyList_GET_ITEM(sizes.get(), i));
      if (!pyrt::equal(s, zero())) return true;
    }
  }
  if (pyrt::truthy(get(self, PYRT_ID(_eventCallback)))) return true;
  Ref cbs = get(self, PYRT_ID(_eventCallbacks));
  if (!pyrt::truthy(cbs)) return false;
  Ref it = pyrt::check(PyObject_GetIter(cbs));
  while (Ref cb = Ref::steal(PyIter_Next(it))) {
    if (pyrt::truthy(cb)) return true;
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return false;
}

Ref setup_timer(Args& a) {
  PyObject* self = a.self();
  pyrt::call_method(self, PYRT_ID(_checkLock));
  // a master whose ending has begun needs no timer: its ending stops the one it has
  const bool enabled = pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected))) && !life::ending_marked(self) &&
                       above_zero(get(self, PYRT_ID(_eventCheckPeriod))) && wants_events(self);
  Ref timer = get(self, PYRT_ID(_eventTimer));
  if (enabled && timer.get() == Py_None) {
    Ref logger = host_logger();
    Ref address = get(self, PYRT_ID(address));
    Ref kind = pyrt::to_str(pyrt::call_method(self, PYRT_ID(driverName)));
    Ref where = pyrt::to_str(address);
    Ref name = pyrt::check(PyUnicode_FromFormat("EventTimer (%U: %U)", kind.get(), where.get()));
    Ref period = get(self, PYRT_ID(_eventCheckPeriod));
    Ref tick = get(self, PYRT_ID(_eventTimerCallback));
    Ref created = pyrt::call(util(PYRT_ID(RepeatTimer)), name, period, tick, logger);
    // A start that fails ends the timer, which may run already, and leaves the next decision free.
    support::start_timer(self, PYRT_ID(_eventTimer), created);
    // after the start: a host logger that fails leaves the timer running (a period change then
    // raises having started its new timer), and a connect that fails ends it
    Ref fmt = pyrt::str("Starting event checking timer: %s");
    pyrt::call_method(logger, PYRT_ID(info), fmt, address);
  } else if (timer.get() != Py_None && !enabled) {
    pyrt::call_method(self, PYRT_ID(_stopEventTimer));
  }
  return {};
}

Ref stop_timer(Args& a) {
  PyObject* self = a.self();
  pyrt::call_method(self, PYRT_ID(_checkLock));
  if (get(self, PYRT_ID(_eventTimer)).get() == Py_None) return {};
  // the interrupt that cut cancel() short is raised once the timer is let go
  life::end_timer(self, PYRT_ID(_eventTimer));
  Ref logger = host_logger();
  Ref fmt = pyrt::str("Stopped event checking timer: %s");
  Ref address = get(self, PYRT_ID(address));
  pyrt::call_method(logger, PYRT_ID(info), fmt, address);
  return {};
}

// --- period ---------------------------------------------------------------------------------------

Ref get_period(Args& a) { return get(a.self(), PYRT_ID(_eventCheckPeriod)); }

Ref set_period(Args& a) {
  PyObject* self = a.self();
  Ref value = Ref::borrow(a[1]);
  Guard held(master_lock::thread_lock(self));
  Ref minimum = pyrt::call_method(self, PYRT_ID(getMinEventCheckPeriod));
  if (!pyrt::truthy(minimum)) {
    Ref text = pyrt::str("Events not supported by this master");
    raise_driver(text);
  }
  support::check_event_period(value);
  if (above_zero(value) && compare(value, minimum, Py_LT)) {
    Ref logger = host_logger();
    Ref fmt = pyrt::str("Increasing event check period %s to %ss.");
    pyrt::call_method(logger, PYRT_ID(warning), fmt, value, minimum);
    value = minimum;
  }
  // Once the old timer is stopped the new one starts, whatever meets the change (a Ctrl-C is raised
  // after it). The stop does not wait for a tick, which may wait for this lock.
  life::Ending e;
  e.step([&] { pyrt::call_method(self, PYRT_ID(_stopEventTimer)); });
  e.step([&] { pyrt::setattr(self, PYRT_ID(_eventCheckPeriod), value); });
  e.step([&] { pyrt::call_method(self, PYRT_ID(_setupEventTimer)); });
  e.finish();
  return {};
}

// --- event-order queue ----------------------------------------------------------------------------

Ref add_event_order(Args& a) {
  Ref order = get(a.self(), PYRT_ID(eventOrder));
  pyrt::call_method(order, PYRT_ID(append), a[1]);
  return {};
}

Ref remove_event_order(Args& a) {
  Ref order = get(a.self(), PYRT_ID(eventOrder));
  if (a[1] == Py_None) return pyrt::call_method(order, PYRT_ID(popleft));
  pyrt::call_method(order, PYRT_ID(remove), a[1]);
  return Ref::borrow(a[1]);
}

// --- the tick -------------------------------------------------------------------------------------

// Keeps one event in its port's collection, dropping the port's oldest when it is full.
void collect(PyObject* self, PyObject* port, PyObject* drvev, PyObject* size) {
  Ref colls = get(self, PYRT_ID(_eventCollections));
  if (!pyrt::truthy(colls)) {
    colls = port_table(self);
    pyrt::setattr(self, PYRT_ID(_eventCollections), colls);
  }
  // Only a port that indexes the table counts: a negative one would land in another port's
  // collection under its own number in the order queue.
  Py_ssize_t idx = -1;
  if (PyIndex_Check(port)) {
    idx = PyNumber_AsSsize_t(port, nullptr);
    if (idx == -1 && PyErr_Occurred()) throw pyrt::Error();
  }
  if (idx < 0 || idx >= length(colls)) {
    Ref where = address_text(self);
    Ref which = pyrt::to_str(port);
    Ref text = pyrt::check(PyUnicode_FromFormat("Event out of range: %U, port %U", where.get(), which.get()));
    raise_driver(text);
  }
  Ref coll = pyrt::check(PySequence_GetItem(colls, idx));
  if (coll.get() == Py_None) {
    coll = pyrt::list();
    pyrt::check(PySequence_SetItem(colls, idx, coll));
  }
  if (PyList_Check(coll.get()))
    pyrt::append(coll, drvev);
  else
    pyrt::call_method(coll, PYRT_ID(append), drvev);
  Ref order = get(self, PYRT_ID(eventCollectionOrder));
  pyrt::call_method(order, PYRT_ID(append), port);
  Ref len = pyrt::check(PyLong_FromSsize_t(length(coll)));
  if (compare(len, size, Py_GT)) {
    pyrt::check(PySequence_DelItem(coll, 0));
    pyrt::call_method(order, PYRT_ID(remove), port);
  }
  // Entries of events the host removed from a live list would pile up for ever otherwise.
  if (order_out_of_step(self, colls)) drop_stale_order(self, colls);
}

// The wait-event step, the log line, the collection and the callbacks of one event, under the
// master's lock.
void process_event(PyObject* self, PyObject* logger, PyObject* port, PyObject* drvev) {
  Ref size = pyrt::call_method(self, PYRT_ID(getEventCollectionSize), port);
  Guard held(master_lock::thread_lock(self));
  Ref parsed = pyrt::call_method(self, PYRT_ID(_processWaitEvent), port, drvev);
  Ref event, description;
  unpack2(parsed, event, description);
  // The three arguments a master kind's own logEvent takes.
  pyrt::call_method(self, PYRT_ID(logEvent), port, event, description);
  if (above_zero(size)) collect(self, port, drvev, size);
  // a cycle of the host's disconnect or close with the callback's calls is broken at the callback
  master_lock::CallbackScope in_callback(self);
  run_callbacks(self, logger, port, drvev);
}

// Reads the next event: (port, driver event tuple), or (None, None).
void read_event(PyObject* self, Ref& port, Ref& drvev) {
  Ref res = pyrt::call_method(self, PYRT_ID(readEvent));
  unpack2(res, port, drvev);
}

// Whether any item of the master's event-available flags is true.
bool any_available(PyObject* self) {
  Ref flags = pyrt::call_method(self, PYRT_ID(getStatusEventAvailable));
  Ref it = pyrt::check(PyObject_GetIter(flags));
  while (Ref f = Ref::steal(PyIter_Next(it))) {
    if (pyrt::truthy(f)) return true;
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return false;
}

}  // namespace

// Whether this tick runs on a timer that was told to end meanwhile: with events coming faster than
// the host's callbacks take them, the tick would otherwise keep the stopped timer's thread for ever.
// A tick called on another thread (no timer of its own) goes on as before.
bool events::timer_told_to_end() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  bool told = false;
  try {
    Ref current = pyrt::call_method(global("threading"), PYRT_ID(current_thread));
    Ref finished = pyrt::getattr_opt(current, PYRT_ID(finished));
    Ref is_set = finished ? pyrt::getattr_opt(finished, PYRT_ID(is_set)) : Ref();
    told = is_set && pyrt::truthy(pyrt::call(is_set));
  } catch (pyrt::Error&) {
    if (!t) throw;
    PyErr_Clear();  // the pending error is the one to report
  }
  PyErr_Restore(t, v, tb);
  return told;
}

namespace {

// A read that failed while a stop ended this timer: the stop went on to end the connection under the
// read (the master is not connected any more), and the tick ends quietly, its error dropped.
bool ended_by_stop() {
  if (!timer_told_to_end()) return false;
  PyErr_Clear();
  return true;
}

void tick(PyObject* self) {
  Ref logger = host_logger();  // once per tick
  {
    Ref fmt = pyrt::str("Event callback triggered: %s");
    Ref address = get(self, PYRT_ID(address));
    pyrt::call_method(logger, PYRT_ID(debugPeriodic), fmt, address);
  }
  Ref port, drvev;
  try {
    read_event(self, port, drvev);
  } catch (pyrt::Error&) {
    if (!pending_is_caught_in_tick()) throw;
    if (ended_by_stop()) return;
    log_caught(logger, "Failed to read event: %s%s", true);
    drvev = Ref();
  }
  while (drvev && pyrt::truthy(drvev)) {
    try {
      process_event(self, logger, port, drvev);
    } catch (pyrt::Error&) {
      if (!pending_is_caught_in_tick()) throw;
      log_caught(logger, "Failed to process event: %s%s", true);
    }
    drvev = Ref();
    if (timer_told_to_end()) break;
    try {
      if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(isSpeedSlow))) && any_available(self))
        read_event(self, port, drvev);
    } catch (pyrt::Error&) {
      if (!pending_is_caught_in_tick()) throw;
      if (ended_by_stop()) return;
      log_caught(logger, "Failed to read event: %s", false);
      drvev = Ref();
    }
  }
}

// The error being raised ends the timer's thread: the master drops the timer (when it is still
// this one) so that its next timer decision starts a new one instead of keeping a dead timer.
void forget_ending_timer(PyObject* self) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    Guard held(master_lock::thread_lock(self));
    Ref timer = get(self, PYRT_ID(_eventTimer));
    Ref current = pyrt::call_method(global("threading"), PYRT_ID(current_thread));
    if (timer.get() == current.get()) {
      pyrt::call_method(timer, PYRT_ID(cancel));
      pyrt::setattr(self, PYRT_ID(_eventTimer), Py_None);
    }
  } catch (pyrt::Error&) {
    PyErr_WriteUnraisable(self);
  }
  PyErr_Restore(t, v, tb);
}

Ref event_timer_callback(Args& a) {
  try {
    tick(a.self());
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) {
      // a timer told to end is no longer its master's (or, in a child made by fork(), the master
      // is the parent's)
      if (!timer_told_to_end()) forget_ending_timer(a.self());
      throw;
    }
    // Only the host object, its logger or the log call itself can fail here. Say so and leave
    // the timer running: the next tick tries again.
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(a.fn));
  }
  return {};
}

KESTRINE_BODIES = {
    {"DavaVodoriDadizi.readEvent", abstract_body},
    {"DavaVodoriDadizi.disableEventChecking", abstract_body},
    {"DavaVodoriDadizi.enableEventChecking", abstract_body},
    {"DavaVodoriDadizi.getEventCollectionSize", get_collection_size},
    {"DavaVodoriDadizi.setEventCollectionSize", set_collection_size},
    {"DavaVodoriDadizi.getEventCollection", get_collection},
    {"DavaVodoriDadizi.clearEventCollection", clear_collection},
    {"DavaVodoriDadizi.eventCheckPeriod", get_period},
    {"DavaVodoriDadizi.eventCheckPeriod=", set_period},
    {"DavaVodoriDadizi._setupEventTimer", setup_timer},
    {"DavaVodoriDadizi._stopEventTimer", stop_timer},
    {"DavaVodoriDadizi._eventTimerCallback", event_timer_callback},
    {"DavaVodoriDadizi._checkLock", check_lock},
    {"DavaVodoriDadizi._addEventOrder", add_event_order},
    {"DavaVodoriDadizi._removeEventOrder", remove_event_order},
};

}  // namespace
}  // namespace kestrine
