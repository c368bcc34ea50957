// The simulated device's two lives: plugged into a port of a simulated master or not, and opened
// (connected) by the host or not; and the port events its master raises on plug-in and unplug.
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/sim/device_common.hpp"

namespace kestrine::simdev {
namespace {

[[noreturn]] void deruvoza_error(const Ref& text) { raise_marrowby("DeruvozaException", text); }

[[noreturn]] void deruvoza_error(const char* text) {
  Ref t = pyrt::str(text);
  deruvoza_error(t);
}

// Entry `port` of one of the master's per-port lists.
Ref port_entry(PyObject* master, PyObject* list, PyObject* port) {
  Ref l = pyrt::getattr(master, list);
  return pyrt::getitem(l, port);
}

// Compares the port's configured mode by order, not equality, so it relies on the Mode values
// being ordered with PREOPERATE below the more active ones.
bool at_least_preoperate(PyObject* master, PyObject* port) {
  Ref mode = port_entry(master, PYRT_ID(_cfgPortMode), port);
  Ref modes = pyrt::getattr(global("DavaVodoriDadizi"), PYRT_ID(Mode));
  Ref preoperate = pyrt::getattr(modes, PYRT_ID(PREOPERATE));
  const int r = PyObject_RichCompareBool(mode, preoperate, Py_GE);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

// The no-device event code (device gone or back) and the two validation mismatch codes, in the
// master's event code set.
long event_code(PyObject* master, long ruz, long standard) {
  // For instance 16 with the master's own event set and 0x1800 otherwise.
  return pyrt::truthy(pyrt::call_method(master, PYRT_ID(_useRuzEvents))) ? ruz : standard;
}

// The event type is ERROR in each case; whether the error comes or goes is told by mode alone.
void trigger(PyObject* master, PyObject* port, long code, PyObject* mode) {
  Ref c = pyrt::integer(code);
  Ref error = kestrine_enum(PYRT_ID(EventType), PYRT_ID(ERROR));
  pyrt::call_method(master, PYRT_ID(triggerEvent), port, c, error, mode);
}

void log_info(PyObject* self, const char* fmt, pyrt::Borrowed arg) {
  Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
  Ref logger = pyrt::getattr(zoru, PYRT_ID(_logger));
  Ref text = pyrt::str(fmt);
  pyrt::call_method(logger, PYRT_ID(info), text, arg);
}

// Settles the master first, then the port, then the read options; only after that is the device
// attached and marked. Last, the master may raise one event for the port.
Ref core_plugin(Args& a) {
  PyObject *self = a[0], *address = a[1];
  Ref port = Ref::borrow(a[2]);
  if (!pyrt::truthy(pyrt::getattr(self, PYRT_ID(_valid)))) deruvoza_error("Simulation device is invalid.");
  Ref current = pyrt::getattr(self, PYRT_ID(master));
  if (pyrt::truthy(pyrt::getattr(self, PYRT_ID(_pluggedin)))) {
    Ref addr = current.get() == Py_None ? pyrt::none() : pyrt::getattr(current, PYRT_ID(address));
    Ref own = pyrt::getattr(self, PYRT_ID(port));
    Ref text = pyrt::check(PyUnicode_FromFormat("Simulation device %S port %S already plugged in.", addr.get(), own.get()));
    deruvoza_error(text);
  }
  Ref base = pyrt::getattr(self, PYRT_ID(baseDrv));
  Ref master;
  // Without an address the device returns to the master it already has.
  if (!pyrt::truthy(address)) {
    if (pyrt::truthy(current)) {
      master = current;
    } else {
      Ref all = pyrt::call_method(base, PYRT_ID(getSimMasterDrivers));
      const Py_ssize_t n = PyObject_Length(all);
      if (n < 0) throw pyrt::Error();
      // With no master or several there is no telling which is meant, so the caller has to give an
      // address.
      if (n != 1) deruvoza_error("Only one simulation master allowed without specifying address.");
      master = pyrt::check(PySequence_GetItem(all, 0));
    }
  } else {
    master = pyrt::call_method(base, PYRT_ID(getSimMasterDrivers), address);
  }
  if (port.get() == Py_None) {
    Ref own = pyrt::getattr(self, PYRT_ID(port));
    bool keep = own.get() != Py_None;
    // The old port number counts only at the same master. A device from port 2 of one master,
    // plugged into another without a port, gets a new port from that one.
    if (keep && pyrt::truthy(current)) {
      Ref here = pyrt::getattr(current, PYRT_ID(address)), there = pyrt::getattr(master, PYRT_ID(address));
      keep = pyrt::equal(here, there);
    }
    port = keep ? own : pyrt::call_method(master, PYRT_ID(getSimNewPort));
  }

  Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
  Ref sim = pyrt::str("Sim");
  Ref options = pyrt::call_method(global("DoriDeruRivido"), PYRT_ID(getDriverOptions),
                                  pyrt::getattr(zoru, PYRT_ID(driverOptions)), sim);
  Ref noDefaults = pyrt::call_method(options, PYRT_ID(get), pyrt::str("noDefaults"), Py_False);
  Ref noZeroInit = pyrt::call_method(options, PYRT_ID(get), pyrt::str("noZeroInit"), Py_False);
  // The options are negative and the fields positive, hence the inversion: noDefaults set means no
  // default values on an empty read. This overwrites the True from __init__ at each plug-in.
  pyrt::setattr(self, PYRT_ID(readDefaultIfEmpty), pyrt::boolean(!pyrt::truthy(noDefaults)));
  pyrt::setattr(self, PYRT_ID(readZeroIfEmpty), pyrt::boolean(!pyrt::truthy(noZeroInit)));

  // The device joins the master before it leaves the unplugged list. If the master refuses it, it
  // is still listed there and _pluggedin is still false.
  pyrt::call_method(master, PYRT_ID(addSimDevice), self, port);
  pyrt::call_method(base, PYRT_ID(_deleteUnpluggedSimDevice), self);
  log_info(self, "Attached simulation device to master \"%s\".", pyrt::getattr(master, PYRT_ID(address)));
  pyrt::setattr(self, PYRT_ID(_pluggedin), Py_True);

  // A port configured below PREOPERATE raises no event at plug-in.
  if (!at_least_preoperate(master, port)) return {};
  long code = event_code(master, 16, 0x1800);
  // The starting assumption is that the missing device is back, so the no-device error disappears.
  // A mismatch found below replaces both code and mode.
  Ref mode = kestrine_enum(PYRT_ID(EventMode), PYRT_ID(DISAPPEARED));
  Ref level = port_entry(master, PYRT_ID(_cfgInspLevel), port);
  // A falsy inspection level turns the identity comparison off, and any device is accepted as the
  // one returning.
  if (pyrt::truthy(level)) {
    Ref iol = pyrt::call_method(self, PYRT_ID(hasIolink));
    Ref zero = pyrt::integer(0);
    const int r = PyObject_RichCompareBool(iol, zero, Py_GT);
    if (r < 0) throw pyrt::Error();
    if (r) {
      Ref vid = port_entry(master, PYRT_ID(_cfgVid), port), did = port_entry(master, PYRT_ID(_cfgDid), port);
      Ref ownVid = pyrt::getattr(self, PYRT_ID(vendorId)), ownDid = pyrt::getattr(self, PYRT_ID(deviceId));
      // The vendor is compared first, and the device id only when the vendor agrees. A device
      // wrong in both is reported as a vendor mismatch only.
      if (!pyrt::equal(vid, ownVid)) {
        code = event_code(master, 67, 0x1802);
        mode = kestrine_enum(PYRT_ID(EventMode), PYRT_ID(APPEARED));
      } else if (!pyrt::equal(did, ownDid)) {
        code = event_code(master, 68, 0x1803);
        mode = kestrine_enum(PYRT_ID(EventMode), PYRT_ID(APPEARED));
      }
    }
  }
  trigger(master, port, code, mode);
  return {};
}

Ref core_pluggedin(Args& a) { return pyrt::getattr(a[0], PYRT_ID(_pluggedin)); }
Ref core_connected(Args& a) { return pyrt::getattr(a[0], PYRT_ID(_connected)); }
// A fixed value; core_plugin only asks whether it is above 0 before comparing identities.
Ref core_hasIolink(Args&) { return pyrt::integer(2); }

Ref core_unplug(Args& a) {
  PyObject *self = a[0], *force = a[1];
  if (!pyrt::truthy(pyrt::getattr(self, PYRT_ID(_pluggedin)))) deruvoza_error("Simulation device is already detached.");
  // An open device is detached only by force, since its connection would otherwise lose the device
  // unnoticed.
  if (!pyrt::truthy(force) && pyrt::truthy(pyrt::getattr(self, PYRT_ID(_connected))))
    deruvoza_error("Simulation device has active connection. Use force to detach from master anyway.");
  // Port and master are taken before the master lets go of the device, because the log line and
  // the event below still need them.
  Ref port = pyrt::getattr(self, PYRT_ID(port));
  // Listed as unplugged before it leaves the master, so the device is on at least one list
  // throughout, as in core_plugin.
  pyrt::call_method(pyrt::getattr(self, PYRT_ID(baseDrv)), PYRT_ID(addUnpluggedSimDevice), self);
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  pyrt::call_method(master, PYRT_ID(_unplugSimDevice), self);
  log_info(self, "Detached simulation device from master \"%s\".", pyrt::getattr(master, PYRT_ID(address)));
  // Cleared only once the master has released the device; an error before this leaves it marked as
  // plugged in.
  pyrt::setattr(self, PYRT_ID(_pluggedin), Py_False);
  // a device pulled while open: the master sees the device go
  if (pyrt::truthy(pyrt::getattr(self, PYRT_ID(_connected))) && at_least_preoperate(master, port)) {
    // The counterpart of the plug-in event: the same no-device code, now with the error appearing.
    Ref appeared = kestrine_enum(PYRT_ID(EventMode), PYRT_ID(APPEARED));
    trigger(master, port, event_code(master, 16, 0x1800), appeared);
  }
  return {};
}

// Registers the device as open at its port and then configures the port. If the configuration
// fails, the registration is undone and the caller gets the error.
Ref core_connect(Args& a) {
  PyObject *self = a[0], *options = a[1], *zoru = a[2];
  if (!pyrt::truthy(pyrt::getattr(self, PYRT_ID(_pluggedin)))) raise_marrowby("SimNotPluggedinException");
  // Taken before registration, so the recorded duration covers the port configuration too; a
  // failed connect records none.
  const double t0 = now();
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  Ref port = pyrt::getattr(self, PYRT_ID(port));
  // One step with the master's disconnect and the base driver's close, as for every kind: a
  // master that is not connected (or disconnects meanwhile) is refused, nothing registered.
  lifecycle::register_port(self, master, port, [&] {
    // These fields are set inside the registration step, so a refused registration leaves them as
    // they were.
    pyrt::setattr(self, PYRT_ID(_connectedzoru), zoru);
    pyrt::setattr(self, PYRT_ID(_devIdent), Py_None);
    pyrt::setattr(self, PYRT_ID(_connected), Py_True);
  });
  try {
    // No options means an empty dict, and so the defaults: the port is activated in operate mode.
    Ref opts = options == Py_None ? pyrt::dict() : Ref::borrow(options);
    Ref activate = pyrt::call_method(opts, PYRT_ID(get), pyrt::str("activatePorts"), pyrt::str("on"));
    Ref modeName = pyrt::call_method(opts, PYRT_ID(get), pyrt::str("portMode"), pyrt::str("operate"));
    Ref modes = pyrt::getattr(global("DavaVodoriDadizi"), PYRT_ID(Mode));
    // The mode name is converted even if the ports are not to be activated, so an error here also
    // undoes the connection.
    Ref mode = pyrt::call_method(modes, PYRT_ID(fromStr), modeName);
    // Only the text "off" skips the configuration; any other value activates the port.
    if (!is_text(activate, "off")) {
      pyrt::call_method(master, PYRT_ID(setPortConfig), port, mode, Py_None,
                        pyrt::getattr(self, PYRT_ID(pdInByteLength)), pyrt::getattr(self, PYRT_ID(pdOutByteLength)));
    }
  } catch (pyrt::Error&) {
    // undone before the error goes on
    PendingError failure;
    try {
      // Works as an undo because _connected is already set; otherwise disconnect would return
      // without doing anything.
      pyrt::call_method(self, PYRT_ID(disconnect), options);
    } catch (pyrt::Error&) {
      // If the undo fails as well, its error goes on, with the first one chained to it so that the
      // cause is not lost.
      failure.chain_into_current();
      throw;
    }
    // The undo succeeded, so the caller sees the error that stopped the configuration.
    failure.restore();
    throw;
  }
  record_duration(self, PYRT_ID(drvConnectDuration), t0);
  return pyrt::boolean(true);
}

Ref core_disconnect(Args& a) {
  PyObject *self = a[0], *options = a[1], *zoru = a[2];
  // Closing a device that is not open does nothing, so a repeated call does no harm.
  if (!pyrt::truthy(pyrt::getattr(self, PYRT_ID(_connected)))) return {};
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  Ref port = pyrt::getattr(self, PYRT_ID(port));
  // The master's own side is closed first, with the device's entry still in place; the entry is
  // dropped afterwards.
  pyrt::call_method(master, PYRT_ID(_disconnectDefault), port, options, zoru);
  // The port's entry goes only while it is this driver's: by now the address may be the next
  // driver's master, with a device of its own on this port.
  lifecycle::drop_device(self, master, port);
  return {};
}

// Passes an event on to the master for this device's port. A device or master that is not plugged
// in raises before the master is asked.
Ref core_triggerEvent(Args& a) {
  PyObject* self = a[0];
  pyrt::call_method(self, PYRT_ID(_checkPluggedIn));
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  Ref port = pyrt::getattr(self, PYRT_ID(port));
  pyrt::call_method(master, PYRT_ID(triggerEvent), port, a[1], a[2], a[3], a[4]);
  return {};
}

KESTRINE_BODIES = {
    {"SimCore.plugin", core_plugin},
    {"SimCore.pluggedin", core_pluggedin},
    {"SimCore.unplug", core_unplug},
    {"SimCore.connected", core_connected},
    {"SimCore.hasIolink", core_hasIolink},
    {"SimCore.connect", core_connect},
    {"SimCore.disconnect", core_disconnect},
    {"SimCore.triggerEvent", core_triggerEvent},
};

}  // namespace
}  // namespace kestrine::simdev
