// DoriDeruRivido: the abstract base driver, one per kind of connection. It owns the transport
// lock, registers and unregisters through the process-wide registry, and offers the services the
// concrete base drivers share (statistics views, master bridges, targets, vendor names).
#include "kestrine/framework/base_helpers.hpp"
#include "kestrine/framework/fork.hpp"
#include "kestrine/framework/life.hpp"
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/framework/master_lock.hpp"
#include "kestrine/http_body.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;

using support::registry;

Ref bd_init(Args& a) {
  // driverPaths and options are the concrete drivers' business
  Ref threading = global("threading");
  Ref lock = pyrt::call_method(threading.get(), PYRT_ID(Lock));
  pyrt::setattr(a[0], PYRT_ID(_threadLock), lock.get());
  fork::track_driver(a[0]);
  return {};
}

Ref bd_get_driver_version(Args& a) {
  Ref info = pyrt::call_method(a[0], PYRT_ID(getDriverInfo));
  Ref key = pyrt::str("version");
  return pyrt::getitem(info.get(), key.get());
}

Ref bd_connect(Args& a) {
  Ref kw = pyrt::tuple(PYRT_ID(connect));
  return basedrv::call_method_kw(a[0], PYRT_ID(getMaster), {a[1], a[2], Py_True}, kw.get());
}

// How long a close that was cut short waits in all for what another thread still does on its
// masters (a stream's tick that writes its file, a master's lock).
constexpr double kInterruptedWait = 0.5;

Ref bd_is_valid(Args& a) { return pyrt::getattr(a[0], PYRT_ID(_active)); }

// Removes this driver's kind from the registry, its masters that do not count as connected ended
// first (their timers and stream files). A stale driver of this class must not tear down the one
// registered after it.
void unregister(PyObject* self) {
  if (!lifecycle::registered_base(self)) return;
  lifecycle::end_unconnected_masters(self);
  Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  Ref reg = registry();
  Ref kw = pyrt::tuple(PYRT_ID(force));
  basedrv::call_method_kw(reg.get(), PYRT_ID(removeBaseDriver), {cls.get(), Py_True}, kw.get());
}

// A driver that reaches its masters' web servers (the Ethernet drivers' pool in `_http`) closes the
// pool's kept-alive connections with it, at once: a master's web server has few connection slots,
// and the pool would hold them until it is collected. A request still under way closes its own
// connection when it ends. Last, so that the masters' disconnects could still use the pool.
//
// Each connection pool also closes its connections in a finaliser (weakref.finalize) when it is
// collected, which would run as the clear drops the last reference: in a weak-reference callback,
// where a Ctrl-C is only printed. So the pools are held here, closed and finalised in this call,
// and let go after: an interrupt reaches the caller, and every pool is still closed.

// The connection pools a PoolManager holds now.
Ref held_pools(PyObject* manager) {
  Ref pools = pyrt::list();
  Ref container = pyrt::getattr_opt(manager, PYRT_ID(pools));
  if (!container) return pools;
  Ref keys = pyrt::call_method(container, PYRT_ID(keys));
  Ref seq = pyrt::check(PySequence_List(keys));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
    PyObject* p = PyObject_GetItem(container, PyList_GET_ITEM(seq.get(), i));
    if (!p) {
      // gone meanwhile (another thread's request made room)
      if (!pyrt::clear_ordinary_error(PyExc_KeyError)) throw pyrt::Error();
      continue;
    }
    Ref held = Ref::steal(p);
    pyrt::append(pools, held);
  }
  return pools;
}

}  // namespace

void basedrv::finalizers(PyObject* obj, bool run) {
  Ref weakref = pyrt::import("weakref");
  Ref finalize = pyrt::getattr(weakref, PYRT_ID(finalize));
  Ref refs = pyrt::call_method(weakref, PYRT_ID(getweakrefs), obj);
  Ref seq = pyrt::check(PySequence_Fast(refs, "weak references"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Ref cb = pyrt::getattr_opt(PySequence_Fast_GET_ITEM(seq.get(), i), PYRT_ID(__callback__));
    if (!cb || cb.get() == Py_None || !pyrt::is_instance(cb, finalize)) continue;
    if (run)
      pyrt::call(cb);
    else
      pyrt::call_method(cb, PYRT_ID(detach));
  }
}

void basedrv::close_web_connections(PyObject* self) {
  Ref pool = pyrt::getattr_opt(self, PYRT_ID(_http));
  if (!pool || pool.get() == Py_None) return;
  Ref first;  // the first error (an interrupt): raised once every pool is closed
  auto keep = [&] {
    Ref e = pyrt::take_error();
    if (!first) first = e;
  };
  Ref pools;
  try {
    pools = held_pools(pool);
  } catch (pyrt::Error&) {
    keep();
  }
  try {
    pyrt::call_method(pool, PYRT_ID(clear));
  } catch (pyrt::Error&) {
    keep();
  }
  // and those it pushed out or let go that a request or a host's kept error still holds
  try {
    Ref gone = httpbody::pools_let_go(pool);
    if (!pools) pools = pyrt::list();
    pyrt::check(PyList_SetSlice(pools.get(), PyList_GET_SIZE(pools.get()), PyList_GET_SIZE(pools.get()), gone.get()));
  } catch (pyrt::Error&) {
    keep();
  }
  if (pools) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pools.get()); ++i) {
      PyObject* p = PyList_GET_ITEM(pools.get(), i);
      try {
        pyrt::call_method(p, PYRT_ID(close));  // a second close does nothing
        basedrv::finalizers(p, true);
      } catch (pyrt::Error&) {
        keep();
      }
    }
    pools = {};
  }
  if (first) pyrt::raise_object(first);
}

namespace {
using basedrv::close_web_connections;

// What a close cut short leaves ends now, without its waits; `pending`: the error that cut it short.
void end_now(PyObject* self, bool pending) {
  life::Ending e;
  if (pending) e.keep_pending();
  life::end_base_now(self, e, life::deadline(kInterruptedWait));
  e.step([&] { close_web_connections(self); });
  e.finish();
}

Ref bd_close(Args& a) {
  PyObject* self = a[0];
  if (fork::inherited(self)) return {};  // the parent's, and closed in this child already
  // Refused before anything changes; then marked, and a running callback's master waited for: a
  // wait cut short leaves the rest to the thread that gives the master back. Then connects and
  // disconnects of this driver's masters wait, and find it closed.
  master_lock::refuse_close_of_base(self);
  life::BaseEnding ending(self);
  master_lock::wait_for_masters(self, [base = Ref::borrow(self)] { end_now(base.get(), false); });
  try {
    lifecycle::Hold hold(self);
    unregister(self);
  } catch (pyrt::Error&) {
    // Cut short (Ctrl-C, a master's failure): its error is raised once all of it has ended.
    end_now(self, true);
  }
  close_web_connections(self);
  return {};
}

Ref bd_get_stat(Args& a) {
  PyObject *self = a[0], *address = a[1], *port = a[2];
  Ref base = global("DoriDeruRivido");
  Ref stat = pyrt::getattr(base.get(), PYRT_ID(globalStat));
  if (port == Py_None) return pyrt::call_method(stat.get(), PYRT_ID(getMasterStatistics), self, address);
  return pyrt::call_method(stat.get(), PYRT_ID(getDevStatistics), self, port, address);
}

Ref bd_gen_master_bridge(Args& a) {
  // VeriDuvuvaZorezi(self, address, mac, ..., special, masterDrv): every argument in order
  Ref bridge = global("VeriDuvuvaZorezi");
  Ref args = pyrt::check(PyTuple_New(static_cast<Py_ssize_t>(a.n)));
  for (size_t i = 0; i < a.n; ++i) {
    Py_INCREF(a[i]);
    PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), a[i]);
  }
  return pyrt::call_args(bridge.get(), args.get());
}

bool finalizing() { return pyrt::compat::is_finalizing(); }

// Closes a driver that is still active. A driver whose constructor failed before it set `_active`
// has nothing to close; at exit the module's globals may already be gone, and nothing is left to
// release then.
Ref bd_del(Args& a) {
  try {
    Ref active = pyrt::getattr_opt(a[0], PYRT_ID(_active));
    if (active && pyrt::truthy(active.get())) pyrt::call_method(a[0], PYRT_ID(close));
  } catch (pyrt::Error&) {
    if (!finalizing()) throw;
    PyErr_Clear();
  }
  return {};
}

Ref bd_repr(Args& a) {
  PyObject* self = a[0];
  // a half-made driver (its constructor failed) prints as invalid as well
  Ref active = pyrt::getattr_opt(self, PYRT_ID(_active));
  Ref value;
  if (active && pyrt::truthy(active.get())) {
    value = pyrt::dict();
    Ref name = pyrt::call_method(self, PYRT_ID(driverName));
    pyrt::setitem(value.get(), "libaryName", name.get());
    Ref info = pyrt::call_method(self, PYRT_ID(getDriverInfo));
    Ref marrowby = global("Marrowby");
    Ref shown = pyrt::call_method(marrowby.get(), PYRT_ID(undefIfNone), info.get());
    pyrt::setitem(value.get(), "driverInfo", shown.get());
  } else {
    value = pyrt::str("invalid");
  }
  Ref obj = pyrt::dict();
  pyrt::setitem(obj.get(), "DoriDeruRivido", value.get());
  return basedrv::json_text(obj.get());
}

Ref bd_get_base_master(Args&) {
  Ref base = global("DoriDeruRivido");
  Ref master = pyrt::getattr(base.get(), PYRT_ID(_basemaster));
  if (master.get() == Py_None) {
    Ref cls = global("BaseMaster");
    master = pyrt::call(cls.get());
    pyrt::setattr(base.get(), PYRT_ID(_basemaster), master.get());
  }
  return master;
}

Ref bd_target_to_address(Args& a) {
  PyObject* target = a[0];
  if (PyUnicode_Check(target)) return Ref::borrow(target);
  Ref bridge = global("VeriDuvuvaZorezi");
  if (pyrt::is_instance(target, bridge.get())) return pyrt::getattr(target, PYRT_ID(address));
  pyrt::raise(PyExc_TypeError, "master target must be an address text or a VeriDuvuvaZorezi, not %.200s",
              pyrt::type_name(target));
}

Ref bd_vid_to_str(Args& a) {
  PyObject *vid = a[0], *def = a[1];
  Ref master = global("DavaVodoriDadizi");
  pyrt::call_method(master.get(), PYRT_ID(_readVendorList));
  Ref vendors = pyrt::getattr(master.get(), PYRT_ID(_vendors));
  Ref name;
  if (pyrt::truthy(vendors.get())) name = pyrt::call_method(vendors.get(), PYRT_ID(get), vid);
  if (name && pyrt::truthy(name.get())) return name;
  if (pyrt::truthy(def)) return Ref::borrow(def);
  return pyrt::check(PyUnicode_FromFormat("vid %S", vid));
}

KESTRINE_BODIES = {
    {"DoriDeruRivido.__init__", bd_init},
    {"DoriDeruRivido.getDriverInfo", abstract_body},
    {"DoriDeruRivido.getDriverVersion", bd_get_driver_version},
    {"DoriDeruRivido.getMaster", abstract_body},
    {"DoriDeruRivido.connect", bd_connect},
    {"DoriDeruRivido.discover", abstract_body},
    {"DoriDeruRivido.discoveryBlink", abstract_body},
    {"DoriDeruRivido.refreshOptions", empty_body},
    {"DoriDeruRivido.isValid", bd_is_valid},
    {"DoriDeruRivido.close", bd_close},
    {"DoriDeruRivido._getStat", bd_get_stat},
    {"DoriDeruRivido._genMasterBridge", bd_gen_master_bridge},
    {"DoriDeruRivido.__del__", bd_del},
    {"DoriDeruRivido.__repr__", bd_repr},
    {"DoriDeruRivido.exist", abstract_body},
    {"DoriDeruRivido.getBaseMaster", bd_get_base_master},
    {"DoriDeruRivido._targetToAddress", bd_target_to_address},
    {"DoriDeruRivido._vidToStr", bd_vid_to_str},
};

}  // namespace
}  // namespace kestrine
