#include "kestrine/pool_queue.hpp"

#include <cmath>
#include <new>
#include <vector>

#include "kestrine/classes.hpp"
#include "pyrt/parking.hpp"

namespace kestrine::poolqueue {
namespace {

using pyrt::Args;
using pyrt::Ref;

struct QueueObject {
  PyObject_HEAD
  std::vector<PyObject*>* items;  // owned references, the last one taken first; guarded by the GIL
  Py_ssize_t maxsize;             // <= 0: no bound
  Py_ssize_t waiting;             // threads inside a wait (GIL)
  pyrt::Parking* parking;         // owned; a take or a put is its change
  // The pool's manager let it go (let_go): a connection put back is kept no more, a None (its
  // slot) goes in its place. Set once, by let_go; read by the puts; with the GIL.
  bool let_go;
};

struct TicketObject {
  PyObject_HEAD
  double seconds;  // < 0: no limit
  bool took;
};

PyTypeObject* g_queue_type = nullptr;   // lives as long as the module
PyTypeObject* g_ticket_type = nullptr;  // lives as long as the module

QueueObject* as_queue(PyObject* self) { return reinterpret_cast<QueueObject*>(self); }

// After a take or a put: the threads that wait look again.
void wake(QueueObject* q) {
  if (q->waiting > 0) q->parking->announce();
}

bool full(QueueObject* q) { return q->maxsize > 0 && static_cast<Py_ssize_t>(q->items->size()) >= q->maxsize; }

PyObject* take(QueueObject* q) {
  PyObject* item = q->items->back();  // the reference goes to the caller
  q->items->pop_back();
  wake(q);
  return item;
}

enum class Put { full, kept, replaced };

Put put_item(QueueObject* q, PyObject* item) {
  if (full(q)) return Put::full;
  const bool replace = q->let_go && item != Py_None;
  q->items->push_back(Py_NewRef(replace ? Py_None : item));
  wake(q);
  return replace ? Put::replaced : Put::kept;
}

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"maxsize", nullptr};
  Py_ssize_t maxsize = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n", const_cast<char**>(names), &maxsize)) return nullptr;
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* q = as_queue(o);
  q->maxsize = maxsize;
  q->waiting = 0;
  q->let_go = false;
  q->items = nullptr;
  q->parking = nullptr;
  try {
    q->items = new std::vector<PyObject*>();
    q->parking = new pyrt::Parking;
  } catch (std::bad_alloc&) {
    Py_DECREF(o);
    return PyErr_NoMemory();
  } catch (pyrt::Error&) {
    Py_DECREF(o);
    return nullptr;
  }
  return o;
}

int queue_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* q = as_queue(self);
  if (q->items)
    for (PyObject* item : *q->items) Py_VISIT(item);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int queue_clear(PyObject* self) {
  auto* q = as_queue(self);
  if (!q->items) return 0;
  std::vector<PyObject*> gone;
  gone.swap(*q->items);
  for (PyObject* item : gone) Py_DECREF(item);
  return 0;
}

void queue_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* q = as_queue(self);
  queue_clear(self);
  delete q->items;
  delete q->parking;  // no thread waits on it: a waiter holds a reference
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* named(const char* name) {
  Ref module = g_module->global(PYRT_ID(queue));
  return pyrt::getattr(module, name).release();
}

[[noreturn]] void raise_named(const char* name) {
  Ref cls = Ref::steal(named(name));
  PyErr_SetNone(cls.get());
  throw pyrt::Error();
}

// The seconds a wait may take: < 0 for no limit. A ticket carries them, and is noted by the take.
double wait_seconds(PyObject* timeout, TicketObject** ticket) {
  if (Py_IS_TYPE(timeout, g_ticket_type)) {
    *ticket = reinterpret_cast<TicketObject*>(timeout);
    return (*ticket)->seconds;
  }
  if (timeout == Py_None) return -1;
  const double v = PyFloat_AsDouble(timeout);
  if (v == -1.0 && PyErr_Occurred()) throw pyrt::Error();
  if (v < 0) pyrt::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
  return std::isnan(v) ? 0 : v;
}

// Waits until `ready()` (checked with the GIL) holds or `seconds` (< 0: no limit) have passed;
// whether it holds. A signal handler's error ends the wait (on the thread that runs them).
template <class Ready>
bool wait_until(QueueObject* q, double seconds, Ready&& ready) {
  if (ready()) return true;
  if (seconds == 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(seconds > 0 ? seconds : 0));
  ++q->waiting;
  struct Leave {
    QueueObject* q;
    ~Leave() { --q->waiting; }
  } leave{q};
  for (;;) {
    const uint64_t seen = q->parking->changes();
    double left = -1;  // no end
    if (seconds > 0 && seconds < pyrt::Parking::kForever) {
      left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return ready();
    }
    q->parking->wait(seen, left);
    if (ready()) return true;
  }
}

// get(self, block=True, timeout=None)
Ref Queue_get(Args& a) {
  auto* q = as_queue(a.self());
  TicketObject* ticket = Py_IS_TYPE(a[2], g_ticket_type) ? reinterpret_cast<TicketObject*>(a[2]) : nullptr;
  const double seconds = pyrt::truthy(a[1]) ? wait_seconds(a[2], &ticket) : 0;
  if (!wait_until(q, seconds, [&] { return !q->items->empty(); })) raise_named("Empty");
  if (ticket) ticket->took = true;  // in the same step as the take
  return Ref::steal(take(q));
}

// put(self, item, block=True, timeout=None)
Ref Queue_put(Args& a) {
  auto* q = as_queue(a.self());
  TicketObject* ticket = nullptr;
  const double seconds = pyrt::truthy(a[2]) ? wait_seconds(a[3], &ticket) : 0;
  if (!wait_until(q, seconds, [&] { return !full(q); })) raise_named("Full");
  // a connection that a let-go pool does not keep: its slot went in, the connection goes
  if (put_item(q, a[1]) == Put::replaced) pyrt::call_method(a[1], PYRT_ID(close));
  return {};
}

Ref Queue_qsize(Args& a) { return pyrt::integer(static_cast<long long>(as_queue(a.self())->items->size())); }
Ref Queue_empty(Args& a) { return pyrt::boolean(as_queue(a.self())->items->empty()); }
Ref Queue_full(Args& a) { return pyrt::boolean(full(as_queue(a.self()))); }
Ref Queue_maxsize(Args& a) { return pyrt::integer(as_queue(a.self())->maxsize); }
// What it holds, the next one taken last (as LifoQueue's `queue`): a copy.
Ref Queue_queue(Args& a) {
  auto* q = as_queue(a.self());
  Ref out = pyrt::check(PyList_New(static_cast<Py_ssize_t>(q->items->size())));
  for (std::size_t i = 0; i < q->items->size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), Py_NewRef((*q->items)[i]));
  return out;
}
// How many threads wait for an item or for room.
Ref Queue_waiting(Args& a) { return pyrt::integer(as_queue(a.self())->waiting); }

PyType_Slot g_queue_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(queue_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(queue_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(queue_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(queue_clear)},
    {0, nullptr},
};

PyType_Slot g_ticket_slots[] = {{0, nullptr}};

PyType_Spec g_ticket_spec = {
    "orvelle.base._Kestrine._PoolWait",
    sizeof(TicketObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_ticket_slots,
};

}  // namespace

void add(pyrt::Module& m) {
  pyrt::ClassBuilder c(m, "_PoolQueue");
  c.native(pyrt::NativeLayout{static_cast<int>(sizeof(QueueObject)), 0, g_queue_slots});
  c.def("get(self, block=True, timeout=None)", Queue_get);
  c.def("put(self, item, block=True, timeout=None)", Queue_put);
  c.def("qsize(self)", Queue_qsize);
  c.def("empty(self)", Queue_empty);
  c.def("full(self)", Queue_full);
  c.prop("maxsize", Queue_maxsize);
  c.prop("queue", Queue_queue);
  c.prop("_waiting", Queue_waiting);
  Ref cls = c.build();
  Ref ticket_cls = pyrt::check(PyType_FromSpec(&g_ticket_spec));
  Py_XSETREF(g_queue_type, reinterpret_cast<PyTypeObject*>(cls.release()));
  Py_XSETREF(g_ticket_type, reinterpret_cast<PyTypeObject*>(ticket_cls.release()));
}

PyObject* queue_class() { return reinterpret_cast<PyObject*>(g_queue_type); }

Ref ticket(double seconds) {
  if (std::isnan(seconds)) seconds = 0;
  if (seconds < 0 || std::isinf(seconds)) seconds = -1;
  PyObject* o = PyType_GenericAlloc(g_ticket_type, 0);
  if (!o) throw pyrt::Error();
  auto* t = reinterpret_cast<TicketObject*>(o);
  t->seconds = seconds;
  t->took = false;
  return Ref::steal(o);
}

bool took(PyObject* ticket) {
  return Py_IS_TYPE(ticket, g_ticket_type) && reinterpret_cast<TicketObject*>(ticket)->took;
}

int put_nowait(PyObject* queue, PyObject* item) {
  if (!g_queue_type || !PyObject_TypeCheck(queue, g_queue_type)) return -1;
  switch (put_item(as_queue(queue), item)) {
    case Put::full: return 0;
    case Put::kept: return 1;
    case Put::replaced: return 2;
  }
  return 0;
}

Ref let_go(PyObject* queue) {
  if (!g_queue_type || !PyObject_TypeCheck(queue, g_queue_type)) return {};
  auto* q = as_queue(queue);
  Py_ssize_t n = 0;
  for (PyObject* item : *q->items) n += item != Py_None;
  Ref taken = pyrt::check(PyList_New(n));
  // from here in one step: no call into Python
  q->let_go = true;
  Py_ssize_t k = 0;
  for (PyObject*& item : *q->items) {
    if (item == Py_None) continue;
    PyList_SET_ITEM(taken.get(), k++, item);  // its reference goes to the list
    item = Py_NewRef(Py_None);
  }
  return taken;
}

}  // namespace kestrine::poolqueue
