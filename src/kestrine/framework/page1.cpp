// Kestrine's direct parameter page 1 functions: the Python face of wire/page1.
//
// Pages arrive as bytes, as lists of byte values or as texts of code points. Byte values in
// 0..255 go through the wire codec; anything else (an int out of range, a float, a sequence of
// our callers' own making) is computed with the interpreter's operators, so such input fails or
// decodes exactly as the same expression in Python would.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kestrine/table.hpp"
#include "wire/page1.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
namespace p1 = wire::page1;

Ref text(const std::string& s) { return pyrt::str(s); }

// An int (or bool) with a value in 0..255.
bool as_byte(PyObject* v, std::uint8_t& out) {
  if (!PyLong_CheckExact(v) && !PyBool_Check(v)) return false;
  int overflow = 0;
  long x = PyLong_AsLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) throw pyrt::Error();
  if (overflow || x < 0 || x > 255) return false;
  out = static_cast<std::uint8_t>(x);
  return true;
}

// v & 255 with the interpreter's operator: the low byte of any int, or its TypeError.
std::uint8_t low_byte(PyObject* v) {
  Ref mask = pyrt::integer(255);
  Ref low = pyrt::check(PyNumber_And(v, mask));
  std::uint8_t b = 0;
  if (!as_byte(low, b))
    pyrt::raise(PyExc_TypeError, "page 1 byte must be an integer, not %.200s", pyrt::type_name(v));
  return b;
}

std::uint8_t masked(PyObject* v) {
  std::uint8_t b = 0;
  return as_byte(v, b) ? b : low_byte(v);
}

// --- single bytes -------------------------------------------------------------------------------

Ref pd_length_dict(const p1::PdLength& pd, bool isPdIn) {
  Ref d = pyrt::dict();
  Ref type = text(p1::pdTypeText(pd));
  Ref len = pyrt::integer(pd.byteLength);
  pyrt::setitem(d, "Type", type);
  pyrt::setitem(d, "Byte Length", len);
  if (isPdIn) pyrt::setitem(d, "SIO Supported", pd.sio ? Py_True : Py_False);
  return d;
}

// Only the low byte counts for a length byte, whatever int it arrives as.
p1::PdLength pd_length_of(PyObject* v) { return p1::decodePdLength(masked(v)); }

Ref cycle_time(PyObject* v) {
  std::uint8_t b = 0;
  if (as_byte(v, b)) return text(p1::cycleTimeText(b));
  b = low_byte(v);
  Ref zero = pyrt::integer(0);
  if (pyrt::equal(v, zero)) return text("none");
  const std::optional<unsigned> tenths = p1::cycleTimeTenths(b);
  if (!tenths) return pyrt::check(PyUnicode_FromFormat("invalid (%S)", v));
  return text(p1::tenthsText(*tenths));
}

Ref iol_rev(PyObject* v) {
  std::uint8_t b = 0;
  if (as_byte(v, b)) return text(p1::revisionText(b));
  Ref four = pyrt::integer(4), fifteen = pyrt::integer(15);
  Ref major = pyrt::check(PyNumber_Rshift(v, four));
  Ref minor = pyrt::check(PyNumber_And(v, fifteen));
  return pyrt::check(PyUnicode_FromFormat("%S.%S", major.get(), minor.get()));
}

Ref mseq_capability(PyObject* cap, PyObject* pdIn, PyObject* pdOut) {
  Ref marrowby = global("Marrowby");
  return pyrt::call_method(marrowby, PYRT_ID(parseMseqCapability), cap, pdIn, pdOut);
}

// --- bodies -------------------------------------------------------------------------------------

Ref encode_pd_length(Args& a) {
  if (!pyrt::truthy(a[0])) return pyrt::integer(0);
  Ref n = pyrt::check(PyNumber_Index(a[0]));
  int overflow = 0;
  long bits = PyLong_AsLongAndOverflow(n, &overflow);
  if (bits == -1 && PyErr_Occurred()) throw pyrt::Error();
  std::optional<std::uint8_t> b;
  if (!overflow && bits > 0) b = p1::encodePdLength(static_cast<unsigned>(bits), pyrt::truthy(a[1]));
  if (!b) pyrt::raise(PyExc_ValueError, "PD length of %S bits cannot be coded (1 to 256 bits)", a[0]);
  return pyrt::integer(*b);
}

Ref parse_pd_length(Args& a) {
  const p1::PdLength pd = pd_length_of(a[0]);
  Ref d = pd_length_dict(pd, pyrt::truthy(a[1]));
  Ref bits = pyrt::integer(pd.bitLength);
  return pyrt::tuple(d.get(), bits.get());
}

Ref parse_cycle_time(Args& a) { return cycle_time(a[0]); }

Ref parse_iol_rev(Args& a) { return iol_rev(a[0]); }

Ref to_str(Args& a) {
  if (PyUnicode_Check(a[0])) return Ref::borrow(a[0]);
  return pyrt::call_method(a[0], PYRT_ID(decode));
}

// The page-1 dictionary and the two PD lengths in bytes, from values already decoded.
struct Fields {
  Ref deviceId, vendorId, revision, masterCycle, minCycle, mseqByte;
  p1::PdLength pdIn, pdOut;
};

Ref page_result(Fields& f) {
  Ref inLen = pyrt::integer(f.pdIn.byteLength);
  Ref outLen = pyrt::integer(f.pdOut.byteLength);
  Ref pdIn = pd_length_dict(f.pdIn, true);
  Ref pdOut = pd_length_dict(f.pdOut, false);
  Ref frame = mseq_capability(f.mseqByte, inLen, outLen);
  Ref d = pyrt::dict();
  pyrt::setitem(d, "Device ID", f.deviceId);
  pyrt::setitem(d, "Vendor ID", f.vendorId);
  pyrt::setitem(d, "IO-Link Version ID", f.revision);
  pyrt::setitem(d, "Master Cycle Time", f.masterCycle);
  pyrt::setitem(d, "Min Cycle Time", f.minCycle);
  pyrt::setitem(d, "Process Data Input Length", pdIn);
  pyrt::setitem(d, "Process Data Output Length", pdOut);
  pyrt::setitem(d, "Frame Capability", frame);
  return pyrt::tuple(d.get(), inLen.get(), outLen.get());
}

Ref decoded_page(const p1::Page1& p) {
  Fields f;
  f.deviceId = pyrt::integer(p.deviceId);
  f.vendorId = pyrt::integer(p.vendorId);
  f.revision = text(p1::revisionText(p.revisionId));
  f.masterCycle = text(p1::cycleTimeText(p.masterCycleTime));
  f.minCycle = text(p1::cycleTimeText(p.minCycleTime));
  f.mseqByte = pyrt::integer(p.mseqCapability);
  f.pdIn = p.pdIn;
  f.pdOut = p.pdOut;
  return page_result(f);
}

// The first bytes of a page held as bytes, bytearray, list or tuple of byte values; false when
// the page is of another kind or holds other values.
bool gather(PyObject* page, std::array<std::uint8_t, p1::kPageSize>& buf, size_t& n) {
  if (PyBytes_CheckExact(page) || PyByteArray_CheckExact(page)) {
    const char* data = PyBytes_CheckExact(page) ? PyBytes_AS_STRING(page) : PyByteArray_AS_STRING(page);
    const Py_ssize_t size = PyBytes_CheckExact(page) ? PyBytes_GET_SIZE(page) : PyByteArray_GET_SIZE(page);
    n = std::min(static_cast<size_t>(size), buf.size());
    std::copy_n(reinterpret_cast<const std::uint8_t*>(data), n, buf.begin());
    return true;
  }
  if (!PyList_CheckExact(page) && !PyTuple_CheckExact(page)) return false;
  PyObject* const* items = PySequence_Fast_ITEMS(page);
  const size_t size = static_cast<size_t>(PySequence_Fast_GET_SIZE(page));
  n = std::min(size, buf.size());
  for (size_t i = 0; i < n; ++i)
    if (!as_byte(items[i], buf[i])) return false;
  return true;
}

Ref item(PyObject* page, long i) {
  Ref idx = pyrt::integer(i);
  return pyrt::getitem(page, idx);
}

// int.from_bytes(page[start:stop], "big"): what the bytes present give, 0 for none.
Ref id_of(PyObject* page, long start, long stop) {
  Ref lo = pyrt::integer(start), hi = pyrt::integer(stop);
  Ref sl = pyrt::check(PySlice_New(lo, hi, nullptr));
  Ref bytes = pyrt::getitem(page, sl);
  Ref order = pyrt::str("big");
  return pyrt::call_method(reinterpret_cast<PyObject*>(&PyLong_Type), PYRT_ID(from_bytes), bytes.get(),
                           order.get());
}

// Any other page: the interpreter's indexing, slicing and operators decide.
Ref generic_page(PyObject* page) {
  Fields f;
  Ref in = item(page, p1::kProcessDataIn);
  f.pdIn = pd_length_of(in);
  Ref out = item(page, p1::kProcessDataOut);
  f.pdOut = pd_length_of(out);
  f.deviceId = id_of(page, p1::kDeviceId, p1::kDeviceId + 3);
  f.vendorId = id_of(page, p1::kVendorId, p1::kVendorId + 2);
  Ref rev = item(page, p1::kRevisionId);
  f.revision = iol_rev(rev);
  Ref master = item(page, p1::kMasterCycleTime);
  f.masterCycle = cycle_time(master);
  Ref min = item(page, p1::kMinCycleTime);
  f.minCycle = cycle_time(min);
  f.mseqByte = item(page, p1::kMseqCapability);
  return page_result(f);
}

// One byte read by subindex (1 to 16), decoded by what the subindex reads.
Ref single_byte(PyObject* page, PyObject* subIdx) {
  Ref b = item(page, 0);
  auto is = [&](long n) {
    Ref v = pyrt::integer(n);
    return pyrt::equal(subIdx, v);
  };
  if (is(2) || is(3)) return cycle_time(b);
  if (is(4)) {
    Ref zero = pyrt::integer(0);
    return mseq_capability(b, zero, zero);
  }
  if (is(5)) return iol_rev(b);
  if (is(6)) return pd_length_dict(pd_length_of(b), true);
  if (is(7)) return pd_length_dict(pd_length_of(b), false);
  return b;
}

Ref parse_direct_parameter_page(Args& a) {
  Ref page = Ref::borrow(a[0]);
  if (PyUnicode_Check(page.get())) {
    // a text stands for the byte values of its code points
    if (PyUnicode_READY(page.get()) < 0) throw pyrt::Error();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(page.get());
    Ref codes = pyrt::check(PyList_New(n));
    const int kind = PyUnicode_KIND(page.get());
    const void* data = PyUnicode_DATA(page.get());
    for (Py_ssize_t i = 0; i < n; ++i)
      PyList_SET_ITEM(codes.get(), i, pyrt::integer(PyUnicode_READ(kind, data, i)).release());
    page = codes;
  }
  Ref zero = pyrt::integer(0);
  if (!pyrt::equal(a[1], zero)) return single_byte(page, a[1]);
  std::array<std::uint8_t, p1::kPageSize> buf{};
  size_t n = 0;
  if (gather(page, buf, n)) {
    if (const std::optional<p1::Page1> p = p1::decode(std::span(buf.data(), n))) return decoded_page(*p);
  }
  return generic_page(page);
}

KESTRINE_BODIES = {
    {"Kestrine.encodePdLength", encode_pd_length},
    {"Kestrine.parsePdLength", parse_pd_length},
    {"Kestrine.parseCycleTime", parse_cycle_time},
    {"Kestrine.parseIolRev", parse_iol_rev},
    {"Kestrine.toStr", to_str},
    {"Kestrine.parseDirectParameterPage", parse_direct_parameter_page},
};

}  // namespace
}  // namespace kestrine
