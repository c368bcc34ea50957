// What a RUZ master tells about itself and the devices on its ports: the actual mode of a port,
// the identification texts of the devices, the device scan, the master information answer and the
// names of the masters that speak RUZ.
#include "kestrine/ruz/ruz_support.hpp"

namespace kestrine::ruz {
namespace {

namespace wr = wire::ruz;

// getMode(self, port, noLock=False)
Ref get_mode(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  const auto req = wr::request(wr::code::kMode, byte_field(port, "port"));
  Ref text = hex_text(req);
  Ref stat = port_stat(self, port);
  Ref res = call_kw(self, PYRT_ID(_processRUZ), {text.get(), stat.get()},
                    {{PYRT_ID(retPort), Py_True}, {PYRT_ID(noLock), a[2]}});
  Three r = unpack3(res);
  ByteInput p(r.a, true);

  // The cycle time stays None unless the port turns out to be in PREOPERATE and its cycle time is
  // parsed, so the dict below has all four keys on every path.
  Ref cycle = pyrt::none();
  Ref mode;
  // an answer that cannot be decoded gives "unknown" instead of failing the caller
  try {
    // Bytes 1 and 2 are read next, so three bytes are the least that can be decoded. Raising
    // inside the try sends a short answer down the same path as a failed _cqFromRaw: the mode
    // becomes "unknown" and the caller still gets a dict.
    if (p.size() < 3) pyrt::raise(PyExc_IndexError, "index out of range");
    Ref cq = pyrt::integer(p[1]), detail = pyrt::integer(p[2]);
    Ref address = pyrt::getattr(self, PYRT_ID(address));
    Ref m = pyrt::call_method(self, PYRT_ID(_cqFromRaw), cq.get(), detail.get(), address.get(), port);
    Ref pre = driver_enum(PYRT_ID(Mode), PYRT_ID(PREOPERATE));
    // PREOPERATE is the one state reported under another name, and the only one whose detail byte
    // is parsed as a cycle time. Any other member is reported by its own name in lower case.
    if (pyrt::equal(m, pre)) {
      mode = pyrt::str("io-link");
      Ref kes = klass("Kestrine");
      cycle = pyrt::call_method(kes, PYRT_ID(parseCycleTime), detail.get());
    } else {
      Ref name = pyrt::getattr(m, PYRT_ID(name));
      mode = pyrt::call_method(name, PYRT_ID(lower));
    }
  } catch (pyrt::Error&) {
    // Only ordinary errors turn into "unknown"; an interrupt goes up to the caller. If
    // parseCycleTime fails, the "io-link" set just before it is replaced as well.
    if (!pyrt::ordinary_error_pending()) throw;
    PyErr_Clear();
    mode = pyrt::str("unknown");
  }
  // An inactive port reports both IDs as 0 whatever its answer bytes hold, and get_device_info
  // then skips its identification reads because it wants a DeviceID above 0.
  const bool inactive = PyUnicode_Check(mode.get()) && PyUnicode_CompareWithASCIIString(mode.get(), "inactive") == 0;
  Ref did = inactive ? pyrt::integer(0) : int_from_be(p.size() > 7 ? p.view().subspan(7) : View());
  // The vendor ID is bytes 5 and 6, the device ID everything from byte 7 on: in a 10-byte answer
  // that is bytes 7 to 9. A 6-byte answer leaves min(2, 6 - 5) = 1 byte for the vendor ID. The
  // size test must come before the subtraction, which is unsigned and would wrap.
  Ref vid = inactive ? pyrt::integer(0) : int_from_be(p.size() > 5 ? p.view().subspan(5, std::min<std::size_t>(2, p.size() - 5)) : View());
  Ref d = pyrt::dict();
  pyrt::setitem(d, "DeviceID", did);
  pyrt::setitem(d, "VendorID", vid);
  pyrt::setitem(d, "MasterCycleTime", cycle);
  pyrt::setitem(d, "ActualMode", mode);
  return d;
}

// value without its NUL bytes, as UTF-8 text
Ref ident_text(PyObject* value) {
  ByteInput v(value);
  std::string s;
  s.reserve(v.size());
  // NUL bytes are dropped wherever they stand, not just at the end: 41 00 42 gives "AB".
  for (std::uint8_t b : v.view())
    if (b) s.push_back(static_cast<char>(b));
  // Decoding is strict: bytes that are no UTF-8 raise, and get_device_info then stores None for
  // that index.
  return pyrt::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

bool greater_than(PyObject* a, long b) { return support::compare(a, pyrt::integer(b), Py_GT); }

// getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None)
Ref get_device_info(Args& a) {
  PyObject* self = a.self();
  PyObject* ports = a[1];
  Ref indexes = Ref::borrow(a[2]);
  Ref portList = pyrt::call_method(self, PYRT_ID(_parsePorts), ports);
  Ref host = pyrt::getattr(mcore::util(PYRT_ID(CommonDriverManager)), PYRT_ID(zoru));
  Ref logger = Ref::borrow(a[3]);
  if (!pyrt::truthy(logger)) logger = pyrt::getattr(host, PYRT_ID(_logger));
  // A single index becomes a list of one, so the loop below handles both forms.
  if (!PyObject_HasAttr(indexes, PYRT_ID(__iter__))) indexes = list_of(indexes.get());

  Ref result = pyrt::list();
  Ref none_text = pyrt::str("none");
  Ref it = pyrt::check(PyObject_GetIter(portList));
  while (PyObject* item = PyIter_Next(it)) {
    Ref port = Ref::steal(item);
    Ref info = pyrt::dict();
    Ref m = pyrt::call_method(self, PYRT_ID(getMode), port.get());
    Ref devId = pyrt::getitem(m, pyrt::str("DeviceID"));
    Ref cycle = pyrt::getitem(m, pyrt::str("MasterCycleTime"));
    if (greater_than(devId, 0) && !pyrt::equal(cycle, none_text)) {
      bool found = false;
      // The indexes are walked afresh for each port, so with several ports they must be something
      // that can be iterated more than once.
      Ref idx_it = pyrt::check(PyObject_GetIter(indexes));
      while (PyObject* ix = PyIter_Next(idx_it)) {
        Ref index = Ref::steal(ix);
        Ref var = pyrt::call_method(host, PYRT_ID(_getIndexVar), index.get());
        if (!pyrt::truthy(var)) continue;
        Ref name = pyrt::call_method(klass("DavaVodoriDadizi"), PYRT_ID(getIdentName), index.get(), var.get());
        Ref value;
        try {
          log(logger, PYRT_ID(rw), "reading index %s", index);
          Ref stat = port_stat(self, port);
          Ref zero = pyrt::integer(0);
          Ref raw = pyrt::call_method(self, PYRT_ID(read), port.get(), index.get(), zero.get(), stat.get(), host.get());
          // This is noted before the text is decoded: an answer that is no valid UTF-8 still
          // proves that a device is there, though its value becomes None.
          found = found || pyrt::truthy(raw);
          value = ident_text(raw);
        } catch (pyrt::Error&) {
          if (!pyrt::ordinary_error_pending()) throw;
          Ref exc = mcore::fetch_exception();
          Ref what = mcore::describe(exc);
          Ref address = pyrt::getattr(self, PYRT_ID(address));
          Ref plog = host_logger();
          log(plog, PYRT_ID(debug), "%s, port %s: read device info index %s: %s", address, port, index, what);
          value = pyrt::none();
        }
        pyrt::setitem(info, name, value);
      }
      if (PyErr_Occurred()) throw pyrt::Error();
      // If no index gave a non-empty answer, the names collected with empty or None values are
      // thrown away. get_devices relies on the empty dict to tell that the device could not be
      // read.
      if (!found) info = pyrt::dict();
    }
    pyrt::append(result, info);
  }
  // PyIter_Next returns null both at the end and on an error, so only this check tells a finished
  // loop from a failed one.
  if (PyErr_Occurred()) throw pyrt::Error();
  // One result is returned bare unless the caller passed a list: port 3 gives a dict, [3] gives a
  // list holding that dict.
  if (PyList_GET_SIZE(result.get()) == 1 && !PyList_Check(ports)) return Ref::borrow(PyList_GET_ITEM(result.get(), 0));
  return result;
}

// getDevices(self, maxNum=0, ports=None, options=None)
Ref get_devices(Args& a) {
  PyObject* self = a.self();
  Ref options = a[3] == Py_None ? pyrt::dict() : Ref::borrow(a[3]);
  Ref portList = pyrt::call_method(self, PYRT_ID(_activatePorts), a[2], options.get());
  Ref range = pyrt::getattr(pyrt::import("builtins"), "range");
  Ref lo = pyrt::integer(16), hi = pyrt::integer(25);
  Ref dflt = pyrt::call(range, lo, hi);
  Ref key = pyrt::str("identIndexes");
  Ref indexes = pyrt::call_method(options, PYRT_ID(get), key.get(), dflt.get());
  // a positive maxNum ends the scan once that many devices are found
  long maxNum = 0;
  // A maxNum that is no small integer counts as 0, which means no limit.
  if (!small_int(a[1], maxNum)) maxNum = 0;
  Ref logger = host_logger();
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  log(logger, PYRT_ID(debug), "%s: read device infos", address);

  Ref devices = pyrt::list();
  Ref it = pyrt::check(PyObject_GetIter(portList));
  while (PyObject* item = PyIter_Next(it)) {
    Ref port = Ref::steal(item);
    // The port is passed alone, not in a list, so the answer is the dict itself and an empty one
    // tests false below.
    Ref info = pyrt::call_method(self, PYRT_ID(getDeviceInfo), port.get(), indexes.get());
    if (!pyrt::truthy(info)) {
      log(logger, PYRT_ID(warning), "%s port %s: failed to read device.", address, port);
      continue;
    }
    // These IDs are the master's own, under the keys that get_master_info writes, so _masterInfo
    // must be filled before a scan. The name and code looked up from them describe the master too.
    Ref mi = pyrt::getattr(self, PYRT_ID(_masterInfo));
    Ref vid = pyrt::getitem(mi, pyrt::str("Vendor ID"));
    Ref did = pyrt::getitem(mi, pyrt::str("Device ID"));
    Ref nc = pyrt::call_method(klass("RuzIpBaseDriver"), PYRT_ID(_didToNameCode), vid.get(), did.get());
    // Unlike the identification reads, an error here is not caught in this method and ends the
    // whole scan.
    Ref page = pyrt::call_method(self, PYRT_ID(readPage1), port.get());
    Ref page1 = pyrt::check(PySequence_GetItem(page, 0));
    Ref devVid = pyrt::getitem(page1, pyrt::str("Vendor ID"));
    Ref devDid = pyrt::getitem(page1, pyrt::str("Device ID"));
    Ref name = pyrt::check(PySequence_GetItem(nc, 0));
    Ref code = pyrt::check(PySequence_GetItem(nc, 1));
    // The entry is positional: name and code belong to the master, the last two IDs to the device
    // on the port.
    Ref entry = pyrt::tuple(self, address, port, name, code, info, devVid, devDid);
    Ref vn = pyrt::call_method(info, PYRT_ID(get), pyrt::str("vendorName").get());
    Ref pn = pyrt::call_method(info, PYRT_ID(get), pyrt::str("productName").get());
    Ref fw = pyrt::call_method(info, PYRT_ID(get), pyrt::str("firmwareRevision").get());
    log(logger, PYRT_ID(debug), "%s port %s: device found: %s %s (%s)", address, port, vn, pn, fw);
    pyrt::append(devices, entry);
    // Ports that failed were skipped above and do not count: with maxNum 1 the scan goes on until
    // a first device is found.
    if (maxNum > 0 && PyList_GET_SIZE(devices.get()) >= maxNum) break;
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return devices;
}

// "1", "2", "3" -> "1.2.3": the characters of the UTF-8 text joined by points (bytes that are no
// UTF-8 become replacement characters: a version must not fail the connect)
Ref dotted_version(View v) {
  Ref s = pyrt::check(
      PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()), "replace"));
  Ref dot = pyrt::str(".");
  return pyrt::check(PyUnicode_Join(dot, s));
}

// RuzIpBaseDriver._getMasterInfo(data, address)
Ref get_master_info(Args& a) {
  PyObject* data = a[0];
  PyObject* address = a[1];
  ByteInput d(data);
  const auto m = wr::decodeMasterInfo(d.view());
  if (!m) {
    // An answer that cannot be decoded is raised with the address and the raw data, so no partly
    // filled dict is returned.
    Ref cls = mcore::util(PYRT_ID(MasterException));
    Ref exc = pyrt::call(cls, address, data);
    pyrt::raise_object(exc);
  }
  Ref firmware = dotted_version(m->firmware);
  Ref stack = dotted_version(m->stack);
  Ref vid = pyrt::integer(m->vendorId), did = pyrt::integer(m->deviceId);
  Ref unknown = pyrt::str("unknown");
  Ref vendor = pyrt::call_method(klass("DoriDeruRivido"), PYRT_ID(_vidToStr), vid.get(), unknown.get());
  Ref nc = pyrt::call_method(klass("RuzIpBaseDriver"), PYRT_ID(_didToNameCode), vid.get(), did.get());
  Ref name = pyrt::check(PySequence_GetItem(nc, 0));
  Ref code = pyrt::check(PySequence_GetItem(nc, 1));
  // Other methods read these keys by their text: get_devices takes the two IDs, and _getNumPorts
  // takes "Product Name" and "Firmware Version" for its warning. A renamed key must change there
  // as well.
  Ref dd = pyrt::dict();
  pyrt::setitem(dd, "Address", address);
  pyrt::setitem(dd, "Vendor ID", vid);
  pyrt::setitem(dd, "Device ID", did);
  pyrt::setitem(dd, "Vendor", vendor);
  pyrt::setitem(dd, "Product Name", name);
  pyrt::setitem(dd, "Product Code", code);
  pyrt::setitem(dd, "Firmware Version", firmware);
  pyrt::setitem(dd, "Stack Version", stack);
  return dd;
}

// One known master: the vendor and device ID together select the name and product code.
struct MasterName {
  long vid, did;
  const char* name;
  const char* code;
};
constexpr MasterName kMasterNames[] = {
    {1, 1, "Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB"},
    {26, 3, "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"},
    {888, 5328962, "BNI PNT-502-105-Z015", "BNI004U"},
    {888, 5329730, "BNI PNT-508-105-Z015", "BNI005H"},
    {888, 5329989, "BNI PNT-509-105-Z033", "BNI007M"},
};

// Small integers are compared directly; anything else goes through Python equality, so a value of
// another type can simply fail to match.
bool same_number(PyObject* v, long x) {
  long y = 0;
  if (small_int(v, y)) return y == x;
  Ref xx = pyrt::integer(x);
  return pyrt::equal(v, xx);
}

// RuzIpBaseDriver._didToNameCode(vid, did)
Ref did_to_name_code(Args& a) {
  for (const MasterName& m : kMasterNames) {
    if (same_number(a[0], m.vid) && same_number(a[1], m.did)) {
      Ref name = pyrt::str(m.name), code = pyrt::str(m.code);
      return pyrt::tuple(name, code);
    }
  }
  // Reached when no row matches both IDs. Vendor 26 with device 4 misses the row for 26 and 3, so
  // its text is the vendor's name followed by ", did 4".
  Ref vendor = pyrt::call_method(klass("DoriDeruRivido"), PYRT_ID(_vidToStr), a[0]);
  Ref text = pyrt::check(PyUnicode_FromFormat("%S, did %S", vendor.get(), pyrt::to_str(a[1]).get()));
  Ref empty = pyrt::str("");
  // The code slot is filled here too, because callers take items 0 and 1 without checking the
  // length.
  return pyrt::tuple(text, empty);
}

// The bodies above call getMode, getDeviceInfo and _didToNameCode by method name rather than as
// C++ functions, so a name changed here must change in those calls too.
KESTRINE_BODIES = {
    {"RuzMasterDriver.getMode", get_mode},
    {"RuzMasterDriver.getDeviceInfo", get_device_info},
    {"RuzMasterDriver.getDevices", get_devices, "Get devices."},
    {"RuzIpBaseDriver._getMasterInfo", get_master_info},
    {"RuzIpBaseDriver._didToNameCode", did_to_name_code},
};

}  // namespace
}  // namespace kestrine::ruz
