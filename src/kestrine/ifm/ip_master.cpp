// IfmIpMasterDriver: one ifm master on Ethernet. The master keeps no connection for the driver:
// "connected" is the driver's own state, the first contact of a connect is reading the master
// information, and every request goes through the base driver's HTTP transport.
#include "kestrine/ifm/ifm_support.hpp"

#include "kestrine/framework/life.hpp"
#include "kestrine/framework/lifecycle.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace ifm;

Ref ipm_init(Args& a) {
  PyObject *self = a.self(), *baseDrv = a[1], *address = a[2], *options = a[3], *connect = a[4];
  Ref common = glob("CommonMasterDriver");
  Ref init = get(common, PYRT_ID(__init__));
  Ref zero = pyrt::integer(0);
  pyrt::call(init, self, baseDrv, address, options, connect, zero);
  // the base driver's lock: one for all ifm Ethernet masters of that base driver
  pyrt::setattr(self, PYRT_ID(_commThreadLock), get(baseDrv, PYRT_ID(_threadLock)));
  Ref master_cls = glob("IfmMasterDriver");
  Ref commands_cls = get(master_cls, PYRT_ID(IfmMasterCommands));
  pyrt::setattr(self, PYRT_ID(commands), pyrt::call(commands_cls, self));
  const bool stay = pyrt::truthy(connect);
  pyrt::call_method(self, PYRT_ID(connect), options, pyrt::boolean(!stay));
  if (!stay) pyrt::call_method(self, PYRT_ID(disconnect), options);
  lifecycle::register_master(self, address);
  return {};
}

Ref ipm_connect(Args& a) {
  PyObject* self = a.self();
  Ref address = get(self, PYRT_ID(address));
  if (pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected))))
    raise_driver("Master %S already connected.", address.get());
  const double t0 = now();
  pyrt::call_method(self, PYRT_ID(getMasterInfo));
  Ref zero = pyrt::integer(0);
  Ref ports = get(self, PYRT_ID(numPorts));
  if (pyrt::equal(ports, zero)) pyrt::call_method(self, PYRT_ID(_getNumPorts));
  // The requests above run beside other masters' connects; the registration waits for a close
  // of the base driver and is refused after it.
  Ref base = get(self, PYRT_ID(baseDrv));
  lifecycle::Hold hold(base);
  support::add_active_master(self, address);
  try {
    Ref dt = pyrt::floating(now() - t0);
    pyrt::call_method(self, PYRT_ID(_connectStat), dt);
    life::mark_connected(self);
  } catch (pyrt::Error&) {
    support::take_back_active_master(self, address);
    throw;
  }
  return {};
}

Ref ipm_connected(Args& a) { return get(a.self(), PYRT_ID(_connected)); }

Ref ipm_disconnect(Args& a) {
  PyObject *self = a.self(), *options = a[1], *force = a[2], *origin = a[3];
  Ref address = get(self, PYRT_ID(address));
  // after a close that ran meanwhile, this master is disconnected already
  Ref base = get(self, PYRT_ID(baseDrv));
  lifecycle::Hold hold(base, self);
  const bool con = pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected)));
  if (!con && !pyrt::truthy(origin)) raise_driver("Master %S already disconnected.", address.get());
  Ref core = glob("DavaVodoriDadizi");
  Ref disconnect_master = get(core, PYRT_ID(_disconnectMaster));
  {
    Ref kw = pyrt::tuple(PYRT_ID(checkOnly));
    pyrt::call_kw(disconnect_master, {self, options, force, Py_True}, kw);
  }
  const bool for_good = pyrt::truthy(origin);
  life::MasterEnding ending(self);
  try {
    pyrt::call_method(self, PYRT_ID(_disconnectDefault), Py_None, options);
    pyrt::setattr(self, PYRT_ID(_connected), Py_False);
    pyrt::call(disconnect_master, self, options, force, origin);
  } catch (pyrt::Error&) {
    life::end_cut_short(self, for_good);
  }
  return {};
}

Ref ipm_get_master_info(Args& a) {
  PyObject* self = a.self();
  Ref master_port = pyrt::integer(-1);
  Ref view = pyrt::call_method(self, PYRT_ID(_getStat), master_port);
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref address = get(self, PYRT_ID(address));
  Ref info = pyrt::call_method(base, PYRT_ID(getMasterInfo), address, view);
  pyrt::setattr(self, PYRT_ID(_masterInfo), info);
  return info;
}

Ref answer_false(Args&) { return pyrt::boolean(false); }

Ref ipm_has_connection_error(Args& a) {
  Ref base = get(a.self(), PYRT_ID(baseDrv));
  Ref address = get(a.self(), PYRT_ID(address));
  return pyrt::call_method(base, PYRT_ID(hasConnectionError), address);
}

Ref ipm_get_tlg(Args& a) {
  PyObject* self = a.self();
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref address = get(self, PYRT_ID(address));
  return pyrt::call_method(base, PYRT_ID(_getTlg), address, a[1], a[2], a[3], a[4], a[5], a[6]);
}

KESTRINE_BODIES = {
    {"IfmIpMasterDriver.__init__", ipm_init},
    {"IfmIpMasterDriver.connect", ipm_connect},
    {"IfmIpMasterDriver.connected", ipm_connected},
    {"IfmIpMasterDriver.disconnect", ipm_disconnect},
    {"IfmIpMasterDriver.getMasterInfo", ipm_get_master_info},
    {"IfmIpMasterDriver.getStatusEventAvailable", answer_false},
    {"IfmIpMasterDriver.getStatusPdInvalid", answer_false},
    {"IfmIpMasterDriver.hasConnectionError", ipm_has_connection_error},
    {"IfmIpMasterDriver._getWrongDeviceInfo", empty_body},
    {"IfmIpMasterDriver._getTlg", ipm_get_tlg},
};

}  // namespace
}  // namespace kestrine
