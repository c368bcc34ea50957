// Kestrine: the abstract per-device driver, one per port of a master. It holds the state every
// device driver shares and forwards the port-level operations (events, streaming, information)
// to its master with its own port number; the device operations are left to the concrete drivers.
#include "kestrine/framework/base_helpers.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;

Ref dev_init(Args& a) {
  PyObject *self = a[0], *master = a[1], *port = a[2], *zoru = a[3], *base = a[4];
  // a falsy base driver (None, 0, "") means the master's
  Ref drv = pyrt::truthy(base) ? Ref::borrow(base) : pyrt::getattr(master, PYRT_ID(baseDrv));
  pyrt::setattr(self, PYRT_ID(baseDrv), drv.get());
  pyrt::setattr(self, PYRT_ID(master), master);
  pyrt::setattr(self, PYRT_ID(port), port);
  pyrt::setattr(self, PYRT_ID(zoru), zoru);
  pyrt::setattr(self, PYRT_ID(_connectedzoru), Py_None);
  pyrt::setattr(self, PYRT_ID(_connected), Py_False);
  Ref zero = pyrt::integer(0);
  pyrt::setattr(self, PYRT_ID(vendorId), zero.get());
  pyrt::setattr(self, PYRT_ID(deviceId), zero.get());
  pyrt::setattr(self, PYRT_ID(pdInByteLength), Py_None);
  pyrt::setattr(self, PYRT_ID(pdOutByteLength), Py_None);
  pyrt::setattr(self, PYRT_ID(varPdStatus), Py_None);
  pyrt::setattr(self, PYRT_ID(_devIdent), Py_None);
  pyrt::setattr(self, PYRT_ID(_page1), Py_None);
  // last: the statistics view is selected by the attributes set above
  Ref basecls = global("DoriDeruRivido");
  Ref stats = pyrt::getattr(basecls.get(), PYRT_ID(globalStat));
  Ref view = pyrt::call_method(stats.get(), PYRT_ID(getDevStatistics), self);
  pyrt::setattr(self, PYRT_ID(stat), view.get());
  return {};
}

// self.master.<Name>(self.port, *args): every argument of the device operation after self, in
// order. Keep: whether the device operation hands the master's result back.
template <Lit Name, bool Keep>
Ref forward(Args& a) {
  static PyObject* const name = pyrt::intern(Name.s);
  Ref master = pyrt::getattr(a[0], PYRT_ID(master));
  Ref port = pyrt::getattr(a[0], PYRT_ID(port));
  constexpr size_t kMax = 8;
  if (a.n + 1 > kMax) pyrt::raise(PyExc_SystemError, "too many arguments to forward");
  PyObject* args[kMax];
  args[0] = master.get();
  args[1] = port.get();
  for (size_t i = 1; i < a.n; ++i) args[i + 1] = a[i];
  Ref r = pyrt::check(PyObject_VectorcallMethod(name, args, (a.n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if constexpr (Keep) return r;
  return {};
}

// The identification indexes and the host's logger go to the master; `data` is not used here.
Ref dev_get_device_info(Args& a) {
  PyObject *self = a[0], *indexes = a[1];
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  Ref port = pyrt::getattr(self, PYRT_ID(port));
  Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
  Ref logger = pyrt::getattr(zoru.get(), PYRT_ID(_logger));
  return pyrt::call_method(master.get(), PYRT_ID(getDeviceInfo), port.get(), indexes, logger.get());
}

Ref dev_is_valid(Args& a) {
  Ref master = pyrt::getattr(a[0], PYRT_ID(master));
  return pyrt::call_method(master.get(), PYRT_ID(isValid));
}

Ref dev_get_master_info(Args& a) {
  Ref master = pyrt::getattr(a[0], PYRT_ID(master));
  if (!pyrt::truthy(master.get())) return {};
  return pyrt::call_method(master.get(), PYRT_ID(getMasterInfo));
}

Ref dev_cached_ident(Args& a) { return pyrt::getattr(a[0], PYRT_ID(_devIdent)); }
Ref dev_cached_page1(Args& a) { return pyrt::getattr(a[0], PYRT_ID(_page1)); }

KESTRINE_BODIES = {
    {"Kestrine.__init__", dev_init},
    {"Kestrine.connected", abstract_body},
    {"Kestrine.isStreamingActive", forward<"isStreamingActive", true>},
    {"Kestrine.hasIolink", abstract_body},
    {"Kestrine.disconnect", abstract_body},
    {"Kestrine.connect", abstract_body},
    {"Kestrine.isValid", dev_is_valid},
    {"Kestrine.getDeviceInfo", dev_get_device_info},
    {"Kestrine.getCachedDevIdent", dev_cached_ident},
    {"Kestrine.getCachedPage1", dev_cached_page1},
    {"Kestrine.getMasterInfo", dev_get_master_info},
    {"Kestrine.read", abstract_body},
    {"Kestrine.write", abstract_body},
    {"Kestrine.readProcessData", abstract_body},
    {"Kestrine.writeProcessData", abstract_body},
    {"Kestrine.transferProcessData", abstract_body},
    {"Kestrine.getWriteProcessData", abstract_body},
    {"Kestrine.setWriteProcessDataValid", abstract_body},
    {"Kestrine.streamProcessDataStart", forward<"streamProcessDataStart", false>},
    {"Kestrine.streamProcessDataStop", forward<"streamProcessDataStop", true>},
    {"Kestrine.readEvent", forward<"readEvent", true>},
    {"Kestrine.getStatusEventAvailable", forward<"getStatusEventAvailable", true>},
    {"Kestrine.getStatusPdInvalid", forward<"getStatusPdInvalid", true>},
    {"Kestrine.getEventCollectionSize", forward<"getEventCollectionSize", true>},
    {"Kestrine.setEventCollectionSize", forward<"setEventCollectionSize", true>},
    {"Kestrine.getEventCollection", forward<"getEventCollection", true>},
    {"Kestrine.clearEventCollection", forward<"clearEventCollection", false>},
    {"Kestrine.getEventCallback", forward<"getEventCallback", true>},
    {"Kestrine.setEventCallback", forward<"setEventCallback", false>},
};

}  // namespace
}  // namespace kestrine
