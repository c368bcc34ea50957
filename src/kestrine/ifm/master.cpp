// IfmMasterDriver: the master operations of ifm masters written once against the request hook
// `_getTlg`, which the Ethernet and the USB master drivers supply. Every operation names one data
// point of one port (ports count from 1 on the master) and sends exactly one request; nothing is
// cached but the port tables the port probe fills.
#include "kestrine/ifm/ifm_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace ifm;

// --- requests -------------------------------------------------------------------------------------

Ref tlg_value(PyObject* self, PyObject* adr, PyObject* stat, pyrt::Borrowed data = Py_None) {
  // Goes through the Python method, so an override in a subclass takes effect. The answer is the
  // `value` member of the reply's `data`, not yet converted: callers turn it into a mode, a number
  // or bytes themselves.
  return pyrt::call_method(self, PYRT_ID(_getTlgValue), adr, stat, data);
}

// Used by the writing operations, which drop the reply: a write counts as done when the hook
// returns without raising.
Ref tlg(PyObject* self, PyObject* adr, PyObject* stat, pyrt::Borrowed data) {
  return pyrt::call_method(self, PYRT_ID(_getTlg), adr, stat, data);
}

Ref port_stat(PyObject* self, PyObject* port) { return pyrt::call_method(self, PYRT_ID(_getStat), port); }

// The statistics view given, or the port's own when none is given.
Ref stat_or_port(PyObject* self, PyObject* port, PyObject* stat) {
  // The test is truthiness, not a comparison with None, so any view that counts as false is
  // replaced by the port's own.
  if (pyrt::truthy(stat)) return Ref::borrow(stat);
  return port_stat(self, port);
}

// Takes JSON members without the enclosing braces, such as "index":16,"subindex":0. The strict
// decoding makes a byte outside ASCII raise here instead of going out in a request.
Ref fragment(const std::string& s) {
  return pyrt::check(PyUnicode_DecodeASCII(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// --- port modes -----------------------------------------------------------------------------------

// ifm values 0 to 3; any other value stays the plain integer.
Ref map_mode(PyObject* value) {
  // Accepts an integer as well as its text form. Text that is no number raises ValueError, which
  // surfaces inside the parse_reply_of of get_port_mode.
  Ref number = pyrt::check(PyNumber_Long(value));
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(number, &overflow);
  // -1 is also a possible value, so only a pending exception marks a failure. A number too large
  // for long sets `overflow` without an exception and skips the switch.
  if (v == -1 && PyErr_Occurred()) throw pyrt::Error();
  PyObject* member = nullptr;
  if (!overflow) {
    switch (v) {
      case 0: member = PYRT_ID(INACTIVE); break;
      case 1: member = PYRT_ID(SIO_INPUT); break;
      case 2: member = PYRT_ID(SIO_OUTPUT); break;
      case 3: member = PYRT_ID(OPERATE); break;
      default: break;
    }
  }
  // The converted integer is returned, not the value as received: "7" comes back as 7.
  if (!member) return number;
  Ref modes = get(glob("DavaVodoriDadizi"), PYRT_ID(Mode));
  return get(modes, member);
}

// A port mode that the framework's enum knows answers activated(); an unmapped integer counts as
// not activated.
bool activated(PyObject* mode) {
  // A plain integer from map_mode has no such attribute. The optional lookup yields an empty Ref
  // for it instead of raising.
  Ref fn = pyrt::getattr_opt(mode, PYRT_ID(activated));
  if (!fn) return false;
  return pyrt::truthy(pyrt::call(fn));
}

Ref get_port_mode(Args& a) {
  PyObject *self = a.self(), *port = a[1];
  Ref stat = port_stat(self, port);
  Ref adr = join(port_path(port), "mode/getdata");
  Ref value = tlg_value(self, adr, stat);
  // Only the conversion runs inside parse_reply_of; the request is already done, so its own errors
  // do not pass through this handling.
  return parse_reply_of(self, [&] { return map_mode(value); });
}

Ref get_port_config(Args& a) {
  PyObject *self = a.self(), *port = a[1], *noLock = a[2];
  Ref mode = pyrt::call_method(self, PYRT_ID(getPortMode), port, noLock);
  Ref cfg = pyrt::dict();
  pyrt::setitem(cfg, "modeCQ", mode);
  // The mode is the only thing asked of the master. The other keys are still present, with None,
  // so that a caller can index them without a KeyError.
  for (const char* key : {"modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes"})
    pyrt::setitem(cfg, key, Py_None);
  return cfg;
}

// --- port count ------------------------------------------------------------------------------------

Ref repeated(PyObject* value, Py_ssize_t n) {
  // The slots of a new list are empty and PyList_SET_ITEM takes over a reference, hence one
  // Py_INCREF per slot. All slots share the same object, which suits the immutable 0 and None used
  // here. A negative n would make PyList_New fail, so the caller clamps it.
  Ref l = pyrt::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_INCREF(value);
    PyList_SET_ITEM(l.get(), i, value);
  }
  return l;
}

// A port the master does not have answers its mode request with a failed reply (DriverException):
// the first such port is the count.
Ref get_num_ports(Args& a) {
  // Probes ports by asking for their modes, counting from 0. If ports 0 to 3 answer and port 4 is
  // refused, the count is 4 and `modes` has four entries. The modes gathered on the way become the
  // port tables, so no port is asked twice.
  PyObject* self = a.self();
  constexpr Py_ssize_t kMaxPorts = 16;
  Ref modes = pyrt::list();
  Ref count;
  for (Py_ssize_t port = 0; port < kMaxPorts; ++port) {
    Ref p = pyrt::integer(port);
    // The raw C API call leaves a failure as the pending Python error, which can then be
    // inspected: a refusal is the normal end of this loop, not an exception to pass on.
    PyObject* r = PyObject_CallMethodObjArgs(self, PYRT_ID(getPortMode), p.get(), nullptr);
    if (!r) {
      // a failed reply ends the count; one that does not fit is the master's fault
      if (!pending_is_util(PYRT_ID(DriverException)) || pending_is_unexpected_reply()) throw pyrt::Error();
      // The refusal has served its purpose; the Python calls that follow must not run with an
      // exception still set.
      PyErr_Clear();
      count = p;
      break;
    }
    Ref mode = Ref::steal(r);
    pyrt::append(modes, mode);
  }
  if (!count) count = get(self, PYRT_ID(numPorts));
  Ref address = get(self, PYRT_ID(address));
  log(host_logger(), PYRT_ID(debug), "%s: %s ports detected", address, count);
  // Zero means that already port 0 was refused. Raising here comes before any attribute is set, so
  // the tables of an earlier probe stay as they were.
  Ref zero = pyrt::integer(0);
  if (pyrt::equal(count, zero)) {
    Ref cls = util(PYRT_ID(MasterMalfunctionException));
    Ref exc = pyrt::call(cls, self);
    pyrt::raise_object(exc);
  }
  // The status and inspection level lists are rebuilt only when the count changes. A repeated
  // probe with the same count keeps what they hold.
  Ref current = get(self, PYRT_ID(numPorts));
  if (!pyrt::equal(current, count)) {
    const Py_ssize_t n = PyLong_AsSsize_t(count);
    if (n == -1 && PyErr_Occurred()) throw pyrt::Error();
    pyrt::setattr(self, PYRT_ID(numPorts), count);
    pyrt::setattr(self, PYRT_ID(_status), repeated(zero, n < 0 ? 0 : n));
    pyrt::setattr(self, PYRT_ID(_inspLevels), repeated(Py_None, n < 0 ? 0 : n));
  }
  // Position i in both lists is port i; get_devices relies on this to turn flags back into port
  // numbers. A mode that stayed a plain integer gives False.
  Ref flags = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(modes.get()); ++i)
    pyrt::append(flags, pyrt::boolean(activated(PyList_GET_ITEM(modes.get(), i))));
  pyrt::setattr(self, PYRT_ID(_portModes), modes);
  pyrt::setattr(self, PYRT_ID(_portsActivated), flags);
  return {};
}

// --- device identification ------------------------------------------------------------------------

bool is_ident_stop(PyObject* index) {
  Ref i16 = pyrt::integer(16), i18 = pyrt::integer(18);
  return pyrt::equal(index, i16) || pyrt::equal(index, i18);
}

// The content without NUL bytes, as UTF-8 text.
Ref ident_text(PyObject* raw) {
  // The length is passed explicitly because the content itself is a NUL. Every NUL goes, not just
  // trailing padding: b"ifm\0\0" becomes "ifm". Bytes that are not valid UTF-8 raise, inside the
  // same try block of port_ident as the read.
  Ref nul = pyrt::check(PyBytes_FromStringAndSize("\0", 1));
  Ref empty = pyrt::check(PyBytes_FromStringAndSize("", 0));
  Ref clean = pyrt::call_method(raw, PYRT_ID(replace), nul, empty);
  Ref enc = pyrt::str("utf-8");
  return pyrt::call_method(clean, PYRT_ID(decode), enc);
}

// Reads the identification texts of one port into a dict of name to text, or None for an index
// that could not be read. An empty dict means that the port is not activated or that no index gave
// any content. The mode is asked afresh rather than taken from the `_portModes` table.
Ref port_ident(PyObject* self, PyObject* port, PyObject* indexes, PyObject* logger, PyObject* zoru) {
  Ref result = pyrt::dict();
  Ref mode = pyrt::call_method(self, PYRT_ID(getPortMode), port);
  if (!activated(mode)) return result;
  // Serves as a flag: it stays False until a read returns non-empty bytes, then keeps those bytes.
  // Content made up of NULs still counts, although its text is empty.
  Ref valid = pyrt::boolean(false);
  Ref it = pyrt::check(PyObject_GetIter(indexes));
  while (PyObject* item = PyIter_Next(it)) {
    Ref index = Ref::steal(item);
    Ref var = pyrt::call_method(zoru, PYRT_ID(_getIndexVar), index);
    // An index for which the host object has no variable is skipped without a request and leaves
    // no entry.
    if (!pyrt::truthy(var)) continue;
    Ref core = glob("DavaVodoriDadizi");
    Ref name = pyrt::call_method(core, PYRT_ID(getIdentName), index, var);
    Ref value;
    try {
      log(logger, PYRT_ID(rw), "reading index %s", index);
      Ref stat = port_stat(self, port);
      Ref zero = pyrt::integer(0);
      Ref raw = pyrt::call_method(self, PYRT_ID(read), port, index, zero, stat, zoru);
      if (!pyrt::truthy(valid)) valid = raw;
      value = ident_text(raw);
    } catch (pyrt::Error&) {
      // Only ordinary errors cost no more than this index; anything else leaves the method at
      // once.
      if (!pyrt::ordinary_error_pending()) throw;
      // Takes the exception out of the interpreter first, since describing and logging it call
      // into Python again.
      Ref exc = fetch_exception();
      Ref what = describe(exc);
      Ref address = get(self, PYRT_ID(address));
      log(host_logger(), PYRT_ID(debug), "%s, port %s: read device info index %s: %s", address, Ref::borrow(port),
          index, what);
      // without a vendor or product name the rest of the port is not worth asking
      if (is_ident_stop(index)) break;
      // Any other index that fails is kept as None and the loop goes on. With 16 read, 17 failed
      // and 18 failed, the result holds the text of 16 and None for 17, and the later indexes are
      // not asked.
      value = pyrt::none();
    }
    pyrt::setitem(result, name, value);
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart.
  if (PyErr_Occurred()) throw pyrt::Error();
  // A dict holding nothing but None is replaced by an empty one, which get_devices takes as a
  // failed read.
  if (!pyrt::truthy(valid)) return pyrt::dict();
  return result;
}

Ref get_device_info(Args& a) {
  PyObject *self = a.self(), *ports = a[1], *identIndexes = a[2], *logger_arg = a[3];
  Ref checkports = pyrt::call_method(self, PYRT_ID(_parsePorts), ports);
  Ref zoru = host();
  Ref logger = pyrt::truthy(logger_arg) ? Ref::borrow(logger_arg) : get(zoru, PYRT_ID(_logger));
  Ref indexes;
  {
    // Finds out whether one index or several were given by trying to iterate; the iterator itself
    // is thrown away. The object must allow repeated iteration, because port_ident walks it again
    // for each port.
    PyObject* it = PyObject_GetIter(identIndexes);
    if (it) {
      Py_DECREF(it);
      indexes = Ref::borrow(identIndexes);
    } else {
      // TypeError is the sign of a single index, which is then wrapped in a list. Other errors go
      // on to the caller.
      if (!pyrt::clear_ordinary_error(PyExc_TypeError)) throw pyrt::Error();
      indexes = pyrt::list();
      pyrt::append(indexes, identIndexes);
    }
  }
  Ref infos = pyrt::list();
  Ref it = pyrt::check(PyObject_GetIter(checkports));
  while (PyObject* item = PyIter_Next(it)) {
    Ref port = Ref::steal(item);
    pyrt::append(infos, port_ident(self, port, indexes, logger, zoru));
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  // The shape follows the argument: a single port number gives its dict directly, while a list
  // with one port gives a list with one dict.
  if (PyList_GET_SIZE(infos.get()) == 1 && !PyList_Check(ports)) return Ref::borrow(PyList_GET_ITEM(infos.get(), 0));
  return infos;
}

Ref get_devices(Args& a) {
  PyObject *self = a.self(), *options_arg = a[3];
  // None becomes an empty dict so that the `get` for the indexes below works without a special
  // case.
  Ref options = options_arg == Py_None ? pyrt::dict() : Ref::borrow(options_arg);
  Ref activated_ports = get(self, PYRT_ID(_portsActivated));
  Ref scan = pyrt::list();
  {
    Ref it = pyrt::check(PyObject_GetIter(activated_ports));
    Py_ssize_t i = 0;
    while (PyObject* item = PyIter_Next(it)) {
      Ref flag = Ref::steal(item);
      if (pyrt::truthy(flag)) pyrt::append(scan, pyrt::integer(i));
      // Counts inactive ports too, because i is the port number: flags True, False, True give
      // ports 0 and 2.
      ++i;
    }
    if (PyErr_Occurred()) throw pyrt::Error();
  }
  Ref key = pyrt::str("identIndexes");
  // The end of a range is excluded, so the default covers indexes 16 to 24.
  Ref dflt = pyrt::check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "ii", 16, 25));
  Ref indexes = pyrt::call_method(options, PYRT_ID(get), key, dflt);
  Ref address = get(self, PYRT_ID(address));
  log(host_logger(), PYRT_ID(debug), "%s: read device infos", address);
  Ref found = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scan.get()); ++i) {
    Ref port = Ref::borrow(PyList_GET_ITEM(scan.get(), i));
    // The port is passed as a plain number, not in a list, so the answer is the dict itself.
    Ref info = pyrt::call_method(self, PYRT_ID(getDeviceInfo), port, indexes);
    if (!pyrt::truthy(info)) {
      log(host_logger(), PYRT_ID(warning), "%s port %s: failed to read device.", address, port);
      continue;
    }
    // The master information must have been read by now; the Ethernet driver's connect does that
    // before it probes the ports. The product name taken from it is the master's, not the
    // device's.
    Ref master_info = get(self, PYRT_ID(_masterInfo));
    Ref name_key = pyrt::str("Product Name");
    Ref name = pyrt::getitem(master_info, name_key);
    Ref page = pyrt::call_method(self, PYRT_ID(readPage1), port);
    Ref zero = pyrt::integer(0);
    // The page comes back in a sequence even for one port; element 0 belongs to the port asked.
    Ref page1 = pyrt::getitem(page, zero);
    Ref vid_key = pyrt::str("Vendor ID"), did_key = pyrt::str("Device ID");
    Ref vendorId = pyrt::getitem(page1, vid_key);
    Ref deviceId = pyrt::getitem(page1, did_key);
    Ref entry = pyrt::tuple(self, address, port, name, name, info, vendorId, deviceId);
    Ref vn = pyrt::str("vendorName"), pn = pyrt::str("productName"), fw = pyrt::str("firmwareRevision");
    // The numeric IDs stand in for names that have no entry, for example after port_ident stopped
    // at one of them. An entry that is present but None is logged as None. These three values
    // serve the log line alone.
    Ref shown_vendor = pyrt::call_method(info, PYRT_ID(get), vn, vendorId);
    Ref shown_product = pyrt::call_method(info, PYRT_ID(get), pn, deviceId);
    Ref shown_fw = pyrt::call_method(info, PYRT_ID(get), fw);
    log(host_logger(), PYRT_ID(debug), "%s port %s: device found: %s %s (%s)", address, port, shown_vendor,
        shown_product, shown_fw);
    pyrt::append(found, entry);
  }
  return found;
}

// --- ISDU and process data ------------------------------------------------------------------------

Ref read(Args& a) {
  // For index 16 and subindex 0 the request data is "index":16,"subindex":0. The device content
  // arrives as hex text, so "69666d" is returned as b"ifm".
  PyObject *self = a.self(), *port = a[1], *index = a[2], *subIdx = a[3];
  Ref stat = stat_or_port(self, port, a[4]);
  std::string frag = "\"index\":" + decimal(index) + ",\"subindex\":" + decimal(subIdx);
  Ref adr = join(device_path(port), "iolreadacyclic");
  Ref value = tlg_value(self, adr, stat, fragment(frag));
  return parse_reply_of(self, [&] { return bytes_from_hex(value); });
}

Ref write(Args& a) {
  PyObject *self = a.self(), *port = a[1], *index = a[2], *subIdx = a[3], *data = a[4];
  Ref stat = stat_or_port(self, port, a[5]);
  // The bytes travel as hex text in quotes: 0x01 0x10 is sent as "0110".
  std::string frag = "\"index\":" + decimal(index) + ",\"subindex\":" + decimal(subIdx) + ",\"value\":\"" +
                     hex_of(data) + "\"";
  Ref adr = join(device_path(port), "iolwriteacyclic");
  tlg(self, adr, stat, fragment(frag));
  // The constant 0 reports success; a failure shows only as an exception from the request.
  return pyrt::integer(0);
}

Ref read_pd_at(PyObject* self, PyObject* port, PyObject* stat, PyObject* which) {
  // Checked before the path is built, so a wrong argument gives a clear TypeError and no request
  // is sent.
  if (!PyUnicode_Check(which))
    pyrt::raise(PyExc_TypeError, "data point must be str, not %.200s", pyrt::type_name(which));
  Ref path = device_path(port);
  // "pdin" leads to the port's device path followed by pdin/getdata, "pdout" to the same with
  // pdout. Unlike read and write, the statistics view is handed on as given, without falling back
  // to the port's own.
  Ref point = pyrt::check(PyUnicode_Concat(path, which));
  Ref adr = join(point, "/getdata");
  Ref value = tlg_value(self, adr, stat);
  return parse_reply_of(self, [&] { return bytes_from_hex(value); });
}

Ref read_pd_raw(Args& a) { return read_pd_at(a.self(), a[1], a[2], a[3]); }

Ref read_process_data(Args& a) {
  Ref which = pyrt::str("pdin");
  return pyrt::call_method(a.self(), PYRT_ID(_readProcessData), a[1], a[2], which);
}

Ref get_write_process_data(Args& a) {
  // Reads back the output data through the same method as the input; only the data point differs.
  Ref which = pyrt::str("pdout");
  return pyrt::call_method(a.self(), PYRT_ID(_readProcessData), a[1], a[2], which);
}

Ref write_process_data(Args& a) {
  PyObject *self = a.self(), *ports = a[1], *pdOut = a[2], *stat = a[3];
  // The member is called newvalue here, whereas the acyclic write uses value.
  std::string frag = "\"newvalue\":\"" + hex_of(pdOut) + "\"";
  Ref adr = join(device_path(ports), "pdout/setdata");
  tlg(self, adr, stat, fragment(frag));
  return pyrt::integer(0);
}

// The input as it was before the output is written; no write when the read fails.
Ref transfer_process_data(Args& a) {
  PyObject *self = a.self(), *ports = a[1], *pdOut = a[2], *stat = a[3];
  // Two separate requests, so the input may change between them. If the write raises, the input
  // already read is not returned.
  Ref pdIn = pyrt::call_method(self, PYRT_ID(readProcessData), ports, stat);
  pyrt::call_method(self, PYRT_ID(writeProcessData), ports, pdOut, stat);
  return pdIn;
}

// Status 0 (no device) and 3 (device lost) mean the device is gone.
Ref get_lost_device_info(Args& a) {
  PyObject *self = a.self(), *port = a[1];
  Ref stat = port_stat(self, port);
  Ref adr = join(device_path(port), "status/getdata");
  Ref value = tlg_value(self, adr, stat);
  // The conversion makes the comparison below work for a status sent as text too.
  Ref status = parse_reply_of(self, [&] { return pyrt::check(PyNumber_Long(value)); });
  Ref zero = pyrt::integer(0), three = pyrt::integer(3);
  return pyrt::boolean(pyrt::equal(status, zero) || pyrt::equal(status, three));
}

// --- the request hook and its two readers ---------------------------------------------------------

Ref get_tlg_value(Args& a) {
  // Peels one layer: from a reply {"data": {"value": 3}}, `_getTlgData` takes {"value": 3} and
  // this method takes 3. The lookup is inside parse_reply_of, the request is not.
  Ref data = pyrt::call_method(a.self(), PYRT_ID(_getTlgData), a[1], a[2], a[3], a[4], a[5], a[6]);
  return parse_reply_of(a.self(), [&] { return pyrt::getitem(data, PYRT_ID(value)); });
}

Ref get_tlg_data(Args& a) {
  Ref reply = pyrt::call_method(a.self(), PYRT_ID(_getTlg), a[1], a[2], a[3], a[4], a[5], a[6]);
  return parse_reply_of(a.self(), [&] { return pyrt::getitem(reply, PYRT_ID(data)); });
}

Ref get_tree(Args& a) {
  Ref adr = pyrt::str("gettree");
  // The address names no port, so the caller supplies the statistics view. None fills the data
  // position, which keeps the last two arguments in their places.
  return pyrt::call_method(a.self(), PYRT_ID(_getTlgData), adr, a[2], Py_None, a[3], a[4]);
}

// --- identity -------------------------------------------------------------------------------------

Ref repr(Args& a) {
  PyObject* self = a.self();
  Ref value;
  // An object that is not valid is shown as the text "invalid", with none of its other attributes
  // touched.
  if (pyrt::truthy(pyrt::call_method(self, PYRT_ID(isValid)))) {
    // Making the text can therefore send a request, and raise, when no master information has been
    // read yet.
    if (!pyrt::truthy(get(self, PYRT_ID(_masterInfo)))) pyrt::call_method(self, PYRT_ID(getMasterInfo));
    Ref port_info = basedrv::mode_texts(get(self, PYRT_ID(_portModes)));
    using support::undef;
    value = pyrt::dict();
    pyrt::setitem(value, "address", get(self, PYRT_ID(address)));
    pyrt::setitem(value, "driverInfo", undef(pyrt::call_method(self, PYRT_ID(getDriverInfo))));
    pyrt::setitem(value, "masterInfo", undef(get(self, PYRT_ID(_masterInfo))));
    pyrt::setitem(value, "portInfo", undef(port_info));
    pyrt::setitem(value, "connected", pyrt::call_method(self, PYRT_ID(connected)));
  } else {
    value = pyrt::str("invalid");
  }
  return basedrv::json_text("DavaVodoriDadizi", value);
}

Ref min_event_check_period(Args&) { return pyrt::integer(0); }

// Argument 0 is the port itself: these two address helpers are called without an object.
Ref dev_adr(Args& a) { return device_path(a[0]); }
Ref port_adr(Args& a) { return port_path(a[0]); }

// --- the command set ------------------------------------------------------------------------------

Ref commands_init(Args& a) {
  // Runs the initialiser of IpCommands by hand, so the new command object has to be passed
  // explicitly, followed by the master that it serves.
  Ref core = glob("DavaVodoriDadizi");
  Ref ip = get(core, PYRT_ID(IpCommands));
  Ref init = get(ip, PYRT_ID(__init__));
  pyrt::call(init, a[0], a[1]);
  return {};
}

// Ties the Python method names to the bodies above. The entries with abstract_body have no
// implementation at this level; the Ethernet driver registers its own `_getTlg`, and the
// operations here reach it because they call by attribute name.
KESTRINE_BODIES = {
    {"IfmMasterDriver.getPortMode", get_port_mode},
    {"IfmMasterDriver.getPortConfig", get_port_config},
    {"IfmMasterDriver.setPortConfig", abstract_body},
    {"IfmMasterDriver.getDevices", get_devices},
    {"IfmMasterDriver.getDeviceInfo", get_device_info},
    {"IfmMasterDriver.read", read},
    {"IfmMasterDriver.write", write},
    {"IfmMasterDriver.readProcessData", read_process_data},
    {"IfmMasterDriver.writeProcessData", write_process_data},
    {"IfmMasterDriver.transferProcessData", transfer_process_data},
    {"IfmMasterDriver.getWriteProcessData", get_write_process_data},
    {"IfmMasterDriver.getLostDeviceInfo", get_lost_device_info},
    {"IfmMasterDriver._getNumPorts", get_num_ports},
    {"IfmMasterDriver._activatePorts", empty_body},
    {"IfmMasterDriver._readProcessData", read_pd_raw},
    {"IfmMasterDriver._getTree", get_tree},
    {"IfmMasterDriver._getTlgValue", get_tlg_value, "Request data and return value data"},
    {"IfmMasterDriver._getTlgData", get_tlg_data, "Request data and return data content"},
    {"IfmMasterDriver._getTlg", abstract_body, "Request data and return result"},
    {"IfmMasterDriver.__repr__", repr, "Returns the object data in JSON format"},
    {"IfmMasterDriver.getMinEventCheckPeriod", min_event_check_period},
    {"IfmMasterDriver._getDevAdr", dev_adr},
    {"IfmMasterDriver._getPortAdr", port_adr},
    {"IfmMasterDriver.IfmMasterCommands.__init__", commands_init},
};

}  // namespace
}  // namespace kestrine
