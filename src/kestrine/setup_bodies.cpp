// Bodies that exist from the first import on: the static type queries that tie base, master and
// device driver classes together (the global statistics asks the device-driver classes for their
// names at import), the driver enums' methods, the command sets (one is made at import) and the
// empty hooks.
#include "kestrine/table.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;

// --- type queries ---------------------------------------------------------------------------------

template <Lit S>
Ref text(Args&) {
  static PyObject* const s = pyrt::intern(S.s);
  return Ref::borrow(s);
}

// A class of the module, looked up when the query runs (by a key made once: the statistics ask a
// master for its driver name at every exchange).
template <Lit S>
Ref klass(Args&) {
  static PyObject* const key = pyrt::intern(S.s);
  return g_module->global(key);
}

// The driver name of the base driver class `S`.
template <Lit S>
Ref name_of(Args& a) {
  Ref cls = klass<S>(a);
  return pyrt::call_method(cls, PYRT_ID(driverName));
}

// Kestrine.driverName (class method): the driver name of the class's base driver type.
Ref device_driver_name(Args& a) {
  Ref base = pyrt::call_method(a[0], PYRT_ID(getBaseDriverType));
  return pyrt::call_method(base, PYRT_ID(driverName));
}

KESTRINE_BODIES = {
    {"DoriDeruRivido.driverName", abstract_body},
    {"DoriDeruRivido.getMasterDriverType", abstract_body},
    {"DavaVodoriDadizi.driverName", abstract_body},
    {"DavaVodoriDadizi.getBaseDriverType", abstract_body},
    {"DavaVodoriDadizi.getDriverType", abstract_body},
    {"Kestrine.driverName", device_driver_name},
    {"Kestrine.getBaseDriverType", abstract_body},
    {"Kestrine.getMasterDriverType", abstract_body},

    {"SimBaseDriver.driverName", text<"Sim">},
    {"SimBaseDriver.getMasterDriverType", klass<"SimMasterDriver">},
    {"SimMasterCore.getBaseDriverType", klass<"SimBaseDriver">},
    {"SimMasterCore.getDriverType", klass<"Sim">},
    {"SimMasterCore.driverName", name_of<"SimBaseDriver">},
    {"BaseMaster.driverName", text<"Base">},
    {"SimCore.getBaseDriverType", klass<"SimBaseDriver">},
    {"SimCore.getMasterDriverType", klass<"SimMasterDriver">},

    {"RuzIpBaseDriver.driverName", text<"RUZ-IP">},
    {"RuzIpBaseDriver.getMasterDriverType", klass<"RuzIpMasterDriver">},
    {"RuzIpMasterDriver.driverName", name_of<"RuzIpBaseDriver">},
    {"RuzIpMasterDriver.getBaseDriverType", klass<"RuzIpBaseDriver">},
    {"RuzIpMasterDriver.getDriverType", klass<"RuzIp">},
    {"BalluffMasterDriver.driverName", text<"Balluff">},
    {"RuzIp.getBaseDriverType", klass<"RuzIpBaseDriver">},
    {"RuzIp.getMasterDriverType", klass<"RuzIpMasterDriver">},

    {"IfmIpBaseDriver.driverName", text<"ifm-IP">, "Returns driver name"},
    {"IfmIpBaseDriver.getMasterDriverType", klass<"IfmIpMasterDriver">},
    {"IfmIpMasterDriver.driverName", name_of<"IfmIpBaseDriver">},
    {"IfmIpMasterDriver.getBaseDriverType", klass<"IfmIpBaseDriver">},
    {"IfmIpMasterDriver.getDriverType", klass<"IfmIp">},
    {"IfmIp.getBaseDriverType", klass<"IfmIpBaseDriver">},
    {"IfmIp.getMasterDriverType", klass<"IfmIpMasterDriver">},

    {"RuzUsbSerialBaseDriver.driverName", text<"RUZ-USB">},
    {"RuzUsbSerialBaseDriver.getMasterDriverType", klass<"RuzUsbSerialMasterDriver">},
    {"RuzUsbSerialMasterDriver.driverName", name_of<"RuzUsbSerialBaseDriver">},
    {"RuzUsbSerialMasterDriver.getBaseDriverType", klass<"RuzUsbSerialBaseDriver">},
    {"RuzUsbSerialMasterDriver.getDriverType", klass<"RuzUsbSerial">},
    {"RuzUsbSerial.getBaseDriverType", klass<"RuzUsbSerialBaseDriver">},
    {"RuzUsbSerial.getMasterDriverType", klass<"RuzUsbSerialMasterDriver">},

    {"IfmUsbSerialBaseDriver.driverName", text<"ifm-USB">},
    {"IfmUsbSerialBaseDriver.getMasterDriverType", klass<"IfmUsbSerialMasterDriver">},
    {"IfmUsbSerialMasterDriver.driverName", name_of<"IfmUsbSerialBaseDriver">},
    {"IfmUsbSerialMasterDriver.getBaseDriverType", klass<"IfmUsbSerialBaseDriver">},
    {"IfmUsbSerialMasterDriver.getDriverType", klass<"IfmUsbSerial">},
    {"IfmUsbSerial.getBaseDriverType", klass<"IfmUsbSerialBaseDriver">},
    {"IfmUsbSerial.getMasterDriverType", klass<"IfmUsbSerialMasterDriver">},
};

// --- empty hooks ----------------------------------------------------------------------------------

KESTRINE_BODIES = {
    {"DavaVodoriDadizi._checkRefreshConnection", empty_body},
    {"SimMasterCore.disableEventChecking", empty_body},
    {"SimMasterCore.enableEventChecking", empty_body},
    {"IfmCommDriver.__init__", empty_body},
    {"IfmMasterDriver._readPortModes", empty_body},
    {"IfmIpMasterDriver.disableEventChecking", empty_body},
    {"IfmIpMasterDriver.enableEventChecking", empty_body},
};

// --- driver enums ---------------------------------------------------------------------------------

// The member name: the text form of every driver enum member.
Ref drv_str(Args& a) { return pyrt::to_str(pyrt::getattr(a[0], PYRT_ID(name))); }

// format(value, spec) for a __format__ body: the spec is checked first, as int.__format__ does
// (the C API would take any other type for its own fault).
Ref format_as(PyObject* value, PyObject* spec) {
  if (!PyUnicode_Check(spec))
    pyrt::raise(PyExc_TypeError, "__format__() argument must be str, not %.50s",
                spec == Py_None ? "None" : pyrt::type_name(spec));
  return pyrt::check(PyObject_Format(value, spec));
}

// format() and f-strings give the member name too, laid out as the format string asks.
Ref drv_format(Args& a) {
  Ref s = pyrt::to_str(a[0]);
  return format_as(s, a[1]);
}

// The member of `cls` named name.upper(); any failure (not an interrupt) becomes ValueError "<Class> '<name>' not defined".
Ref lookup_upper(PyObject* cls, PyObject* name) {
  PyObject* up = PyObject_CallMethodNoArgs(name, PYRT_ID(upper));
  PyObject* member = up ? PyObject_GetItem(cls, up) : nullptr;
  Py_XDECREF(up);
  if (member) return Ref::steal(member);
  if (!pyrt::ordinary_error_pending()) throw pyrt::Error();  // Ctrl-C stays itself
  PyErr_Clear();
  Ref cname = pyrt::getattr(cls, PYRT_ID(__name__));
  pyrt::raise(PyExc_ValueError, "%U '%S' not defined", cname.get(), name);
}

Ref drv_from_str(Args& a) { return lookup_upper(a[0], a[1]); }

// IolVersion also takes the revision texts "1.0" and "1.1".
Ref iol_from_str(Args& a) {
  PyObject* name = a[1];
  if (PyUnicode_Check(name)) {
    for (const char* rev : {"1.0", "1.1"}) {
      if (PyUnicode_CompareWithASCIIString(name, rev) == 0) {
        Ref member = pyrt::str(rev[2] == '0' ? "IOL_10" : "IOL_11");
        return pyrt::call_method(a[0], PYRT_ID(fromStr), member.get());
      }
    }
  }
  return lookup_upper(a[0], name);
}

Ref mode_activated(Args& a) {
  long long v = pyrt::to_long(a[0]);
  return pyrt::boolean(v == 6 || v == 8);  // PREOPERATE, OPERATE
}

Ref ds_has_upload(Args& a) { return pyrt::boolean(pyrt::to_long(a[0]) & 1); }
Ref ds_has_up_or_download(Args& a) { return pyrt::boolean(pyrt::to_long(a[0]) & 3); }

Ref sensor_status_repr(Args& a) {
  switch (pyrt::to_long(a[0])) {
    case 0: return pyrt::str("connection lost");
    case 1: return pyrt::str("connected");
    case 2: return pyrt::str("preoperate");
    case 16: return pyrt::str("wrong sensor");
    default: return pyrt::str("unknown");
  }
}

// "PortCommand.OPERATE": messages show a port command by class and member name.
Ref port_command_str(Args& a) {
  Ref cls = pyrt::getattr(reinterpret_cast<PyObject*>(Py_TYPE(a[0])), PYRT_ID(__name__));
  Ref name = pyrt::getattr(a[0], PYRT_ID(_name_));
  // %S, not %U: `_name_` is whatever the object holds, not necessarily a str
  return pyrt::check(PyUnicode_FromFormat("%S.%S", cls.get(), name.get()));
}

// format() and f-strings still give the number: only the plain text form names the command.
Ref port_command_format(Args& a) {
  Ref value = pyrt::getattr(a[0], PYRT_ID(_value_));
  return format_as(value, a[1]);
}

KESTRINE_BODIES = {
    {"DrvEnum.__str__", drv_str},
    {"DrvEnum.__format__", drv_format},
    {"DrvEnum.fromStr", drv_from_str},
    {"DavaVodoriDadizi.Mode.activated", mode_activated},
    {"DavaVodoriDadizi.DataStorageCfg.hasUpload", ds_has_upload},
    {"DavaVodoriDadizi.DataStorageCfg.hasUpOrDownload", ds_has_up_or_download},
    {"DavaVodoriDadizi.IolVersion.fromStr", iol_from_str},
    {"RuzUsbSerialMasterDriver.SensorStatus.__repr__", sensor_status_repr, "returns the sensor status as string"},
    {"RuzUsbSerialMasterDriver.PortCommand.__str__", port_command_str},
    {"RuzUsbSerialMasterDriver.PortCommand.__format__", port_command_format},
};

// --- command sets ---------------------------------------------------------------------------------

// The commands are the object's public names (dir order), without the two reserved ones.
Ref commands_init(Args& a) {
  PyObject* self = a[0];
  pyrt::setattr(self, PYRT_ID(_master), a[1]);
  Ref names = pyrt::check(PyObject_Dir(self));
  Ref kept = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    PyObject* n = PyList_GET_ITEM(names.get(), i);
    if (!PyUnicode_Check(n)) {
      // a __dir__ of its own may list other objects: ask them as the text test would
      Ref underscore = pyrt::str("_");
      if (pyrt::truthy(pyrt::call_method(n, PYRT_ID(startswith), underscore.get()))) continue;
      Ref has = pyrt::str("has"), get_names = pyrt::str("getNames");
      if (pyrt::equal(n, has) || pyrt::equal(n, get_names)) continue;
      pyrt::append(kept, n);
      continue;
    }
    if (PyUnicode_GET_LENGTH(n) > 0 && PyUnicode_READ_CHAR(n, 0) == '_') continue;
    if (PyUnicode_CompareWithASCIIString(n, "has") == 0 || PyUnicode_CompareWithASCIIString(n, "getNames") == 0)
      continue;
    pyrt::append(kept, n);
  }
  pyrt::setattr(self, PYRT_ID(_commands), pyrt::check(PyList_AsTuple(kept)));
  return {};
}

Ref commands_has(Args& a) {
  Ref cmds = pyrt::getattr(a[0], PYRT_ID(_commands));
  int r = PySequence_Contains(cmds, a[1]);
  if (r < 0) throw pyrt::Error();
  // only exact text names count
  return pyrt::boolean(r && PyUnicode_Check(a[1]));
}

Ref commands_names(Args& a) { return pyrt::getattr(a[0], PYRT_ID(_commands)); }

// "<RUZ-IP master commands>": the driver name and a blank, or nothing without a master.
Ref commands_repr(Args& a) {
  Ref master = pyrt::getattr(a[0], PYRT_ID(_master));
  if (!pyrt::truthy(master)) return pyrt::str("<master commands>");
  Ref name = pyrt::call_method(master, PYRT_ID(driverName));
  Ref blank = pyrt::str(" ");
  Ref head = pyrt::check(PyNumber_Add(name, blank));
  return pyrt::check(PyUnicode_FromFormat("<%Smaster commands>", head.get()));
}

Ref ip_commands_blink(Args& a) {
  Ref master = pyrt::getattr(a[0], PYRT_ID(_master));
  Ref base = pyrt::getattr(master, PYRT_ID(baseDrv));
  Ref blink = pyrt::getattr(base, PYRT_ID(discoveryBlink));
  Ref address = pyrt::getattr(pyrt::getattr(a[0], PYRT_ID(_master)), PYRT_ID(address));
  pyrt::call(blink, address.get());
  return {};
}

KESTRINE_BODIES = {
    {"DavaVodoriDadizi.BaseCommands.__init__", commands_init},
    {"DavaVodoriDadizi.BaseCommands.has", commands_has},
    {"DavaVodoriDadizi.BaseCommands.getNames", commands_names},
    {"DavaVodoriDadizi.BaseCommands.__repr__", commands_repr},
    {"DavaVodoriDadizi.IpCommands.discoveryBlink", ip_commands_blink},
};

}  // namespace
}  // namespace kestrine
