// CommonDriverManager: the process-wide book of base drivers, masters, active masters, ports and
// connected devices.
//
// The tables are real dicts in the instance __dict__ (hosts and tests read them); operations that
// are defined in terms of other operations call them through the object, so subclasses and patches
// take part. The host object whose logger we write to is read from the class attribute `zoru` at
// each use.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "marrowby/common.hpp"
#include "pyrt/ending.hpp"
#include "marrowby/steps.hpp"

namespace marrowby {
namespace {

using pyrt::Args;
using pyrt::check;
using pyrt::Ref;

PyObject* g_manager_class = nullptr;  // CommonDriverManager, for the life of the process

Ref table(PyObject* self, PyObject* name) { return pyrt::getattr(self, name); }
#define TABLE(name) table(self, PYRT_ID(name))

// DriverException(fmt % (value,)); the exception class is looked up when a refusal happens.
[[noreturn]] void refuse(const char* fmt, pyrt::Borrowed value) {
  Ref f = pyrt::str(fmt);
  Ref args = pyrt::tuple(value);
  Ref text = check(PyUnicode_Format(f, args));
  pyrt::raise_with(g_module->global("DriverException"), text);
}
[[noreturn]] void refuse_text(PyObject* text) { pyrt::raise_with(g_module->global("DriverException"), text); }

[[noreturn]] void key_error(PyObject* key) { pyrt::raise_with(PyExc_KeyError, key); }

// The host object while logging is on, else an empty Ref. Nothing of a log line is computed when
// this is empty.
Ref log_host() {
  Ref zoru = pyrt::getattr(g_manager_class, PYRT_ID(zoru));
  if (zoru.get() == Py_None || !pyrt::truthy(zoru)) return {};
  return zoru;
}

// A log line never fails the operation it reports: the registry has changed by the time it is
// written. A host whose logger is not set up yet or writes to a full disk gets the error shown as
// unraisable; an interrupt (or what the host's signal handler raised in it) goes on.
template <class... A>
void debug(PyObject* zoru, const char* fmt, A... values) {
  try {
    Ref logger = pyrt::getattr(zoru, PYRT_ID(_logger));
    Ref f = pyrt::str(fmt);
    pyrt::call_method(logger, PYRT_ID(debug), f.get(), static_cast<PyObject*>(values)...);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    PyErr_WriteUnraisable(zoru);
  }
}

Ref driver_name(pyrt::Borrowed drv) { return pyrt::call_method(drv, PYRT_ID(driverName)); }
Ref base_type(pyrt::Borrowed drv) { return pyrt::call_method(drv, PYRT_ID(getBaseDriverType)); }

// The tables are instance attributes that a host or a test may replace: only exact dicts take the
// direct road below; anything else (a dict subclass with __missing__, a mapping) gets its own
// methods, as the Python code of the registry would.

// d[key], raising KeyError(key) with the key as its one argument when missing.
Ref item(pyrt::Borrowed d, pyrt::Borrowed key) {
  if (PyDict_CheckExact(d)) {
    Ref v = pyrt::dict_get(d, key);
    if (!v) key_error(key);
    return v;
  }
  return pyrt::getitem(d, key);
}

// d.pop(key), KeyError(key) when missing.
Ref pop(pyrt::Borrowed d, pyrt::Borrowed key) {
  if (PyDict_CheckExact(d)) {
    Ref v = pyrt::dict_get(d, key);
    if (!v) key_error(key);
    pyrt::check(PyDict_DelItem(d, key));
    return v;
  }
  return pyrt::call_method(d, PYRT_ID(pop), key);
}

// d.get(key), None when missing.
Ref get(pyrt::Borrowed d, pyrt::Borrowed key) {
  if (PyDict_CheckExact(d)) return pyrt::dict_get(d, key);
  Ref v = pyrt::call_method(d, PYRT_ID(get), key);
  return v.get() == Py_None ? Ref() : v;
}

bool has(pyrt::Borrowed d, pyrt::Borrowed key) {
  int r = PySequence_Contains(d, key);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

Ref values_list(pyrt::Borrowed d) {
  Ref values = pyrt::call_method(d, PYRT_ID(values));
  return check(PySequence_List(values));
}
Ref keys_list(pyrt::Borrowed d) { return check(PySequence_List(d)); }

// ---------------------------------------------------------------------------------------------
// Base drivers and host masters

Ref CDM_init(Args& a) {
  PyObject* self = a.self();
  for (const char* name : {"_drivers", "_addresses", "_masters", "_openAddresses", "_openMasters", "_ports",
                           "_zorumasters", "_openDevs"})
    pyrt::setattr(self, name, pyrt::dict());
  return {};
}

Ref CDM_checkBaseDriverActive(Args& a) {
  PyObject* self = a.self();
  return pyrt::boolean(has(TABLE(_drivers), a[1]));
}

Ref CDM_getBaseDrivers(Args& a) {
  PyObject* self = a.self();
  return pyrt::call_method(TABLE(_drivers), PYRT_ID(values));
}

Ref CDM_getBaseDriver(Args& a) {
  PyObject* self = a.self();
  Ref drv = get(TABLE(_drivers), a[1]);
  if (!drv) refuse("No driver registered for %s.", driver_name(a[1]));
  return drv;
}

Ref CDM_addBaseDriver(Args& a) {
  PyObject* self = a.self();
  PyObject* drv = a[1];
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(drv));
  Ref drivers = TABLE(_drivers);
  if (has(drivers, type)) refuse("Driver already registered: %s.", driver_name(drv));
  pyrt::setitem(drivers, type, drv);
  pyrt::setitem(TABLE(_addresses), type, pyrt::list());
  pyrt::setitem(TABLE(_openAddresses), type, pyrt::list());
  pyrt::setitem(TABLE(_zorumasters), type, pyrt::dict());
  if (Ref z = log_host()) debug(z, "Opened base driver \"%s\".", driver_name(drv));
  return {};
}

Ref CDM_getZoruMaster(Args& a) {
  PyObject* self = a.self();
  Ref masters = get(TABLE(_zorumasters), a[1]);
  if (!masters || !pyrt::truthy(masters)) return {};
  return get(masters, a[2]);
}

Ref CDM_getZoruMasters(Args& a) {
  PyObject* self = a.self();
  Ref out = pyrt::list();
  Ref kinds = values_list(TABLE(_zorumasters));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kinds.get()); ++i) {
    Ref ms = values_list(PyList_GET_ITEM(kinds.get(), i));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(ms.get()); ++k) pyrt::append(out, PyList_GET_ITEM(ms.get(), k));
  }
  return out;
}

struct FrontKey {
  Ref base_type;
  Ref address;
};

FrontKey front_key(PyObject* master) {
  Ref drv = pyrt::getattr(master, PYRT_ID(_master));
  Ref type = base_type(drv);
  Ref address = pyrt::getattr(master, PYRT_ID(address));
  return {type, address};
}

Ref CDM_addZoruMaster(Args& a) {
  PyObject* self = a.self();
  PyObject* master = a[1];
  FrontKey k = front_key(master);
  Ref known = pyrt::call_method(self, PYRT_ID(getZoruMaster), k.base_type.get(), k.address.get());
  if (pyrt::truthy(known)) refuse("Master already registered for %s.", k.address);
  pyrt::setitem(item(TABLE(_zorumasters), k.base_type), k.address, master);
  return {};
}

Ref CDM_removeZoruMaster(Args& a) {
  PyObject* self = a.self();
  FrontKey k = front_key(a[1]);
  Ref known = pyrt::call_method(self, PYRT_ID(getZoruMaster), k.base_type.get(), k.address.get());
  if (!pyrt::truthy(known)) refuse("No master registered for %s.", k.address);
  pop(item(TABLE(_zorumasters), k.base_type), k.address);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Connected devices

Ref CDM_addConnectedDev(Args& a) {
  PyObject* self = a.self();
  pyrt::setitem(TABLE(_openDevs), a[1], a[2]);
  return {};
}

Ref CDM_getConnectedDev(Args& a) {
  PyObject* self = a.self();
  return get(TABLE(_openDevs), a[1]);
}

Ref CDM_getConnectedDevs(Args& a) {
  PyObject* self = a.self();
  return values_list(TABLE(_openDevs));
}

Ref CDM_getConnectedDevPorts(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  Ref keys = keys_list(TABLE(_openDevs));
  if (address == Py_None || !pyrt::truthy(address)) return keys;
  Ref out = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    Ref first = check(PySequence_GetItem(key, 0));
    if (pyrt::equal(first, address)) pyrt::append(out, key);
  }
  return out;
}

Ref CDM_removeConnectedDev(Args& a) {
  PyObject* self = a.self();
  return pop(TABLE(_openDevs), a[1]);
}

// ---------------------------------------------------------------------------------------------
// Master drivers

Ref CDM_getDriverAddresses(Args& a) {
  PyObject* self = a.self();
  Ref l = get(TABLE(_addresses), a[1]);
  return l ? l : pyrt::list();
}

Ref CDM_getMasterAddresses(Args& a) {
  PyObject* self = a.self();
  return keys_list(TABLE(_masters));
}

Ref CDM_getMasterDrivers(Args& a) {
  PyObject* self = a.self();
  return values_list(TABLE(_masters));
}

Ref CDM_getMasterDriver(Args& a) {
  PyObject* self = a.self();
  Ref drv = get(TABLE(_masters), a[1]);
  if (!drv) refuse("No master registered for %s.", a[1]);
  return drv;
}

Ref CDM_checkMasterDriver(Args& a) {
  PyObject* self = a.self();
  return pyrt::boolean(has(TABLE(_masters), a[1]));
}

Ref CDM_addMasterDriver(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* drv = a[2];
  Ref masters = TABLE(_masters);
  if (has(masters, address)) refuse("Master already registered for %s.", address);
  Ref type = base_type(drv);
  append_to(item(TABLE(_addresses), type), address);
  pyrt::setitem(masters, address, drv);
  return {};
}

// list.remove(value), when the list holds it: a removal that raced another one finds it gone.
void remove_from(pyrt::Borrowed list, pyrt::Borrowed value) {
  if (has(list, value)) pyrt::call_method(list, PYRT_ID(remove), value);
}

// Whether d[key] is `value` still. A removal calls into its drivers (disconnects, closes) between
// its look-up and its table updates; another removal, a close or the master's own disconnect may
// have removed the entry meanwhile (or a new driver taken the key), and the end state is then the
// one asked for: the entry is not this removal's to take any more.
bool holds(pyrt::Borrowed d, pyrt::Borrowed key, pyrt::Borrowed value) {
  Ref now = get(d, key);
  return now && now.get() == value.get();
}

// A forced removal goes on past a step that failed after it unregistered what it had to (a lost
// master or device whose disconnect fails must not stay registered, or its kind could never be
// made again) and raises the first such failure once all is removed; an interrupt (not an
// Exception) wins over an ordinary failure. A step refused before it changed anything (the
// registry's own refusals) ends the removal at once, as every failure does without force.
class Removal {
 public:
  explicit Removal(bool forced) : forced_(forced) {}
  // `unregistered(exc)` tells, after `step` failed with `exc`, whether the step still did its
  // removal.
  template <class F, class P>
  void run(F&& step, P&& unregistered) {
    if (!forced_) return step();
    try {
      step();
    } catch (pyrt::Error&) {
      Ref exc = pyrt::take_error();
      if (!unregistered(exc)) pyrt::raise_object(exc);
      held_.keep(std::move(exc));
    }
  }
  void raise_first() { held_.finish(); }
  // An interrupt ends a removal of several masters after the one it met: the caller (a close)
  // ends the rest without their waits.
  bool interrupted() const { return held_.interrupted(); }

 private:
  bool forced_;
  pyrt::Ending held_;
};

// After a driver's disconnect failed with `exc`: whether the driver ended its connection all the
// same. A failure (a lost peer) ends it: local state goes whatever the peer does. A refusal (the
// library's DriverException itself, as the lock order gives it to an event callback whose call
// would wait for a disconnect or close that waits for it) comes before any change: a driver that
// still says connected after one stays registered, and the refusal is raised. An interrupt that
// came before the disconnect got that far (Ctrl-C while it waited for a running callback) leaves
// the driver connected, and registered for a later close; a driver that cannot tell counts as
// ended.
bool disconnect_ended(pyrt::Borrowed drv, const Ref& exc) {
  if (pyrt::is_ordinary_error(exc)) {
    Ref refusal = g_module->global("DriverException");
    if (reinterpret_cast<PyObject*>(Py_TYPE(exc.get())) != refusal.get()) return true;
  }
  // Asked again when a further interrupt meets the question (a host's driver's connected() may run
  // Python code), as an ending's step: taken for ended, the entry of a master that is still
  // connected would go, and no close could find it. The first interrupt is the error to report;
  // what met the question is dropped.
  bool ended = true;
  pyrt::Ending asked;
  asked.step([&] { ended = !pyrt::truthy(Ref(pyrt::call_method(drv, PYRT_ID(connected)))); });
  return ended;
}

// The master's own disconnect check, through the object where it has one, asked as the removal's
// (removeDriverOrigin): it refuses a removal from the master's own event callback (whose thread its
// disconnect would wait for) before anything changes, then marks the master and waits for a
// callback of another thread; a Ctrl-C in that wait leaves the rest of the removal to that thread.
void check_disconnect(pyrt::Borrowed drv, PyObject* force) {
  Ref check = pyrt::getattr_opt(drv, PYRT_ID(_disconnectMaster));
  if (!check || !PyCallable_Check(check)) return;
  pyrt::call(check, Py_None, force, Py_True, Py_True);
}

Ref CDM_removeMasterDriver(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* force = a[2];
  Ref drv = pyrt::call_method(self, PYRT_ID(getMasterDriver), address);
  const bool was_active = has(TABLE(_openMasters), address);
  Removal steps(pyrt::truthy(force));
  steps.run(
      [&] {
        // the active entry goes only while it is still this master's: the address may be the next
        // driver's master by now
        if (!pyrt::truthy(Ref(pyrt::call_method(drv, PYRT_ID(connected))))) return;
        Ref active = get(TABLE(_openMasters), address);
        if (!active || active.get() == drv.get()) pyrt::call_method(self, PYRT_ID(removeActiveMasterDriver), address, force);
      },
      [&](const Ref&) { return was_active && !has(TABLE(_openMasters), address); });
  if (!holds(TABLE(_masters), address, drv)) {
    steps.raise_first();
    return {};
  }
  pop(TABLE(_masters), address);
  if (Ref listed = get(TABLE(_addresses), base_type(drv))) remove_from(listed, address);
  if (Ref z = log_host()) debug(z, "%s master \"%s\" removed", driver_name(drv), address);
  steps.raise_first();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Active masters

Ref CDM_getActiveDriverAddresses(Args& a) {
  PyObject* self = a.self();
  Ref l = get(TABLE(_openAddresses), a[1]);
  return l ? l : pyrt::list();
}

Ref CDM_getActiveMasterAddresses(Args& a) {
  PyObject* self = a.self();
  return keys_list(TABLE(_openMasters));
}

Ref CDM_getActiveMasterDrivers(Args& a) {
  PyObject* self = a.self();
  return values_list(TABLE(_openMasters));
}

Ref CDM_getActiveMasterDriver(Args& a) {
  PyObject* self = a.self();
  Ref drv = get(TABLE(_openMasters), a[1]);
  if (!drv) refuse("No active master registered for %s.", a[1]);
  return drv;
}

Ref CDM_checkActiveMasterDriver(Args& a) {
  PyObject* self = a.self();
  return pyrt::boolean(has(TABLE(_openMasters), a[1]));
}

// info[key], None when the entry is missing.
Ref info_entry(PyObject* info, const char* key) {
  Ref k = pyrt::str(key);
  PyObject* v = PyObject_GetItem(info, k);
  if (!v) {
    if (!pyrt::clear_ordinary_error(PyExc_KeyError)) throw pyrt::Error();
    return pyrt::none();
  }
  return Ref::steal(v);
}

// Texts a master reports (names read from its web pages, serial numbers) go into the connect line
// with their control characters escaped, so they cannot forge or garble log lines.
Ref escape_controls(PyObject* text) {
  static pyrt::Cache table;
  PyObject* t = table.get([] {
    Ref map = pyrt::dict();
    auto add = [&](Py_UCS4 c) {
      Ref key = pyrt::integer(c);
      char buf[16];
      if (c <= 0xff)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      else
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      pyrt::setitem(map, key, pyrt::str(buf));
    };
    for (Py_UCS4 c = 0; c < 0x20; ++c) add(c);
    for (Py_UCS4 c = 0x7f; c < 0xa0; ++c) add(c);
    add(0x2028);
    add(0x2029);
    return map;
  });
  if (!PyUnicode_Check(text)) return Ref::borrow(text);
  return pyrt::call_method(text, PYRT_ID(translate), t);
}

// The connect line. The master is registered by now: asking it for its information must not undo
// that, so a master that gives no name logs None, and a failing question is logged, not raised.
void log_connected(PyObject* zoru, PyObject* address, PyObject* drv) {
  Ref name = pyrt::none();
  Ref suffix = pyrt::str("");
  try {
    Ref info = pyrt::getattr(drv, PYRT_ID(_masterInfo));
    if (info.get() == Py_None || !pyrt::truthy(info)) info = pyrt::call_method(drv, PYRT_ID(getMasterInfo));
    if (info.get() != Py_None && pyrt::truthy(info)) {
      name = info_entry(info, "Product Name");
      name = escape_controls(name);
      Ref serial = info_entry(info, "Serial Number");
      if (pyrt::truthy(serial)) {
        Ref head = pyrt::str(", S/N: ");
        Ref s = pyrt::to_str(serial);
        Ref clean = escape_controls(s);
        suffix = check(PyUnicode_Concat(head, clean));
      }
    }
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;  // an interrupt, or the host's signal handler's
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
    name = pyrt::none();
    suffix = pyrt::str("");
    debug(zoru, "%s master \"%s\": reading the master information failed: %s", driver_name(drv), address,
          value ? value.get() : type.get());
  }
  debug(zoru, "%s master connected to \"%s\": %s%s", driver_name(drv), address, name.get(), suffix.get());
}

// The connect line after the registration: whatever of it fails (the driver's name included) is
// shown as unraisable, never raised; an interrupt goes on.
void log_connected_safely(PyObject* address, PyObject* drv) {
  try {
    if (Ref z = log_host()) log_connected(z, address, drv);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;  // an interrupt, or the host's signal handler's
    PyErr_WriteUnraisable(drv);
  }
}

Ref CDM_addActiveMasterDriver(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* drv = a[2];
  Ref open = TABLE(_openMasters);
  if (has(open, address)) refuse("Active master already registered for %s.", address);
  Ref type = base_type(drv);
  append_to(item(TABLE(_openAddresses), type), address);
  pyrt::setitem(open, address, drv);
  pyrt::setitem(TABLE(_ports), address, pyrt::dict());
  log_connected_safely(address, drv);
  return {};
}

Ref CDM_removeActiveMasterDriver(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* force = a[2];
  Ref drv = pyrt::call_method(self, PYRT_ID(getActiveMasterDriver), address);
  bool forced = pyrt::truthy(force);
  Removal steps(forced);
  if (forced) check_disconnect(drv, force);
  // Each step below can let other threads run: a port goes only while its table is still this
  // master's, never the next driver's at the same address.
  Ref ports = get(TABLE(_ports), address);
  auto ours = [&] { return holds(TABLE(_openMasters), address, drv) && holds(TABLE(_ports), address, ports); };
  if (ports && pyrt::truthy(ports)) {
    if (!forced) refuse("Cannot remove active master %s.", address);
    Ref keys = keys_list(ports);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()) && ours(); ++i) {
      PyObject* port = PyList_GET_ITEM(keys.get(), i);
      const bool was_registered = has(ports, port);
      steps.run([&] { pyrt::call_method(self, PYRT_ID(removePort), address, port, force); },
                [&](const Ref&) { return was_registered && !has(ports, port); });
    }
  }
  steps.run(
      [&] {
        if (pyrt::truthy(Ref(pyrt::call_method(drv, PYRT_ID(connected))))) {
          if (!forced) refuse("Cannot remove active master %s.", address);
          Ref kwnames = pyrt::tuple(PYRT_ID(removeDriverOrigin));
          pyrt::call_kw(Ref(pyrt::getattr(drv, PYRT_ID(disconnect))), {Py_None, force, Py_True}, kwnames);
        }
      },
      [&](const Ref& exc) { return disconnect_ended(drv, exc); });
  if (!holds(TABLE(_openMasters), address, drv)) {
    steps.raise_first();
    return {};
  }
  Ref port_maps = TABLE(_ports);
  if (has(port_maps, address)) pop(port_maps, address);
  pop(TABLE(_openMasters), address);
  // a master that ends its connection after its kind was removed (by a close that raced it) has
  // no list left to leave
  if (Ref listed = get(TABLE(_openAddresses), base_type(drv))) remove_from(listed, address);
  if (Ref z = log_host()) debug(z, "%s master \"%s\" disconnected", driver_name(drv), address);
  steps.raise_first();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Ports

Ref CDM_checkActivePorts(Args& a) {
  PyObject* self = a.self();
  Ref ports = get(TABLE(_ports), a[1]);
  if (!ports) return pyrt::none();
  if (!pyrt::truthy(ports)) return ports;
  return pyrt::boolean(has(ports, a[2]));
}

Ref CDM_addPort(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* port = a[2];
  Ref active = pyrt::call_method(self, PYRT_ID(checkActivePorts), address, port);
  if (pyrt::truthy(active)) {
    Ref text = check(PyUnicode_FromFormat("Master %S has already active port %S.", address, port));
    refuse_text(text);
  }
  pyrt::setitem(item(TABLE(_ports), address), port, a[3]);
  return {};
}

Ref CDM_getPorts(Args& a) {
  PyObject* self = a.self();
  Ref ports = get(TABLE(_ports), a[1]);
  return ports ? ports : pyrt::dict();
}

Ref CDM__getPort(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* port = a[2];
  Ref ports = get(TABLE(_ports), address);
  if (!ports || !pyrt::truthy(ports)) refuse("Cannot access port for inactive %s.", address);
  if (!has(ports, port)) {
    Ref text = check(PyUnicode_FromFormat("Port %S not available for %S.", port, address));
    refuse_text(text);
  }
  Ref drv = pyrt::getitem(ports, port);
  return pyrt::tuple(ports.get(), drv.get());
}

Ref CDM_getPortDriver(Args& a) {
  PyObject* self = a.self();
  Ref pair = pyrt::call_method(self, PYRT_ID(_getPort), a[1], a[2]);
  return check(PySequence_GetItem(pair, 1));
}

Ref CDM_getPortDrivers(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  if (address != Py_None && pyrt::truthy(address)) {
    Ref ports = pyrt::call_method(self, PYRT_ID(getPorts), address);
    return values_list(ports);
  }
  Ref out = pyrt::list();
  Ref maps = values_list(TABLE(_ports));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(maps.get()); ++i) {
    Ref drvs = values_list(PyList_GET_ITEM(maps.get(), i));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(drvs.get()); ++k) pyrt::append(out, PyList_GET_ITEM(drvs.get(), k));
  }
  return out;
}

Ref CDM_removePort(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* port = a[2];
  PyObject* force = a[3];
  Ref pair = pyrt::call_method(self, PYRT_ID(_getPort), address, port);
  Ref ports = check(PySequence_GetItem(pair, 0));
  Ref drv = check(PySequence_GetItem(pair, 1));
  Removal steps(force != Py_None && pyrt::truthy(force));
  if (force != Py_None && pyrt::truthy(Ref(pyrt::call_method(drv, PYRT_ID(connected))))) {
    if (!pyrt::truthy(force)) refuse("Cannot remove active master %s.", address);
    steps.run([&] { pyrt::call_method(drv, PYRT_ID(disconnect)); },
              [&](const Ref& exc) { return disconnect_ended(drv, exc); });
  }
  if (holds(ports, port, drv)) pyrt::check(PyObject_DelItem(ports, port));
  steps.raise_first();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Base driver removal

// The base drivers whose close runs for a forced removal of their kind, with the thread that asked:
// a removal of the same kind on another thread is no part of that close and must not take it for
// its own. Touched with the GIL held; not at all by a thread that the interpreter ends at exit.
// The driver carries `_closingForRemoval` (the asking thread's ident) for the length of that close,
// so that a close which logs its failures and goes on (the simulation's) raises the first one for
// the removal once it has done what it can.
class ClosingForRemoval {
 public:
  explicit ClosingForRemoval(PyObject* drv) : drv_(drv), thread_(PyThread_get_thread_ident()) {
    before_ = pyrt::getattr_opt(drv, PYRT_ID(_closingForRemoval));
    Ref ident = check(PyLong_FromUnsignedLong(thread_));
    pyrt::setattr(drv, PYRT_ID(_closingForRemoval), ident);
    list().push_back({drv, thread_});
  }
  ~ClosingForRemoval() {
    if (pyrt::ended_at_exit()) return;
    auto& v = list();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it->first == drv_ && it->second == thread_) {
        v.erase(it);
        break;
      }
    PyObject *t, *val, *tb;
    PyErr_Fetch(&t, &val, &tb);
    if (before_ ? PyObject_SetAttr(drv_, PYRT_ID(_closingForRemoval), before_) < 0
                : PyObject_DelAttr(drv_, PYRT_ID(_closingForRemoval)) < 0)
      PyErr_Clear();
    PyErr_Restore(t, val, tb);
  }
  ClosingForRemoval(const ClosingForRemoval&) = delete;
  ClosingForRemoval& operator=(const ClosingForRemoval&) = delete;

  // Whether this thread's removal closes `drv` now.
  static bool running(PyObject* drv) {
    const unsigned long me = PyThread_get_thread_ident();
    for (const auto& [d, t] : list())
      if (d == drv && t == me) return true;
    return false;
  }

 private:
  static std::vector<std::pair<PyObject*, unsigned long>>& list() {
    static std::vector<std::pair<PyObject*, unsigned long>> v;
    return v;
  }
  PyObject* drv_;
  unsigned long thread_;
  Ref before_;
};

// Whether the kind `type` lists `address` now.
bool listed_now(PyObject* self, PyObject* type, PyObject* address) {
  Ref listed = get(TABLE(_addresses), type);
  return listed && has(listed, address);
}

// Whether the master that `table` holds at `address` now belongs to another base driver than
// `drv`: a driver made after `drv` was unlisted (an interrupted close) may hold the address by now,
// and a removal of `drv`'s kind still under way must not take its master. A master that names no
// base driver counts as `drv`'s.
bool held_by_other_driver(pyrt::Borrowed table, PyObject* address, PyObject* drv) {
  Ref m = get(table, address);
  if (!m) return false;
  Ref base = pyrt::getattr_opt(m, PYRT_ID(baseDrv));
  return base && base.get() != drv;
}

Ref CDM_removeBaseDriver(Args& a) {
  PyObject* self = a.self();
  PyObject* type = a[1];
  PyObject* force = a[2];
  Ref drv = pyrt::call_method(self, PYRT_ID(getBaseDriver), type);
  // A forced removal of a kind whose base driver is still open is that driver's close, which
  // removes the kind itself: the close orders the removal with the connects and disconnects of
  // its masters on other threads, which a removal of its own would meet half done. A removal that
  // the close asks for while it runs is done here, and closes nothing again.
  bool closed = ClosingForRemoval::running(drv);
  if (pyrt::truthy(force) && !closed) {
    Ref open = pyrt::getattr_opt(drv, PYRT_ID(_active));
    if (open && pyrt::truthy(open)) {
      {
        ClosingForRemoval mark(drv);
        pyrt::call_method(drv, PYRT_ID(close));
      }
      closed = true;
      Ref now = get(TABLE(_drivers), type);
      if (!now || now.get() != drv.get()) return {};
      // a driver whose close leaves its kind registered is removed here, not closed again
    }
  }
  Ref addresses = pyrt::call_method(self, PYRT_ID(getDriverAddresses), type);
  Ref active = pyrt::call_method(self, PYRT_ID(getActiveDriverAddresses), type);
  if (pyrt::truthy(active) && !pyrt::truthy(force)) refuse("Cannot remove active driver %s.", driver_name(drv));
  Ref copy = check(PySequence_List(addresses));
  Removal steps(pyrt::truthy(force));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i) {
    PyObject* address = PyList_GET_ITEM(copy.get(), i);
    const bool was_registered = has(TABLE(_masters), address);
    // gone meanwhile, from the kind's list too (a removal or close of the kind on another
    // thread): the state asked for
    if (!was_registered && pyrt::truthy(force) && !listed_now(self, type, address)) continue;
    if (held_by_other_driver(TABLE(_masters), address, drv) || held_by_other_driver(TABLE(_openMasters), address, drv))
      continue;
    steps.run([&] { pyrt::call_method(self, PYRT_ID(removeMasterDriver), address, force); },
              [&](const Ref&) { return was_registered && !has(TABLE(_masters), address); });
    if (steps.interrupted()) steps.raise_first();
  }
  if (pyrt::truthy(force)) {
    // A master that connected but is not registered as a master yet (its constructor still runs
    // on another thread) is active all the same: it goes with its kind, or its address would stay
    // taken for the next driver of the kind.
    Ref left = check(PySequence_List(active));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(left.get()); ++i) {
      PyObject* address = PyList_GET_ITEM(left.get(), i);
      if (!has(TABLE(_openMasters), address) || held_by_other_driver(TABLE(_openMasters), address, drv)) continue;
      steps.run([&] { pyrt::call_method(self, PYRT_ID(removeActiveMasterDriver), address, force); },
                [&](const Ref&) { return !has(TABLE(_openMasters), address); });
    }
  }
  if (!holds(TABLE(_drivers), type, drv)) {
    steps.raise_first();
    return {};
  }
  for (Ref table : {TABLE(_addresses), TABLE(_openAddresses), TABLE(_zorumasters)})
    if (has(table, type)) pop(table, type);
  pop(TABLE(_drivers), type);
  if (!closed && pyrt::truthy(Ref(pyrt::getattr(drv, PYRT_ID(_active))))) pyrt::call_method(drv, PYRT_ID(close));
  if (Ref z = log_host()) debug(z, "Closed base driver \"%s\".", driver_name(drv));
  steps.raise_first();
  return {};
}

#undef TABLE

}  // namespace

void add_registry(pyrt::Module& m) {
  pyrt::ClassBuilder c(m, "CommonDriverManager", pyrt::tuple(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  c.attr("zoru", Py_None);
  c.def("__init__(self)", &CDM_init);
  // base drivers and host masters
  c.def("checkBaseDriverActive(self, drvType)", &CDM_checkBaseDriverActive);
  c.def("getBaseDrivers(self)", &CDM_getBaseDrivers);
  c.def("getBaseDriver(self, drvType)", &CDM_getBaseDriver);
  c.def("addBaseDriver(self, drv)", &CDM_addBaseDriver);
  c.def("getZoruMaster(self, baseType, address)", &CDM_getZoruMaster);
  c.def("getZoruMasters(self)", &CDM_getZoruMasters);
  c.def("addZoruMaster(self, master)", &CDM_addZoruMaster);
  c.def("removeZoruMaster(self, master)", &CDM_removeZoruMaster);
  // connected devices
  c.def("addConnectedDev(self, aName, aDev)", &CDM_addConnectedDev);
  c.def("getConnectedDev(self, aName)", &CDM_getConnectedDev);
  c.def("getConnectedDevs(self)", &CDM_getConnectedDevs);
  c.def("getConnectedDevPorts(self, address=None)", &CDM_getConnectedDevPorts);
  c.def("removeConnectedDev(self, aName)", &CDM_removeConnectedDev);
  // master drivers
  c.def("getDriverAddresses(self, drvType)", &CDM_getDriverAddresses);
  c.def("getMasterAddresses(self)", &CDM_getMasterAddresses);
  c.def("getMasterDrivers(self)", &CDM_getMasterDrivers);
  c.def("getMasterDriver(self, address)", &CDM_getMasterDriver);
  c.def("checkMasterDriver(self, address)", &CDM_checkMasterDriver);
  c.def("addMasterDriver(self, address, drv)", &CDM_addMasterDriver);
  c.def("removeMasterDriver(self, address, force=False)", &CDM_removeMasterDriver);
  // active masters
  c.def("getActiveDriverAddresses(self, drvType)", &CDM_getActiveDriverAddresses);
  c.def("getActiveMasterAddresses(self)", &CDM_getActiveMasterAddresses);
  c.def("getActiveMasterDrivers(self)", &CDM_getActiveMasterDrivers);
  c.def("getActiveMasterDriver(self, address)", &CDM_getActiveMasterDriver);
  c.def("checkActiveMasterDriver(self, address)", &CDM_checkActiveMasterDriver);
  c.def("addActiveMasterDriver(self, address, drv)", &CDM_addActiveMasterDriver);
  c.def("removeActiveMasterDriver(self, address, force=False)", &CDM_removeActiveMasterDriver);
  // ports
  c.def("addPort(self, address, port, drv)", &CDM_addPort);
  c.def("getPorts(self, address)", &CDM_getPorts);
  c.def("checkActivePorts(self, address, port)", &CDM_checkActivePorts);
  c.def("getPortDriver(self, address, port)", &CDM_getPortDriver);
  c.def("getPortDrivers(self, address=None)", &CDM_getPortDrivers);
  c.def("removePort(self, address, port, force=False)", &CDM_removePort);
  c.def("_getPort(self, address, port)", &CDM__getPort);
  // kinds
  c.def("removeBaseDriver(self, drvType, force=False)", &CDM_removeBaseDriver);
  g_manager_class = c.build_into_module().release();  // lives as long as the process
}

}  // namespace marrowby
