/*
 * Holds the out-of-line helpers through which the simulated masters copy mappings, decide whether
 * a port's device is ready, refuse bad ports and tell a placeholder master from a real one by the
 * presence of `_valid`.
 */
#include "kestrine/sim/master_common.hpp"

#include <chrono>

namespace kestrine::sim {

namespace {

Ref snapshot(pyrt::Borrowed mapping, PyObject* (*exact)(PyObject*), PyObject* method) {
  // PyDict_Check accepts dict subclasses too, so their overridden keys(), values() or items() are
  // not called.
  if (PyDict_Check(mapping.p)) return pyrt::check(exact(mapping));
  Ref view = pyrt::call_method(mapping, method);
  return pyrt::check(PySequence_List(view));
}

}  // namespace

Ref snapshot_keys(pyrt::Borrowed m) { return snapshot(m, PyDict_Keys, PYRT_ID(keys)); }
Ref snapshot_values(pyrt::Borrowed m) { return snapshot(m, PyDict_Values, PYRT_ID(values)); }
Ref snapshot_items(pyrt::Borrowed m) { return snapshot(m, PyDict_Items, PYRT_ID(items)); }

bool drivers_unset(pyrt::Borrowed dev) {
  for (PyObject* name : {PYRT_ID(_dev), PYRT_ID(_simdrv)}) {
    // A missing attribute and one set to None count alike as unset.
    Ref drv = pyrt::getattr_opt(dev, name);
    if (!drv || drv.get() == Py_None) return true;
  }
  return false;
}

bool port_waits_for_drivers(PyObject* self, pyrt::Borrowed port) {
  Ref devices = pyrt::getattr(self, PYRT_ID(_simDevices));
  Ref dev;
  if (PyDict_Check(devices.get())) {
    // Null means either no such key or a failed lookup; only the error indicator tells them apart.
    PyObject* found = PyDict_GetItemWithError(devices, port);
    if (!found) {
      if (!PyErr_Occurred()) return false;
      if (!pyrt::clear_ordinary_error(PyExc_TypeError)) throw pyrt::Error();  // a port that does not hash has no device
      return false;
    }
    dev = Ref::borrow(found);
  } else {
    if (!contains(devices, port)) return false;
    dev = pyrt::getitem(devices, port);
  }
  return drivers_unset(dev);
}

void check_port_range(PyObject* self, pyrt::Borrowed port) {
  Ref num = pyrt::getattr(self, PYRT_ID(numPorts));
  Ref zero = small_int(0);
  // With numPorts 16, ports 0 to 15 pass, while -1 and 16 are refused.
  if (compare(port, zero, Py_LT) || compare(port, num, Py_GE)) {
    // The placeholder master has no ports at all: it refuses the operation, not the port.
    if (!pyrt::getattr_opt(self, PYRT_ID(_valid))) fail_plain("NotSupportedError");
    Ref address = pyrt::getattr(self, PYRT_ID(address));
    fail("DriverException", "Simulation master \"%S\" has no port %S.", address.get(), port.p);
  }
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void not_supported_on_placeholder_check(PyObject* self) {
  // Takes the pending error out of the interpreter, so that the attribute lookup below runs with
  // none set.
  ErrorStash pending;
  Ref valid;
  try {
    valid = pyrt::getattr_opt(self, PYRT_ID(_valid));
  } catch (pyrt::Error&) {
    PyErr_Clear();
    pending.rethrow();
  }
  // Presence counts, not truth: a removed master has `_valid` False and still gets its original
  // error back.
  if (valid) pending.rethrow();
  fail_plain("NotSupportedError");
}

}  // namespace kestrine::sim
