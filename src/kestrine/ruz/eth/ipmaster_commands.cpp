// The extra commands of RUZ Ethernet masters: factory reset (guarded by a confirmation word, a
// setting of the command object) and setting the master's clock. Both go straight to the base
// driver's shared transport, without the connection refresh of the master's own requests.
#include "kestrine/ruz/eth/ipmaster_support.hpp"

#include <cctype>
#include <string>

namespace kestrine::ruz {
namespace {

constexpr const char* kResetHead =
    "3200029D0010494F2D4C696E6B2D4465766963652D546F6F6C2D4465766963652D446973636F7665727900";
constexpr const char* kDefaultResetWord = "plumo";

Ref get(PyObject* o, PyObject* name) { return pyrt::getattr(o, name); }

Ref master_stat(PyObject* master) {
  Ref minus1 = pyrt::integer(-1);
  return pyrt::call_method(master, PYRT_ID(_getStat), minus1.get());
}

void warn(PyObject* fmt_args_address, const char* fmt, PyObject* detail) {
  Ref logger = host_logger();
  log(logger, PYRT_ID(warning), fmt, fmt_args_address, detail);
}

// __init__(self, master)
Ref init(Args& a) {
  PyObject* self = a.self();
  Ref ip = pyrt::getattr(global("DavaVodoriDadizi"), PYRT_ID(IpCommands));
  Ref baseInit = pyrt::getattr(ip, PYRT_ID(__init__));
  pyrt::call(baseInit, self, a[1]);
  // the confirmation word of the factory reset: hosts may change it on the command object
  Ref word = pyrt::str(kDefaultResetWord);
  pyrt::setattr(self, PYRT_ID(_factoryResetWord), word);
  return {};
}

// The MAC address as its twelve hexadecimal digits: six pairs joined by ":" (or written without
// separators), anything else refused before a telegram is built from it.
std::string mac_digits(PyObject* mac) {
  auto refuse = [mac]() {
    Ref text = pyrt::check(PyUnicode_FromFormat("Invalid MAC address: %R", mac));
    raise_driver(text);
  };
  if (!PyUnicode_Check(mac) || !PyUnicode_IS_ASCII(mac)) refuse();
  std::string_view s = pyrt::utf8(mac);
  std::string digits;
  if (s.size() == 17) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i % 3 == 2) {
        if (s[i] != ':') refuse();
      } else {
        digits.push_back(s[i]);
      }
    }
  } else if (s.size() == 12) {
    digits.assign(s);
  } else {
    refuse();
  }
  for (char c : digits)
    if (!std::isxdigit(static_cast<unsigned char>(c))) refuse();
  return digits;
}

// factoryReset(self, password)
Ref factory_reset(Args& a) {
  PyObject* self = a.self();
  PyObject* password = a[1];
  Ref word = get(self, PYRT_ID(_factoryResetWord));
  // exact equality of the texts; the word itself never reaches a message or a log line
  bool ok = PyUnicode_Check(password) && PyUnicode_Check(word.get());
  if (ok) {
    const int r = PyUnicode_Compare(password, word.get());
    if (r == -1 && PyErr_Occurred()) throw pyrt::Error();
    ok = r == 0;
  }
  if (!ok) raise_driver("Invalid factory reset password.");

  Ref master = get(self, PYRT_ID(_master));
  Ref info = get(master, PYRT_ID(_masterInfo));
  Ref key = pyrt::str("MAC Address");
  Ref mac = pyrt::getitem(info, key);
  std::string telegram = kResetHead;
  telegram += mac_digits(mac);
  telegram += "00";

  Ref base = get(master, PYRT_ID(baseDrv));
  Ref address = get(master, PYRT_ID(address));
  Ref stat = master_stat(master);
  Ref text = pyrt::str(telegram);
  Ref answer = pyrt::call_method(base, PYRT_ID(_sendRUZ), address, text, stat);
  // the answer is not needed, but a refusal must not pass unnoticed
  if (PyBytes_Check(answer.get()) || PyByteArray_Check(answer.get())) {
    ByteInput in(answer);
    if (in.size() >= 4 && in[2] == 0x02 && in[3] != 0x9D) {
      Ref detail = ipmaster::answer_text(answer);
      warn(address, "RUZ-IP: %s: factory reset refused: %s", detail);
    }
  }
  return {};
}

// Local wall-clock time counted in seconds since 1970-01-01 00:00:00, as if it were UTC.
long long local_clock_seconds() {
  Ref dt = global("datetime");
  Ref cls = pyrt::getattr(dt, PYRT_ID(datetime));
  Ref now = pyrt::call_method(cls, PYRT_ID(now));
  Ref y = pyrt::integer(1970), one = pyrt::integer(1);
  Ref epoch = pyrt::call(cls, y, one, one);
  Ref delta = pyrt::check(PyNumber_Subtract(now, epoch));
  Ref days = get(delta, PYRT_ID(days));
  Ref secs = get(delta, PYRT_ID(seconds));
  return pyrt::to_long(days) * 86400LL + pyrt::to_long(secs);
}

// setRTC(self)
Ref set_rtc(Args& a) {
  PyObject* self = a.self();
  Ref master = get(self, PYRT_ID(_master));
  const long long value = local_clock_seconds();
  // the telegram's length field says four bytes: a count that does not fit would corrupt it
  if (value < 0 || value > 0xFFFFFFFFLL)
    pyrt::raise(PyExc_ValueError, "clock value out of range for the master: %lld", value);
  std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                           static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  Ref version = get(master, PYRT_ID(webVersion));
  Ref two = pyrt::floating(2.0);
  const int older = PyObject_RichCompareBool(version, two, Py_LT);
  if (older < 0) throw pyrt::Error();
  if (older) std::swap(bytes[0], bytes[3]), std::swap(bytes[1], bytes[2]);
  std::string telegram = "090002B500";
  wire::ruz::appendHex(telegram, View(bytes, 4));

  Ref base = get(master, PYRT_ID(baseDrv));
  Ref address = get(master, PYRT_ID(address));
  Ref stat = master_stat(master);
  Ref text = pyrt::str(telegram);
  Ref ret = call_kw(base, PYRT_ID(_processRUZ), {address.get(), text.get(), stat.get()},
                    {{PYRT_ID(raiseErr), Py_False}});
  Three t = unpack3(ret);
  if (t.a.get() == Py_None) {
    Ref detail = ipmaster::answer_text(t.b);
    warn(address, "RUZ-IP: %s: setting the clock refused: %s", detail);
  }
  return {};
}

KESTRINE_BODIES = {
    {"RuzIpMasterDriver.RuzIpMasterCommands.__init__", init},
    {"RuzIpMasterDriver.RuzIpMasterCommands.factoryReset", factory_reset},
    {"RuzIpMasterDriver.RuzIpMasterCommands.setRTC", set_rtc},
};

}  // namespace
}  // namespace kestrine::ruz
