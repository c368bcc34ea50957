// The RUZ Ethernet master driver: construction (always one connection, then registration), connect
// and disconnect with their telegrams, the connection refresh before requests to a master that has
// been quiet for 60 s, master information, the master bridge and the JSON text form.
//
// Per-master state (connection time, kept answers, stream queues) lives in maps of the base driver
// keyed by the master's address; the communication lock is the base driver's one lock.
#include "kestrine/ruz/eth/ipmaster_support.hpp"

#include <optional>

#include "kestrine/framework/base_helpers.hpp"
#include "kestrine/framework/life.hpp"
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/ruz/eth/eth_support.hpp"
#include "pyrt/site_cache.hpp"

namespace kestrine::ruz {
namespace ipmaster {

namespace {

constexpr const char* kConnectTelegram = "1A00029900FF494F2D4C696E6B2D4465766963652D546F6F6C00";
constexpr const char* kDisconnectTelegram = "0500029A00";
constexpr double kRefreshAge = 60.0;

pyrt::Cache g_connect, g_disconnect;

PyObject* connect_telegram() {
  return g_connect.get([] { return pyrt::str(kConnectTelegram); });
}
PyObject* disconnect_telegram() {
  return g_disconnect.get([] { return pyrt::str(kDisconnectTelegram); });
}

Ref get(PyObject* o, PyObject* name) { return pyrt::getattr(o, name); }

Ref master_stat(PyObject* self) {
  Ref minus1 = pyrt::integer(-1);
  return pyrt::call_method(self, PYRT_ID(_getStat), minus1.get());
}

// The base driver's _processRUZ for this master, without raising on another answer code.
Ref exchange_unchecked(PyObject* self, PyObject* telegram, bool noLock) {
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref address = get(self, PYRT_ID(address));
  Ref stat = master_stat(self);
  return call_kw(base, PYRT_ID(_processRUZ), {address.get(), telegram, stat.get()},
                 {{PYRT_ID(raiseErr), Py_False}, {PYRT_ID(noLock), noLock ? Py_True : Py_False}});
}

void set_conn_time(PyObject* self) {
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref times = get(base, PYRT_ID(lastConnTime));
  Ref address = get(self, PYRT_ID(address));
  Ref t = pyrt::floating(now());
  pyrt::setitem(times, address, t);
}

// map.pop(key, None)
void drop_entry(PyObject* owner, PyObject* map_name, PyObject* key) {
  Ref map = get(owner, map_name);
  pyrt::call_method(map, PYRT_ID(pop), key, Py_None);
}

[[noreturn]] void raise_about(const char* fmt, PyObject* arg) {
  Ref text = pyrt::check(PyUnicode_FromFormat(fmt, arg));
  raise_driver(text);
}

// Connects, disconnects and the registration of new masters run one at a time with the base
// driver's close (its `_lifecycleLock`, framework/lifecycle.hpp); a connect holds it for its whole
// run, since all masters share the base driver's one socket anyway. A closed base driver has no
// socket: its masters can neither connect nor be registered (their commits are refused,
// framework/life.hpp).
using Lifecycle = lifecycle::Hold;

}  // namespace

PYRT_HOT double now() {
  Ref time = g_module->global(PYRT_ID(time));
  Ref fn = pyrt::site::module_attr(time, PYRT_ID(time));
  Ref t = pyrt::call(fn);
  return pyrt::to_double(t);
}

PYRT_HOT bool comm_lock_held(PyObject* self) {
  Ref lock = pyrt::site::instance_attr_opt(PYRT_SITE(), self, PYRT_ID(_commThreadLock));
  return lock && master_lock::held_by_this_thread(lock);
}

bool send_connect(PyObject* self, bool noLock) {
  Ref ret = exchange_unchecked(self, connect_telegram(), noLock);
  Three t = unpack3(ret);
  bool accepted = false;
  if (t.a.get() != Py_None) {
    // an acknowledgement without its result byte counts as a refusal
    ByteInput payload(t.a);
    accepted = payload.size() >= 1 && payload[0] == 0;
  }
  if (accepted) {
    if (noLock) {
      set_conn_time(self);
    } else {
      Ref lock = get(self, PYRT_ID(_commThreadLock));
      master_lock::Guard hold(lock);
      set_conn_time(self);
    }
  }
  return accepted;
}

namespace {

// Seconds since the master's last connect (its address into `address`): read before every
// exchange, the types' answers memoised, the instance dicts read each time.
PYRT_HOT double connection_age(PyObject* self, Ref& address) {
  Ref base = pyrt::site::instance_attr(PYRT_SITE(), self, PYRT_ID(baseDrv));
  Ref times = pyrt::site::instance_attr(PYRT_SITE(), base, PYRT_ID(lastConnTime));
  address = pyrt::site::instance_attr(PYRT_SITE(), self, PYRT_ID(address));
  Ref last = pyrt::getitem(times, address);
  return now() - pyrt::to_double(last);
}

void send_refresh(PyObject* self, PyObject* address, double age, bool noLock) {
  Ref logger = host_logger();
  Ref ageObj = pyrt::floating(age);
  log(logger, PYRT_ID(debug), "RUZ-IP: %s: sending connection refresh (%.1f s)", address, ageObj);
  send_connect(self, noLock);
}

}  // namespace

PYRT_HOT void refresh_connection(PyObject* self, bool noLock) {
  Ref address;
  const double age = connection_age(self, address);
  if (age >= kRefreshAge) send_refresh(self, address, age, noLock);
}

Ref answer_text(PyObject* answer) {
  if (PyBytes_Check(answer) || PyByteArray_Check(answer)) {
    ByteInput in(answer);
    return pyrt::str(hex_delim(in.view(), '.'));
  }
  return pyrt::to_repr(answer);
}

namespace {

// --- construction ---------------------------------------------------------------------------------

// __init__(self, baseDrv, address, options=None, connect=False)
Ref init(Args& a) {
  PyObject* self = a.self();
  PyObject* baseDrv = a[1];
  PyObject* address = a[2];
  PyObject* options = a[3];
  PyObject* connect = a[4];
  Lifecycle hold(baseDrv);
  life::refuse_unless_open(baseDrv);

  Ref ruzMaster = global("RuzMasterDriver");
  Ref baseInit = pyrt::getattr(ruzMaster, PYRT_ID(__init__));
  Ref zero = pyrt::integer(0);
  pyrt::call(baseInit, self, baseDrv, address, options, connect, zero);

  Ref commLock = get(baseDrv, PYRT_ID(_threadLock));
  pyrt::setattr(self, PYRT_ID(_commThreadLock), commLock);
  {
    Ref times = get(baseDrv, PYRT_ID(lastConnTime));
    Ref t = pyrt::floating(now());
    pyrt::setitem(times, address, t);
  }

  Ref cls = global("RuzIpMasterDriver");
  if (reinterpret_cast<PyObject*>(Py_TYPE(self)) == cls.get()) {
    Ref version = pyrt::floating(2.0);
    pyrt::setattr(self, PYRT_ID(webVersion), version);
    Ref cmdCls = pyrt::getattr(cls, PYRT_ID(RuzIpMasterCommands));
    Ref cmds = pyrt::call(cmdCls, self);
    pyrt::setattr(self, PYRT_ID(commands), cmds);
  }

  const bool leaveConnected = pyrt::truthy(connect);
  call_kw(self, PYRT_ID(connect), {options}, {{PYRT_ID(check), leaveConnected ? Py_False : Py_True}});
  if (!leaveConnected) pyrt::call_method(self, PYRT_ID(disconnect), options);
  lifecycle::register_master(self, address);
  return {};
}

// --- connection -----------------------------------------------------------------------------------

// connect(self, options=None, check=False, activatePorts=True)
Ref connect(Args& a) {
  PyObject* self = a.self();
  PyObject* options = a[1];
  PyObject* check = a[2];
  PyObject* activatePorts = a[3];
  Ref address = get(self, PYRT_ID(address));
  Ref base = get(self, PYRT_ID(baseDrv));
  Lifecycle hold(base);
  if (pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected))))
    raise_about("Master %S already connected.", address);
  life::refuse_unless_open(self);

  const double t0 = now();
  drop_entry(base, PYRT_ID(_readBuffer), address);

  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(_sendConnectCmd)))) raise_driver("Failed to connect.");
  Ref info = pyrt::call_method(self, PYRT_ID(getMasterInfo));
  if (!pyrt::truthy(info)) raise_about("Balluff master not found at %S", address);

  Ref numPorts = get(self, PYRT_ID(numPorts));
  Ref zero = pyrt::integer(0);
  if (pyrt::equal(numPorts, zero)) {
    pyrt::call_method(self, PYRT_ID(_getNumPorts), options);
    pyrt::call_method(self, PYRT_ID(_readPortModes));
  }
  const bool trial = pyrt::truthy(check);
  if (pyrt::truthy(activatePorts) && !trial) pyrt::call_method(self, PYRT_ID(_activatePorts), Py_None, options);

  // An interrupted close does not wait for this connect's lifecycle: each step below that commits
  // is refused and undone once the master's or its base driver's ending has begun.
  support::add_active_master(self, address.get());
  // A connect that fails from here on takes its registration back: the address must stay usable
  // for the next connect, also by another base driver.
  try {
    Ref dt = pyrt::floating(now() - t0);
    pyrt::call_method(self, PYRT_ID(_connectStat), dt.get());
    life::mark_connected(self);
    if (!trial) {
      Ref lock = get(self, PYRT_ID(_threadLock));
      master_lock::Guard hold(lock);
      pyrt::call_method(self, PYRT_ID(_setupEventTimer));
    }
  } catch (pyrt::Error&) {
    // the error of the connect is the one to report
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (PyObject_SetAttr(self, PYRT_ID(_connected), Py_False) < 0) PyErr_Clear();
    support::end_owned_timer(self, PYRT_ID(_eventTimer));
    support::take_back_active_master(self, address.get());
    PyErr_Restore(t, v, tb);
    throw;
  }
  return {};
}

Ref connected(Args& a) { return get(a.self(), PYRT_ID(_connected)); }

// disconnect(self, options=None, force=False, removeDriverOrigin=False)
Ref disconnect(Args& a) {
  PyObject* self = a.self();
  PyObject* options = a[1];
  PyObject* force = a[2];
  PyObject* removeDriverOrigin = a[3];
  Ref address = get(self, PYRT_ID(address));
  Ref base = get(self, PYRT_ID(baseDrv));
  Lifecycle ordered(base, self);
  const bool wasConnected = pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected)));
  if (!wasConnected && !pyrt::truthy(removeDriverOrigin))
    raise_about("Master %S already disconnected.", address);

  call_kw(self, PYRT_ID(_disconnectMaster), {options, force}, {{PYRT_ID(checkOnly), Py_True}});
  const bool for_good = pyrt::truthy(removeDriverOrigin);
  life::MasterEnding ending(self);
  Ref lock = get(self, PYRT_ID(_threadLock));
  try {
    pyrt::call_method(self, PYRT_ID(_disconnectDefault), Py_None, options);
    {
      master_lock::Guard hold(lock);
      pyrt::setattr(self, PYRT_ID(_connected), Py_False);
      drop_entry(base, PYRT_ID(_pdStreamBuffer), address);
    }
    pyrt::call_method(self, PYRT_ID(_disconnectMaster), options, force, removeDriverOrigin);
  } catch (pyrt::Error&) {
    // without its disconnect telegram
    life::end_cut_short(self, for_good, [&](life::Ending& e) {
      e.step([&] { drop_entry(base, PYRT_ID(_pdStreamBuffer), address); });
    });
  }

  if (wasConnected) {
    try {
      exchange_unchecked(self, disconnect_telegram(), comm_lock_held(self));
    } catch (pyrt::Error&) {
      if (!pyrt::ordinary_error_pending()) throw;  // an interrupt, or the host's signal handler's
      Ref exc = mcore::fetch_exception();
      Ref mgr = mcore::util(PYRT_ID(CommonDriverManager));
      Ref host = get(mgr, PYRT_ID(zoru));
      if (host.get() != Py_None) {
        Ref logger = get(host, PYRT_ID(_logger));
        Ref text = mcore::describe(exc);
        log(logger, PYRT_ID(debug), "RUZ-IP: failed to disconnect (error %s)", text);
      }
    }
  }
  return {};
}

// --- master information and identity --------------------------------------------------------------

Ref get_master_info(Args& a) {
  PyObject* self = a.self();
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref address = get(self, PYRT_ID(address));
  Ref stat = master_stat(self);
  Ref info = pyrt::call_method(base, PYRT_ID(getMasterInfo), address.get(), stat.get());
  pyrt::setattr(self, PYRT_ID(_masterInfo), info);
  return info;
}

Ref get_bridge(Args& a) {
  PyObject* self = a.self();
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref address = get(self, PYRT_ID(address));
  Ref retriesObj = get(self, PYRT_ID(_retries));
  Ref retriesIdx = pyrt::check(PyNumber_Index(retriesObj));
  const long long retries = PyLong_AsLongLong(retriesIdx);
  if (retries == -1 && PyErr_Occurred()) throw pyrt::Error();
  Ref bridge = pyrt::none();
  for (long long i = 0; i < retries; ++i) {
    bridge = pyrt::call_method(base, PYRT_ID(discover), address.get());
    if (bridge.get() != Py_None && pyrt::truthy(bridge)) return bridge;
  }
  Ref text = pyrt::check(PyUnicode_FromFormat(
      "Failed to get master for %S. Please increase connectRetries parameter (actual: %S)", address.get(),
      retriesIdx.get()));
  raise_driver(text);
}

// --- connection refresh ---------------------------------------------------------------------------

PYRT_HOT Ref check_refresh(Args& a) {
  PyObject* self = a.self();
  Ref address;
  const double age = connection_age(self, address);
  // whether this thread holds the lock matters only to a refresh that is due
  if (age >= kRefreshAge) send_refresh(self, address, age, comm_lock_held(self));
  return {};
}

Ref send_connect_cmd(Args& a) { return pyrt::boolean(send_connect(a.self(), comm_lock_held(a.self()))); }

// --- text form ------------------------------------------------------------------------------------

using support::undef;

Ref repr(Args& a) {
  PyObject* self = a.self();
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(isValid))))
    return basedrv::json_text("DavaVodoriDadizi", pyrt::str("invalid"));
  Ref info = get(self, PYRT_ID(_masterInfo));
  if (!pyrt::truthy(info)) pyrt::call_method(self, PYRT_ID(getMasterInfo));
  Ref portInfo = basedrv::mode_texts(get(self, PYRT_ID(_portModes)));
  Ref inner = pyrt::dict();
  pyrt::setitem(inner, "address", get(self, PYRT_ID(address)));
  pyrt::setitem(inner, "driverInfo", undef(pyrt::call_method(self, PYRT_ID(getDriverInfo))));
  pyrt::setitem(inner, "masterInfo", undef(get(self, PYRT_ID(_masterInfo))));
  pyrt::setitem(inner, "portInfo", undef(portInfo));
  pyrt::setitem(inner, "connected", pyrt::call_method(self, PYRT_ID(connected)));
  return basedrv::json_text("DavaVodoriDadizi", inner);
}

KESTRINE_BODIES = {
    {"RuzIpMasterDriver.__init__", init},
    {"RuzIpMasterDriver.connect", connect},
    {"RuzIpMasterDriver.connected", connected},
    {"RuzIpMasterDriver.disconnect", disconnect},
    {"RuzIpMasterDriver.getMasterInfo", get_master_info},
    {"RuzIpMasterDriver.getVeriDuvuvaZorezi", get_bridge},
    {"RuzIpMasterDriver._checkRefreshConnection", check_refresh},
    {"RuzIpMasterDriver._sendConnectCmd", send_connect_cmd},
    {"RuzIpMasterDriver.__repr__", repr, "Returns the object data in JSON format"},
};

}  // namespace
}  // namespace ipmaster
}  // namespace kestrine::ruz
