// Sim: the device driver of simulated devices that the host uses. Before an operation reaches the
// device it checks that the driver is connected, the master and the device are plugged in and,
// for parameter access, that the port runs IO-Link; then it runs SimCore's operation through
// `core`, the object seen as its SimCore base.
#include "kestrine/sim/device_common.hpp"

namespace kestrine::simdev {
namespace {

// Calls made through this object start the method search above the class that owns these bodies,
// so core_of(self).read reaches SimCore's read, whereas calling read on self would enter sim_read
// again. The base method still runs with the full object as self, so calls it makes on self find
// the overrides.
Ref core_of(PyObject* self) { return pyrt::getattr(self, PYRT_ID(core)); }

// A None master counts as unplugged, and the short circuit keeps pluggedin from being called on
// it.
bool master_plugged(PyObject* self) {
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  return pyrt::truthy(master) && pyrt::truthy(pyrt::call_method(master, PYRT_ID(pluggedin)));
}

// Both super objects name the owning class rather than the type of self, which keeps the search
// right when self is of a subclass. The second one is stored only after the base initialiser has
// returned. It refers back to self, so the two form a reference cycle.
Ref sim_init(Args& a) {
  PyObject* self = a[0];
  Ref sup = pyrt::call(reinterpret_cast<PyObject*>(&PySuper_Type), a.fn->owner, self);
  pyrt::call_method(sup, PYRT_ID(__init__), a[1], a[2], a[3], a[4], a[5]);
  Ref core = pyrt::call(reinterpret_cast<PyObject*>(&PySuper_Type), a.fn->owner, self);
  pyrt::setattr(self, PYRT_ID(core), core);
  return {};
}

// The order decides the error: a driver that is not connected gets NotConnectedException even when
// its master is unplugged too.
Ref sim_checkMasterComm(Args& a) {
  PyObject* self = a[0];
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected)))) raise_marrowby("NotConnectedException");
  if (!master_plugged(self)) raise_marrowby("CommunicationFailedError");
  return {};
}

Ref sim_checkComm(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkMasterComm));
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(pluggedin)))) raise_marrowby("CommunicationFailedError");
  // Parameter read and write pass True here; the process data calls leave the argument out.
  if (pyrt::truthy(a[1])) {
    Ref iol = pyrt::call_method(self, PYRT_ID(hasIolink));
    Ref zero = pyrt::integer(0);
    // States 1 and 2 pass, while 0 and -1 are refused. The comparison itself returns -1 on a
    // Python error, which would count as true below, so it is tested first.
    const int r = PyObject_RichCompareBool(iol, zero, Py_LE);
    if (r < 0) throw pyrt::Error();
    if (r) {
      Ref one = pyrt::integer(1);
      Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
      raise_marrowby("IOLinkException", one, zoru);
    }
  }
  return {};
}

// A driver that is not connected, or a device that is not plugged in, gives an empty result
// instead of an exception; only an unplugged master raises.
Ref sim_getDeviceInfo(Args& a) {
  PyObject* self = a[0];
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected))) ||
      !pyrt::truthy(pyrt::call_method(self, PYRT_ID(pluggedin))))
    return {};
  if (!master_plugged(self)) raise_marrowby("CommunicationFailedError");
  return pyrt::call_method(core_of(self), PYRT_ID(getDeviceInfo), a[1], a[2]);
}

// The device's own plug state is not asked, since the answer concerns the master.
Ref sim_getMasterInfo(Args& a) {
  PyObject* self = a[0];
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected)))) return {};
  if (!master_plugged(self)) raise_marrowby("CommunicationFailedError");
  return pyrt::call_method(core_of(self), PYRT_ID(getMasterInfo));
}

// The master's IO-Link state of the port: 2 operate, 1 preoperate, 0 other modes, -1 never set.
Ref sim_hasIolink(Args& a) {
  PyObject* self = a[0];
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  Ref modes = pyrt::getattr(master, PYRT_ID(_iolMode));
  return pyrt::getitem(modes, pyrt::getattr(self, PYRT_ID(port)));
}

// The arguments passed on are index, sub-index, access check flag and data source, in the order
// core_read unpacks them.
Ref sim_read(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkComm), Py_True);
  return pyrt::call_method(core_of(self), PYRT_ID(read), a[1], a[2], a[3], a[4]);
}

// The check comes before the core call because a write may also run a system or data storage
// command, not just store a value.
Ref sim_write(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkComm), Py_True);
  return pyrt::call_method(core_of(self), PYRT_ID(write), a[1], a[2], a[3], a[4], a[5]);
}

// Only the connection and the master are checked here; the writing counterpart also needs the
// device plugged in.
Ref sim_readProcessData(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkMasterComm));
  return pyrt::call_method(core_of(self), PYRT_ID(readProcessData));
}

Ref sim_writeProcessData(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkComm));
  pyrt::call_method(core_of(self), PYRT_ID(writeProcessData), a[1]);
  return {};
}

Ref sim_transferProcessData(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkComm));
  return pyrt::call_method(core_of(self), PYRT_ID(transferProcessData), a[1]);
}

Ref sim_getWriteProcessData(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkComm));
  return pyrt::call_method(core_of(self), PYRT_ID(getWriteProcessData));
}

Ref sim_setWriteProcessDataValid(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkComm));
  pyrt::call_method(core_of(self), PYRT_ID(setWriteProcessDataValid), a[1]);
  return {};
}

// The status comes from the master, looked up by port, and does not pass through core.
Ref sim_getStatusEventAvailable(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkMasterComm));
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  return pyrt::call_method(master, PYRT_ID(getStatusEventAvailable), pyrt::getattr(self, PYRT_ID(port)));
}

Ref sim_getStatusPdInvalid(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkMasterComm));
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  return pyrt::call_method(master, PYRT_ID(getStatusPdInvalid), pyrt::getattr(self, PYRT_ID(port)));
}

Ref sim_repr(Args& a) {
  Ref name = pyrt::str("SimDriver");
  return pyrt::call_method(a[0], PYRT_ID(_getInfo), name);
}

KESTRINE_BODIES = {
    {"Sim.__init__", sim_init},
    {"Sim.getDeviceInfo", sim_getDeviceInfo},
    {"Sim.getMasterInfo", sim_getMasterInfo},
    {"Sim.hasIolink", sim_hasIolink},
    {"Sim.read", sim_read},
    {"Sim.write", sim_write},
    {"Sim.readProcessData", sim_readProcessData},
    {"Sim.writeProcessData", sim_writeProcessData},
    {"Sim.transferProcessData", sim_transferProcessData},
    {"Sim.getWriteProcessData", sim_getWriteProcessData},
    {"Sim.setWriteProcessDataValid", sim_setWriteProcessDataValid},
    {"Sim.getStatusEventAvailable", sim_getStatusEventAvailable},
    {"Sim.getStatusPdInvalid", sim_getStatusPdInvalid},
    {"Sim._checkMasterComm", sim_checkMasterComm},
    {"Sim._checkComm", sim_checkComm},
    {"Sim.__repr__", sim_repr},
};

}  // namespace
}  // namespace kestrine::simdev
