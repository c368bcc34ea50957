// CommonMasterDriver and CommonDrv: the bases of the master and device drivers of real (not
// simulated) masters. The master keeps per-port state lists; the device answers its IO-Link state
// from the port mode its master keeps.
#include "kestrine/framework/base_helpers.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;

// [value] * count, with the interpreter's rules for the count.
Ref repeated(PyObject* value, PyObject* count) {
  Ref one = pyrt::list();
  pyrt::append(one.get(), value);
  return pyrt::check(PyNumber_Multiply(one.get(), count));
}

Ref cmd_init(Args& a) {
  PyObject *self = a[0], *numPorts = a[5];
  Ref zero = pyrt::integer(0);
  Ref activated = repeated(Py_False, numPorts);
  pyrt::setattr(self, PYRT_ID(_portsActivated), activated.get());
  Ref modes = repeated(Py_None, numPorts);
  pyrt::setattr(self, PYRT_ID(_portModes), modes.get());
  Ref status = repeated(zero.get(), numPorts);
  pyrt::setattr(self, PYRT_ID(_status), status.get());
  // the core resets the port count and the validation cache: size them after it
  Ref core = global("DavaVodoriDadizi");
  Ref init = pyrt::getattr(core.get(), PYRT_ID(__init__));
  pyrt::call(init.get(), self, a[1], a[2], a[3], a[4]);
  pyrt::setattr(self, PYRT_ID(numPorts), numPorts);
  Ref levels = repeated(Py_None, numPorts);
  pyrt::setattr(self, PYRT_ID(_inspLevels), levels.get());
  return {};
}

Ref cmd_get_bridge(Args& a) {
  Ref base = pyrt::getattr(a[0], PYRT_ID(baseDrv));
  Ref address = pyrt::getattr(a[0], PYRT_ID(address));
  return pyrt::call_method(base.get(), PYRT_ID(discover), address.get());
}

Ref drv_has_iolink(Args& a) {
  PyObject* self = a[0];
  Ref connected = pyrt::getattr(self, PYRT_ID(_connected));
  if (!pyrt::truthy(connected.get())) return pyrt::integer(-1);
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  Ref port = pyrt::getattr(self, PYRT_ID(port));
  Ref modes = pyrt::getattr(master.get(), PYRT_ID(_portModes));
  Ref mode = pyrt::getitem(modes.get(), port.get());
  // not learned yet: ask the master each time, it keeps the answer where it wants
  if (mode.get() == Py_None) mode = pyrt::call_method(master.get(), PYRT_ID(getPortMode), port.get());
  Ref core = global("DavaVodoriDadizi");
  return pyrt::call_method(core.get(), PYRT_ID(_hasIolink), mode.get());
}

KESTRINE_BODIES = {
    {"CommonMasterDriver.__init__", cmd_init},
    {"CommonMasterDriver.getVeriDuvuvaZorezi", cmd_get_bridge},
    {"CommonDrv.hasIolink", drv_has_iolink},
};

}  // namespace
}  // namespace kestrine
