// Port configuration of a RUZ master: the 32-byte record of telegrams 0x10 (get) and 0x0F (set),
// the C/Q and pin 2 codes of the port modes, the caches of the master driver, and the check that
// a device answers after a port was switched to IO-Link.
#include "kestrine/ruz/ruz_support.hpp"

namespace kestrine::ruz {
namespace {

namespace wr = wire::ruz;

// Looks the table up on the class at each call, not on self, so an attribute of the same name set
// on one driver instance has no effect on the code conversions here.
Ref map_of(PyObject* name) { return pyrt::getattr(klass("RuzIpBaseDriver"), name); }

// The entry is stored in place in the table that self already holds. The attribute itself is not
// rebound, so the table must exist before the first call.
void set_entry(PyObject* self, PyObject* table, PyObject* port, pyrt::Borrowed value) {
  Ref t = pyrt::getattr(self, table);
  pyrt::setitem(t, port, value);
}

// getPortConfig(self, port, noLock=False)
Ref get_port_config(Args& a) {
  // Reading has side effects: besides returning the record as a dict, the call refreshes the
  // cached mode and the cached inspection level of the port. noLock is handed on unchanged to the
  // exchange.
  PyObject* self = a.self();
  PyObject* port = a[1];
  const auto req = wr::request(wr::code::kGetPortConfig, byte_field(port, "port"));
  Ref text = hex_text(req);
  Ref stat = port_stat(self, port);
  Ref res = call_kw(self, PYRT_ID(_processRUZ), {text.get(), stat.get()},
                    {{PYRT_ID(retPort), Py_True}, {PYRT_ID(noLock), a[2]}});
  Three r = unpack3(res);
  // An answer of None becomes an empty view here instead of a TypeError, which leaves it to
  // decodePortConfig to accept or reject the data.
  ByteInput data(r.a, true);
  const auto cfg = wr::decodePortConfig(data.view());
  if (!cfg) raise_driver("Port not available");

  Ref cq = pyrt::integer(cfg->cq), detail = pyrt::integer(cfg->detail);
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  // The C/Q code alone does not settle the mode, because table entries may share a code and differ
  // only in their detail. Both go to _cqFromRaw; address and port are only needed there for its
  // log text.
  Ref mode = pyrt::call_method(self, PYRT_ID(_cqFromRaw), cq.get(), detail.get(), address.get(), port);
  set_entry(self, PYRT_ID(_portModes), port, mode);

  Ref dio = pyrt::none();
  Ref dioCode = pyrt::integer(cfg->dio);
  // The DIO table runs from mode to code, so the way back is a linear search for the value. The
  // first match wins; with no match modeDIO stays None and no error is raised.
  Ref dioMap = map_of(PYRT_ID(_modeDIOmap));
  Ref items = pyrt::call_method(dioMap, PYRT_ID(items));
  Ref it = pyrt::check(PyObject_GetIter(items));
  while (PyObject* item = PyIter_Next(it)) {
    Ref kv = Ref::steal(item);
    Ref v = pyrt::check(PySequence_GetItem(kv, 1));
    if (pyrt::equal(v, dioCode)) {
      dio = pyrt::check(PySequence_GetItem(kv, 0));
      break;
    }
  }
  // PyIter_Next returns null both at the end and on failure, so only the pending error tells a
  // finished search from a broken one.
  if (PyErr_Occurred()) throw pyrt::Error();

  Ref dcls = klass("DavaVodoriDadizi");
  Ref inspCls = pyrt::getattr(dcls, PYRT_ID(InspectionLevel));
  Ref dsCls = pyrt::getattr(dcls, PYRT_ID(DataStorageCfg));
  Ref insp = pyrt::call(inspCls, pyrt::integer(cfg->inspection));
  Ref vid = pyrt::integer(cfg->vendorId), did = pyrt::integer(cfg->deviceId);
  pyrt::call_method(self, PYRT_ID(_setCachedInspLevel), port, insp.get(), vid.get(), did.get());
  Ref ds = pyrt::call(dsCls, pyrt::integer(cfg->dataStorage));
  // The revision holds one digit per nibble: 0x11 gives '1', '.', '1', hence "1.1".
  // set_port_config turns the text back by dropping the dot and parsing base 16, so the two must
  // change together.
  char rev[4] = {"0123456789ABCDEF"[cfg->revision >> 4], '.', "0123456789ABCDEF"[cfg->revision & 15], 0};

  Ref d = pyrt::dict();
  // These keys are a contract inside the module: get_port_mode picks "modeCQ", and set_port_config
  // fills omitted arguments by the same names. Renaming one here breaks those lookups.
  pyrt::setitem(d, "modeCQ", mode);
  pyrt::setitem(d, "modeDIO", dio);
  pyrt::setitem(d, "iolRev", pyrt::str(rev));
  pyrt::setitem(d, "DS", ds);
  pyrt::setitem(d, "inspLevel", insp);
  pyrt::setitem(d, "vid", vid);
  pyrt::setitem(d, "did", did);
  pyrt::setitem(d, "inBytes", pyrt::integer(cfg->inBytes));
  pyrt::setitem(d, "outBytes", pyrt::integer(cfg->outBytes));
  return d;
}

// getPortMode(self, port, noLock=False)
Ref get_port_mode(Args& a) {
  // Costs a full getPortConfig exchange and has its cache updates too; an error raised for the
  // port passes through to the caller.
  Ref cfg = pyrt::call_method(a.self(), PYRT_ID(getPortConfig), a[1], a[2]);
  return pyrt::getitem(cfg, pyrt::str("modeCQ"));
}

// The value of an enum member's `value` as one record byte.
std::uint8_t value_byte(PyObject* member, const char* name) {
  // The member must have a `value` attribute; a plain int has none, so it fails here with an
  // AttributeError before any range check.
  Ref v = pyrt::getattr(member, PYRT_ID(value));
  return byte_field(v, name);
}

// _cqToRaw(pinCQ): (C/Q code, detail) of a port mode; (None, 0) for a mode without a code.
Ref cq_to_raw(Args& a) {
  // The mode is a[0] because this body and cq_from_raw take no self, unlike the others, whose port
  // is a[1]. A table value is either a bare code or a tuple that starts with code and detail.
  Ref map = map_of(PYRT_ID(_modeCQmap));
  Ref v = pyrt::call_method(map, PYRT_ID(get), a[0]);
  if (PyTuple_Check(v.get())) {
    Ref code = pyrt::check(PySequence_GetItem(v, 0));
    Ref detail = pyrt::check(PySequence_GetItem(v, 1));
    // A third tuple element is dropped on purpose: it carries no record data and only marks the
    // default mode that cq_from_raw falls back to.
    return pyrt::tuple(code, detail);
  }
  // A bare code gets detail 0. A mode absent from the table arrives here as None, which
  // set_port_config tests for before it sends anything.
  Ref zero = pyrt::integer(0);
  return pyrt::tuple(v, zero);
}

// _cqFromRaw(cqMode, detail, address, port): the port mode of a C/Q code and its detail.
Ref cq_from_raw(Args& a) {
  PyObject* cq = a[0];
  PyObject* detail = a[1];
  // Inverts the table by scanning it. A tuple entry needs code and detail to match, a bare entry
  // only the code, whatever the detail. The first full match ends the scan, so table order matters
  // where entries overlap.
  Ref map = map_of(PYRT_ID(_modeCQmap));
  Ref items = pyrt::call_method(map, PYRT_ID(items));
  Ref it = pyrt::check(PyObject_GetIter(items));
  Ref found, dflt;
  bool matched = false;
  while (PyObject* item = PyIter_Next(it)) {
    Ref kv = Ref::steal(item);
    Ref key = pyrt::check(PySequence_GetItem(kv, 0));
    Ref v = pyrt::check(PySequence_GetItem(kv, 1));
    if (PyTuple_Check(v.get())) {
      Ref c0 = pyrt::check(PySequence_GetItem(v, 0));
      const bool sameCode = pyrt::equal(c0, cq);
      // Remembered but not returned yet, since a later entry may still match the detail exactly.
      // If several entries of three or more elements share the code, the last one scanned is the
      // default.
      if (sameCode && PyTuple_GET_SIZE(v.get()) >= 3) dflt = key;  // assumed for an unknown detail
      if (sameCode) {
        Ref d1 = pyrt::check(PySequence_GetItem(v, 1));
        if (pyrt::equal(d1, detail)) {
          found = key;
          matched = true;
          break;
        }
      }
    } else if (pyrt::equal(v, cq)) {
      found = key;
      matched = true;
      break;
    }
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  // A table key of None does count as a match and ends the scan, but it names no mode, so it is
  // handled below like an unknown code.
  if (matched && found.get() != Py_None) return found;
  Ref logger = host_logger();
  if (dflt) {
    Ref name = pyrt::getattr(dflt, PYRT_ID(name));
    log(logger, PYRT_ID(warning), "%s, port %s: unknown port mode detail: %s,%s. Assuming mode %s", a[2], a[3], cq,
        detail, name);
    return dflt;
  }
  log(logger, PYRT_ID(warning), "%s, port %s: unknown port mode: %s,%s", a[2], a[3], cq, detail);
  // An unknown code yields a member of Mode instead of an exception, so reading a port with an
  // unfamiliar setting still succeeds.
  return driver_enum(PYRT_ID(Mode), PYRT_ID(UNKNOWN));
}

// setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DISABLED,
//               iolVer=IOL_11, inspLevel=NO_CHECK, vid=0, did=0, lastPort=True, noLock=False)
Ref set_port_config(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Ref pinCQ = Ref::borrow(a[2]), pinDIO = Ref::borrow(a[3]);
  Ref inBytes = Ref::borrow(a[4]), outBytes = Ref::borrow(a[5]);
  Ref dsCfg = Ref::borrow(a[6]), iolVer = Ref::borrow(a[7]), inspLevel = Ref::borrow(a[8]);
  Ref vid = Ref::borrow(a[9]), did = Ref::borrow(a[10]);
  PyObject* lastPort = a[11];
  PyObject* noLock = a[12];

  // what is not given comes from the master's current record, read once
  Ref cur;
  // pinDIO is not in this list because it has its own fallback below. Each argument passed to
  // fill, and iolVer, must be listed: cur stays null when none of them is None, and fill would
  // then index a null reference.
  for (PyObject* v : {pinCQ.get(), inBytes.get(), outBytes.get(), dsCfg.get(), iolVer.get(), inspLevel.get(), vid.get(),
                      did.get()}) {
    if (v == Py_None) {
      cur = pyrt::call_method(self, PYRT_ID(getPortConfig), port, noLock);
      break;
    }
  }
  std::uint8_t revision = 0;
  if (iolVer.get() == Py_None) {
    // "1.1" -> 0x11
    Ref rev = pyrt::getitem(cur, pyrt::str("iolRev"));
    Ref digits = pyrt::call_method(rev, PYRT_ID(replace), pyrt::str(".").get(), pyrt::str("").get());
    Ref sixteen = pyrt::integer(16);
    Ref v = pyrt::call(reinterpret_cast<PyObject*>(&PyLong_Type), digits, sixteen);
    revision = byte_field(v, "iolVer");
  } else {
    // A given version is the raw record byte itself, for instance 0x11 for 1.1, not the dotted
    // text that getPortConfig returns.
    Ref v = pyrt::check(PyNumber_Long(iolVer));
    revision = byte_field(v, "iolVer");
  }
  // An omitted pin 2 mode means INPUT; the mode currently set on the master is not carried over.
  if (pinDIO.get() == Py_None) pinDIO = driver_enum(PYRT_ID(DioMode), PYRT_ID(INPUT));
  auto fill = [&](Ref& v, const char* key) {
    if (v.get() == Py_None) v = pyrt::getitem(cur, pyrt::str(key));
  };
  fill(pinCQ, "modeCQ");
  fill(inBytes, "inBytes");
  fill(outBytes, "outBytes");
  fill(dsCfg, "DS");
  fill(inspLevel, "inspLevel");
  fill(vid, "vid");
  fill(did, "did");

  // Runs after the gaps are filled, so the check sees the combination that will be sent, including
  // values taken from the current record.
  pyrt::call_method(self, PYRT_ID(checkValidationCfg), inspLevel.get(), vid.get(), did.get());

  Ref raw = pyrt::call_method(self, PYRT_ID(_cqToRaw), pinCQ.get());
  Ref cqCode = pyrt::check(PySequence_GetItem(raw, 0));
  Ref detail = pyrt::check(PySequence_GetItem(raw, 1));
  Ref dioMap = map_of(PYRT_ID(_modeDIOmap));
  Ref dioCode = pyrt::call_method(dioMap, PYRT_ID(get), pinDIO.get());
  // Both codes are tested before the record is built, so a mode without a code raises an error
  // that names the mode and nothing reaches the master.
  if (cqCode.get() == Py_None) pyrt::raise(PyExc_TypeError, "port mode %R has no C/Q code", pinCQ.get());
  if (dioCode.get() == Py_None) pyrt::raise(PyExc_TypeError, "pin 2 mode %R has no DIO code", pinDIO.get());

  wr::PortConfig cfg;
  cfg.port = byte_field(port, "port");
  cfg.detail = byte_field(detail, "C/Q detail");
  // The limits follow the width of the fields: 15 for four bits, 0xFFFF for a two-byte vendor ID
  // and 0xFFFFFF for a three-byte device ID. A larger value raises instead of being cut off.
  cfg.cq = static_cast<std::uint8_t>(field(cqCode, "C/Q code", 15));
  cfg.dio = static_cast<std::uint8_t>(field(dioCode, "DIO code", 15));
  cfg.revision = revision;
  cfg.dataStorage = value_byte(dsCfg, "dsCfg");
  cfg.inspection = value_byte(inspLevel, "inspLevel");
  cfg.vendorId = static_cast<std::uint32_t>(field(vid, "vid", 0xFFFF));
  cfg.deviceId = static_cast<std::uint32_t>(field(did, "did", 0xFFFFFF));
  cfg.inBytes = byte_field(inBytes, "inBytes");
  cfg.outBytes = byte_field(outBytes, "outBytes");
  const auto req = wr::setPortConfig(cfg);
  if (!req) pyrt::raise(PyExc_ValueError, "port configuration does not fit its record");

  Ref text = hex_text(*req);
  Ref stat = port_stat(self, port);
  Ref err = pyrt::str("Failed to set port mode.");
  // Done before the exchange, so the remembered output state is dropped even when the request then
  // fails.
  forget_pd_out_written(self, cfg.port);
  call_kw(self, PYRT_ID(_processRUZ), {text.get(), stat.get()}, {{PYRT_ID(errStr), err.get()}, {PYRT_ID(noLock), noLock}});

  // the caches follow only what the master confirmed
  Ref activated = pyrt::call_method(pinCQ, PYRT_ID(activated));
  const bool isActive = pyrt::truthy(activated);
  set_entry(self, PYRT_ID(_portModes), port, pinCQ);
  set_entry(self, PYRT_ID(_portsActivated), port, pyrt::boolean(isActive));
  pyrt::call_method(self, PYRT_ID(_setCachedInspLevel), port, inspLevel.get(), vid.get(), did.get());

  // A caller that sets several ports can pass lastPort as false for all but the last, and so wait
  // once rather than after each port.
  if (!pyrt::truthy(lastPort)) return {};
  Ref repeatsObj = pyrt::getattr(self, PYRT_ID(_checkDevSetPortRepeats));
  long repeats = 0;
  if (!small_int(repeatsObj, repeats)) repeats = static_cast<long>(field(repeatsObj, "_checkDevSetPortRepeats", 0x7FFFFFFF));
  // With a mode that is not activated, or with the check turned off by a count of 0 or less, no
  // device is polled and a fixed pause takes its place.
  if (!isActive || repeats <= 0) {
    pause(0.7);
    return {};
  }
  // wait for the device to answer in its new mode
  Ref sixteen = pyrt::integer(16);
  // Each try starts with a pause, so 3 repeats take at least about 1 second if none succeeds. An
  // empty answer counts as not ready and leads to the next try.
  for (long i = 0; i < repeats; ++i) {
    pause(0.333);
    try {
      Ref r = call_kw(self, PYRT_ID(read), {port, sixteen.get()}, {{PYRT_ID(noLock), noLock}});
      if (pyrt::truthy(r)) break;
    } catch (pyrt::Error&) {
      Ref exc = mcore::fetch_exception();
      // Only an IOLinkException is taken as "not ready yet"; anything else is raised again and
      // ends the wait.
      if (!is_util_error(exc, PYRT_ID(IOLinkException))) pyrt::raise_object(exc);
      // Only a failure on the final try is logged, and it does not raise: the configuration was
      // already accepted and the caches keep it.
      if (i == repeats - 1) {
        Ref what = mcore::describe(exc);
        Ref address = pyrt::getattr(self, PYRT_ID(address));
        Ref logger = host_logger();
        log(logger, PYRT_ID(warning), "%s, port %s: set port mode failed reading device: %s", address, port, what);
      }
    }
  }
  return {};
}

// _readPortModes(self): every port's configured mode into the caches; True when one is in OPERATE.
Ref read_port_modes(Args& a) {
  PyObject* self = a.self();
  Ref num = pyrt::getattr(self, PYRT_ID(numPorts));
  Ref idx = pyrt::check(PyNumber_Index(num));
  // -1 is also the error return of PyLong_AsSsize_t, hence the second test for a pending error.
  const Py_ssize_t n = PyLong_AsSsize_t(idx);
  if (n == -1 && PyErr_Occurred()) throw pyrt::Error();
  Ref operate = driver_enum(PYRT_ID(Mode), PYRT_ID(OPERATE));
  bool any = false;
  for (Py_ssize_t p = 0; p < n; ++p) {
    Ref port = pyrt::integer(p);
    // An exception for one port ends the loop; the entries of the ports before it stay updated.
    Ref mode = pyrt::call_method(self, PYRT_ID(getPortMode), port.get());
    set_entry(self, PYRT_ID(_portModes), port, mode);
    // Activated means exactly OPERATE here, while set_port_config asks the mode's own activated()
    // method.
    const bool op = pyrt::equal(mode, operate);
    set_entry(self, PYRT_ID(_portsActivated), port, pyrt::boolean(op));
    any = any || op;
  }
  return pyrt::boolean(any);
}

// Binds the bodies to Python method names. They call one another through these names on self, not
// as C++ functions, so a name or argument order changed here must also change at those calls.
KESTRINE_BODIES = {
    {"RuzMasterDriver.getPortConfig", get_port_config},
    {"RuzMasterDriver.getPortMode", get_port_mode},
    {"RuzMasterDriver.setPortConfig", set_port_config},
    {"RuzMasterDriver._readPortModes", read_port_modes},
    {"RuzMasterDriver._cqToRaw", cq_to_raw},
    {"RuzMasterDriver._cqFromRaw", cq_from_raw},
};

}  // namespace
}  // namespace kestrine::ruz
