// The core of the abstract master driver DavaVodoriDadizi: construction with the refusal of a
// second driver for one address, identity forwarded to the base driver, the master information
// and validation caches, the wrong-device check, statistics views, port selections, the shared
// disconnect steps and the small static functions.
#include "kestrine/framework/master_support.hpp"
#include "kestrine/framework/fork.hpp"
#include "kestrine/framework/life.hpp"
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/framework/master_lock.hpp"
#include "pyrt/site_cache.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace mcore;

using support::get;

Ref option(PyObject* options, const char* key, PyObject* dflt) {
  Ref k = pyrt::str(key);
  return pyrt::call_method(options, PYRT_ID(get), k.get(), dflt);
}

using support::compare;

bool less(PyObject* a, PyObject* b) { return compare(a, b, Py_LT); }

// A count of ports as range() takes it.
Py_ssize_t port_count(PyObject* self) {
  Ref n = get(self, PYRT_ID(numPorts));
  Ref idx = pyrt::check(PyNumber_Index(n));
  Py_ssize_t v = PyLong_AsSsize_t(idx);
  if (v == -1 && PyErr_Occurred()) throw pyrt::Error();
  return v;
}

Ref range_list(Py_ssize_t n) {
  Ref l = pyrt::check(PyList_New(n > 0 ? n : 0));
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(l.get(), i, pyrt::integer(i).release());
  return l;
}

// --- construction ---------------------------------------------------------------------------------

Ref init(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[2];
  PyObject* options = a[3];

  if (pyrt::truthy(address)) {
    Ref reg = registry();
    if (pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkMasterDriver), address))) {
      Ref name = pyrt::call_method(self, PYRT_ID(driverName));
      Ref text = pyrt::check(PyUnicode_FromFormat("%S master already active for \"%S\"", name.get(), address));
      raise_util(PYRT_ID(DriverException), text);
    }
  }

  pyrt::setattr(self, PYRT_ID(_connected), Py_False);
  pyrt::setattr(self, PYRT_ID(baseDrv), a[1]);
  pyrt::setattr(self, PYRT_ID(address), address);
  pyrt::setattr(self, PYRT_ID(numPorts), pyrt::integer(0));
  pyrt::setattr(self, PYRT_ID(_masterInfo), Py_None);
  pyrt::setattr(self, PYRT_ID(_inspLevels), pyrt::list());
  pyrt::setattr(self, PYRT_ID(_dioPorts), pyrt::list());
  pyrt::setattr(self, PYRT_ID(commands), Py_None);

  Ref threading = glob("threading");
  Ref lock = pyrt::call(pyrt::getattr(threading, PYRT_ID(Lock)));
  pyrt::setattr(self, PYRT_ID(_threadLock), lock);
  pyrt::setattr(self, PYRT_ID(_commThreadLock), lock);
  fork::track_driver(self);

  Ref opts = options == Py_None ? pyrt::dict() : Ref::borrow(options);

  Ref deque = glob("deque");
  pyrt::setattr(self, PYRT_ID(_eventCallback), Py_None);
  pyrt::setattr(self, PYRT_ID(_eventCallbacks), Py_None);
  Ref ten = pyrt::integer(10);
  pyrt::setattr(self, PYRT_ID(_eventCollectionSizes), option(opts, "eventCollectionSize", ten));
  pyrt::setattr(self, PYRT_ID(_eventCollections), Py_None);
  pyrt::setattr(self, PYRT_ID(eventCollectionOrder), pyrt::call(deque));
  pyrt::setattr(self, PYRT_ID(_eventTimer), Py_None);
  pyrt::setattr(self, PYRT_ID(_waitEvents), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_waitEventRets), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(eventOrder), pyrt::call(deque));

  // No master kind polls faster than its minimum; a kind without events (minimum 0) never polls.
  Ref minPeriod = pyrt::call_method(self, PYRT_ID(getMinEventCheckPeriod));
  Ref half = pyrt::floating(0.5);
  Ref period = option(opts, "eventCheckPeriod", half);
  if (pyrt::truthy(minPeriod)) support::check_event_period(period);
  if (!pyrt::truthy(minPeriod) || less(period, minPeriod)) period = minPeriod;
  pyrt::setattr(self, PYRT_ID(_eventCheckPeriod), period);

  pyrt::setattr(self, PYRT_ID(_pdTimer), Py_None);
  pyrt::setattr(self, PYRT_ID(_pdZoru), Py_None);
  pyrt::setattr(self, PYRT_ID(_pdFile), Py_None);
  pyrt::setattr(self, PYRT_ID(_pdTimeFormat), pyrt::str(""));
  pyrt::setattr(self, PYRT_ID(_pdWriter), Py_None);
  pyrt::setattr(self, PYRT_ID(_pdStartTime), Py_None);
  pyrt::setattr(self, PYRT_ID(_pdSampleTimeMs), Py_None);
  pyrt::setattr(self, PYRT_ID(_pdTimedReading), Py_False);
  pyrt::setattr(self, PYRT_ID(_pdPort), Py_None);
  pyrt::setattr(self, PYRT_ID(_pdDelta), Py_None);
  pyrt::setattr(self, PYRT_ID(_pdTable), Py_None);
  pyrt::setattr(self, PYRT_ID(_pdMaxNum), pyrt::integer(0));
  pyrt::setattr(self, PYRT_ID(stat), Py_None);
  return {};
}

// --- identity and state ---------------------------------------------------------------------------

Ref driver_info(Args& a) {
  Ref base = get(a.self(), PYRT_ID(baseDrv));
  return pyrt::call_method(base, PYRT_ID(getDriverInfo));
}

Ref driver_version(Args& a) {
  Ref info = pyrt::call_method(a.self(), PYRT_ID(getDriverInfo));
  Ref key = pyrt::str("version");
  return pyrt::getitem(info, key);
}

Ref connected(Args& a) { return get(a.self(), PYRT_ID(_connected)); }

Ref is_valid(Args& a) {
  Ref base = get(a.self(), PYRT_ID(baseDrv));
  return pyrt::call_method(base, PYRT_ID(isValid));
}

Ref cached_master_info(Args& a) {
  Ref info = get(a.self(), PYRT_ID(_masterInfo));
  if (pyrt::truthy(info)) return info;
  return pyrt::call_method(a.self(), PYRT_ID(getMasterInfo));
}

// --- validation and wrong-device state ------------------------------------------------------------

Ref cached_inspection_level(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Ref levels = get(self, PYRT_ID(_inspLevels));
  Ref ret = pyrt::getitem(levels, port);
  if (ret.get() == Py_None) {
    // the master kind fills the cache as a side effect, where it can read the validation
    pyrt::call_method(self, PYRT_ID(getPortConfig), port);
    levels = get(self, PYRT_ID(_inspLevels));
    ret = pyrt::getitem(levels, port);
  }
  return ret;
}

Ref set_cached_insp_level(Args& a) {
  PyObject* self = a.self();
  Ref levels_cls = pyrt::getattr(glob("DavaVodoriDadizi"), PYRT_ID(InspectionLevel));
  Ref no_check = pyrt::getattr(levels_cls, PYRT_ID(NO_CHECK));
  Ref entry = pyrt::equal(a[2], no_check) ? pyrt::check(PyTuple_New(0)) : pyrt::tuple(a[3], a[4]);
  Ref levels = get(self, PYRT_ID(_inspLevels));
  pyrt::setitem(levels, a[1], entry);
  return {};
}

Ref check_wrong_device(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Ref ret = pyrt::call_method(self, PYRT_ID(_getWrongDeviceInfo), port);
  if (pyrt::truthy(ret)) return ret;  // a wrong-device event decides
  Ref insp = pyrt::call_method(self, PYRT_ID(getCachedInspectionLevel), port);
  if (!pyrt::truthy(insp)) return pyrt::boolean(false);
  Ref vid = pyrt::check(PySequence_GetItem(insp, 0));
  if (!pyrt::equal(a[2], vid)) return pyrt::boolean(true);
  Ref did = pyrt::check(PySequence_GetItem(insp, 1));
  return pyrt::boolean(!pyrt::equal(a[3], did));
}

// --- statistics -----------------------------------------------------------------------------------

// DoriDeruRivido.globalStat, read at every use; the class's answer is memoised while its type
// version holds (a patch of the attribute or of the class changes it).
PYRT_HOT Ref global_stat() {
  Ref base = g_module->global(PYRT_ID(DoriDeruRivido));
  return pyrt::site::class_attr(PYRT_SITE(), PYRT_SITE(), base, PYRT_ID(globalStat));
}

Ref connect_stat(Args& a) {
  PyObject* self = a.self();
  Ref lock = get(self, PYRT_ID(_threadLock));
  master_lock::Guard hold(lock);
  Ref stat = get(self, PYRT_ID(stat));
  if (!pyrt::truthy(stat)) {
    stat = pyrt::call_method(global_stat(), PYRT_ID(getMasterStatistics), self);
    pyrt::setattr(self, PYRT_ID(stat), stat);
  }
  Ref metric = get(stat, PYRT_ID(masterConnectDuration));
  pyrt::call_method(metric, PYRT_ID(add), a[1]);
  return {};
}

PYRT_HOT Ref dev_stat(Args& a) {
  Ref stats = global_stat();
  return pyrt::site::call_method(PYRT_SITE(), stats, PYRT_ID(getDevStatistics), a.self(), a[1]);
}

// --- ports ----------------------------------------------------------------------------------------

Ref get_ports(Args& a) {
  PyObject* self = a.self();
  PyObject* onlyConnected = a[1];
  Py_ssize_t n = port_count(self);
  if (onlyConnected == Py_None) return range_list(n);
  Ref address = get(self, PYRT_ID(address));
  Ref devices = pyrt::call_method(registry(), PYRT_ID(getPorts), address.get());
  Ref ports = pyrt::check(PySequence_List(devices));  // the keys, in the registry's order
  if (pyrt::truthy(onlyConnected)) return ports;
  Ref free = pyrt::list();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref p = pyrt::integer(i);
    int in = PySequence_Contains(ports, p);
    if (in < 0) throw pyrt::Error();
    if (!in) pyrt::append(free, p);
  }
  return free;
}

bool is_port_sequence(PyObject* ports) {
  if (PyList_Check(ports) || PyTuple_Check(ports)) return true;
  Ref array_mod = glob("array");
  Ref array_cls = pyrt::getattr(array_mod, PYRT_ID(array));
  return pyrt::is_instance(ports, array_cls);
}

// No range check here: each master kind checks its ports itself.
Ref parse_ports(Args& a) {
  PyObject* self = a.self();
  PyObject* ports = a[1];
  PyObject* data = a[2];
  if (ports == Py_None) {
    if (PyList_Check(data)) return range_list(PyList_GET_SIZE(data));
    return range_list(port_count(self));
  }
  Ref ret = pyrt::list();
  if (is_port_sequence(ports)) {
    Ref it = pyrt::check(PyObject_GetIter(ports));
    while (PyObject* item = PyIter_Next(it)) {
      Ref p = Ref::steal(item);
      pyrt::append(ret, pyrt::check(PyNumber_Long(p)));
    }
    if (PyErr_Occurred()) throw pyrt::Error();
  } else {
    pyrt::append(ret, pyrt::check(PyNumber_Long(ports)));
  }
  // Negative ports count from the last one; ports below -numPorts stay as they are.
  Ref num = get(self, PYRT_ID(numPorts));
  Ref neg = pyrt::check(PyNumber_Negative(num));
  Ref zero = pyrt::integer(0);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ret.get()); ++i) {
    Ref p = Ref::borrow(PyList_GET_ITEM(ret.get(), i));
    if (less(p, zero) && compare(p, neg, Py_GE)) {
      Ref q = pyrt::check(PyNumber_Add(p, num));
      pyrt::setitem(ret, pyrt::integer(i), q);
    }
  }
  return ret;
}

// --- disconnecting ---------------------------------------------------------------------------------

// streamProcessDataStop(ports) with `_pdStopOnDisconnect` set for its length (see
// support::stopping_on_disconnect): the stream ends here whatever the master answers. A stop nested
// in another (a device's disconnect inside a forced one) finds the mark set and leaves it.
void stop_stream_on_disconnect(PyObject* self, PyObject* ports) {
  Ref before = pyrt::getattr_opt(self, PYRT_ID(_pdStopOnDisconnect));
  pyrt::setattr(self, PYRT_ID(_pdStopOnDisconnect), Py_True);
  auto restore = [&] {
    if (before) return pyrt::setattr(self, PYRT_ID(_pdStopOnDisconnect), before);
    if (PyObject_DelAttr(self, PYRT_ID(_pdStopOnDisconnect)) < 0) throw pyrt::Error();
  };
  try {
    pyrt::call_method(self, PYRT_ID(streamProcessDataStop), ports);
  } catch (pyrt::Error&) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
      restore();
    } catch (pyrt::Error&) {
      PyErr_Clear();  // the stop's own error is the one to report
    }
    PyErr_Restore(t, v, tb);
    throw;
  }
  restore();
}

Ref disconnect_default(Args& a) {
  PyObject* self = a.self();
  PyObject* ports = a[1];
  PyObject* options = a[2];
  Ref zoru = Ref::borrow(a[3]);
  PyObject* defMode = a[4];
  if (!pyrt::truthy(zoru)) zoru = pyrt::getattr(util(PYRT_ID(CommonDriverManager)), PYRT_ID(zoru));

  if (ports == Py_None) {
    Ref lock = get(self, PYRT_ID(_threadLock));
    master_lock::Guard hold(lock);
    pyrt::call_method(self, PYRT_ID(_stopEventTimer));
  }

  if (pyrt::truthy(pyrt::call_method(self, PYRT_ID(isStreamingActive), ports))) {
    Ref logger = get(zoru, PYRT_ID(_logger));
    Ref fmt = pyrt::str("%s: Disconnecting while streaming active. Stopping it.");
    Ref address = get(self, PYRT_ID(address));
    pyrt::call_method(logger, PYRT_ID(warning), fmt.get(), address.get());
    stop_stream_on_disconnect(self, ports);
  }

  if (options != Py_None && pyrt::truthy(options)) {
    Ref mode = option(options, "disconnectPortMode", defMode);
    if (mode.get() != Py_None) {
      try {
        if (PyUnicode_Check(mode.get())) {
          Ref modes = pyrt::getattr(glob("DavaVodoriDadizi"), PYRT_ID(Mode));
          mode = pyrt::call_method(modes, PYRT_ID(fromStr), mode.get());
        }
        pyrt::call_method(self, PYRT_ID(setPortModes), ports, mode.get());
      } catch (pyrt::Error&) {
        if (!pyrt::ordinary_error_pending()) throw;  // an interrupt, or the host's signal handler's
        // The disconnect goes on. The text is an argument, never the format: a "%" in it (a bad
        // option value) must not break the log call.
        Ref exc = fetch_exception();
        Ref text = describe(exc);
        Ref logger = get(zoru, PYRT_ID(_logger));
        Ref fmt = pyrt::str("%s");
        pyrt::call_method(logger, PYRT_ID(info), fmt.get(), text.get());
      }
    }
  }
  return {};
}

// The registry's forced removal disconnects the devices before the master. The refusal that the
// master's disconnect would meet at its base driver's lifecycle lock (a callback whose call closes
// a cycle with a disconnect or close that waits for it) comes here, before the first device is
// touched. The lock is given back at once, so the removal nests nothing new; a disconnect of the
// master's own holds it already.
void pass_base_lock(PyObject* self) {
  Ref base = pyrt::getattr_opt(self, PYRT_ID(baseDrv));
  if (base && base.get() != Py_None) lifecycle::pass_through(base);
}

// What is left of a forced removal cut short after its mark: the master ended without waits and
// unlisted for good (by identity), then open again as a removed master is. `pending`: the error
// that cut it short, raised at the end.
void end_removed(PyObject* master, bool pending) {
  life::Ending e;
  if (pending) e.keep_pending();
  life::end_master_now(master, true, e, life::deadline(life::kEndWait));
  life::transition(master, life::bit(life::State::kEnding), life::State::kOpen);
  e.finish();
}

// A forced removal once called ends: it is marked before it waits for a running callback or another
// thread's call, and a Ctrl-C in that wait leaves the rest to the thread that gives the master's
// turn back (at the latest to the interpreter's exit). A refusal (a wait that would close a cycle)
// takes the mark back: nothing else has changed. Past the waits the mark goes; the removal's
// disconnect marks from its first change on. A master marked already (another ending under way)
// is only waited for.
void removal_check(PyObject* self) {
  const bool marked = life::begin_ending(self);
  auto unmark = [&] {
    if (marked) life::transition(self, life::bit(life::State::kEnding), life::State::kOpen);
  };
  master_lock::Left rest;
  if (marked) rest = [m = Ref::borrow(self)] { end_removed(m.get(), false); };
  bool waited = false;
  try {
    master_lock::wait_until_free(self, rest, true);
    waited = true;
    pass_base_lock(self);
  } catch (pyrt::Error&) {
    if (!marked || pyrt::ordinary_error_pending()) {
      unmark();
      throw;
    }
    if (!waited) throw;  // the wait left the rest to the master's turn, or ended it
    end_removed(self, true);  // cut short past that wait: the rest ends now, and its error is raised
  }
  unmark();
}

Ref disconnect_master(Args& a) {
  PyObject* self = a.self();
  PyObject* options = a[1];
  PyObject* force = a[2];
  PyObject* removeDriverOrigin = a[3];
  PyObject* checkOnly = a[4];
  if (pyrt::truthy(checkOnly)) {
    // The check every disconnect (and the registry's forced removal, removeDriverOrigin) makes
    // before it changes anything: from a callback of this master the disconnect would wait for its
    // own thread, and a running callback is waited for here. Ctrl-C in that wait finds a disconnect's
    // master as it was; inside a disconnect this is its second look, under the lifecycle lock (the
    // exception that framework/lifecycle.hpp states for a callback that started after the first).
    master_lock::refuse_close_while_held(self);
    if (pyrt::truthy(removeDriverOrigin)) {
      removal_check(self);
    } else {
      master_lock::wait_until_free(self);
      pass_base_lock(self);
    }
  }
  Ref reg = registry();
  Ref address = get(self, PYRT_ID(address));
  if (!pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkActiveMasterDriver), address.get()))) return {};
  // a master made since under the same address (this one's base driver closed meanwhile) and its
  // devices are not this disconnect's to end
  if (pyrt::call_method(reg, PYRT_ID(getActiveMasterDriver), address.get()).get() != self) return {};

  Ref ports = pyrt::call_method(reg, PYRT_ID(getPorts), address.get());
  if (pyrt::truthy(ports)) {
    if (!pyrt::truthy(force)) {
      Ref text = pyrt::check(PyUnicode_FromFormat(
          "Master \"%S\" has active connections to devices. Use force to disconnect anyway.", address.get()));
      raise_util(PYRT_ID(DeruvozaException), text);
    }
    if (!pyrt::truthy(checkOnly)) {
      // a copy: each disconnect removes its port from the registry's dictionary
      Ref values = pyrt::call_method(ports, PYRT_ID(values));
      Ref drivers = pyrt::check(PySequence_List(values));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(drivers.get()); ++i) {
        Ref drv = Ref::borrow(PyList_GET_ITEM(drivers.get(), i));
        Ref dev = get(drv, PYRT_ID(_connectedzoru));
        if (pyrt::truthy(dev)) pyrt::call_method(dev, PYRT_ID(disconnect));
        if (pyrt::truthy(pyrt::call_method(drv, PYRT_ID(connected))))
          pyrt::call_method(drv, PYRT_ID(disconnect), options);
      }
    }
  }
  if (pyrt::truthy(checkOnly)) return {};

  lifecycle::mark_disconnected(self);
  // The registry itself removes the master when it is the origin: no second removal. A registry
  // removal or close on another thread may have removed it meanwhile: the end state is the one
  // asked for.
  if (!pyrt::truthy(removeDriverOrigin)) lifecycle::unlist(self, true, force);
  return {};
}

// --- static functions -----------------------------------------------------------------------------

Ref min_event_check_period(Args&) { return pyrt::floating(0.1); }

Ref is_speed_slow(Args&) { return pyrt::boolean(false); }

// A dictionary lookup: the key must be hashable, and equal values of any type give the answer.
Ref has_iolink(Args& a) {
  PyObject* mode = a[0];
  Py_hash_t h = PyObject_Hash(mode);
  if (h == -1 && PyErr_Occurred()) throw pyrt::Error();
  Ref modes = pyrt::getattr(glob("DavaVodoriDadizi"), PYRT_ID(Mode));
  const std::pair<PyObject*, int> table[] = {
      {PYRT_ID(PREOPERATE), 1}, {PYRT_ID(PREOPERATE_FALLBACK), 1}, {PYRT_ID(OPERATE), 2}, {PYRT_ID(OPERATE_FALLBACK), 2}};
  for (const auto& [name, level] : table) {
    Ref member = pyrt::getattr(modes, name);
    Py_hash_t mh = PyObject_Hash(member);
    if (mh == -1 && PyErr_Occurred()) throw pyrt::Error();
    if (mh == h && (member.get() == mode || pyrt::equal(member, mode))) return pyrt::integer(level);
  }
  return pyrt::integer(0);
}

Ref ident_name(Args& a) {
  PyObject* index = a[0];
  PyObject* var = a[1];
  Ref lo = pyrt::integer(16), hi = pyrt::integer(24);
  if (compare(lo, index, Py_LE) && compare(index, hi, Py_LE)) {
    Ref names = pyrt::getattr(glob("DavaVodoriDadizi"), PYRT_ID(_identNames));
    Ref pos = pyrt::check(PyNumber_Subtract(index, lo));
    return pyrt::getitem(names, pos);
  }
  if (pyrt::truthy(var)) {
    Ref key = pyrt::str("name");
    return pyrt::getitem(var, key);
  }
  return pyrt::check(PyUnicode_FromFormat("Index %S", index));
}

Ref check_validation_cfg(Args& a) {
  Ref levels = pyrt::getattr(glob("DavaVodoriDadizi"), PYRT_ID(InspectionLevel));
  Ref no_check = pyrt::getattr(levels, PYRT_ID(NO_CHECK));
  int differs = PyObject_RichCompareBool(a[0], no_check, Py_NE);
  if (differs < 0) throw pyrt::Error();
  if (differs && (!pyrt::truthy(a[1]) || !pyrt::truthy(a[2])))
    pyrt::raise(PyExc_ValueError, "No vendor and device ID specified along with \"compatible\" inspection level.");
  return {};
}

KESTRINE_BODIES = {
    {"DavaVodoriDadizi.__init__", init},
    {"DavaVodoriDadizi.getDriverInfo", driver_info},
    {"DavaVodoriDadizi.getDriverVersion", driver_version},
    {"DavaVodoriDadizi.connected", connected},
    {"DavaVodoriDadizi.checkWrongDevice", check_wrong_device},
    {"DavaVodoriDadizi.getLostDeviceInfo", abstract_body},
    {"DavaVodoriDadizi.getCachedInspectionLevel", cached_inspection_level},
    {"DavaVodoriDadizi.getCachedMasterInfo", cached_master_info},
    {"DavaVodoriDadizi.getMasterInfo", abstract_body},
    {"DavaVodoriDadizi.isValid", is_valid},
    {"DavaVodoriDadizi.refreshOptions", empty_body},
    {"DavaVodoriDadizi.dataStorageCommand", abstract_body},
    {"DavaVodoriDadizi.getDataStorage", abstract_body},
    {"DavaVodoriDadizi.setDataStorage", abstract_body},
    {"DavaVodoriDadizi.getVeriDuvuvaZorezi", abstract_body},
    {"DavaVodoriDadizi._getWrongDeviceInfo", abstract_body},
    {"DavaVodoriDadizi._connectStat", connect_stat},
    {"DavaVodoriDadizi._setCachedInspLevel", set_cached_insp_level},
    {"DavaVodoriDadizi._disconnectDefault", disconnect_default},
    {"DavaVodoriDadizi._disconnectMaster", disconnect_master},
    {"DavaVodoriDadizi._getPorts", get_ports},
    {"DavaVodoriDadizi._parsePorts", parse_ports},
    {"DavaVodoriDadizi._getStat", dev_stat},
    {"DavaVodoriDadizi.getMinEventCheckPeriod", min_event_check_period},
    {"DavaVodoriDadizi.isSpeedSlow", is_speed_slow},
    {"DavaVodoriDadizi._hasIolink", has_iolink},
    {"DavaVodoriDadizi.getIdentName", ident_name},
    {"DavaVodoriDadizi.checkValidationCfg", check_validation_cfg},
};

}  // namespace
}  // namespace kestrine
