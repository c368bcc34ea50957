// Events of the simulated master: recording per port in arrival order, the status flags the
// event and process data queries report, and the master event tables of the two event modes.
#include "kestrine/sim/master_common.hpp"

namespace kestrine::sim {
namespace {

constexpr long kEventBuffer = 10;

// A full queue drops its oldest event on the next append: its entry in the order of arrival goes
// too, so that the order names only held events and a burst on one port never stands before
// another port's event with entries that read nothing.
void drop_oldest_order_entry(PyObject* self, PyObject* queue, PyObject* port) {
  Ref maxlen = pyrt::getattr_opt(queue, PYRT_ID(maxlen));
  if (!maxlen || maxlen.get() == Py_None) return;
  const Py_ssize_t held = PyObject_Length(queue);
  if (held < 0) throw pyrt::Error();
  if (!compare(small_int(static_cast<long>(held)), maxlen, Py_GE)) return;
  Ref removed = Ref::steal(PyObject_CallMethodOneArg(self, PYRT_ID(_removeEventOrder), port));
  if (!removed) {
    if (!pyrt::clear_ordinary_error(PyExc_ValueError)) throw pyrt::Error();  // no entry left for it: nothing to drop
  }
}

// triggerEvent(self, port, code, evtype, mode, source=Kestrine.EventSource.MASTER)
Ref events_trigger(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* code = a[2];
  PyObject* evtype = a[3];
  PyObject* mode = a[4];
  PyObject* source = a[5];
  master_lock::Guard lock(master_lock::thread_lock(self));

  Ref counters = pyrt::getattr(self, PYRT_ID(eventCounters));
  Ref old = item(counters, port);
  Ref one = small_int(1);
  Ref count = pyrt::check(PyNumber_Add(old, one));
  pyrt::setitem(counters, port, count);
  Ref when = pyrt::floating(wall_seconds());
  Ref event = pyrt::tuple(code, evtype, mode, source, count, when);

  Ref events = pyrt::getattr(self, PYRT_ID(events));
  Ref queue = item(events, port);
  if (queue.get() == Py_None || !pyrt::truthy(queue)) {
    Ref size = small_int(kEventBuffer);
    Ref deque = SIM_GLOBAL(deque);
    Ref empty = pyrt::list();
    queue = pyrt::call(deque, empty, size);
    pyrt::setitem(events, port, queue);
  }
  drop_oldest_order_entry(self, queue, port);
  pyrt::call_method(queue, PYRT_ID(append), event);
  pyrt::call_method(self, PYRT_ID(_addEventOrder), port);
  Ref status = item(pyrt::getattr(self, PYRT_ID(pdStatus)), port);
  pyrt::setitem(status, small_int(0), Py_True);

  if (compare(source, kestrine_member("EventSource", "MASTER"), Py_EQ)) {
    Ref wrong = pyrt::getattr(self, PYRT_ID(_wrongDevice));
    Ref lost = pyrt::getattr(self, PYRT_ID(_lostDevice));
    Ref ruz = pyrt::str("RUZ");
    const bool ruz_rule = compare(pyrt::getattr(self, PYRT_ID(_masterEventMode)), ruz, Py_EQ);
    Ref rule = ruz_rule ? pyrt::getattr(SIM_GLOBAL(RuzMasterDriver), PYRT_ID(_processMasterEventsState))
                        : pyrt::getattr(SIM_GLOBAL(DavaVodoriDadizi), PYRT_ID(_processMasterStdEventsState));
    pyrt::call(rule, mode, code, Py_None, port, wrong, lost);
  }
  return {};
}

Ref events_read_core(Args&) { fail_plain("NotSupportedBySimDeviceException"); }

// getStatusEventAvailable(self, port=None)
Ref events_available(Args& a) {
  PyObject* self = a.self();
  Ref status = pyrt::getattr(self, PYRT_ID(pdStatus));
  Ref zero = small_int(0);
  if (a[1] == Py_None) {
    Ref all = as_list(status);
    Ref result = pyrt::check(PyList_New(PyList_GET_SIZE(all.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i)
      PyList_SET_ITEM(result.get(), i, item(PyList_GET_ITEM(all.get(), i), zero).release());
    return result;
  }
  if (compare(a[1], zero, Py_LT) || compare(a[1], pyrt::getattr(self, PYRT_ID(numPorts)), Py_GE))
    return pyrt::boolean(false);
  return item(item(status, a[1]), zero);
}

// getStatusPdInvalid(self, port): the invalid flag of the current input sample.
Ref events_pd_invalid(Args& a) {
  PyObject* self = a.self();
  Ref index = item(pyrt::getattr(self, PYRT_ID(pdIndex)), a[1]);
  if (compare(index, small_int(0), Py_LT)) return pyrt::boolean(true);
  Ref flags = item(item(pyrt::getattr(self, PYRT_ID(pdStatus)), a[1]), small_int(1));
  Py_ssize_t n = length(flags);
  if (n == 0) return pyrt::boolean(true);  // no flag for any sample: nothing valid to read
  if (!compare(index, small_int(static_cast<long>(n)), Py_LT)) return item(flags, small_int(static_cast<long>(n - 1)));
  return item(flags, index);
}

// getLostDeviceInfo(self, port) / _getWrongDeviceInfo(self, port)
template <bool Lost>
Ref events_device_state(Args& a) {
  Ref table = pyrt::getattr(a.self(), Lost ? PYRT_ID(_lostDevice) : PYRT_ID(_wrongDevice));
  return pyrt::call_method(table, PYRT_ID(get), a[1], Lost ? Py_False : Py_None);
}

Ref events_uses_ruz(Args& a) {
  Ref ruz = pyrt::str("RUZ");
  return pyrt::boolean(compare(pyrt::getattr(a.self(), PYRT_ID(_masterEventMode)), ruz, Py_EQ));
}

Ref events_def(Args& a) {
  const bool ruz = pyrt::truthy(pyrt::call_method(a.self(), PYRT_ID(_useRuzEvents)));
  return pyrt::getattr(global(ruz ? "RuzIpBaseDriver" : "SimBaseDriver"), PYRT_ID(_masterEvents));
}

Ref events_is_master_code(Args& a) {
  Ref table = pyrt::call_method(a.self(), PYRT_ID(getMasterEventDef));
  return pyrt::boolean(contains(table, a[1]));
}

// getMasterEventName(self, code, mode=None)
Ref events_name(Args& a) {
  Ref table = pyrt::call_method(a.self(), PYRT_ID(getMasterEventDef));
  Ref name_ex = pyrt::getattr(SIM_GLOBAL(DavaVodoriDadizi), PYRT_ID(getMasterEventNameEx));
  return pyrt::call(name_ex, table, a[1], a[2]);
}

// checkMasterEventMode(mode), static
Ref events_check_mode(Args& a) {
  PyObject* mode = a[0];
  if (PyUnicode_Check(mode)) {
    Ref upper = pyrt::call_method(mode, PYRT_ID(upper));
    if (PyUnicode_Check(upper.get()) && (PyUnicode_CompareWithASCIIString(upper, "RUZ") == 0 ||
                                         PyUnicode_CompareWithASCIIString(upper, "STD") == 0))
      return {};
  }
  pyrt::raise(PyExc_ValueError, "Invalid simulation master event mode: %S", mode);
}

KESTRINE_BODIES = {
    {"SimMasterCore.triggerEvent", master_body<events_trigger>, "Trigger master event"},
    {"SimMasterCore.readEvent", events_read_core},
    {"SimMasterCore.getStatusEventAvailable", master_body<events_available>},
    {"SimMasterCore.getStatusPdInvalid", master_body<events_pd_invalid>},
    {"SimMasterCore.getLostDeviceInfo", master_body<events_device_state<true>>},
    {"SimMasterCore._getWrongDeviceInfo", master_body<events_device_state<false>>},
    {"SimMasterCore._useRuzEvents", master_body<events_uses_ruz>},
    {"SimMasterCore.getMasterEventDef", master_body<events_def>},
    {"SimMasterCore.isMasterEventCode", master_body<events_is_master_code>},
    {"SimMasterCore.getMasterEventName", master_body<events_name>},
    {"SimMasterCore.checkMasterEventMode", events_check_mode},
};

}  // namespace
}  // namespace kestrine::sim
