// Port count detection of a RUZ master: the master does not say how many ports it has, so ISDU
// index 24 is read on port 0, 1, 2, ... until the master refuses a port as not there.
#include "kestrine/ruz/ruz_support.hpp"

namespace kestrine::ruz {
namespace {

constexpr int kProbedPorts = 17;

bool refuses_port(long code) { return code == 1024 || code == 4; }

Ref filled(Py_ssize_t n, PyObject* v) {
  Ref l = pyrt::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_INCREF(v);
    PyList_SET_ITEM(l.get(), i, v);
  }
  return l;
}

// _getNumPorts(self, options=None)
Ref get_num_ports(Args& a) {
  PyObject* self = a.self();
  PyObject* options = a[1];
  Ref retriesObj = pyrt::getattr(self, PYRT_ID(_retries));
  long retries = 1;
  if (!small_int(retriesObj, retries)) retries = static_cast<long>(field(retriesObj, "_retries", 0x7FFFFFFF));
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  Ref zero = pyrt::integer(0);
  Ref record = filled(kProbedPorts, zero);
  Ref index = pyrt::integer(24);

  long count = -1;
  for (long port = 0; port < kProbedPorts && count < 0; ++port) {
    Ref p = pyrt::integer(port);
    for (long attempt = 0; attempt < retries; ++attempt) {
      try {
        pyrt::call_method(self, PYRT_ID(read), p.get(), index.get());
        break;  // the port is there, whatever it answered
      } catch (pyrt::Error&) {
        if (!pyrt::ordinary_error_pending()) throw;
        Ref exc = mcore::fetch_exception();
        if (is_util_error(exc, PYRT_ID(IOLinkException))) {
          Ref code = pyrt::getattr(exc, PYRT_ID(code));
          pyrt::setitem(record, p, code);
          long c = -1;
          if (small_int(code, c) && refuses_port(c)) count = port;
          break;
        }
        Ref timeout = pyrt::getattr(global("socket"), PYRT_ID(timeout));
        if (!PyErr_GivenExceptionMatches(exc, timeout)) pyrt::raise_object(exc);
        if (attempt + 1 < retries) continue;
        Ref text = pyrt::check(PyUnicode_FromFormat(
            "Timeout occured in %S. Please increase connectRetries parameter (actual: %S)", address.get(),
            retriesObj.get()));
        mcore::raise_util_from(PYRT_ID(DriverException), text, exc);
      }
    }
  }
  Ref countObj = count >= 0 ? pyrt::integer(count) : pyrt::getattr(self, PYRT_ID(numPorts));
  Ref logger = host_logger();
  log(logger, PYRT_ID(debug), "%s: %s ports detected", address, countObj);

  Ref driver = pyrt::call_method(self, PYRT_ID(driverName));
  Ref usbName = pyrt::str("RUZ-USB");
  const bool usb = pyrt::equal(driver, usbName);
  // `_numPortsAssumed`: the count is a default set after the detection failed (kept with the count
  // when no port was refused). The all-ports process data read (pd.cpp) then takes fewer blocks
  // than ports as the master answered.
  if (count > 0) pyrt::setattr(self, PYRT_ID(_numPortsAssumed), Py_False);
  if (pyrt::equal(countObj, zero)) {
    if (PyDict_Check(options) && PyDict_GET_SIZE(options) > 0) {
      Ref policy = pyrt::call_method(options, PYRT_ID(get), pyrt::str("portDetectionFailure").get());
      Ref exception = pyrt::str("exception");
      if (pyrt::equal(policy, exception)) {
        Ref cls = mcore::util(PYRT_ID(MasterMalfunctionException));
        Ref exc = pyrt::call(cls, self);
        pyrt::raise_object(exc);
      }
    }
    countObj = pyrt::integer(usb ? 2 : 16);
    pyrt::setattr(self, PYRT_ID(_numPortsAssumed), Py_True);
    Ref info = pyrt::getattr(self, PYRT_ID(_masterInfo));
    Ref master = pyrt::str("");
    if (pyrt::truthy(info)) {
      Ref name = pyrt::getitem(info, pyrt::str("Product Name"));
      Ref fw = pyrt::getitem(info, pyrt::str("Firmware Version"));
      master = pyrt::check(PyUnicode_FromFormat("%S, fw %S", name.get(), fw.get()));
    }
    log(logger, PYRT_ID(warning),
        "Failed to detect number of ports. Either a master firmware not supporting port number detection or master "
        "is malfunctioning. In case of a malfunction (function failure), please restart the master. Otherwise "
        "please report Master: %s (codes: %s). Setting ports to default number: %s.",
        master, record, countObj);
  }

  Ref current = pyrt::getattr(self, PYRT_ID(numPorts));
  if (pyrt::equal(countObj, current)) return {};
  long n = 0;
  if (!small_int(countObj, n) || n < 0) n = 0;
  Ref two = pyrt::integer(2);
  if (usb && pyrt::equal(countObj, two)) {
    // the second port of a two-port USB master is a digital I/O port
    Ref one = pyrt::integer(1);
    pyrt::setattr(self, PYRT_ID(_dioPorts), list_of(one.get()));
  }
  pyrt::setattr(self, PYRT_ID(numPorts), countObj);
  pyrt::setattr(self, PYRT_ID(_portsActivated), filled(n, Py_False));
  pyrt::setattr(self, PYRT_ID(_portModes), filled(n, Py_None));
  pyrt::setattr(self, PYRT_ID(_status), filled(n, zero));
  pyrt::setattr(self, PYRT_ID(_inspLevels), filled(n, Py_None));
  return {};
}

KESTRINE_BODIES = {
    {"RuzMasterDriver._getNumPorts", get_num_ports},
};

}  // namespace
}  // namespace kestrine::ruz
