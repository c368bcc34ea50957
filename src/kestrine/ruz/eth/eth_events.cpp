// Events of RUZ Ethernet masters over the shared socket: the poll that lets a receive take in the
// waiting event telegrams, reading events from the per-master buffers that the receive loops fill,
// the wrong- and lost-device states, and the master driver's side of all of it.
#include "kestrine/framework/master_lock.hpp"
#include "kestrine/ruz/eth/eth_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace eth;

// --- base driver ----------------------------------------------------------------------------------

Ref check_update_events(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  Ref now = wall_now();
  Ref disabled = get(self, PYRT_ID(_eventCheckDisabled));
  Ref zero = pyrt::integer(0);
  if (!pyrt::equal(disabled, zero)) return {};
  Ref last = get(self, PYRT_ID(_lastEventCheckTime));
  Ref quiet = pyrt::check(PyNumber_Subtract(now, last));
  Ref least = get(self, PYRT_ID(minEventcheckTime));
  int r = PyObject_RichCompareBool(quiet, least, Py_LT);
  if (r < 0) throw pyrt::Error();
  if (r) return {};
  Ref conn = get(self, PYRT_ID(lastConnTime));
  pyrt::setitem(conn, address, now);
  Ref minus_one = pyrt::integer(-1);
  Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), address, minus_one.get());
  Ref poll = pyrt::str("0500026700");
  pyrt::call_method(self, PYRT_ID(_sendRUZ), address, poll.get(), stat.get());
  return {};
}

// The per-address entry of one of the driver's maps, or an empty Ref.
Ref entry(PyObject* self, PyObject* member, PyObject* address) {
  Ref map = get(self, member);
  Ref v = lookup(map, address);
  if (v.get() == Py_None) return {};
  return v;
}

// Whether the master has no event buffered, told without the lock: a missing or empty order
// queue in the driver's own dict. Only those plain objects are looked at, so no other code runs
// here; an event filed just after this look is read by the next call, as if this one came first.
bool nothing_buffered(PyObject* self, PyObject* address) {
  Ref map = get(self, PYRT_ID(eventOrder));
  if (!PyDict_CheckExact(map.get())) return false;
  PyObject* order = PyDict_GetItemWithError(map.get(), address);
  if (!order) {
    if (PyErr_Occurred()) throw pyrt::Error();
    return true;
  }
  if (order == Py_None) return true;
  static PyObject* const deque = global("deque").release();
  return Py_TYPE(order) == reinterpret_cast<PyTypeObject*>(deque) && PyObject_Length(order) == 0;
}

Ref read_event(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  Ref port = Ref::borrow(a[2]);
  pyrt::call_method(self, PYRT_ID(_checkUpdateEvents), address);
  // The event timer of every connected master asks twice a second, mostly finding nothing. Under
  // the lock that answer would queue behind the exchange in flight, pause and all, and cost every
  // thread reading through this socket a turn.
  if (port.get() == Py_None && nothing_buffered(self, address)) return pyrt::tuple(Py_None, Py_None);
  Ref lock = get(self, PYRT_ID(_threadLock));
  master_lock::Guard hold(lock);
  Ref order = entry(self, PYRT_ID(eventOrder), address);
  if (order && pyrt::truthy(order)) {
    if (port.get() == Py_None) {
      port = pyrt::call_method(order, PYRT_ID(popleft));
    } else if (contains(order, port)) {
      pyrt::call_method(order, PYRT_ID(remove), port.get());
    } else {
      port = pyrt::none();
    }
  }
  Ref nothing = pyrt::tuple(Py_None, Py_None);
  if (port.get() == Py_None) return nothing;
  Ref ports = entry(self, PYRT_ID(events), address);
  if (!ports) return nothing;
  Ref fifo = lookup(ports, port);
  if (fifo.get() == Py_None || !pyrt::truthy(fifo)) return nothing;
  Ref ev = pyrt::call_method(fifo, PYRT_ID(popleft));
  return pyrt::tuple(port, ev);
}

bool has_events(PyObject* ports, PyObject* port) {
  if (!ports) return false;
  Ref fifo = lookup(ports, port);
  return fifo.get() != Py_None && pyrt::truthy(fifo);
}

Ref status_event_available(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* port = a[2];
  pyrt::call_method(self, PYRT_ID(_checkUpdateEvents), address);
  Ref lock = get(self, PYRT_ID(_threadLock));
  master_lock::Guard hold(lock);
  Ref ports = entry(self, PYRT_ID(events), address);
  if (port != Py_None) return pyrt::boolean(has_events(ports.get(), port));
  const long long n = as_long(a[3]);
  Ref result = pyrt::list();
  for (long long p = 0; p < n; ++p) {
    Ref pp = pyrt::integer(p);
    pyrt::append(result, pyrt::boolean(has_events(ports.get(), pp)));
  }
  return result;
}

Ref port_state(PyObject* self, PyObject* member, PyObject* address, PyObject* port) {
  Ref ports = entry(self, member, address);
  if (!ports) return pyrt::none();
  return lookup(ports, port);
}

Ref wrong_device(Args& a) { return port_state(a.self(), PYRT_ID(_wrongDevice), a[1], a[2]); }
Ref lost_device(Args& a) { return port_state(a.self(), PYRT_ID(_lostDevice), a[1], a[2]); }

// --- master driver --------------------------------------------------------------------------------

Ref base_of(PyObject* master) { return get(master, PYRT_ID(baseDrv)); }
Ref address_of(PyObject* master) { return get(master, PYRT_ID(address)); }

Ref m_read_event(Args& a) {
  Ref base = base_of(a.self());
  Ref addr = address_of(a.self());
  return pyrt::call_method(base, PYRT_ID(readEvent), addr, a[1]);
}

Ref m_status_event_available(Args& a) {
  Ref base = base_of(a.self());
  Ref addr = address_of(a.self());
  Ref n = get(a.self(), PYRT_ID(numPorts));
  return pyrt::call_method(base, PYRT_ID(getStatusEventAvailable), addr, a[1], n);
}

// Counted, not toggled: the pause holds for every master of the base driver while any asks for it.
Ref change_disabled(PyObject* master, long delta) {
  Ref base = base_of(master);
  Ref count = get(base, PYRT_ID(_eventCheckDisabled));
  Ref d = pyrt::integer(delta);
  Ref next = pyrt::check(PyNumber_Add(count, d));
  pyrt::setattr(base, PYRT_ID(_eventCheckDisabled), next);
  return {};
}

Ref m_disable(Args& a) { return change_disabled(a.self(), 1); }
Ref m_enable(Args& a) { return change_disabled(a.self(), -1); }

Ref m_event_def(Args&) {
  Ref cls = glob("RuzIpBaseDriver");
  return pyrt::getattr(cls, PYRT_ID(_masterEvents));
}

Ref m_is_master_event(Args& a) {
  Ref cls = glob("RuzIpBaseDriver");
  return pyrt::call_method(cls, PYRT_ID(isMasterEventCode), a[1]);
}

Ref m_event_name(Args& a) {
  Ref cls = glob("RuzIpBaseDriver");
  return pyrt::call_method(cls, PYRT_ID(getMasterEventName), a[1], a[2]);
}

Ref m_wrong_device(Args& a) {
  Ref base = base_of(a.self());
  Ref addr = address_of(a.self());
  return pyrt::call_method(base, PYRT_ID(_getWrongDeviceInfo), addr, a[1]);
}

Ref m_lost_device(Args& a) {
  Ref base = base_of(a.self());
  Ref addr = address_of(a.self());
  return pyrt::call_method(base, PYRT_ID(getLostDeviceInfo), addr, a[1]);
}

KESTRINE_BODIES = {
    {"RuzIpBaseDriver._checkUpdateEvents", check_update_events},
    {"RuzIpBaseDriver.readEvent", read_event},
    {"RuzIpBaseDriver.getStatusEventAvailable", status_event_available},
    {"RuzIpBaseDriver._getWrongDeviceInfo", wrong_device},
    {"RuzIpBaseDriver.getLostDeviceInfo", lost_device},
    {"RuzIpMasterDriver.readEvent", m_read_event},
    {"RuzIpMasterDriver.getStatusEventAvailable", m_status_event_available},
    {"RuzIpMasterDriver.disableEventChecking", m_disable},
    {"RuzIpMasterDriver.enableEventChecking", m_enable},
    {"RuzIpMasterDriver.getMasterEventDef", m_event_def},
    {"RuzIpMasterDriver.isMasterEventCode", m_is_master_event},
    {"RuzIpMasterDriver.getMasterEventName", m_event_name},
    {"RuzIpMasterDriver._getWrongDeviceInfo", m_wrong_device},
    {"RuzIpMasterDriver.getLostDeviceInfo", m_lost_device},
};

}  // namespace
}  // namespace kestrine
