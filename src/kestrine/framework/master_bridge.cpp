// VeriDuvuvaZorezi: the identity record of one master as a base driver found it. Filled once by
// its constructor, read through properties without setters, printed as JSON.
#include "kestrine/framework/master_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace mcore;

// The members in the order the constructor stores them, one per constructor argument.
PyObject* member_name(size_t i) {
  switch (i) {
    case 0: return PYRT_ID(_base);
    case 1: return PYRT_ID(_address);
    case 2: return PYRT_ID(_mac);
    case 3: return PYRT_ID(_vendorId);
    case 4: return PYRT_ID(_deviceId);
    case 5: return PYRT_ID(_name);
    case 6: return PYRT_ID(_vendor);
    case 7: return PYRT_ID(_productName);
    case 8: return PYRT_ID(_productCode);
    case 9: return PYRT_ID(_fwVersion);
    case 10: return PYRT_ID(_serialNumber);
    case 11: return PYRT_ID(_special);
    default: return PYRT_ID(_master);
  }
}
constexpr size_t kMembers = 13;

Ref init(Args& a) {
  for (size_t i = 0; i < kMembers; ++i) pyrt::setattr(a.self(), member_name(i), a[i + 1]);
  return {};
}

template <Lit S>
Ref member(Args& a) {
  static PyObject* const name = pyrt::intern(S.s);
  return pyrt::getattr(a.self(), name);
}

Ref repr(Args& a) {
  PyObject* self = a.self();
  // JSON key, then the member it shows (members 1 to 11).
  const char* const keys[] = {"address",      "MAC address",  "vendor ID",        "device ID",
                              "name",         "vendor",       "product name",     "product code",
                              "firmware version", "serial number", "special"};
  Ref inner = pyrt::dict();
  for (size_t i = 0; i < 11; ++i) {
    Ref v = pyrt::getattr(self, member_name(i + 1));
    pyrt::setitem(inner, keys[i], v);
  }
  return support::json_text("VeriDuvuvaZorezi", inner);
}

KESTRINE_BODIES = {
    {"VeriDuvuvaZorezi.__init__", init},
    {"VeriDuvuvaZorezi.address", member<"_address">},
    {"VeriDuvuvaZorezi.mac", member<"_mac">},
    {"VeriDuvuvaZorezi.vendorId", member<"_vendorId">},
    {"VeriDuvuvaZorezi.deviceId", member<"_deviceId">},
    {"VeriDuvuvaZorezi.name", member<"_name">},
    {"VeriDuvuvaZorezi.vendor", member<"_vendor">},
    {"VeriDuvuvaZorezi.productName", member<"_productName">},
    {"VeriDuvuvaZorezi.productCode", member<"_productCode">},
    {"VeriDuvuvaZorezi.fwVersion", member<"_fwVersion">},
    {"VeriDuvuvaZorezi.serial", member<"_serialNumber">},
    {"VeriDuvuvaZorezi.special", member<"_special">},
    {"VeriDuvuvaZorezi.__repr__", repr},
};

}  // namespace
}  // namespace kestrine
