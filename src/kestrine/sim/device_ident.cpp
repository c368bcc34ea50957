// Who the simulated device is: its identification values, a pattern test over them, and its JSON
// description.
#include "kestrine/sim/device_common.hpp"

namespace kestrine::simdev {
namespace {

// Identification values read from the device's own memory are raw bytes: for pattern tests and the
// JSON description they are shown as the text they hold (trailing NULs of a padded string
// dropped), or as hexadecimal pairs when they hold no UTF-8 text.
Ref as_text(PyObject* v) {
  // Text goes back unchanged, and whatever is neither text nor bytes takes its to_str form on the
  // next line; only raw bytes need the decoding below.
  if (PyUnicode_Check(v)) return Ref::borrow(v);
  if (!PyBytes_Check(v) && !PyByteArray_Check(v)) return pyrt::to_str(v);
  // Holds bytes for as long as p is used. A bytearray is copied here, so a later change to the
  // original cannot move the buffer under p.
  Ref b = pyrt::check(PyBytes_FromObject(v));
  const char* p = PyBytes_AS_STRING(b.get());
  Py_ssize_t n = PyBytes_GET_SIZE(b.get());
  while (n > 0 && p[n - 1] == '\0') --n;
  // Strict decoding makes the choice: 41 42 00 00 is trimmed to two bytes and gives "AB", while a
  // value of NULs alone gives an empty text.
  if (PyObject* s = PyUnicode_DecodeUTF8(p, n, "strict")) return Ref::steal(s);
  // The failed decode leaves a Python error pending, which has to go before the next Python call.
  // The hexadecimal form works on the whole of b and not on the trimmed length, so FF 00 shows as
  // "FF 00".
  PyErr_Clear();
  Ref sep = pyrt::str(" ");
  Ref hex = pyrt::call_method(b, PYRT_ID(hex), sep);
  return pyrt::call_method(hex, PYRT_ID(upper));
}

// Reads each index on its own and collects the values in a dict keyed by the identification name.
// A read that fails is reported to the host's handler and leaves None under its name, so one bad
// index does not cost the others.
Ref core_getDeviceInfo(Args& a) {
  PyObject *self = a[0], *data = a[2];
  Ref indexes = Ref::borrow(a[1]);
  Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
  Ref result = pyrt::dict();
  Ref found = pyrt::boolean(false);
  // A single index has no __iter__ and is wrapped, so 16 is handled as [16].
  if (!pyrt::getattr_opt(indexes, PYRT_ID(__iter__))) {
    Ref one = pyrt::list();
    pyrt::append(one, indexes);
    indexes = one;
  }
  // own memory for a device that is no simulation of the host's and answers for index 16
  bool own = false;
  // The probe read of index 16 happens only when isSimDevice is falsy. It stands outside the try
  // below, so an error from it ends the whole call instead of counting as one failed index.
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(isSimDevice)))) {
    Ref sixteen = pyrt::integer(16);
    own = pyrt::call_method(self, PYRT_ID(read), sixteen).get() != Py_None;
  }
  Ref list = pyrt::check(PySequence_List(indexes));  // ours while the host is asked
  Ref dataKw = pyrt::tuple(PYRT_ID(data));
  Ref ident = pyrt::getattr(global("DavaVodoriDadizi"), PYRT_ID(getIdentName));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    Ref index = Ref::borrow(PyList_GET_ITEM(list.get(), i));
    Ref var = pyrt::call_method(zoru, PYRT_ID(_getIndexVar), index);
    // An index for which the host gives no variable is left out of the result altogether, unlike a
    // failed read, which keeps its key.
    if (!pyrt::truthy(var)) continue;
    Ref key = pyrt::call(ident, index, var);
    Ref value;
    try {
      if (own) {
        Ref logger = pyrt::getattr(zoru, PYRT_ID(_logger));
        Ref text = pyrt::str("reading index %s");
        pyrt::call_method(logger, PYRT_ID(rw), text, index);
        // The last value of the argument list goes by keyword, making this read(index, data=data);
        // the other branch calls the host's _readEx in the same shape.
        Ref read = pyrt::getattr(self, PYRT_ID(read));
        value = pyrt::call_kw(read, {index.get(), data}, dataKw.get());
      } else {
        Ref readEx = pyrt::getattr(zoru, PYRT_ID(_readEx));
        value = pyrt::call_kw(readEx, {index.get(), data}, dataKw.get());
      }
      // Keeps the first truthy value: reads giving an empty value, "AB" and "CD" leave "AB". It
      // serves only the test at the end.
      if (!pyrt::truthy(found)) found = value;
    } catch (pyrt::Error&) {
      // Only ordinary errors are turned into a None entry; others leave the method at once. An
      // error raised by the handler itself also ends the call.
      if (!pyrt::ordinary_error_pending()) throw;
      PendingError failure;
      value = pyrt::none();
      Ref handler = pyrt::getattr(zoru, PYRT_ID(_errorHandler));
      Ref zero = pyrt::integer(0);
      pyrt::call_method(handler, PYRT_ID(handleError), failure.value, zero);
    }
    pyrt::setitem(result, key, value);
  }
  // A dict whose values are all falsy is replaced by None, so callers can test the result itself
  // to learn whether anything was read.
  return pyrt::truthy(found) ? result : pyrt::none();
}

// Tests the pattern against the values of getDeviceInfo, not their names, and stops at the first
// match.
Ref core_matchIdentifier(Args& a) {
  PyObject *self = a[0], *text = a[1], *indexes = a[2];
  Ref info = pyrt::call_method(self, PYRT_ID(getDeviceInfo), indexes);
  // Leaves before the pattern is compiled, so a malformed pattern raises only when there is
  // something to test.
  if (!pyrt::truthy(info)) return pyrt::boolean(false);
  Ref re = global("re");
  Ref flags = pyrt::getattr(re, PYRT_ID(IGNORECASE));
  Ref pattern = pyrt::call_method(re, PYRT_ID(compile), text, flags);
  Ref view = pyrt::call_method(info, PYRT_ID(values));
  Ref values = pyrt::check(PySequence_List(view));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    PyObject* v = PyList_GET_ITEM(values.get(), i);
    if (v == Py_None) continue;  // a failed read matches nothing
    Ref s = as_text(v);
    // The whole value has to match, ignoring case: "bris" does not match "Brisklo", but "bris.*"
    // does.
    if (pyrt::call_method(pattern, PYRT_ID(fullmatch), s).get() != Py_None) return pyrt::boolean(true);
  }
  return pyrt::boolean(false);
}

// Hands on the host's own flag as it is, without turning it into a bool; getDeviceInfo uses it to
// choose the way it reads.
Ref core_isSimDevice(Args& a) {
  Ref zoru = pyrt::getattr(a[0], PYRT_ID(zoru));
  return pyrt::getattr(zoru, PYRT_ID(_isSimDevice));
}

// Bytes values (read from the device's own memory) shown as text.
Ref printable(const Ref& info) {
  // None, or the error message that _getInfo puts in place of the dict, passes through untouched.
  if (!PyDict_Check(info.get())) return info;
  // A new dict is filled, so the one received keeps its raw bytes.
  Ref out = pyrt::dict();
  Ref items = pyrt::check(PyDict_Items(info));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* kv = PyList_GET_ITEM(items.get(), i);
    PyObject* v = PyTuple_GET_ITEM(kv, 1);
    Ref shown = (PyBytes_Check(v) || PyByteArray_Check(v)) ? as_text(v) : Ref::borrow(v);
    pyrt::setitem(out, PyTuple_GET_ITEM(kv, 0), shown);
  }
  return out;
}

Ref core_getInfo(Args& a) {
  PyObject *self = a[0], *name = a[1];
  // An invalid device is described by one word, before any call that would need its master.
  if (!pyrt::truthy(pyrt::getattr(self, PYRT_ID(_valid)))) return support::json_text(name, pyrt::str("invalid"));
  Ref masterInfo, deviceInfo;
  // Both queries share one try: if the second fails, the master information already obtained is
  // replaced by the message too.
  try {
    masterInfo = pyrt::call_method(self, PYRT_ID(getMasterInfo));
    deviceInfo = pyrt::call_method(self, PYRT_ID(getDeviceInfo));
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    PendingError failure;
    // the error's message stands in for both
    Ref args = pyrt::getattr(failure.value, PYRT_ID(args));
    // Takes the first argument of the exception as it is, and falls back to the exception's text
    // when it has no arguments.
    masterInfo = PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0
                     ? Ref::borrow(PyTuple_GET_ITEM(args.get(), 0))
                     : pyrt::to_str(failure.value);
    deviceInfo = masterInfo;
  }
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  Ref base = pyrt::getattr(self, PYRT_ID(baseDrv));
  Ref d = pyrt::dict();
  pyrt::setitem(d, "address", pyrt::truthy(master) ? pyrt::getattr(master, PYRT_ID(address)) : pyrt::str("undefined"));
  pyrt::setitem(d, "port", support::undef(pyrt::getattr(self, PYRT_ID(port))));
  pyrt::setitem(d, "driverInfo", support::undef(pyrt::call_method(base, PYRT_ID(getDriverInfo))));
  pyrt::setitem(d, "masterInfo", support::undef(masterInfo));
  pyrt::setitem(d, "mode", pyrt::str("Simulation"));
  pyrt::setitem(d, "connected", pyrt::getattr(self, PYRT_ID(_connected)));
  pyrt::setitem(d, "pluggedin", pyrt::getattr(self, PYRT_ID(_pluggedin)));
  // JSON has no form for raw bytes, so the values must go through printable first.
  pyrt::setitem(d, "deviceInfo", support::undef(printable(deviceInfo)));
  return support::json_text(name, d);
}

// Calls _getInfo through the object, so a subclass's version is used, but the name shown stays
// "SimCore".
Ref core_repr(Args& a) {
  Ref name = pyrt::str("SimCore");
  return pyrt::call_method(a[0], PYRT_ID(_getInfo), name);
}

KESTRINE_BODIES = {
    {"SimCore.getDeviceInfo", core_getDeviceInfo, "Retrieve device information"},
    {"SimCore.matchIdentifier", core_matchIdentifier},
    {"SimCore.isSimDevice", core_isSimDevice, "Driver belongs to sim device ?"},
    {"SimCore._getInfo", core_getInfo},
    {"SimCore.__repr__", core_repr, "Returns the object data in JSON format"},
};

}  // namespace
}  // namespace kestrine::simdev
