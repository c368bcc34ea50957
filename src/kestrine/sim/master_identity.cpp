// Identity of a simulated master: its bridge record for discovery and its JSON description.
#include "kestrine/sim/master_common.hpp"

namespace kestrine::sim {

namespace {

// Asks the base driver, not the master, for the record: _genMasterBridge takes its arguments by
// position, so their order here must match it. All values are read from the master itself except
// the version, which baseDrv supplies just before the serial number.
Ref identity_bridge(Args& a) {
  PyObject* self = a.self();
  Ref base = pyrt::getattr(self, PYRT_ID(baseDrv));
  Ref version = pyrt::call_method(base, PYRT_ID(getDriverVersion));
  auto f = [&](PyObject* name) { return pyrt::getattr(self, name); };
  Ref gen = pyrt::getattr(base, PYRT_ID(_genMasterBridge));
  return pyrt::call(gen, f(PYRT_ID(address)), f(PYRT_ID(mac)), f(PYRT_ID(vendorId)), f(PYRT_ID(deviceId)),
                    f(PYRT_ID(name)), f(PYRT_ID(vendor)), f(PYRT_ID(productName)), f(PYRT_ID(productCode)), version,
                    f(PYRT_ID(serial)));
}

// _getInfo(self, name)
Ref identity_info(Args& a) {
  PyObject* self = a.self();
  // An invalid master is described by the bare text "invalid"; neither getMasterInfo nor
  // getDriverInfo is called for it.
  if (!pyrt::truthy(pyrt::getattr(self, PYRT_ID(_valid)))) return json_text(a[1], pyrt::str("invalid"));
  Ref master_info;
  try {
    master_info = pyrt::call_method(self, PYRT_ID(getMasterInfo));
  } catch (pyrt::Error&) {
    // Only an ordinary error may turn into text of the description; anything else goes on to the
    // caller.
    if (!pyrt::ordinary_error_pending()) throw;
    PyObject *t, *v, *tb;
    // The fetch clears the pending error, so the Python calls below start without one. Normalizing
    // makes the value a real exception object whose args can be read.
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
    Ref args = pyrt::getattr(value, PYRT_ID(args));
    // the message, or the exception's text when it carries none
    master_info = length(args) > 0 ? pyrt::check(PySequence_GetItem(args, 0)) : pyrt::to_str(value);
  }
  // This call stands outside the try: if it fails, _getInfo fails too, while a failing
  // getMasterInfo only puts its message under masterInfo.
  Ref driver_info = pyrt::call_method(self, PYRT_ID(getDriverInfo));
  Ref inner = pyrt::dict();
  pyrt::setitem(inner, "address", pyrt::getattr(self, PYRT_ID(address)));
  pyrt::setitem(inner, "driverInfo", support::undef(driver_info));
  pyrt::setitem(inner, "masterInfo", support::undef(master_info));
  pyrt::setitem(inner, "mode", pyrt::str("Simulation"));
  pyrt::setitem(inner, "connected", pyrt::getattr(self, PYRT_ID(_connected)));
  pyrt::setitem(inner, "pluggedin", pyrt::getattr(self, PYRT_ID(_pluggedin)));
  return json_text(a[1], inner);
}

Ref identity_repr(Args& a) {
  Ref key = pyrt::str("SimMasterCore");
  return pyrt::call_method(a.self(), PYRT_ID(_getInfo), key);
}

KESTRINE_BODIES = {
    {"SimMasterCore.getVeriDuvuvaZorezi", master_body<identity_bridge>},
    {"SimMasterCore._getInfo", master_body<identity_info>},
    {"SimMasterCore.__repr__", master_body<identity_repr>, "Returns the object data in JSON format"},
};

}  // namespace
}  // namespace kestrine::sim
