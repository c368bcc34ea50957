// The device driver on a port of a RUZ Ethernet master: connects by reading direct parameter page
// 1 and registering the port, then forwards each device operation to its master with its port and
// statistics, after checking its own connection flag and the process data lengths.
#include "kestrine/ruz/eth/ipmaster_support.hpp"

#include "kestrine/framework/base_helpers.hpp"
#include "kestrine/framework/lifecycle.hpp"

namespace kestrine::ruz {
namespace {

Ref get(PyObject* o, PyObject* name) { return pyrt::getattr(o, name); }

void require_master_connected(PyObject* master) {
  if (pyrt::truthy(pyrt::call_method(master, PYRT_ID(connected)))) return;
  Ref cls = mcore::util(PYRT_ID(MasterNotConnectedException));
  Ref exc = pyrt::call(cls);
  pyrt::raise_object(exc);
}

void require_connected(PyObject* self) {
  if (pyrt::truthy(get(self, PYRT_ID(_connected)))) return;
  Ref cls = mcore::util(PYRT_ID(NotConnectedException));
  Ref exc = pyrt::call(cls);
  pyrt::raise_object(exc);
}

// The length attribute is missing for that direction (0 or less).
bool lacks(PyObject* self, PyObject* name) {
  Ref len = get(self, name);
  Ref zero = pyrt::integer(0);
  int r = PyObject_RichCompareBool(len, zero, Py_LE);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

Ref init(Args& a) {
  PyObject* self = a.self();
  PyObject* master = a[1];
  require_master_connected(master);
  Ref base = global("CommonDrv");
  Ref baseInit = pyrt::getattr(base, PYRT_ID(__init__));
  pyrt::call(baseInit, self, master, a[2], a[3]);
  return {};
}

Ref connected(Args& a) { return get(a.self(), PYRT_ID(_connected)); }

// connect(self, options=None, zoru=None)
Ref connect(Args& a) {
  PyObject* self = a.self();
  Ref master = get(self, PYRT_ID(master));
  // its statistics step takes the master's lock: an event callback of that master is refused here,
  // before page 1 is read
  lifecycle::refuse_own_master(master);
  require_master_connected(master);
  const double t0 = ipmaster::now();
  Ref port = get(self, PYRT_ID(port));
  Ref zoru = get(self, PYRT_ID(zoru));
  Ref page = pyrt::call_method(master, PYRT_ID(readPage1), port.get(), zoru.get());
  Three t = unpack3(page);
  pyrt::setattr(self, PYRT_ID(_page1), t.a);
  pyrt::setattr(self, PYRT_ID(pdInByteLength), t.b);
  pyrt::setattr(self, PYRT_ID(pdOutByteLength), t.c);

  Ref dt = pyrt::floating(ipmaster::now() - t0);
  // The master may have disconnected meanwhile: then nothing is registered. The duration counts
  // once the registry took the port; its wait for the master's lock, which a callback of another
  // master can be refused (a cycle), takes the registration back.
  lifecycle::register_port(self, master, port, [&] {
    {
      Ref lock = get(master, PYRT_ID(_threadLock));
      master_lock::Guard hold(lock);
      Ref stat = get(self, PYRT_ID(stat));
      Ref metric = get(stat, PYRT_ID(drvConnectDuration));
      pyrt::call_method(metric, PYRT_ID(add), dt.get());
    }
    pyrt::setattr(self, PYRT_ID(_connectedzoru), a[2]);
    pyrt::setattr(self, PYRT_ID(_connected), Py_True);
  });
  return pyrt::boolean(true);
}

// disconnect(self, options=None, zoru=None)
Ref disconnect(Args& a) {
  PyObject* self = a.self();
  Ref master = get(self, PYRT_ID(master));
  Ref port = get(self, PYRT_ID(port));
  // a refusal of the release below comes before the port's stream is stopped
  Ref base = get(master, PYRT_ID(baseDrv));
  lifecycle::pass_through(base);
  pyrt::call_method(master, PYRT_ID(_disconnectDefault), port.get(), a[1], a[2]);
  // only this driver's own entry goes (force None: without asking this driver, which would
  // disconnect again)
  lifecycle::unregister_port(self, master, port);
  return {};
}

// read(self, index, subIdx=0, simAccessRightsCheck=True, data=None)
// write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)
template <bool Write>
Ref isdu(Args& a) {
  PyObject* self = a.self();
  require_connected(self);
  Ref master = get(self, PYRT_ID(master));
  Ref port = get(self, PYRT_ID(port));
  Ref stat = get(self, PYRT_ID(stat));
  Ref zoru = get(self, PYRT_ID(zoru));
  if constexpr (Write) return pyrt::call_method(master, PYRT_ID(write), port, a[1], a[2], a[3], stat, zoru);
  return pyrt::call_method(master, PYRT_ID(read), port, a[1], a[2], stat, zoru);
}

// A process data operation: connection and length checks, then master.<op>(port, [pdOut,] stat).
Ref pd_op(PyObject* self, PyObject* op, PyObject* pdOut, bool needIn, bool needOut, const char* refusal) {
  require_connected(self);
  if ((needIn && lacks(self, PYRT_ID(pdInByteLength))) || (needOut && lacks(self, PYRT_ID(pdOutByteLength))))
    raise_driver(refusal);
  Ref master = get(self, PYRT_ID(master));
  Ref port = get(self, PYRT_ID(port));
  Ref stat = get(self, PYRT_ID(stat));
  if (pdOut) return pyrt::call_method(master, op, port, pdOut, stat);
  return pyrt::call_method(master, op, port, stat);
}

Ref read_pd(Args& a) {
  return pd_op(a.self(), PYRT_ID(readProcessData), nullptr, true, false, "Process data in is not available.");
}
Ref write_pd(Args& a) {
  return pd_op(a.self(), PYRT_ID(writeProcessData), a[1], false, true, "Process data out is not available.");
}
Ref transfer_pd(Args& a) {
  return pd_op(a.self(), PYRT_ID(transferProcessData), a[1], true, true, "Process data in/out is not available.");
}
Ref get_write_pd(Args& a) {
  return pd_op(a.self(), PYRT_ID(getWriteProcessData), nullptr, false, true, "Process data out is not available.");
}

// setWriteProcessDataValid(self, pdValid): the port command, whatever the device's state.
Ref set_pd_valid(Args& a) {
  PyObject* self = a.self();
  Ref usb = global("RuzUsbSerialMasterDriver");
  Ref commands = pyrt::getattr(usb, PYRT_ID(PortCommand));
  Ref cmd = pyrt::getattr(commands, pyrt::truthy(a[1]) ? PYRT_ID(PD_OUT_VALID) : PYRT_ID(PD_OUT_INVALID));
  Ref master = get(self, PYRT_ID(master));
  Ref port = get(self, PYRT_ID(port));
  return pyrt::call_method(master, PYRT_ID(_setCommand), port, cmd);
}

using support::undef;

Ref repr(Args& a) {
  PyObject* self = a.self();
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(isValid))))
    return basedrv::json_text("RuviDurira", pyrt::str("invalid"));
  Ref master = get(self, PYRT_ID(master));
  Ref port = get(self, PYRT_ID(port));
  if (!pyrt::truthy(get(master, PYRT_ID(_masterInfo)))) pyrt::call_method(master, PYRT_ID(getMasterInfo));
  if (!pyrt::truthy(get(self, PYRT_ID(_devIdent)))) {
    Ref ident = pyrt::call_method(master, PYRT_ID(getDeviceInfo), port.get());
    pyrt::setattr(self, PYRT_ID(_devIdent), ident);
  }
  Ref base = get(master, PYRT_ID(baseDrv));
  Ref modes = get(master, PYRT_ID(_portModes));
  Ref mode = pyrt::getitem(modes, port);

  Ref inner = pyrt::dict();
  pyrt::setitem(inner, "address", get(master, PYRT_ID(address)));
  pyrt::setitem(inner, "port", port);
  pyrt::setitem(inner, "driverInfo", undef(pyrt::call_method(base, PYRT_ID(getDriverInfo))));
  pyrt::setitem(inner, "masterInfo", undef(get(master, PYRT_ID(_masterInfo))));
  pyrt::setitem(inner, "mode", pyrt::to_str(mode));
  pyrt::setitem(inner, "connected", pyrt::call_method(self, PYRT_ID(connected)));
  pyrt::setitem(inner, "deviceInfo", undef(get(self, PYRT_ID(_devIdent))));
  return basedrv::json_text("RuviDurira", inner);
}

KESTRINE_BODIES = {
    {"RuzIp.__init__", init},
    {"RuzIp.connected", connected},
    {"RuzIp.connect", connect},
    {"RuzIp.disconnect", disconnect},
    {"RuzIp.read", isdu<false>},
    {"RuzIp.write", isdu<true>},
    {"RuzIp.readProcessData", read_pd},
    {"RuzIp.writeProcessData", write_pd},
    {"RuzIp.transferProcessData", transfer_pd},
    {"RuzIp.getWriteProcessData", get_write_pd},
    {"RuzIp.setWriteProcessDataValid", set_pd_valid},
    {"RuzIp.__repr__", repr},
};

}  // namespace
}  // namespace kestrine::ruz
