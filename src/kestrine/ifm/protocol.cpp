// IfmCommDriver: the ifm JSON data-point protocol, independent of the transport. A request names
// one data point and its service; the reply carries a result code and, on success, the data. The
// transport is a send/receive function the caller hands in (HTTP POST or a USB frame exchange).
// Also the wording of the ifm reply codes, which both transports use.
#include "kestrine/ifm/ifm_support.hpp"

#include "kestrine/json_reply.hpp"
#include "wire/ifm_text.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace ifm;

// The data point address inside its JSON string. Escaping keeps a quote or a backslash in an
// address from ending the string early and adding members of its own; the usual addresses
// (paths of plain characters) come out unchanged.
void append_address(std::string& out, PyObject* adr) {
  Ref text = PyUnicode_Check(adr) ? Ref::borrow(adr) : pyrt::to_str(adr);
  if (PyUnicode_READY(text.get()) < 0) throw pyrt::Error();
  const int kind = PyUnicode_KIND(text.get());
  const void* data = PyUnicode_DATA(text.get());
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
  for (Py_ssize_t i = 0; i < n; ++i) wire::ifm::appendJsonEscaped(out, PyUnicode_READ(kind, data, i));
}

// One credential: text as UTF-8, bytes-like objects as they are; then Base64.
void append_base64(std::string& out, PyObject* item) {
  if (PyUnicode_Check(item)) {
    std::string_view s = pyrt::utf8(item);
    out += wire::ifm::base64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    return;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(item, &view, PyBUF_SIMPLE) < 0) throw pyrt::Error();
  try {
    out += wire::ifm::base64(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)));
  } catch (std::exception&) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
}

Ref ascii(const std::string& s) {
  return pyrt::check(PyUnicode_DecodeASCII(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// {"code":"request","cid":<cid>,"adr":"<adr>"[,"data":{<data>}][,"auth":{"user":..,"passwd":..}]}
Ref request_text(PyObject* adr, PyObject* data, PyObject* auth, PyObject* cid) {
  if (!PyLong_Check(cid)) pyrt::raise(PyExc_TypeError, "cid must be an int, not %.200s", pyrt::type_name(cid));
  std::string head = "{\"code\":\"request\",\"cid\":";
  {
    // int's own decimal text, whatever a subclass prints
    Ref number = pyrt::check(PyLong_Type.tp_repr(cid));
    head += pyrt::utf8(number);
  }
  head += ",\"adr\":\"";
  append_address(head, adr);
  head += '"';
  Ref text = ascii(head);
  // The fragment is the caller's members of the "data" object, inserted as they are.
  if (pyrt::truthy(data)) {
    Ref fragment = pyrt::to_str(data);
    Ref open = pyrt::str(",\"data\":{");
    Ref close = pyrt::str("}");
    text = pyrt::check(PyUnicode_Concat(text, open));
    text = pyrt::check(PyUnicode_Concat(text, fragment));
    text = pyrt::check(PyUnicode_Concat(text, close));
  }
  std::string tail;
  if (pyrt::truthy(auth)) {
    Ref zero = pyrt::integer(0), one = pyrt::integer(1);
    Ref user = pyrt::getitem(auth, zero);
    Ref passwd = pyrt::getitem(auth, one);
    tail += ",\"auth\":{\"user\":\"";
    append_base64(tail, user);
    tail += "\",\"passwd\":\"";
    append_base64(tail, passwd);
    tail += "\"}";
  }
  tail += '}';
  Ref rest = ascii(tail);
  return pyrt::check(PyUnicode_Concat(text, rest));
}

Ref member(PyObject* reply, PyObject* key) {
  if (PyDict_Check(reply)) return pyrt::dict_get(reply, key);
  return pyrt::call_method(reply, PYRT_ID(get), key);
}

// The IO-Link error code of a failed reply, read as int(text, 16) reads it.
Ref error_code(PyObject* err) {
  if (!PyUnicode_Check(err)) pyrt::raise(PyExc_TypeError, "int() can't convert non-string with explicit base");
  return pyrt::check(PyLong_FromUnicodeObject(err, 16));
}

Ref comm_get_tlg(Args& a) {
  PyObject *address = a[0], *send = a[1], *adr = a[2], *stat = a[3], *data = a[4], *auth = a[5], *cid = a[6],
           *noLock = a[7];
  const double t0 = now();
  Ref text = request_text(adr, data, auth, cid);
  Ref kw = pyrt::tuple(PYRT_ID(noLock));
  Ref raw = pyrt::call_kw(send, {address, text.get(), stat, noLock}, kw.get());
  Ref reply = parse_reply(address, [&] {
    if (replies::too_deep(raw)) replies::raise_too_deep();
    Ref json = glob("json");
    return pyrt::call_method(json, PYRT_ID(loads), raw);
  });
  const double dt = now() - t0;
  if (pyrt::truthy(stat)) {
    Ref metric = get(stat, PYRT_ID(receiveDuration));
    pyrt::call_method(metric, PYRT_ID(add), pyrt::floating(dt));
  }
  Ref code = parse_reply(address, [&] { return pyrt::getitem(reply, PYRT_ID(code)); });
  Ref ok = pyrt::integer(200);
  if (pyrt::equal(code, ok)) return reply;
  Ref err = parse_reply(address, [&] { return member(reply, PYRT_ID(error)); });
  if (err && pyrt::truthy(err)) {
    Ref number = parse_reply(address, [&] { return error_code(err); });
    Ref cls = util(PYRT_ID(IOLinkException));
    Ref exc = pyrt::call(cls, number, Py_None);
    pyrt::raise_object(exc);
  }
  Ref codes = glob("IfmIpBaseDriver");
  Ref wording = parse_reply(address, [&] { return pyrt::call_method(codes, PYRT_ID(_getCodeText), code); });
  Ref where = pyrt::to_str(address);
  raise_driver("Request failed for %U: %S", where.get(), wording.get());
}

Ref comm_get_tlg_data(Args& a) {
  Ref cls = glob("IfmCommDriver");
  Ref reply = pyrt::call_method(cls, PYRT_ID(_getTlg), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  return parse_reply(a[0], [&] { return pyrt::getitem(reply, PYRT_ID(data)); });
}

Ref comm_get_tlg_value(Args& a) {
  Ref cls = glob("IfmCommDriver");
  Ref data = pyrt::call_method(cls, PYRT_ID(_getTlgData), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  return parse_reply(a[0], [&] { return pyrt::getitem(data, PYRT_ID(value)); });
}

// The identification data points, in the order the dict shows them.
constexpr std::pair<const char*, const char*> kIdentPoints[] = {
    {"Product Code", "productcode"},   {"Serial Number", "serialnumber"},
    {"Firmware Version", "swrevision"}, {"Bootloader Revision", "bootloaderrevision"},
    {"Hardware Revision", "hwrevision"}, {"Vendor", "vendor"},
    {"Device Family", "devicefamily"},
};

Ref comm_get_master_info(Args& a) {
  PyObject *address = a[0], *send = a[1], *stat = a[2], *noLock = a[3];
  Ref info = pyrt::dict();
  pyrt::setitem(info, "Address", address);
  Ref cls = glob("IfmCommDriver");
  Ref kw = pyrt::tuple(PYRT_ID(noLock));
  for (const auto& [key, point] : kIdentPoints) {
    Ref adr = pyrt::check(PyUnicode_FromFormat("deviceinfo/%s/getdata", point));
    Ref value = call_kw(cls, PYRT_ID(_getTlgValue), {address, send, adr.get(), stat, noLock}, kw);
    pyrt::setitem(info, key, value);
  }
  Ref code_key = pyrt::str("Product Code");
  Ref code = pyrt::getitem(info, code_key);
  pyrt::setitem(info, "Product Name", code);
  return info;
}

// "<short text> (<code>)", or "code <code>" for a code the table does not know.
Ref code_text(Args& a) {
  PyObject* code = a[0];
  Ref cls = glob("IfmIpBaseDriver");
  Ref codes = get(cls, PYRT_ID(_codes));
  Ref entry;
  if (PyDict_Check(codes.get())) {
    entry = pyrt::dict_get(codes, code);
  } else {
    int in = PySequence_Contains(codes, code);
    if (in < 0) throw pyrt::Error();
    if (in) entry = pyrt::getitem(codes, code);
  }
  if (!entry) return pyrt::check(PyUnicode_FromFormat("code %S", code));
  Ref zero = pyrt::integer(0);
  Ref text = pyrt::getitem(entry, zero);
  return pyrt::check(PyUnicode_FromFormat("%S (%S)", text.get(), code));
}

KESTRINE_BODIES = {
    {"IfmCommDriver._getTlg", comm_get_tlg},
    {"IfmCommDriver._getTlgData", comm_get_tlg_data},
    {"IfmCommDriver._getTlgValue", comm_get_tlg_value},
    {"IfmCommDriver._getMasterInfo", comm_get_master_info},
    {"IfmIpBaseDriver._getCodeText", code_text},
};

}  // namespace
}  // namespace kestrine
