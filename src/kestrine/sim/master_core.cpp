// The simulated IO-Link master: construction, the per-port state every other operation works on,
// the port count, plugging the master in and out, connecting and disconnecting.
#include <cstdio>

#include "kestrine/framework/life.hpp"
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/sim/master_common.hpp"

namespace kestrine::sim {
namespace {

// The IO-Link vendor ID simulated masters report.
constexpr long kSimVendorId = 1898;
constexpr long kMaxPorts = 1024;

// The per-port lists, in the order a new port's entries are appended.
const char* const kPortLists[] = {
    "_iolMode",   "_cfgPortMode",   "_cfgDioMode",    "_cfgDsMode",   "_cfgIolRev", "_cfgInspLevel",
    "_cfgVid",    "_cfgDid",        "_cfgPdInBytes",  "_cfgPdOutBytes", "_dataStorage", "_inspLevels",
    "events",     "eventCounters",  "pdStatus",       "pdIndex",
};

// The entry of a new port in list `name`; every port gets its own pdStatus lists.
Ref new_port_entry(std::string_view name) {
  if (name == "_iolMode" || name == "pdIndex") return small_int(-1);
  if (name == "_cfgPortMode") return dd_member("Mode", "INACTIVE");
  if (name == "_cfgDioMode") return dd_member("DioMode", "INPUT");
  if (name == "_cfgDsMode") return dd_member("DataStorageCfg", "DISABLED");
  if (name == "_cfgIolRev") return dd_member("IolVersion", "IOL_11");
  if (name == "_cfgInspLevel") return dd_member("InspectionLevel", "NO_CHECK");
  if (name == "_cfgVid" || name == "_cfgDid" || name == "eventCounters") return small_int(0);
  if (name == "_cfgPdInBytes" || name == "_cfgPdOutBytes") return small_int(32);
  if (name == "pdStatus") {
    Ref flags = pyrt::list();
    pyrt::append(flags, Py_True);
    Ref st = pyrt::list();
    pyrt::append(st, Py_False);
    pyrt::append(st, flags);
    pyrt::append(st, Py_True);
    return st;
  }
  return pyrt::none();  // _dataStorage, _inspLevels, events
}

// --- construction ---------------------------------------------------------------------------------

// __init__(self, baseDrv, address=None, options=None, connect=False, numPorts=16, masterEventMode="RUZ")
Ref core_init(Args& a) {
  PyObject* self = a.self();
  PyObject* base = a[1];
  PyObject* address = a[2];
  PyObject* options = a[3];
  PyObject* connect = a[4];
  PyObject* num_ports = a[5];
  PyObject* mode = a[6];

  pyrt::call_method(self, PYRT_ID(checkMasterEventMode), mode);
  Ref dd_init = pyrt::getattr(SIM_GLOBAL(DavaVodoriDadizi), PYRT_ID(__init__));
  pyrt::call(dd_init, self, base, address, options, connect);
  if (address == Py_None) return {};  // the bare object of the placeholder master

  if (!pyrt::truthy(address)) fail("DeruvozaException", "Missing simulation master address.");
  if (!PyUnicode_Check(address)) fail("DeruvozaException", "Simulation master address has to be a string.");

  pyrt::setattr(self, PYRT_ID(_valid), Py_True);
  pyrt::setattr(self, PYRT_ID(_simDeviceDrivers), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_simDevices), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_masterEventMode), pyrt::call_method(mode, PYRT_ID(upper)));
  pyrt::setattr(self, PYRT_ID(numPorts), small_int(0));
  for (const char* name : kPortLists) pyrt::setattr(self, name, pyrt::list());
  pyrt::setattr(self, PYRT_ID(_pdStreamTimer), Py_None);
  pyrt::setattr(self, PYRT_ID(_pdStreamData), Py_None);
  // taken by the generator's tick and the stop command around "still streaming into this queue?"
  // and the put, so that no sample lands behind the end marker
  pyrt::setattr(self, PYRT_ID(_pdStreamLock), pyrt::call(pyrt::getattr(SIM_GLOBAL(threading), PYRT_ID(Lock))));
  pyrt::setattr(self, PYRT_ID(_wrongDevice), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_lostDevice), pyrt::dict());

  pyrt::call_method(self, PYRT_ID(setNumPorts), num_ports);

  pyrt::setattr(self, PYRT_ID(_pluggedin), Py_False);
  pyrt::setattr(self, PYRT_ID(name), pyrt::str("Simulation"));
  pyrt::setattr(self, PYRT_ID(mac), Py_None);
  pyrt::setattr(self, PYRT_ID(vendorId), small_int(kSimVendorId));
  pyrt::setattr(self, PYRT_ID(deviceId), small_int(1));
  pyrt::setattr(self, PYRT_ID(vendor), pyrt::str("Orvelle"));
  pyrt::setattr(self, PYRT_ID(productName), pyrt::str("Simulator"));
  pyrt::setattr(self, PYRT_ID(productCode), pyrt::str("Quillsey"));
  Ref masters = pyrt::getattr(base, PYRT_ID(_simMasterDrivers));
  char serial[32];
  std::snprintf(serial, sizeof serial, "%.8lld", static_cast<long long>(length(masters)) + 1);
  pyrt::setattr(self, PYRT_ID(serial), pyrt::str(serial));
  pyrt::setattr(self, PYRT_ID(commands), pyrt::getattr(SIM_GLOBAL(DavaVodoriDadizi), PYRT_ID(_emptyCommands)));

  log_info("Created simulation master \"%s\".", address);
  pyrt::call_method(self, PYRT_ID(plugin));
  if (pyrt::truthy(connect)) pyrt::call_method(self, PYRT_ID(connect), options);
  lifecycle::register_master(self, address);
  return {};
}

// setNumPorts(self, numPorts)
Ref core_set_num_ports(Args& a) {
  PyObject* self = a.self();
  Ref wanted = pyrt::check(PyNumber_Index(a[1]));
  long long n = as_ll(wanted);
  if (n > kMaxPorts) fail("DeruvozaException", "Max. number of ports exceeded (max. 1024)");
  if (n < 0) fail("DeruvozaException", "Invalid number of ports: %S", wanted.get());
  long long current = as_ll(pyrt::getattr(self, PYRT_ID(numPorts)));
  Ref collections = pyrt::getattr_opt(self, PYRT_ID(_eventCollections));
  const bool with_collections = collections && pyrt::truthy(collections);

  if (n > current) {
    for (const char* name : kPortLists) {
      Ref lst = pyrt::getattr(self, name);
      const bool own = std::string_view(name) == "pdStatus";  // mutable: one per port
      Ref entry = new_port_entry(name);
      for (long long i = current; i < n; ++i) {
        if (own && i > current) entry = new_port_entry(name);
        pyrt::call_method(lst, PYRT_ID(append), entry);
      }
    }
    if (with_collections)
      for (long long i = current; i < n; ++i) pyrt::call_method(collections, PYRT_ID(append), Py_None);
  } else if (n < current) {
    // The highest port that holds a simulated device must stay.
    Ref ports = snapshot_keys(pyrt::getattr(self, PYRT_ID(_simDeviceDrivers)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
      if (compare(PyList_GET_ITEM(ports.get(), i), wanted, Py_GE))
        fail("DeruvozaException", "Cannot remove connected ports. Please disconnect them first.");
    }
    for (const char* name : kPortLists) {
      Ref lst = pyrt::getattr(self, name);
      pyrt::check(PySequence_DelSlice(lst, static_cast<Py_ssize_t>(n), PY_SSIZE_T_MAX));
    }
    if (with_collections) pyrt::check(PySequence_DelSlice(collections, static_cast<Py_ssize_t>(n), PY_SSIZE_T_MAX));
  }
  pyrt::setattr(self, PYRT_ID(numPorts), wanted);
  return {};
}

// --- plug-in state --------------------------------------------------------------------------------

Ref core_plugin(Args& a) {
  PyObject* self = a.self();
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  if (!pyrt::truthy(pyrt::getattr(self, PYRT_ID(_valid)))) fail("DeruvozaException", "Simulation master is invalid.");
  if (pyrt::truthy(pyrt::call_method(self, PYRT_ID(pluggedin))))
    fail("DeruvozaException", "Simulation master \"%S\" already plugged in.", address.get());
  log_info("Attached simulation master \"%s\".", address);
  pyrt::setattr(self, PYRT_ID(_pluggedin), Py_True);
  return {};
}

Ref core_pluggedin(Args& a) { return pyrt::getattr(a.self(), PYRT_ID(_pluggedin)); }

// unplug(self, force=False)
Ref core_unplug(Args& a) {
  PyObject* self = a.self();
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(pluggedin))))
    fail("DeruvozaException", "Simulation master \"%S\" already unplugged.", address.get());
  if (!pyrt::truthy(a[1]) && pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected))))
    fail("DriverException", "Simulation master \"%S\" has active connection. Use force to unplug anyway.",
         address.get());
  log_info("Detached simulation master \"%s\".", address);
  pyrt::setattr(self, PYRT_ID(_pluggedin), Py_False);
  return {};
}

Ref core_has_connection_error(Args& a) {
  return pyrt::boolean(!pyrt::truthy(pyrt::call_method(a.self(), PYRT_ID(pluggedin))));
}

// Whether self.getSimDevicePorts is the master's own: found on the type as SimMasterCore's (one of
// our functions, never a Python function put on the class), with the ordinary attribute lookup,
// and not shadowed by an instance attribute.
bool own_device_ports(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject* name = PYRT_ID(getSimDevicePorts);
  PyObject* found = pyrt::compat::type_lookup(tp, name);
  if (!found || !(Py_IS_TYPE(found, &PyMethodDescr_Type) || pyrt::is_function(found))) return false;
  Ref core = SIM_GLOBAL(SimMasterCore);
  if (!PyType_Check(core.get()) || pyrt::compat::type_lookup(reinterpret_cast<PyTypeObject*>(core.get()), name) != found)
    return false;
  PyObject* dict = pyrt::compat::instance_dict(self);
  if (!dict) {
    if (PyErr_Occurred()) throw pyrt::Error();
    return true;
  }
  Ref owned = Ref::steal(dict);
  PyObject* v = PyDict_GetItemWithError(dict, name);
  if (!v && PyErr_Occurred()) throw pyrt::Error();
  return v == nullptr;
}

// `port in self.getSimDevicePorts()`, for a device whose drivers the host has set. The master's
// own list is the keys of `_simDevices`: asked of the dict itself, a request costs the same on
// every port instead of copying and scanning the keys. An override, a table that is not a plain
// dict or a port that does not hash is answered by the list itself.
bool has_sim_device(PyObject* self, PyObject* port) {
  if (own_device_ports(self)) {
    Ref devices = pyrt::getattr(self, PYRT_ID(_simDevices));
    if (PyDict_CheckExact(devices.get())) {
      int r = PyDict_Contains(devices, port);
      if (r >= 0) return r != 0 && !port_waits_for_drivers(self, port);
      if (!pyrt::clear_ordinary_error(PyExc_TypeError)) throw pyrt::Error();
    }
  }
  Ref ports = pyrt::call_method(self, PYRT_ID(getSimDevicePorts));
  return contains(ports, port) && !port_waits_for_drivers(self, port);
}

// hasIolink(self, port): -1 without a simulated device on the port, else the IO-Link state of its
// port mode.
Ref core_has_iolink(Args& a) {
  PyObject* self = a.self();
  if (!has_sim_device(self, a[1])) return small_int(-1);
  Ref mode = pyrt::call_method(self, PYRT_ID(getPortMode), a[1]);
  return pyrt::call_method(self, PYRT_ID(_hasIolink), mode);
}

// --- connection -----------------------------------------------------------------------------------

// connect(self, options=None, check=False, activatePorts=True)
Ref core_connect(Args& a) {
  PyObject* self = a.self();
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(pluggedin)))) fail_plain("SimNotPluggedinException");
  // A close of the base driver runs before or after the whole connect (nothing here waits for a
  // peer): it finds this master connected and registered, or the connect finds it closed.
  Ref base = pyrt::getattr(self, PYRT_ID(baseDrv));
  lifecycle::Hold ordered(base);
  life::refuse_unless_open(self);
  if (pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected)))) {
    Ref address = pyrt::getattr(self, PYRT_ID(address));
    fail("DriverException", "Master \"%S\" already connected.", address.get());
  }
  const double t0 = wall_seconds();
  Ref options = a[1] == Py_None ? pyrt::dict() : Ref::borrow(a[1]);
  pyrt::setattr(self, PYRT_ID(_connected), Py_True);
  Ref address;
  try {
    Ref on = pyrt::str("on"), off = pyrt::str("off");
    Ref activate = pyrt::call_method(options, PYRT_ID(get), pyrt::str("activatePorts"), on);
    if (!compare(activate, off, Py_EQ)) {
      Ref operate = pyrt::str("operate");
      Ref name = pyrt::call_method(options, PYRT_ID(get), pyrt::str("portMode"), operate);
      Ref mode = pyrt::call_method(pyrt::getattr(SIM_GLOBAL(DavaVodoriDadizi), PYRT_ID(Mode)), PYRT_ID(fromStr), name);
      Ref modes = pyrt::call_method(self, PYRT_ID(getPortModes), Py_None);
      Ref seq = pyrt::check(PySequence_List(modes));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
        Ref current = Ref::borrow(PyList_GET_ITEM(seq.get(), i));
        if (pyrt::truthy(pyrt::call_method(current, PYRT_ID(activated)))) continue;
        pyrt::call_method(self, PYRT_ID(setPortConfig), small_int(static_cast<long>(i)), mode);
      }
    }
    address = pyrt::getattr(self, PYRT_ID(address));
    support::add_active_master(self, address);
    Ref dt = pyrt::floating(wall_seconds() - t0);
    pyrt::call_method(self, PYRT_ID(_connectStat), dt);
    // a master whose event timer could not start is not left connected without polling
    if (!pyrt::truthy(a[2])) {
      master_lock::Guard lock(master_lock::thread_lock(self));
      pyrt::call_method(self, PYRT_ID(_setupEventTimer));
    }
  } catch (pyrt::Error&) {
    ErrorStash pending;
    PyObject_SetAttr(self, PYRT_ID(_connected), Py_False);
    PyErr_Clear();
    // a timer started before the error ticks on a master that is not connected: no disconnect
    // would ever stop it
    support::end_owned_timer(self, PYRT_ID(_eventTimer));
    if (address) support::take_back_active_master(self, address);
    pending.rethrow();
  }
  return {};
}

Ref core_connected(Args& a) { return pyrt::getattr(a.self(), PYRT_ID(_connected)); }

// disconnect(self, options=None, force=False, removeDriverOrigin=False)
Ref core_disconnect(Args& a) {
  PyObject* self = a.self();
  PyObject* options = a[1];
  PyObject* force = a[2];
  PyObject* origin = a[3];
  // after a close of the base driver that ran meanwhile, this master is disconnected already
  Ref base = pyrt::getattr(self, PYRT_ID(baseDrv));
  lifecycle::Hold ordered(base, self);
  if (!pyrt::truthy(origin) && !pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected)))) {
    Ref address = pyrt::getattr(self, PYRT_ID(address));
    fail("DriverException", "Master \"%S\" already disconnected.", address.get());
  }
  Ref disconnect_master = pyrt::getattr(SIM_GLOBAL(DavaVodoriDadizi), PYRT_ID(_disconnectMaster));
  // A refusal (devices still connected) must come before events and streaming are stopped.
  pyrt::call(disconnect_master, self, options, force, Py_False, Py_True);
  const bool for_good = pyrt::truthy(origin);
  life::MasterEnding ending(self);
  try {
    pyrt::call_method(self, PYRT_ID(_disconnectDefault), Py_None, options);
    pyrt::call(disconnect_master, self, options, force, origin);
  } catch (pyrt::Error&) {
    life::end_cut_short(self, for_good);
  }
  if (pyrt::truthy(pyrt::getattr(self, PYRT_ID(_connected)))) {
    // The registry no longer lists it (a removal went half way): the framework's step left it
    // alone, but its own disconnect ends it all the same, or nothing ever could.
    lifecycle::mark_disconnected(self);
  }
  // [-1] * numPorts, as the interpreter repeats a list
  Ref one = pyrt::list();
  pyrt::append(one, small_int(-1));
  Ref num = pyrt::getattr(self, PYRT_ID(numPorts));
  Ref iol = pyrt::check(PyNumber_Multiply(one, num));
  pyrt::setattr(self, PYRT_ID(_iolMode), iol);
  return {};
}

KESTRINE_BODIES = {
    {"SimMasterCore.__init__", core_init},
    {"SimMasterCore.setNumPorts", master_body<core_set_num_ports>},
    {"SimMasterCore.plugin", master_body<core_plugin>},
    {"SimMasterCore.pluggedin", core_pluggedin},
    {"SimMasterCore.unplug", master_body<core_unplug>},
    {"SimMasterCore.hasIolink", master_body<core_has_iolink>},
    {"SimMasterCore.connect", master_body<core_connect>},
    {"SimMasterCore.connected", core_connected},
    {"SimMasterCore.disconnect", master_body<core_disconnect>},
    {"SimMasterCore.hasConnectionError", core_has_connection_error},
};

}  // namespace
}  // namespace kestrine::sim
