// IfmUsbSerialBaseDriver: the base driver of the ifm USB master (USB vendor 0x2630, product
// 0x1060). Everything but the USB IDs, the name and the version record is the serial base
// driver's.
#include "kestrine/ifm/ifm_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace ifm;

constexpr long kVendorId = 0x2630;
constexpr long kProductId = 0x1060;

Ref usbb_init(Args& a) {
  PyObject* self = a.self();
  Ref serial_base = glob("SerialBaseDriver");
  pyrt::call(get(serial_base, PYRT_ID(__init__)), self, a[1], a[2]);
  pyrt::setattr(self, PYRT_ID(_version), pyrt::str("1.0.0"));
  pyrt::setattr(self, PYRT_ID(_build), pyrt::str("1000"));
  pyrt::setattr(self, PYRT_ID(_datum), pyrt::str("2025/01/15"));
  pyrt::call_method(registry(), PYRT_ID(addBaseDriver), self);
  // active once registered: the finaliser of a refused driver must not close the registered one
  pyrt::setattr(self, PYRT_ID(_active), Py_True);
  return {};
}

Ref usbb_discover(Args& a) {
  Ref vid = pyrt::integer(kVendorId), pid = pyrt::integer(kProductId);
  return pyrt::call_method(a.self(), PYRT_ID(_getSerialMasters), vid, pid, a[1], a[2], a[3], a[4]);
}

Ref usbb_blink(Args&) { raise_plain(PYRT_ID(NotSupportedError)); }

KESTRINE_BODIES = {
    {"IfmUsbSerialBaseDriver.__init__", usbb_init},
    {"IfmUsbSerialBaseDriver.discover", usbb_discover},
    {"IfmUsbSerialBaseDriver.discoveryBlink", usbb_blink},
};

}  // namespace
}  // namespace kestrine
