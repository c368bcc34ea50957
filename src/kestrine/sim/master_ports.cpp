// The simulated master's device list, device and master information and port configuration,
// with the validation check a configured port applies to the simulated device on it.
#include <cstdio>

#include "kestrine/sim/master_common.hpp"

namespace kestrine::sim {
namespace {

// getDevices(self, maxNum=0, ports=None, options=None)
Ref ports_get_devices(Args& a) {
  PyObject* self = a.self();
  PyObject* ports = a[2];
  // An unplugged master gives an empty list before any option is read or any port is activated.
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(pluggedin)))) return pyrt::list();

  // Without options an empty dictionary stands in, so each lookup below falls back to its default.
  Ref options = a[3] == Py_None ? pyrt::dict() : Ref::borrow(a[3]);
  auto option = [&](const char* key, PyObject* def) {
    Ref k = pyrt::str(key);
    return pyrt::call_method(options, PYRT_ID(get), k, def);
  };
  Ref only_connected = option("onlyConnected", Py_None);
  Ref only_active = option("onlyActive", Py_True);
  Ref ident_indexes = option("identIndexes", Py_None);
  Ref new_port = option("newPort", Py_False);
  Ref on = pyrt::str("on"), off = pyrt::str("off"), operate = pyrt::str("operate");
  Ref activate = option("activatePorts", on);
  Ref mode_name = option("portMode", operate);
  // The mode name is converted up front, so a name that fromStr refuses fails the call even when
  // no port would be activated.
  Ref mode = pyrt::call_method(pyrt::getattr(SIM_GLOBAL(DavaVodoriDadizi), PYRT_ID(Mode)), PYRT_ID(fromStr), mode_name);

  Ref address = pyrt::getattr(self, PYRT_ID(address));
  Ref product_name = pyrt::getattr(self, PYRT_ID(productName));
  Ref product_code = pyrt::getattr(self, PYRT_ID(productCode));

  // Asks for a place for a new device instead of a list of devices. A free port gives one entry of
  // five members, without identification, vendor or device ID, and no port is activated. A given
  // port that already holds a device falls through to the normal listing below.
  if (pyrt::truthy(new_port)) {
    bool free_port = ports == Py_None;
    if (!free_port) free_port = !contains(pyrt::call_method(self, PYRT_ID(getSimDevicePorts)), ports);
    if (free_port) {
      Ref port;
      if (ports == Py_None) {
        port = pyrt::call_method(self, PYRT_ID(getSimNewPort));
        // every port of the master is taken
        if (compare(port, pyrt::getattr(self, PYRT_ID(numPorts)), Py_GE)) return pyrt::list();
      } else {
        port = Ref::borrow(ports);
      }
      Ref entry = pyrt::tuple(self, address, port, product_name, product_code);
      Ref result = pyrt::list();
      pyrt::append(result, entry);
      return result;
    }
  }

  // Only the exact text "off" prevents activation; any other value of activatePorts counts as on.
  if (!compare(activate, off, Py_EQ)) {
    Ref selected = pyrt::call_method(self, PYRT_ID(_parsePorts), ports);
    Ref seq = pyrt::check(PySequence_List(selected));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
      Ref port = Ref::borrow(PyList_GET_ITEM(seq.get(), i));
      // Ports already activated keep their configuration. The others get only the port and the
      // mode, so the remaining parameters of setPortConfig take their defaults: 32 bytes each way,
      // NO_CHECK, and zero for vid and did, which replace what was stored for that port.
      Ref current = pyrt::call_method(self, PYRT_ID(getPortMode), port);
      if (!pyrt::truthy(pyrt::call_method(current, PYRT_ID(activated))))
        pyrt::call_method(self, PYRT_ID(setPortConfig), port, mode);
    }
  }

  // Tuples and arrays select several ports here as they do in the activation above.
  Ref lookup = Ref::borrow(ports);
  // None and a single port number are passed on as they are; a tuple such as (0, 2) becomes the
  // list [0, 2].
  if (ports != Py_None && !PyList_Check(ports)) {
    Ref array_type = pyrt::getattr(SIM_GLOBAL(array), PYRT_ID(array));
    if (PyTuple_Check(ports) || pyrt::is_instance(ports, array_type)) lookup = pyrt::check(PySequence_List(ports));
  }
  Ref devices = pyrt::call_method(self, PYRT_ID(getSimDevices), lookup, only_connected, only_active, Py_False);
  Ref seq = pyrt::check(PySequence_List(devices));
  Ref result = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
    Ref dev = Ref::borrow(PyList_GET_ITEM(seq.get(), i));
    if (drivers_unset(dev)) continue;  // all ports, unfiltered: no device there yet
    Ref drv = pyrt::getattr(dev, PYRT_ID(_simdrv));
    Ref port = pyrt::getattr(drv, PYRT_ID(port));
    Ref ident = pyrt::call_method(dev, PYRT_ID(_readDeviceIdentification), ident_indexes);
    Ref vid = pyrt::getattr(drv, PYRT_ID(vendorId));
    Ref did = pyrt::getattr(drv, PYRT_ID(deviceId));
    // The first five members match the entry for a free port; the last three exist only when a
    // device was found, so the length of an entry tells the two apart.
    Ref entry = pyrt::tuple(self, address, port, product_name, product_code, ident, vid, did);
    pyrt::append(result, entry);
  }
  return result;
}

// getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None)
Ref ports_get_device_info(Args& a) {
  // Gives one entry per selected port in the order of _parsePorts. A port without a device, or one
  // still waiting for its drivers, holds its place with an empty dictionary, so positions in the
  // result match the selected ports.
  PyObject* self = a.self();
  PyObject* ports = a[1];
  Ref selected = pyrt::call_method(self, PYRT_ID(_parsePorts), ports);
  Ref seq = pyrt::check(PySequence_List(selected));
  Ref result = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
    Ref port = Ref::borrow(PyList_GET_ITEM(seq.get(), i));
    Ref devices = pyrt::getattr(self, PYRT_ID(_simDevices));
    Ref info;
    if (contains(devices, port) && !port_waits_for_drivers(self, port)) {
      Ref dev = pyrt::getitem(devices, port);
      Ref drv = pyrt::getattr(dev, PYRT_ID(_dev));
      info = pyrt::call_method(drv, PYRT_ID(getDeviceInfo), a[2]);
    } else {
      info = pyrt::dict();
    }
    pyrt::append(result, info);
  }
  // A single result is unwrapped unless the caller passed a list: port 3 gives the dictionary
  // itself, [3] gives a list with one dictionary. The test is for a list only, so the tuple (3,)
  // is unwrapped too.
  if (PyList_GET_SIZE(result.get()) == 1 && !PyList_Check(ports)) return Ref::borrow(PyList_GET_ITEM(result.get(), 0));
  return result;
}

// Any attribute that cannot be read fails the whole call. For an ordinary error _getInfo then
// shows the message in place of this dictionary.
Ref ports_get_master_info(Args& a) {
  PyObject* self = a.self();
  Ref info = pyrt::dict();
  auto put = [&](const char* key, pyrt::Borrowed value) { pyrt::setitem(info, key, value); };
  put("Address", pyrt::getattr(self, PYRT_ID(address)));
  put("Name", pyrt::getattr(self, PYRT_ID(name)));
  put("Vendor ID", pyrt::getattr(self, PYRT_ID(vendorId)));
  put("Device ID", pyrt::getattr(self, PYRT_ID(deviceId)));
  put("Vendor", pyrt::getattr(self, PYRT_ID(vendor)));
  put("Product Name", pyrt::getattr(self, PYRT_ID(productName)));
  Ref base = pyrt::getattr(self, PYRT_ID(baseDrv));
  put("Firmware Version", pyrt::call_method(base, PYRT_ID(getDriverVersion)));
  put("Product Code", pyrt::getattr(self, PYRT_ID(productCode)));
  put("Serial Number", pyrt::getattr(self, PYRT_ID(serial)));
  put("Number Of Ports", pyrt::getattr(self, PYRT_ID(numPorts)));
  put("Event Mode", pyrt::getattr(self, PYRT_ID(_masterEventMode)));
  return info;
}

// getPortMode(self, port)
Ref ports_get_port_mode(Args& a) {
  PyObject* self = a.self();
  check_port_range(self, a[1]);
  Ref mode_cls = pyrt::getattr(SIM_GLOBAL(DavaVodoriDadizi), PYRT_ID(Mode));
  Ref entry = item(pyrt::getattr(self, PYRT_ID(_cfgPortMode)), a[1]);
  // setPortConfig stores the mode just as it was given, so an entry may be a Mode member or a
  // plain number. A member is returned unchanged; anything else is converted through its integer
  // value.
  if (Py_TYPE(entry.get()) == reinterpret_cast<PyTypeObject*>(mode_cls.get())) return entry;
  Ref value = to_int(entry);
  return pyrt::call(mode_cls, value);
}

// "1.1" for IOL_11 (0x11): the value's two hexadecimal digits with a point between them.
Ref revision_text(pyrt::Borrowed value) {
  // The precision pads to two digits, so hex[1] always exists: 0x10 gives "10" and then "1.0",
  // while 1 gives "01" and then "0.1". A larger value keeps all its further digits after the
  // point, so 0x100 reads "1.00". The buffer holds the 16 digits of the largest value with room to
  // spare.
  long long v = as_ll(to_int(value));
  char hex[32];
  std::snprintf(hex, sizeof hex, "%.2llX", v);
  // at least two digits: the first, a point, the rest
  std::string text(1, hex[0]);
  text += '.';
  text += hex + 1;
  return pyrt::str(text);
}

// getPortConfig(self, port)
Ref ports_get_port_config(Args& a) {
  PyObject* self = a.self();
  Ref port = to_int(a[1]);
  Ref zero = small_int(0);
  // A port out of range gives an empty dictionary here, whereas getPortMode and setPortConfig
  // leave it to check_port_range.
  if (compare(port, pyrt::getattr(self, PYRT_ID(numPorts)), Py_GE) || compare(port, zero, Py_LT)) return pyrt::dict();
  auto entry = [&](PyObject* name) { return item(pyrt::getattr(self, name), port); };
  Ref insp = entry(PYRT_ID(_cfgInspLevel));
  Ref vid = entry(PYRT_ID(_cfgVid));
  Ref did = entry(PYRT_ID(_cfgDid));
  // Reading the configuration also writes: the stored inspection level and IDs are passed to the
  // cache, just as setPortConfig does at its end.
  pyrt::call_method(self, PYRT_ID(_setCachedInspLevel), port, insp, vid, did);
  Ref cfg = pyrt::dict();
  // This is the raw stored entry, not converted to a Mode member as in getPortMode.
  pyrt::setitem(cfg, "modeCQ", entry(PYRT_ID(_cfgPortMode)));
  pyrt::setitem(cfg, "modeDIO", entry(PYRT_ID(_cfgDioMode)));
  pyrt::setitem(cfg, "iolRev", revision_text(entry(PYRT_ID(_cfgIolRev))));
  pyrt::setitem(cfg, "DS", entry(PYRT_ID(_cfgDsMode)));
  pyrt::setitem(cfg, "inspLevel", insp);
  pyrt::setitem(cfg, "vid", vid);
  pyrt::setitem(cfg, "did", did);
  pyrt::setitem(cfg, "inBytes", entry(PYRT_ID(_cfgPdInBytes)));
  pyrt::setitem(cfg, "outBytes", entry(PYRT_ID(_cfgPdOutBytes)));
  return cfg;
}

// setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DISABLED,
//               iolVer=IOL_11, inspLevel=NO_CHECK, vid=0, did=0, lastPort=True)
Ref ports_set_port_config(Args& a) {
  PyObject* self = a.self();
  Ref port = to_int(a[1]);
  check_port_range(self, port);
  PyObject* pin_cq = a[2];
  PyObject* pin_dio = a[3];
  PyObject* in_bytes = a[4];
  PyObject* out_bytes = a[5];
  PyObject* ds_cfg = a[6];
  PyObject* iol_ver = a[7];
  // An explicit None keeps the port's stored value for the inspection level and the two IDs. They
  // are resolved before the check, so it judges the combination that will be in force: with a
  // stored vid of 10, passing None and did 5 checks 10 and 5.
  Ref insp = a[8] == Py_None ? item(pyrt::getattr(self, PYRT_ID(_cfgInspLevel)), port) : Ref::borrow(a[8]);
  Ref vid = a[9] == Py_None ? item(pyrt::getattr(self, PYRT_ID(_cfgVid)), port) : Ref::borrow(a[9]);
  Ref did = a[10] == Py_None ? item(pyrt::getattr(self, PYRT_ID(_cfgDid)), port) : Ref::borrow(a[10]);

  // Must come before the first store: if the check raises, the port keeps its old configuration
  // whole.
  pyrt::call_method(self, PYRT_ID(checkValidationCfg), insp, vid, did);
  Ref zero = small_int(0);
  // Taken before the tables change, as the comparison further down needs the state the port had
  // under its old mode.
  const bool old_iol = compare(pyrt::call_method(self, PYRT_ID(hasIolink), port), zero, Py_GT);

  // None leaves the stored entry as it is, so a caller can change some settings and keep the
  // others.
  auto store = [&](PyObject* name, PyObject* value) {
    if (value == Py_None) return;
    pyrt::setitem(pyrt::getattr(self, name), port, value);
  };
  store(PYRT_ID(_cfgDsMode), ds_cfg);
  store(PYRT_ID(_cfgIolRev), iol_ver);
  store(PYRT_ID(_cfgInspLevel), insp);
  store(PYRT_ID(_cfgVid), vid);
  store(PYRT_ID(_cfgDid), did);
  store(PYRT_ID(_cfgDioMode), pin_dio);
  if (pin_cq != Py_None) {
    // Worked out before either table is written, so a mode that _hasIolink refuses leaves
    // _cfgPortMode and _iolMode in step with each other.
    Ref iol = pyrt::call_method(self, PYRT_ID(_hasIolink), pin_cq);
    store(PYRT_ID(_cfgPortMode), pin_cq);
    store(PYRT_ID(_iolMode), iol);
  }
  store(PYRT_ID(_cfgPdInBytes), in_bytes);
  store(PYRT_ID(_cfgPdOutBytes), out_bytes);

  Ref no_check = dd_member("InspectionLevel", "NO_CHECK");
  // The device is compared only when inspection is on and this call takes the port from no IO-Link
  // to IO-Link. A port that already had it gets new IDs without an event from here.
  if (!compare(insp, no_check, Py_EQ) && !old_iol &&
      compare(pyrt::call_method(self, PYRT_ID(hasIolink), port), zero, Py_GT)) {
    Ref drv = pyrt::call_method(self, PYRT_ID(_getSimDrv), port);
    const bool ruz = pyrt::truthy(pyrt::call_method(self, PYRT_ID(_useRuzEvents)));
    long code = 0;
    // The vendor ID is compared first, and a mismatch there hides one in the device ID, so at most
    // one event is raised. For a device with IDs 10 and 5, a configuration of 11 and 6 gives
    // 0x1802 (67 in RUZ mode), and 10 and 6 gives 0x1803 (68).
    if (!compare(vid, pyrt::getattr(drv, PYRT_ID(vendorId)), Py_EQ))
      code = ruz ? 67 : 0x1802;
    else if (!compare(did, pyrt::getattr(drv, PYRT_ID(deviceId)), Py_EQ))
      code = ruz ? 68 : 0x1803;
    if (code) {
      Ref error = kestrine_member("EventType", "ERROR");
      Ref appeared = kestrine_member("EventMode", "APPEARED");
      // No source is passed, so triggerEvent uses its default MASTER and also runs the event
      // mode's rule on the _wrongDevice and _lostDevice tables. The configuration is already
      // stored by now, and a mismatch does not undo it.
      pyrt::call_method(self, PYRT_ID(triggerEvent), port, small_int(code), error, appeared);
    }
  }
  // Comes last and gets the resolved values, so the cache never receives a None that only meant to
  // keep the old setting.
  pyrt::call_method(self, PYRT_ID(_setCachedInspLevel), port, insp, vid, did);
  return {};
}

KESTRINE_BODIES = {
    {"SimMasterCore.getDevices", master_body<ports_get_devices>},
    {"SimMasterCore.getDeviceInfo", master_body<ports_get_device_info>},
    {"SimMasterCore.getMasterInfo", master_body<ports_get_master_info>},
    {"SimMasterCore.getPortMode", master_body<ports_get_port_mode>},
    {"SimMasterCore.getPortConfig", master_body<ports_get_port_config>},
    {"SimMasterCore.setPortConfig", master_body<ports_set_port_config>},
};

}  // namespace
}  // namespace kestrine::sim
