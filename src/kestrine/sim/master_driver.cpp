// SimMasterDriver: the simulated master as the host uses it. The operations a host reaches only
// through a connected master first check the connection and plug-in states, then run the core's
// version through `core`, the object seen as its base class.
#include "kestrine/sim/master_common.hpp"

namespace kestrine::sim {
namespace {

// What _removeEventOrder raises when no event waits (for the port).
PyObject* no_order() {
  static pyrt::Cache classes;
  return classes.get([] { return pyrt::tuple(PyExc_ValueError, PyExc_IndexError); });
}

Ref core_of(PyObject* self) { return pyrt::getattr(self, PYRT_ID(core)); }

void check_comm(PyObject* self) { pyrt::call_method(self, PYRT_ID(_checkComm)); }

// __init__(self, baseDrv, address=None, options=None, connect=False, numPorts=16, masterEventMode="RUZ")
Ref driver_init(Args& a) {
  PyObject* self = a.self();
  // `core` first: the core constructor connects through this object's guarded operations.
  Ref core = pyrt::call(reinterpret_cast<PyObject*>(&PySuper_Type), a.fn->owner, self);
  pyrt::setattr(self, PYRT_ID(core), core);
  pyrt::call_method(core, PYRT_ID(__init__), a[1], a[2], a[3], a[4], a[5], a[6]);
  return {};
}

Ref driver_check_comm(Args& a) {
  PyObject* self = a.self();
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected)))) fail_plain("NotConnectedException");
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(pluggedin)))) fail_plain("CommunicationFailedError");
  return {};
}

Ref driver_get_port_mode(Args& a) {
  check_comm(a.self());
  return pyrt::call_method(core_of(a.self()), PYRT_ID(getPortMode), a[1]);
}

Ref driver_set_port_config(Args& a) {
  check_comm(a.self());
  pyrt::call_method(core_of(a.self()), PYRT_ID(setPortConfig), a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                    a[9], a[10], a[11]);
  return {};
}

Ref driver_get_port_modes(Args& a) {
  check_comm(a.self());
  return pyrt::call_method(core_of(a.self()), PYRT_ID(getPortModes), a[1]);
}

Ref driver_set_port_modes(Args& a) {
  check_comm(a.self());
  pyrt::call_method(core_of(a.self()), PYRT_ID(setPortModes), a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                    a[9], a[10]);
  return {};
}

Ref no_event() { return pyrt::tuple(Py_None, Py_None); }

// readEvent(self, port=None): the oldest unread event of the master, or of one port.
Ref driver_read_event(Args& a) {
  PyObject* self = a.self();
  check_comm(self);
  master_lock::Guard lock(master_lock::thread_lock(self));
  Ref port;
  try {
    port = pyrt::call_method(self, PYRT_ID(_removeEventOrder), a[1]);
  } catch (pyrt::Error&) {
    if (!pyrt::clear_ordinary_error(no_order())) throw;
    return no_event();
  }
  Ref events = pyrt::getattr(self, PYRT_ID(events));
  // a port the master no longer has (fewer ports since) holds no events
  Ref zero = small_int(0);
  if (compare(port, zero, Py_LT) || compare(port, small_int(static_cast<long>(length(events))), Py_GE)) return no_event();
  Ref queue = item(events, port);
  if (queue.get() == Py_None || !pyrt::truthy(queue)) return no_event();
  Ref event = pyrt::call_method(queue, PYRT_ID(popleft));
  Ref status = item(pyrt::getattr(self, PYRT_ID(pdStatus)), port);
  pyrt::setitem(status, zero, pyrt::boolean(pyrt::truthy(queue)));
  return pyrt::tuple(port, event);
}

// Not connected: None; connected but not plugged in: CommunicationFailedError.
bool reachable(PyObject* self) {
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected)))) return false;
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(pluggedin)))) fail_plain("CommunicationFailedError");
  return true;
}

Ref driver_get_device_info(Args& a) {
  if (!reachable(a.self())) return {};
  return pyrt::call_method(core_of(a.self()), PYRT_ID(getDeviceInfo), a[1], a[2], a[3]);
}

Ref driver_get_devices(Args& a) {
  check_comm(a.self());
  return pyrt::call_method(core_of(a.self()), PYRT_ID(getDevices), a[1], a[2], a[3]);
}

Ref driver_get_master_info(Args& a) {
  if (!reachable(a.self())) return {};
  return pyrt::call_method(core_of(a.self()), PYRT_ID(getMasterInfo));
}

Ref driver_stream_start(Args& a) {
  check_comm(a.self());
  return pyrt::call_method(core_of(a.self()), PYRT_ID(streamProcessDataStartCmd), a[1], a[2], a[3]);
}

Ref driver_stream_stop(Args& a) {
  PyObject* self = a.self();
  try {
    check_comm(self);
  } catch (pyrt::Error&) {
    // The generator is a thread of this process: a disconnect or close ends it even when the
    // master cannot be reached, and the refusal still says why the master did not stop.
    ErrorStash refusal;
    if (support::stopping_on_disconnect(self)) pyrt::call_method(core_of(self), PYRT_ID(streamProcessDataStopCmd));
    refusal.rethrow();
  }
  pyrt::call_method(core_of(self), PYRT_ID(streamProcessDataStopCmd));
  return {};
}

Ref driver_repr(Args& a) {
  Ref key = pyrt::str("SimMasterDriver");
  return pyrt::call_method(core_of(a.self()), PYRT_ID(_getInfo), key);
}

KESTRINE_BODIES = {
    {"SimMasterDriver.__init__", driver_init},
    {"SimMasterDriver.getPortMode", driver_get_port_mode},
    {"SimMasterDriver.setPortConfig", driver_set_port_config},
    {"SimMasterDriver.getPortModes", driver_get_port_modes},
    {"SimMasterDriver.setPortModes", driver_set_port_modes},
    {"SimMasterDriver.readEvent", driver_read_event},
    {"SimMasterDriver.getDeviceInfo", driver_get_device_info},
    {"SimMasterDriver.getDevices", driver_get_devices},
    {"SimMasterDriver.getMasterInfo", driver_get_master_info},
    {"SimMasterDriver.streamProcessDataStartCmd", driver_stream_start},
    {"SimMasterDriver.streamProcessDataStopCmd", driver_stream_stop},
    {"SimMasterDriver._checkComm", driver_check_comm},
    {"SimMasterDriver.__repr__", driver_repr, "Returns the object data in JSON format"},
};

}  // namespace
}  // namespace kestrine::sim
