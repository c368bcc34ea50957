// BaseMaster: the placeholder where the host needs a master object and no master exists. It is
// never plugged in, connected or registered; what would change that, or use events, refuses.
#include "kestrine/sim/master_common.hpp"

namespace kestrine::sim {
namespace {

// Runs the whole SimMasterCore set-up first and then sets three attributes of its own, so these
// values stand whatever the core's __init__ stored under the same names.
Ref placeholder_init(Args& a) {
  PyObject* self = a.self();
  Ref core_init = pyrt::getattr(SIM_GLOBAL(SimMasterCore), PYRT_ID(__init__));
  Ref zero = small_int(0);
  // Called through the class with self passed explicitly, so the core's __init__ runs and not this
  // one again.
  pyrt::call(core_init, self, Py_None, Py_None, Py_None, zero);
  pyrt::setattr(self, PYRT_ID(_pluggedin), Py_False);
  pyrt::setattr(self, PYRT_ID(_simDevices), pyrt::dict());
  // The object is stored as the class attribute gives it, without a copy, so a change made in
  // place through one placeholder would show wherever else it is used.
  pyrt::setattr(self, PYRT_ID(commands), pyrt::getattr(SIM_GLOBAL(DavaVodoriDadizi), PYRT_ID(_emptyCommands)));
  return {};
}

// Ignores its arguments, so one body can serve methods with different signatures, and reads or
// changes nothing before it raises.
Ref refuse(Args&) { fail_plain("NotSupportedError"); }

// Builds the record class directly with None for each argument instead of going through baseDrv's
// _genMasterBridge as SimMasterCore does, so it needs no driver and no attribute of self.
Ref placeholder_bridge(Args&) {
  Ref cls = SIM_GLOBAL(VeriDuvuvaZorezi);
  PyObject* n = Py_None;
  return pyrt::call(cls, n, n, n, n, n, n, n, n, n, n, n);
}

// The text is fixed and no attribute is read, so it can be printed even if __init__ failed
// halfway.
Ref placeholder_repr(Args&) {
  return json_text("BaseMasterDriver", pyrt::str("base master without function"));
}

KESTRINE_BODIES = {
    {"BaseMaster.__init__", placeholder_init},
    {"BaseMaster.plugin", refuse},
    {"BaseMaster.unplug", refuse},
    {"BaseMaster.connect", refuse},
    {"BaseMaster.disconnect", refuse},
    {"BaseMaster.addSimDevice", refuse},
    {"BaseMaster.getEventCallback", refuse},
    {"BaseMaster.setEventCallback", refuse},
    {"BaseMaster.getEventCollectionSize", refuse},
    {"BaseMaster.setEventCollectionSize", refuse},
    {"BaseMaster.getEventCollection", refuse},
    {"BaseMaster.clearEventCollection", refuse},
    {"BaseMaster.registerWaitEvent", refuse},
    {"BaseMaster.getWaitEvent", refuse},
    {"BaseMaster.popWaitEvent", refuse},
    {"BaseMaster.getWaitEventRet", refuse},
    {"BaseMaster.execWaitEventCommand", refuse},
    {"BaseMaster.eventCheckPeriod", refuse},
    {"BaseMaster.eventCheckPeriod=", refuse},
    {"BaseMaster.getVeriDuvuvaZorezi", placeholder_bridge},
    {"BaseMaster.__repr__", placeholder_repr},
};

}  // namespace
}  // namespace kestrine::sim
