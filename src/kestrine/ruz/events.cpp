// RUZ master events: the decoder of the unsolicited event telegrams (numbered and buffered per port,
// with the order of arrival and the wrong-device and lost-device flags the master's own events
// set), and the RUZ master event table's lookups.
//
// The mixin's state is keyed by master address on Ethernet (one base driver serves every master on
// the shared socket) and by port on USB. Event telegrams arrive from the network unasked, so the
// state is bounded: ports are one byte, each port keeps its last events only, the order of arrival
// names only the events still buffered, and senders that no master is registered for may claim a
// limited number of address entries.
#include "kestrine/ruz/ruz_support.hpp"
#include "wire/ruz_event.hpp"

namespace kestrine::ruz {
namespace {

namespace wr = wire::ruz;

// Addresses beyond this many get state only when the registry knows a master there.
constexpr Py_ssize_t kMaxAddresses = 64;

Ref init(Args& a) {
  PyObject* self = a.self();
  pyrt::setattr(self, PYRT_ID(eventCounters), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(events), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(eventOrder), Py_None);
  pyrt::setattr(self, PYRT_ID(_eventBufferSize), pyrt::integer(10));
  pyrt::setattr(self, PYRT_ID(_wrongDevice), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_lostDevice), pyrt::dict());
  return {};
}

Ref kestrine_enum(PyObject* enum_name, PyObject* member) { return support::class_member("Kestrine", enum_name, member); }

// The raw byte, or its member when it is one of the known values.
Ref from_raw(PyObject* raw, PyObject* enum_name, const std::pair<long, PyObject*>* table, int n) {
  long v = 0;
  if (small_int(raw, v)) {
    for (int i = 0; i < n; ++i)
      if (table[i].first == v) return kestrine_enum(enum_name, table[i].second);
    return Ref::borrow(raw);
  }
  for (int i = 0; i < n; ++i) {
    Ref x = pyrt::integer(table[i].first);
    if (pyrt::equal(raw, x)) return kestrine_enum(enum_name, table[i].second);
  }
  return Ref::borrow(raw);
}

Ref ev_mode_from_raw(Args& a) {
  const std::pair<long, PyObject*> t[] = {{wr::kModeAppeared, PYRT_ID(APPEARED)},
                                          {wr::kModeDisappeared, PYRT_ID(DISAPPEARED)},
                                          {wr::kModeSingleShot, PYRT_ID(SINGLE_SHOT)}};
  return from_raw(a[0], PYRT_ID(EventMode), t, 3);
}

Ref ev_type_from_raw(Args& a) {
  const std::pair<long, PyObject*> t[] = {{wr::kTypeNotification, PYRT_ID(NOTIFICATION)},
                                          {wr::kTypeWarning, PYRT_ID(WARNING)},
                                          {wr::kTypeError, PYRT_ID(ERROR)}};
  return from_raw(a[0], PYRT_ID(EventType), t, 3);
}

// d.setdefault(key, {}) for a dict we were handed
Ref inner_dict(PyObject* d, PyObject* key) {
  Ref empty = pyrt::dict();
  return pyrt::call_method(d, PYRT_ID(setdefault), key, empty.get());
}

// _processMasterEventsState(mode, code, address, port, wrongDevice, lostDevice)
Ref process_master_events_state(Args& a) {
  PyObject* mode = a[0];
  PyObject* code = a[1];
  PyObject* address = a[2];
  PyObject* port = a[3];
  Ref wrong = Ref::borrow(a[4]), lost = Ref::borrow(a[5]);
  Ref appearedMember = kestrine_enum(PYRT_ID(EventMode), PYRT_ID(APPEARED));
  const bool appeared = pyrt::equal(mode, appearedMember);
  if (address != Py_None && pyrt::truthy(address)) {
    wrong = inner_dict(wrong, address);
    lost = inner_dict(lost, address);
  }
  long c = -1;
  if (!small_int(code, c)) {
    Ref idx = Ref::steal(PyNumber_Index(code));
    if (!idx || !small_int(idx, c)) {
      PyErr_Clear();
      c = -1;
    }
  }
  if (wr::isWrongDeviceCode(static_cast<unsigned>(c)) && c >= 0) {
    pyrt::setitem(wrong, port, pyrt::boolean(appeared));
    if (appeared) pyrt::setitem(lost, port, Py_False);
  } else if (c >= 0 && wr::isLostDeviceCode(static_cast<unsigned>(c))) {
    pyrt::setitem(lost, port, pyrt::boolean(appeared));
    if (!appeared) pyrt::setitem(wrong, port, Py_False);
  }
  return {};
}

// May this sender get state of its own?
bool admit_address(PyObject* counters, PyObject* address) {
  const Py_ssize_t n = PyObject_Length(counters);
  if (n < 0) throw pyrt::Error();
  if (n < kMaxAddresses) return true;
  Ref reg = mcore::registry();
  if (pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkMasterDriver), address))) return true;
  return pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkActiveMasterDriver), address));
}

void drop_with_log(PyObject* self, PyObject* address, const char* why, View t) {
  const std::string dotted = hex_delim(t, '.');
  Ref logger = host_logger();
  Ref data = pyrt::str(dotted);
  Ref reason = pyrt::str(why);
  // on USB the mixin is the master driver itself
  Ref who = address != Py_None ? Ref::borrow(address) : pyrt::getattr_opt(self, PYRT_ID(address));
  if (!who) who = pyrt::none();
  log(logger, PYRT_ID(debug), "%s: %s event telegram dropped: %s", who, reason, data);
}

// _processEvent(self, ret, address=None)
Ref process_event(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[2];
  ByteInput t(a[1]);
  const auto ev = wr::decodeEvent(t.view());
  if (!ev) {
    // a short telegram must not fail the exchange that happened to receive it
    drop_with_log(self, address, "short", t.view());
    return {};
  }
  Ref rmd = klass("RuzMasterDriver");
  Ref port = pyrt::integer(ev->port);
  Ref rawMode = pyrt::integer(ev->mode), rawType = pyrt::integer(ev->type);
  Ref mode = pyrt::call_method(rmd, PYRT_ID(_evModeFromRaw), rawMode.get());
  Ref type = pyrt::call_method(rmd, PYRT_ID(_evTypeFromRaw), rawType.get());
  Ref code = pyrt::integer(ev->code);

  Ref counters = pyrt::getattr(self, PYRT_ID(eventCounters));
  Ref events = pyrt::getattr(self, PYRT_ID(events));
  Ref order = pyrt::getattr(self, PYRT_ID(eventOrder));
  if (address != Py_None && pyrt::truthy(address)) {
    const int known = PySequence_Contains(counters, address);
    if (known < 0) throw pyrt::Error();
    if (!known) {
      if (!admit_address(counters, address)) {
        drop_with_log(self, address, "unregistered sender's", t.view());
        return {};
      }
      // the order map first: a mixin left without one fails before any state is made
      Ref queue = pyrt::call(global("deque"));
      pyrt::setitem(order, address, queue);
      pyrt::setitem(counters, address, pyrt::dict());
      pyrt::setitem(events, address, pyrt::dict());
    }
    counters = pyrt::getitem(counters, address);
    events = pyrt::getitem(events, address);
    order = pyrt::getitem(order, address);
  }

  Ref bufsize = pyrt::getattr(self, PYRT_ID(_eventBufferSize));
  Ref count = pyrt::call_method(counters, PYRT_ID(get), port.get());
  if (count.get() == Py_None) {
    count = pyrt::integer(0);
    Ref kw = pyrt::tuple(PYRT_ID(maxlen));
    Ref queue = pyrt::call_kw(global("deque"), {bufsize.get()}, kw.get());
    pyrt::setitem(events, port, queue);
  }
  Ref one = pyrt::integer(1);
  count = pyrt::check(PyNumber_Add(count, one));
  pyrt::setitem(counters, port, count);

  Ref source = pyrt::call(pyrt::getattr(klass("Kestrine"), PYRT_ID(EventSource)), pyrt::boolean(ev->master));
  Ref now = pyrt::call_method(global("time"), PYRT_ID(time));
  Ref entry = pyrt::tuple(code, type, mode, source, count, now);
  if (ev->master) {
    Ref wrong = pyrt::getattr(self, PYRT_ID(_wrongDevice));
    Ref lost = pyrt::getattr(self, PYRT_ID(_lostDevice));
    pyrt::call_method(rmd, PYRT_ID(_processMasterEventsState), mode.get(), code.get(), address, port.get(), wrong.get(),
                      lost.get());
  }

  Ref queue = pyrt::getitem(events, port);
  Ref maxlen = pyrt::getattr_opt(queue, PYRT_ID(maxlen));
  if (maxlen && maxlen.get() != Py_None) {
    const Py_ssize_t held = PyObject_Length(queue);
    if (held < 0) throw pyrt::Error();
    long cap = 0;
    if (small_int(maxlen, cap) && held >= cap) {
      // the oldest event of the port is dropped: so is its entry in the order of arrival
      Ref removed = Ref::steal(PyObject_CallMethodOneArg(order, PYRT_ID(remove), port.get()));
      if (!removed) {
        if (!pyrt::clear_ordinary_error(PyExc_ValueError)) throw pyrt::Error();
      }
    }
  }
  pyrt::call_method(queue, PYRT_ID(append), entry.get());
  pyrt::call_method(order, PYRT_ID(append), port.get());
  // whoever made the order queue, it never names more events than 256 full ports hold
  long per = 10;
  if (!small_int(bufsize, per) || per < 1) per = 10;
  const Py_ssize_t len = PyObject_Length(order);
  if (len < 0) throw pyrt::Error();
  if (len > 256 * per) pyrt::call_method(order, PYRT_ID(popleft));
  return {};
}

// RuzIpBaseDriver.isMasterEventCode(code)
Ref is_master_event_code(Args& a) {
  Ref table = pyrt::getattr(klass("RuzIpBaseDriver"), PYRT_ID(_masterEvents));
  const int in = PySequence_Contains(table, a[0]);
  if (in < 0) throw pyrt::Error();
  return pyrt::boolean(in != 0);
}

// RuzIpBaseDriver.getMasterEventName(code, mode=None)
Ref get_master_event_name(Args& a) {
  Ref table = pyrt::getattr(klass("RuzIpBaseDriver"), PYRT_ID(_masterEvents));
  return pyrt::call_method(klass("DavaVodoriDadizi"), PYRT_ID(getMasterEventNameEx), table.get(), a[0], a[1]);
}

KESTRINE_BODIES = {
    {"RuzCommDriver.__init__", init},
    {"RuzCommDriver._processEvent", process_event},
    {"RuzMasterDriver._evModeFromRaw", ev_mode_from_raw},
    {"RuzMasterDriver._evTypeFromRaw", ev_type_from_raw},
    {"RuzMasterDriver._processMasterEventsState", process_master_events_state},
    {"RuzIpBaseDriver.isMasterEventCode", is_master_event_code},
    {"RuzIpBaseDriver.getMasterEventName", get_master_event_name},
};

}  // namespace
}  // namespace kestrine::ruz
