// Simulated devices on the ports of a simulated master: the two per-port tables (device driver and
// host device object), attaching and detaching, look-ups with their filters, and free ports.
#include "kestrine/sim/master_common.hpp"

namespace kestrine::sim {
namespace {

// `value == bool(flag)`, the filters' comparison.
bool equals_truth(pyrt::Borrowed value, pyrt::Borrowed flag) {
  // Only the flag is reduced to a bool; the value is compared as it stands. A flag of 2 becomes
  // True, and a value of 2 would then not match, because 2 == True is false in Python.
  Ref truth = pyrt::boolean(pyrt::truthy(flag));
  return compare(value, truth, Py_EQ);
}

// The device filter: connection state, then (only when that passed) whether the port mode of the
// device's port is activated.
bool passes(pyrt::Borrowed dev, PyObject* only_connected, PyObject* only_active) {
  // None switches a filter off, while False is a filter of its own that keeps the devices not
  // connected.
  if (only_connected != Py_None) {
    Ref drv = pyrt::getattr(dev, PYRT_ID(_dev));
    if (!equals_truth(pyrt::call_method(drv, PYRT_ID(connected)), only_connected)) return false;
  }
  if (only_active != Py_None) {
    // The port mode is asked of the master core that the host object refers to, with the port
    // taken from its simulated driver, so both references must be set. Callers therefore sort out
    // objects with unset drivers first.
    Ref core = pyrt::getattr(dev, PYRT_ID(_mastercore));
    Ref port = pyrt::getattr(pyrt::getattr(dev, PYRT_ID(_simdrv)), PYRT_ID(port));
    Ref mode = pyrt::call_method(core, PYRT_ID(getPortMode), port);
    if (!equals_truth(pyrt::call_method(mode, PYRT_ID(activated)), only_active)) return false;
  }
  return true;
}

// getSimDevicePorts(self, onlyConnected=None)
Ref attach_ports(Args& a) {
  // Without a filter the keys are returned as they are, including ports whose host object has no
  // drivers yet; with either filter value those ports drop out.
  Ref devices = pyrt::getattr(a.self(), PYRT_ID(_simDevices));
  if (a[1] == Py_None) return snapshot_keys(devices);
  // The loop calls connected() on host objects, which may attach or detach devices, so it walks a
  // snapshot and not the live table.
  Ref items = snapshot_items(devices);
  Ref result = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
    Ref port = pyrt::check(PySequence_GetItem(pair, 0));
    Ref dev = pyrt::check(PySequence_GetItem(pair, 1));
    if (drivers_unset(dev)) continue;  // neither connected nor not: no device yet
    Ref drv = pyrt::getattr(dev, PYRT_ID(_dev));
    if (equals_truth(pyrt::call_method(drv, PYRT_ID(connected)), a[1])) pyrt::append(result, port);
  }
  return result;
}

// getSimDevices(self, ports=None, onlyConnected=None, onlyActive=None, unlist=True)
//
// Unfiltered and for all ports it lists what is attached; a filter or a port asks for a device to
// work with, which a host object whose drivers are not set yet is not.
Ref attach_devices(Args& a) {
  PyObject* self = a.self();
  PyObject* ports = a[1];
  PyObject* only_connected = a[2];
  PyObject* only_active = a[3];
  // This also decides the shape of the result: once a filter is given, the answer stays a list,
  // even with one match.
  const bool no_filter = only_connected == Py_None && only_active == Py_None;
  Ref devices = pyrt::getattr(self, PYRT_ID(_simDevices));
  if (ports == Py_None) {
    Ref all = snapshot_values(devices);
    if (no_filter) return all;
    Ref result = pyrt::list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
      PyObject* dev = PyList_GET_ITEM(all.get(), i);
      if (!drivers_unset(dev) && passes(dev, only_connected, only_active)) pyrt::append(result, dev);
    }
    return result;
  }
  Ref wanted;
  if (PyList_Check(ports)) {
    wanted = as_list(ports);  // our own copy: host code runs while we walk it
  } else {
    wanted = pyrt::list();
    pyrt::append(wanted, ports);
  }
  Ref drivers = pyrt::getattr(self, PYRT_ID(_simDeviceDrivers));
  Ref result = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wanted.get()); ++i) {
    Ref port = to_int(PyList_GET_ITEM(wanted.get(), i));
    // The driver table decides whether a port is taken. The device is fetched only then, and the
    // test below stops at !attached, so drivers_unset never sees the empty reference.
    const bool attached = contains(drivers, port);
    Ref dev = attached ? pyrt::getitem(devices, port) : Ref();
    if (!attached || drivers_unset(dev))
      fail("DriverException", "No simulation device available at port %S.", port.get());
    // A device that fails the filter is left out silently, whereas a requested port without a
    // usable device has already raised above.
    if (no_filter || passes(dev, only_connected, only_active)) pyrt::append(result, dev);
  }
  // With unlisting on and no filter, port 3 and the list [3] both give the device itself, while
  // [3, 4] gives a list of two. Callers that need a list for any input must switch unlisting off.
  if (pyrt::truthy(a[4]) && no_filter && PyList_GET_SIZE(result.get()) == 1)
    return Ref::borrow(PyList_GET_ITEM(result.get(), 0));
  return result;
}

// getSimNewPort(self): the lowest port with neither a simulated device nor a registered driver.
Ref attach_new_port(Args& a) {
  PyObject* self = a.self();
  Ref sim_ports = pyrt::call_method(self, PYRT_ID(getSimDevicePorts));
  // Ports from both sources go into one set, so a port known to both counts once.
  Ref used = pyrt::check(PySet_New(sim_ports));
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  Ref registered = pyrt::call_method(registry(), PYRT_ID(getPorts), address);
  pyrt::call_method(used, PYRT_ID(update), snapshot_keys(registered));
  // Counting starts at 0: with 0, 1 and 3 in use the result is 2. The search ends because the set
  // is finite, but the master's port range is not applied here; createSimDevice and addSimDevice
  // check it. The port is not reserved either, so it stays free for others until a device is
  // attached.
  for (long port = 0;; ++port) {
    Ref p = small_int(port);
    int r = PySet_Contains(used, p);
    if (r < 0) throw pyrt::Error();
    if (!r) return p;
  }
}

// createSimDevice(self, port, zoru)
Ref attach_create(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  // The port is tested before the driver is made, because making it already attaches it.
  if (contains(pyrt::getattr(self, PYRT_ID(_simDeviceDrivers)), port))
    fail("DriverException", "Simulation master \"%S\" port %S already connected.", address.get(), port);
  check_port_range(self, port);
  // The device driver attaches itself when it is made with a port.
  Ref cls = pyrt::call_method(self, PYRT_ID(getDriverType));
  Ref base = pyrt::getattr(self, PYRT_ID(baseDrv));
  Ref drv = pyrt::call(cls, self, port, a[2], base);
  // The table is read afresh after construction. A missing entry gives None and another driver
  // gives a different object, so the identity test catches both, and the caller only receives a
  // driver that is really in the table.
  Ref attached = pyrt::call_method(pyrt::getattr(self, PYRT_ID(_simDeviceDrivers)), PYRT_ID(get), port);
  if (attached.get() != drv.get())
    fail("DriverException", "Simulation device was not attached at port %S of master \"%S\".", port, address.get());
  return drv;
}

// addSimDevice(self, simdrv, port=None)
Ref attach_add(Args& a) {
  PyObject* self = a.self();
  PyObject* drv = a[1];
  // Without an explicit port the driver's own port is used; an explicit one replaces it below.
  Ref port = a[2] == Py_None ? pyrt::getattr(drv, PYRT_ID(port)) : Ref::borrow(a[2]);
  Ref drivers = pyrt::getattr(self, PYRT_ID(_simDeviceDrivers));
  if (contains(drivers, port)) fail("DriverException", "Simulation device at port %S already connected.", port.get());
  check_port_range(self, port);
  // The host object is fetched before either table changes, so a failure here or in the checks
  // above leaves the master as it was.
  Ref zoru = pyrt::getattr(drv, PYRT_ID(zoru));
  Ref devices = pyrt::getattr(self, PYRT_ID(_simDevices));
  // Both tables get the same key, and the driver then learns its master and port. Detaching relies
  // on these: removeSimDevice compares the master, and _unplugSimDevice finds the entries by the
  // driver's port.
  pyrt::setitem(drivers, port, drv);
  pyrt::setitem(devices, port, zoru);
  pyrt::setattr(drv, PYRT_ID(master), self);
  pyrt::setattr(drv, PYRT_ID(port), port);
  return {};
}

// removeSimDevice(self, simdrv, force=False)
Ref attach_remove(Args& a) {
  PyObject* self = a.self();
  PyObject* drv = a[1];
  // The master is compared by identity, so a driver attached to another master with the same
  // address is still refused.
  if (!pyrt::truthy(pyrt::call_method(drv, PYRT_ID(pluggedin))) || pyrt::getattr(drv, PYRT_ID(master)).get() != self)
    fail("DeruvozaException", "Simulation device is not attached to this master.");
  if (!pyrt::truthy(a[2]) && pyrt::truthy(pyrt::call_method(drv, PYRT_ID(connected))))
    fail("DriverException", "Simulation device has active connection. Use force to remove anyway.");
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  // Only a forced removal normally gets here with a live connection. The host device registered
  // under address and port is disconnected first, so that the host side closes its own end; the
  // driver is then asked again and disconnected directly only if it is still connected.
  if (pyrt::truthy(pyrt::call_method(drv, PYRT_ID(connected)))) {
    Ref key = pyrt::tuple(address, pyrt::getattr(drv, PYRT_ID(port)));
    Ref host_dev = pyrt::call_method(registry(), PYRT_ID(getConnectedDev), key);
    if (host_dev.get() != Py_None) pyrt::call_method(host_dev, PYRT_ID(disconnect));
    if (pyrt::truthy(pyrt::call_method(drv, PYRT_ID(connected)))) pyrt::call_method(drv, PYRT_ID(disconnect));
  }
  // The tables are cleared after disconnecting, since the registry key above and the unplugging
  // both need the port the driver holds.
  pyrt::call_method(self, PYRT_ID(_unplugSimDevice), drv);
  pyrt::setattr(drv, PYRT_ID(_valid), Py_False);
  if (host_object()) {
    Ref file = pyrt::getattr(pyrt::getattr(drv, PYRT_ID(zoru)), PYRT_ID(zoruFile));
    log_info("Removed simulation device \"%s\" at master \"%s\".", file, address);
  }
  return {};
}

// _unplugSimDevice(self, sim)
Ref attach_unplug(Args& a) {
  PyObject* self = a.self();
  Ref port = pyrt::getattr(a[1], PYRT_ID(port));
  Ref drivers = pyrt::getattr(self, PYRT_ID(_simDeviceDrivers));
  // An entry in the driver table is required, but one in the device table is optional and is
  // deleted only if present.
  if (!contains(drivers, port)) fail("DriverException", "No simulation device available at port %S.", port.get());
  Ref devices = pyrt::getattr(self, PYRT_ID(_simDevices));
  pyrt::check(PyObject_DelItem(drivers, port));
  if (contains(devices, port)) pyrt::check(PyObject_DelItem(devices, port));
  // The flag is cleared last, once neither table holds the port.
  pyrt::setattr(a[1], PYRT_ID(_pluggedin), Py_False);
  return {};
}

// _getSimDev(self, port) / _getSimDrv(self, port)
template <bool Driver>
Ref attach_get(Args& a) {
  // A single port with no filter makes getSimDevices return the device itself, so an attribute can
  // be read from it directly. A port without a usable device raises there.
  Ref dev = pyrt::call_method(a.self(), PYRT_ID(getSimDevices), a[1]);
  return pyrt::getattr(dev, Driver ? PYRT_ID(_simdrv) : PYRT_ID(_dev));
}

// The two look-ups share one template: false yields the host object's _dev, true its _simdrv.
KESTRINE_BODIES = {
    {"SimMasterCore.getSimDevicePorts", master_body<attach_ports>},
    {"SimMasterCore.getSimDevices", master_body<attach_devices>},
    {"SimMasterCore.createSimDevice", master_body<attach_create>},
    {"SimMasterCore.addSimDevice", master_body<attach_add>},
    {"SimMasterCore.removeSimDevice", master_body<attach_remove>},
    {"SimMasterCore.getSimNewPort", master_body<attach_new_port>},
    {"SimMasterCore._getSimDev", master_body<attach_get<false>>},
    {"SimMasterCore._getSimDrv", master_body<attach_get<true>>},
    {"SimMasterCore._unplugSimDevice", master_body<attach_unplug>},
};

}  // namespace
}  // namespace kestrine::sim
