// RuzUsbSerialBaseDriver: the base driver of the masters that speak RUZ telegrams over a USB
// virtual serial port (RUZ USB masters and the OEM masters with the same USB vendor ID). It is the
// serial base driver with its USB IDs and its version record.
#include "kestrine/framework/master_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;

// Every product of this USB vendor speaks the RUZ telegrams.
constexpr long kUsbVendorId = 0x2843;

Ref rb_init(Args& a) {
  PyObject* self = a[0];
  Ref base = global("SerialBaseDriver");
  Ref init = pyrt::getattr(base, PYRT_ID(__init__));
  pyrt::call(init, self, a[1], a[2]);
  pyrt::setattr(self, PYRT_ID(_version), pyrt::str("1.0.0"));
  pyrt::setattr(self, PYRT_ID(_build), pyrt::str("0001"));
  pyrt::setattr(self, PYRT_ID(_datum), pyrt::str("2026/12/14"));
  pyrt::setattr(self, PYRT_ID(_active), Py_True);
  pyrt::call_method(mcore::registry(), PYRT_ID(addBaseDriver), self);
  return {};
}

Ref rb_discover(Args& a) {
  Ref vid = pyrt::integer(kUsbVendorId), any = pyrt::integer(0);
  PyObject* args[] = {a[0], vid.get(), any.get(), a[1], a[2], a[3], a[4]};
  return pyrt::check(PyObject_VectorcallMethod(PYRT_ID(_getSerialMasters), args, 7 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr));
}

// A USB master has no blink command.
Ref rb_discovery_blink(Args&) {
  Ref cls = mcore::util(PYRT_ID(NotSupportedError));
  Ref exc = pyrt::call(cls);
  pyrt::raise_object(exc);
}

KESTRINE_BODIES = {
    {"RuzUsbSerialBaseDriver.__init__", rb_init},
    {"RuzUsbSerialBaseDriver.discover", rb_discover},
    {"RuzUsbSerialBaseDriver.discoveryBlink", rb_discovery_blink},
};

}  // namespace
}  // namespace kestrine
