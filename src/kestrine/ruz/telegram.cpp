// The RUZ master driver's telegram layer: construction, the transport hooks every RUZ transport
// supplies, the check and split of a received telegram, ISDU access and port commands.
#include "kestrine/ruz/ruz_support.hpp"
#include "pyrt/site_cache.hpp"

namespace kestrine::ruz {
namespace {

namespace wr = wire::ruz;

// int(options.get(key, default))
Ref int_option(PyObject* options, const char* key, long dflt) {
  Ref k = pyrt::str(key);
  Ref d = pyrt::integer(dflt);
  Ref v = pyrt::call_method(options, PYRT_ID(get), k.get(), d.get());
  return pyrt::check(PyNumber_Long(v));
}

bool greater(PyObject* a, long b) { return support::compare(a, pyrt::integer(b), Py_GT); }

Ref init(Args& a) {
  PyObject* self = a.self();
  Ref options = a[3] == Py_None ? pyrt::dict() : Ref::borrow(a[3]);
  // both options are read before anything is set: a bad value leaves the object untouched
  Ref retries = int_option(options, "connectRetries", 5);
  Ref repeats = int_option(options, "checkDevSetPortRepeats", 21);
  if (!greater(retries, 1)) retries = pyrt::integer(1);
  if (!greater(repeats, 0)) repeats = pyrt::integer(0);
  pyrt::setattr(self, PYRT_ID(_retries), retries);
  pyrt::setattr(self, PYRT_ID(_checkDevSetPortRepeats), repeats);
  // the base constructor may connect, and the connect sequence uses both
  Ref base = pyrt::getattr(klass("CommonMasterDriver"), PYRT_ID(__init__));
  pyrt::call(base, self, a[1], a[2], options, a[4], a[5]);
  return {};
}

// RuzIpBaseDriver._processRUZmsg(ret, confCode, retPort): check and split one received telegram.
PYRT_HOT Ref process_msg(Args& a) {
  PyObject* ret = a[0];
  PyObject* conf = a[1];
  const bool retPort = pyrt::truthy(a[2]);
  ByteInput t(ret);
  // the expected code compares as Python compares it; a code that is no byte never matches
  long c = 0;
  int confCode = -1;
  if (small_int(conf, c)) {
    confCode = (c >= 0 && c <= 255) ? static_cast<int>(c) : -2;
  } else if (t.size() > 3) {
    Ref b3 = pyrt::integer(t[3]);
    confCode = pyrt::equal(b3, conf) ? t[3] : -2;
  }
  // With no usable code the telegram still gets its format and length checks first.
  const std::uint8_t want = confCode >= 0 ? static_cast<std::uint8_t>(confCode) : static_cast<std::uint8_t>(t.size() > 3 ? t[3] ^ 1 : 0);
  const wr::Answer ans = wr::check(t.view(), want, retPort);
  switch (ans.status) {
    case wr::Check::BadFormat: {
      const std::string dotted = hex_delim(t.view(), '.');
      Ref text = pyrt::check(PyUnicode_FromFormat("Invalid data format: %s", dotted.c_str()));
      raise_driver(text);
    }
    case wr::Check::BadLength: {
      Ref text = pyrt::check(PyUnicode_FromFormat("Wrong data length: %zu/%zu Bytes", ans.received, ans.required));
      raise_driver(text);
    }
    case wr::Check::OtherCode: {
      Ref rest = pyrt::check(PySequence_GetSlice(ret, 3, PY_SSIZE_T_MAX));
      return pyrt::tuple(Py_None, rest, Py_None);
    }
    case wr::Check::Ok:
      break;
  }
  // a bytes telegram (every sample of a stream) is cut without a slice object
  Ref payload = PyBytes_CheckExact(ret) && ans.offset <= static_cast<std::size_t>(PyBytes_GET_SIZE(ret))
                    ? pyrt::check(PyBytes_FromStringAndSize(PyBytes_AS_STRING(ret) + ans.offset,
                                                            PyBytes_GET_SIZE(ret) - static_cast<Py_ssize_t>(ans.offset)))
                    : pyrt::check(PySequence_GetSlice(ret, static_cast<Py_ssize_t>(ans.offset), PY_SSIZE_T_MAX));
  Ref code = pyrt::integer(ans.code);
  if (!ans.hasPort) return pyrt::tuple(payload, code, Py_None);
  Ref port = pyrt::integer(ans.port);
  return pyrt::tuple(payload, code, port);
}

// self._getStat(port) unless a statistics object is given; the method is looked up on self at
// every call (the type's answer memoised while its version holds, the instance dict read each time).
PYRT_HOT Ref stat_or_port(PyObject* self, PyObject* stat, PyObject* port) {
  if (stat != Py_None && pyrt::truthy(stat)) return Ref::borrow(stat);
  return pyrt::site::call_method(PYRT_SITE(), self, PYRT_ID(_getStat), port);
}

// read(self, port, index, subIdx=0, stat=None, zoru=None, noLock=False)
PYRT_HOT Ref read(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Ref stat = stat_or_port(self, a[4], port);
  const auto req = wr::isduRead(byte_field(port, "port"), static_cast<std::uint16_t>(field(a[2], "index", 0xFFFF)),
                                byte_field(a[3], "subIdx"));
  Ref text = hex_text(req);
  Ref res = call_kw(self, PYRT_ID(_processRUZ), {text.get(), stat.get(), PYRT_TEXT("09")},
                    {{PYRT_ID(zoru), a[5]}, {PYRT_ID(retPort), Py_True}, {PYRT_ID(noLock), a[6]}});
  Three r = unpack3(res);
  // the first data byte counts the parameter bytes that follow
  ByteInput p(r.a, true);
  if (p.size() == 0 || p[0] != p.size() - 1) raise_answer_check(self, "Invalid data length");
  // the bytes every transport hands back are cut without a slice object
  if (PyBytes_CheckExact(r.a.get()))
    return pyrt::check(PyBytes_FromStringAndSize(PyBytes_AS_STRING(r.a.get()) + 1, PyBytes_GET_SIZE(r.a.get()) - 1));
  return pyrt::check(PySequence_GetSlice(r.a, 1, PY_SSIZE_T_MAX));
}

// write(self, port, index, subIdx, data, stat, zoru=None)
Ref write(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Ref stat = stat_or_port(self, a[5], port);
  const Py_ssize_t n = PyObject_Length(a[4]);
  if (n < 0) throw pyrt::Error();
  if (n > static_cast<Py_ssize_t>(wr::kMaxIsduData)) raise_driver("Parameter length exceeded");
  ByteInput data(a[4]);
  const auto req = wr::isduWrite(byte_field(port, "port"), static_cast<std::uint16_t>(field(a[2], "index", 0xFFFF)),
                                 byte_field(a[3], "subIdx"), data.view());
  if (!req) raise_driver("Parameter length exceeded");
  Ref text = hex_text(*req);
  call_kw(self, PYRT_ID(_processRUZ), {text.get(), stat.get(), PYRT_TEXT("08")}, {{PYRT_ID(zoru), a[6]}});
  return pyrt::integer(0);
}

// _setCommand(self, port, cmd): a port command to the master; its answer's result byte.
Ref set_command(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* cmd = a[2];
  Ref stat = port_stat(self, port);
  const auto req = wr::portCommand(byte_field(port, "port"), byte_field(cmd, "cmd"));
  Ref text = hex_text(req);
  Ref res = call_kw(self, PYRT_ID(_processRUZ), {text.get(), stat.get()}, {{PYRT_ID(raiseErr), Py_False}});
  Three r = unpack3(res);
  // without a port split the first byte is the port (USB); Ethernet splits it off
  if (r.a.get() != Py_None) {
    const Py_ssize_t n = PyObject_Length(r.a);
    if (n < 0) throw pyrt::Error();
    if (n > 1) return pyrt::check(PySequence_GetItem(r.a, 1));
  }
  ByteInput p(r.a, true);
  const std::string dotted = hex_delim(p.view(), '.');
  Ref what = pyrt::to_str(cmd);
  Ref text2 = pyrt::check(PyUnicode_FromFormat("Failed set command %S: %s", what.get(), dotted.c_str()));
  raise_driver(text2);
}

KESTRINE_BODIES = {
    {"RuzMasterDriver.__init__", init},
    {"RuzMasterDriver.read", read},
    {"RuzMasterDriver.write", write},
    {"RuzMasterDriver._setCommand", set_command},
    // the transport hooks: every RUZ transport supplies them
    {"RuzMasterDriver._processRUZmsg", abstract_body, "Process received telegram"},
    {"RuzMasterDriver._processRUZ", abstract_body, "Send, receive and process telegram"},
    {"RuzMasterDriver._sendRUZdata", abstract_body, "Send telegram"},
    {"RuzMasterDriver._recvRUZ", abstract_body, "Receive next telegram"},
    {"RuzMasterDriver._activatePorts", abstract_body},
    {"RuzMasterDriver.clearStreamBuffer", abstract_body, "Clear stream buffer."},
    {"RuzMasterDriver.getStreamBuffer", abstract_body, "Get stream buffer."},
    {"RuzMasterDriver.getDataStorage", abstract_body},
    {"RuzMasterDriver.setDataStorage", abstract_body},
    {"RuzMasterDriver._setDataStorageChunk", abstract_body},
    {"RuzIpBaseDriver._processRUZmsg", process_msg},
};

}  // namespace
}  // namespace kestrine::ruz
