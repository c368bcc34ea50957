// RuzUsbSerial: the USB device driver bound to the RUZ USB master, with the PD-out valid flag that
// the RUZ port command carries.
#include "kestrine/table.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;

// Port commands PD_OUT_VALID (6) and PD_OUT_INVALID (7), as plain numbers.
Ref set_pd_valid(Args& a) {
  PyObject* self = a[0];
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  Ref port = pyrt::getattr(self, PYRT_ID(port));
  Ref cmd = pyrt::integer(pyrt::truthy(a[1]) ? 6 : 7);
  return pyrt::call_method(master, PYRT_ID(_setCommand), port.get(), cmd.get());
}

KESTRINE_BODIES = {
    {"RuzUsbSerial.setWriteProcessDataValid", set_pd_valid},
};

}  // namespace
}  // namespace kestrine
