// SimBaseDriver: the base driver of the simulation. It keeps the simulated masters by address and
// the simulated devices that are plugged into no master, and makes the start-up master.
#include <chrono>
#include <optional>

#include "kestrine/framework/fork.hpp"
#include "kestrine/framework/life.hpp"
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/sim/master_common.hpp"

namespace kestrine::sim {
namespace {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// super(SimBaseDriver, self): the base-class versions.
Ref base_view(Args& a) { return pyrt::call(reinterpret_cast<PyObject*>(&PySuper_Type), a.fn->owner, a.self()); }

// __init__(self, driverPaths=None, options=None)
Ref base_init(Args& a) {
  PyObject* self = a.self();
  pyrt::setattr(self, PYRT_ID(_active), Py_False);
  Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (pyrt::truthy(pyrt::call_method(registry(), PYRT_ID(checkBaseDriverActive), cls))) {
    Ref name = pyrt::call_method(self, PYRT_ID(driverName));
    fail("DriverException", "%S already active.", name.get());
  }
  pyrt::setattr(self, PYRT_ID(_version), pyrt::str("1.0.0"));
  pyrt::setattr(self, PYRT_ID(_build), pyrt::str("0001"));
  pyrt::setattr(self, PYRT_ID(_datum), pyrt::str("2025/01/15"));
  pyrt::setattr(self, PYRT_ID(_simMasterDrivers), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_simMasters), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_simUnassignedDeviceDrivers), pyrt::list());
  pyrt::setattr(self, PYRT_ID(_simUnassignedDevices), pyrt::list());
  // orders the close with the masters' connects and disconnects (framework/lifecycle.hpp)
  pyrt::setattr(self, PYRT_ID(_lifecycleLock), pyrt::call_method(global("threading"), PYRT_ID(Lock)));
  Ref options = a[2] == Py_None ? pyrt::dict() : Ref::borrow(a[2]);
  Ref init_key = pyrt::str("initMaster"), mode_key = pyrt::str("masterEventMode");
  Ref sim = pyrt::str("sim"), ruz = pyrt::str("RUZ");
  Ref init_master = pyrt::call_method(options, PYRT_ID(get), init_key, sim);
  Ref mode = pyrt::call_method(options, PYRT_ID(get), mode_key, ruz);
  pyrt::call_method(SIM_GLOBAL(SimMasterCore), PYRT_ID(checkMasterEventMode), mode);
  pyrt::call_method(base_view(a), PYRT_ID(__init__), a[1], options);
  pyrt::setattr(self, PYRT_ID(_active), Py_True);
  pyrt::call_method(registry(), PYRT_ID(addBaseDriver), self);
  if (pyrt::truthy(init_master)) {
    try {
      Ref sixteen = small_int(16);
      pyrt::call_method(self, PYRT_ID(createSimMasterDriver), init_master, sixteen, mode, options);
    } catch (pyrt::Error&) {
      ErrorStash pending;
      try {
        pyrt::call_method(self, PYRT_ID(close));
      } catch (pyrt::Error&) {
        PyErr_Clear();  // the first error is the one to report
      }
      pending.rethrow();
    }
  }
  return {};
}

// Whether a forced removal of the kind on this thread asked for the close that runs: the registry
// marks the driver with `_closingForRemoval` (the thread's ident) for the length of that close.
// Such a close, and the forced master removals it makes, raise the first failure once they have
// done what they can; the host's own ones log the failures and complete.
bool for_removal(PyObject* base) {
  Ref removal = pyrt::getattr_opt(base, PYRT_ID(_closingForRemoval));
  if (!removal || !PyLong_Check(removal.get())) return false;
  const unsigned long ident = PyLong_AsUnsignedLong(removal);
  if (PyErr_Occurred()) {
    PyErr_Clear();  // an ident that does not fit is no thread's
    return false;
  }
  return ident == PyThread_get_thread_ident();
}

// close(self): every master this driver knows is removed with force (stopping its timers), then
// the unplugged devices, then the registration. Refused up front on a thread that holds a lock of
// one of the masters (an event callback): their disconnects would wait for that very thread. A
// callback that runs on another thread is waited for first, so that Ctrl-C ends that wait before
// anything has changed. Every step runs whatever an earlier one met (a
// master that no longer answers, say): the driver never stays registered.
Ref base_close(Args& a) {
  PyObject* self = a.self();
  if (fork::inherited(self)) return {};  // the parent's, and closed in this child already
  auto known_masters = [&] {
    Ref masters = snapshot_values(pyrt::getattr(self, PYRT_ID(_simMasterDrivers)));
    Ref entered = snapshot_values(pyrt::getattr(self, PYRT_ID(_simMasters)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entered.get()); ++i) {
      PyObject* m = PyList_GET_ITEM(entered.get(), i);
      if (!contains(masters, m)) pyrt::append(masters, m);
    }
    return masters;
  };
  // Running callbacks are waited for before the lifecycle lock (framework/lifecycle.hpp); one
  // that starts later and meets the close is refused its call, the close goes on.
  Ref masters = known_masters();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(masters.get()); ++i)
    master_lock::refuse_close_while_held(PyList_GET_ITEM(masters.get(), i));
  // the mark, before the waits: from here on nothing commits to this driver's or its masters'
  // lives, and a wait cut short leaves the rest to the thread that gives its master back
  life::BaseEnding ending(self);
  auto end_now = [base = Ref::borrow(self)] {
    life::Ending e;
    life::end_base_now(base.get(), e, life::deadline(life::kEndWait));
    e.finish();
  };
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(masters.get()); ++i)
    master_lock::wait_until_free(PyList_GET_ITEM(masters.get(), i), end_now);
  std::optional<lifecycle::Hold> ordered;
  try {
    ordered.emplace(self);
    masters = known_masters();  // a master made meanwhile goes as well
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(masters.get()); ++i)
      master_lock::refuse_close_while_held(PyList_GET_ITEM(masters.get(), i));
  } catch (pyrt::Error&) {
    life::Ending e;
    e.keep_pending();
    e.step(end_now);
    e.finish();
  }
  GoOn go_on(pyrt::call_method(self, PYRT_ID(driverName)));
  const bool removing = for_removal(self);
  const double until = life::deadline(life::kEndWait);
  Ref first;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(masters.get()); ++i) {
    PyObject* m = PyList_GET_ITEM(masters.get(), i);
    if (go_on.interrupted()) {
      // cut short: the masters left end without the removal's waits
      go_on([&] {
        life::Ending e;
        life::end_master_now(m, true, e, until);
        Ref address = pyrt::getattr(m, PYRT_ID(address));
        Ref known = pyrt::getattr(self, PYRT_ID(_simMasterDrivers));
        if (contains(known, address) && pyrt::getitem(known, address).get() == m)
          pyrt::check(PyObject_DelItem(known, address));
        pyrt::setattr(m, PYRT_ID(_valid), Py_False);
        e.finish();
      });
    }
    go_on([&] {
      Ref address = pyrt::getattr(m, PYRT_ID(address));
      if (contains(pyrt::getattr(self, PYRT_ID(_simMasterDrivers)), address)) {
        Ref yes = pyrt::boolean(true);
        try {
          pyrt::call_method(self, PYRT_ID(removeSimMasterDriver), address, yes);
        } catch (pyrt::Error&) {
          // the failure a removal raises for a forced removal of the kind, logged already
          if (!removing || !pyrt::ordinary_error_pending()) throw;
          Ref error = support::take_error();
          if (!first) first = error;
        }
      }
    });
    go_on([&] {
      pyrt::setattr(m, PYRT_ID(_simDeviceDrivers), pyrt::dict());
      pyrt::setattr(m, PYRT_ID(_simDevices), pyrt::dict());
    });
  }
  go_on([&] { pyrt::setattr(self, PYRT_ID(_simMasters), pyrt::dict()); });
  go_on([&] {
    Ref unplugged = as_list(pyrt::getattr(self, PYRT_ID(_simUnassignedDeviceDrivers)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(unplugged.get()); ++i) {
      go_on([&] {
        Ref yes = pyrt::boolean(true);
        pyrt::call_method(self, PYRT_ID(removeUnpluggedSimDevice), PyList_GET_ITEM(unplugged.get(), i), yes);
      });
    }
  });
  go_on([&] {
    pyrt::setattr(self, PYRT_ID(_simUnassignedDeviceDrivers), pyrt::list());
    pyrt::setattr(self, PYRT_ID(_simUnassignedDevices), pyrt::list());
  });
  if (go_on.interrupted()) {
    go_on([&] {
      life::Ending e;
      life::end_base_now(self, e, until);
      e.finish();
    });
  } else {
    go_on([&] { pyrt::call_method(base_view(a), PYRT_ID(close)); });
  }
  go_on.finish();
  // A forced removal of the kind that asked for this close raises the first failure once; the
  // host's own close logs them and completes.
  if (first) pyrt::raise_object(first);
  if (go_on.first_failure() && for_removal(self)) pyrt::raise_object(go_on.first_failure());
  return {};
}

// getMaster(self, target, options=None, connect=False)
Ref base_get_master(Args& a) {
  PyObject* self = a.self();
  Ref address = pyrt::call_method(self, PYRT_ID(_targetToAddress), a[1]);
  Ref master = pyrt::call_method(self, PYRT_ID(getSimMasterDrivers), address);
  life::refuse_unless_open(master);  // not one that a close or removal is ending
  if (pyrt::truthy(a[3])) pyrt::call_method(master, PYRT_ID(connect), a[2]);
  return master;
}

bool no_address(PyObject* address) {
  return address == Py_None || (PyUnicode_Check(address) && PyUnicode_GET_LENGTH(address) == 0);
}

// discover(self, address=None, match=None)
Ref base_discover(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  const double t0 = monotonic_seconds();
  Ref masters;
  if (no_address(address)) {
    masters = snapshot_values(pyrt::getattr(self, PYRT_ID(_simMasterDrivers)));
  } else {
    masters = pyrt::list();
    if (pyrt::truthy(pyrt::call_method(self, PYRT_ID(isSimMasterDriver), address)))
      pyrt::append(masters, pyrt::getitem(pyrt::getattr(self, PYRT_ID(_simMasterDrivers)), address));
  }
  Ref records = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(masters.get()); ++i)
    pyrt::append(records, pyrt::call_method(PyList_GET_ITEM(masters.get(), i), PYRT_ID(getVeriDuvuvaZorezi)));
  Ref dt = pyrt::floating(monotonic_seconds() - t0);
  {
    master_lock::Guard lock(master_lock::thread_lock(self));
    Ref name = pyrt::call_method(self, PYRT_ID(driverName));
    Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), name);
    Ref figure = pyrt::getattr(stat, no_address(address) ? PYRT_ID(discoveryAllDuration) : PYRT_ID(discoveryAddrDuration));
    pyrt::call_method(figure, PYRT_ID(add), dt);
  }
  if (!no_address(address) && PyList_GET_SIZE(records.get()) == 1) return Ref::borrow(PyList_GET_ITEM(records.get(), 0));
  return records;
}

Ref base_discovery_blink(Args&) { fail("DriverException", "Simulator does not support discovery blinking."); }

Ref base_is_sim_master(Args& a) {
  return pyrt::boolean(contains(pyrt::getattr(a.self(), PYRT_ID(_simMasterDrivers)), a[1]));
}

// addUnpluggedSimDevice(self, simdrv)
Ref base_add_unplugged(Args& a) {
  PyObject* self = a.self();
  Ref drivers = pyrt::getattr(self, PYRT_ID(_simUnassignedDeviceDrivers));
  if (contains(drivers, a[1])) fail("DriverException", "Simulation device already registered.");
  Ref zoru = pyrt::getattr(a[1], PYRT_ID(zoru));
  Ref devices = pyrt::getattr(self, PYRT_ID(_simUnassignedDevices));
  pyrt::call_method(drivers, PYRT_ID(append), a[1]);
  pyrt::call_method(devices, PYRT_ID(append), zoru);
  return {};
}

// getUnpluggedSimDevices(self, onlyConnected=None)
Ref base_get_unplugged(Args& a) {
  Ref devices = as_list(pyrt::getattr(a.self(), PYRT_ID(_simUnassignedDevices)));
  if (a[1] == Py_None) return devices;
  Ref truth = pyrt::boolean(pyrt::truthy(a[1]));
  Ref result = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(devices.get()); ++i) {
    PyObject* dev = PyList_GET_ITEM(devices.get(), i);
    if (drivers_unset(dev)) continue;  // neither connected nor not: no device yet
    Ref drv = pyrt::getattr(dev, PYRT_ID(_simdrv));
    if (compare(pyrt::call_method(drv, PYRT_ID(connected)), truth, Py_EQ)) pyrt::append(result, dev);
  }
  return result;
}

// removeUnpluggedSimDevice(self, simdrv, force=False): a device that is not listed is refused
// before anything happens to it.
Ref base_remove_unplugged(Args& a) {
  PyObject* self = a.self();
  PyObject* drv = a[1];
  if (!contains(pyrt::getattr(self, PYRT_ID(_simUnassignedDeviceDrivers)), drv))
    fail("DriverException", "Simulation device not found.");
  if (!pyrt::truthy(a[2]) && pyrt::truthy(pyrt::call_method(drv, PYRT_ID(connected))))
    fail("DriverException", "Simulation device has active connection. Use force to remove anyway.");
  if (pyrt::truthy(pyrt::call_method(drv, PYRT_ID(connected)))) pyrt::call_method(drv, PYRT_ID(disconnect));
  pyrt::call_method(self, PYRT_ID(_deleteUnpluggedSimDevice), drv);
  pyrt::setattr(drv, PYRT_ID(_valid), Py_False);
  return {};
}

Ref base_addresses(Args& a) { return snapshot_keys(pyrt::getattr(a.self(), PYRT_ID(_simMasterDrivers))); }

// getSimMasterDrivers(self, address=None)
Ref base_get_masters(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  Ref known = pyrt::getattr(self, PYRT_ID(_simMasterDrivers));
  if (address == Py_None) return snapshot_values(known);
  Ref wanted;
  if (PyUnicode_Check(address)) {
    wanted = pyrt::list();
    pyrt::append(wanted, address);
  } else {
    wanted = as_list(address);
  }
  Ref found = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wanted.get()); ++i) {
    PyObject* addr = PyList_GET_ITEM(wanted.get(), i);
    if (!contains(known, addr)) fail("DeruvozaException", "Simulation master \"%S\" not found.", addr);
    pyrt::append(found, pyrt::getitem(known, addr));
  }
  if (PyList_GET_SIZE(found.get()) <= 1) return pyrt::check(PySequence_GetItem(found, 0));
  return found;
}

// createSimMasterDriver(self, address, numPorts, masterEventMode=None, options=None)
Ref base_create_master(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  fork::refuse_inherited(self);
  if (contains(pyrt::getattr(self, PYRT_ID(_simMasterDrivers)), address))
    fail("DeruvozaException", "Simulation master \"%S\" is already existing.", address);
  Ref mode = a[3] == Py_None ? pyrt::str("RUZ") : Ref::borrow(a[3]);  // the master's own default
  Ref cls = pyrt::call_method(self, PYRT_ID(getMasterDriverType));
  Ref master = pyrt::call(cls, self, address, a[4], Py_False, a[2], mode);
  pyrt::call_method(self, PYRT_ID(addSimMasterDriver), master);
  return master;
}

Ref base_add_master(Args& a) {
  fork::refuse_inherited(a.self());
  Ref address = pyrt::getattr(a[1], PYRT_ID(address));
  Ref known = pyrt::getattr(a.self(), PYRT_ID(_simMasterDrivers));
  if (contains(known, address)) fail("DriverException", "Simulation master \"%S\" is already existing.", address.get());
  pyrt::setitem(known, address, a[1]);
  return {};
}

// The device driver of a host device object attached to `master`. One whose drivers the host has
// not set yet (it is still being made) goes by the driver the master attached at its port, so that
// a removal takes it with the master instead of leaving it plugged into a master that is gone.
// None when the master attached none for it.
Ref attached_driver(PyObject* master, PyObject* dev) {
  if (!drivers_unset(dev)) return pyrt::getattr(dev, PYRT_ID(_simdrv));
  Ref items = snapshot_items(pyrt::getattr(master, PYRT_ID(_simDevices)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
    Ref value = pyrt::check(PySequence_GetItem(pair, 1));
    if (value.get() != dev) continue;
    Ref port = pyrt::check(PySequence_GetItem(pair, 0));
    return pyrt::call_method(pyrt::getattr(master, PYRT_ID(_simDeviceDrivers)), PYRT_ID(get), port);
  }
  return pyrt::none();
}

// removeSimMasterDriver(self, address, force=False). With force the removal always completes:
// a step that fails (a master force-unplugged while it streams cannot be reached) is logged and
// the master is still unlisted, made invalid and unregistered.
Ref base_remove_master(Args& a) {
  PyObject* self = a.self();
  fork::refuse_inherited(self);
  PyObject* address = a[1];
  PyObject* force = a[2];
  Ref known = pyrt::getattr(self, PYRT_ID(_simMasterDrivers));
  if (!contains(known, address)) fail("DeruvozaException", "Simulation master \"%S\" not found.", address);
  Ref master = pyrt::getitem(known, address);
  master_lock::refuse_close_while_held(master);
  master_lock::wait_until_free(master);
  // The removal's steps are ordered with a close as one: a callback whose removal meets a close
  // that waits for it is refused here, before the first step, not inside a forced step that would
  // only log it and go on.
  lifecycle::Hold ordered(self);
  Ref devices = as_list(pyrt::call_method(master, PYRT_ID(getSimDevices)));
  if (PyList_GET_SIZE(devices.get()) > 0 && !pyrt::truthy(force))
    fail("DeruvozaException", "Simulation master \"%S\" has attached devices. Use force to remove also the devices.",
         address);
  const bool forced = pyrt::truthy(force);
  GoOn go_on(address);
  auto step = [&](auto&& f) {
    if (forced)
      go_on(f);
    else
      f();
  };
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(devices.get()); ++i) {
    step([&] {
      Ref drv = attached_driver(master, PyList_GET_ITEM(devices.get(), i));
      if (drv.get() == Py_None) return;
      // one whose attach another thread has not finished (not plugged in yet) only leaves the
      // master's lists: there is nothing of it to remove, and that thread's connect is refused
      if (!pyrt::truthy(pyrt::call_method(drv, PYRT_ID(pluggedin)))) {
        Ref listed = pyrt::getattr(master, PYRT_ID(_simDeviceDrivers));
        Ref port = pyrt::getattr(drv, PYRT_ID(port));
        if (contains(listed, port) && pyrt::getitem(listed, port).get() == drv.get())
          pyrt::call_method(master, PYRT_ID(_unplugSimDevice), drv);
        return;
      }
      pyrt::call_method(master, PYRT_ID(removeSimDevice), drv, force);
    });
  }
  step([&] {
    if (pyrt::truthy(pyrt::call_method(master, PYRT_ID(connected))))
      pyrt::call_method(master, PYRT_ID(disconnect), Py_None, force);
  });
  step([&] {
    if (pyrt::truthy(pyrt::call_method(master, PYRT_ID(pluggedin)))) pyrt::call_method(master, PYRT_ID(unplug));
  });
  // A generator started on the master directly (not through a stream) ends with the master.
  step([&] {
    Ref timer = pyrt::getattr_opt(master, PYRT_ID(_pdStreamTimer));
    if (timer && timer.get() != Py_None) {
      Ref stop = pyrt::getattr(SIM_GLOBAL(SimMasterCore), PYRT_ID(streamProcessDataStopCmd));
      pyrt::call(stop, master);
    }
  });
  if (contains(known, address)) pyrt::check(PyObject_DelItem(known, address));
  pyrt::setattr(master, PYRT_ID(_valid), Py_False);
  Ref entered = pyrt::getattr(self, PYRT_ID(_simMasters));
  if (contains(entered, address)) pyrt::check(PyObject_DelItem(entered, address));
  // a removal through the registry took it out already: the end state is the one asked for
  step([&] { lifecycle::unlist(master.get(), false, force); });
  log_info("Removed simulation master \"%s\".", pyrt::getattr(master, PYRT_ID(address)));
  go_on.finish();
  if (forced && go_on.first_failure() && for_removal(self)) pyrt::raise_object(go_on.first_failure());
  return {};
}

// _deleteUnpluggedSimDevice(self, sim): the two lists lose the entries at the same position.
Ref base_delete_unplugged(Args& a) {
  PyObject* self = a.self();
  Ref drivers = pyrt::getattr(self, PYRT_ID(_simUnassignedDeviceDrivers));
  if (!contains(drivers, a[1])) fail("DriverException", "Simulation device not found.");
  Ref index = pyrt::call_method(drivers, PYRT_ID(index), a[1]);
  Ref devices = pyrt::getattr(self, PYRT_ID(_simUnassignedDevices));
  if (compare(index, small_int(static_cast<long>(length(devices))), Py_LT)) pyrt::check(PyObject_DelItem(devices, index));
  pyrt::check(PyObject_DelItem(drivers, index));
  return {};
}

Ref base_exist(Args&) {
  Ref location = pyrt::str("sim");
  return pyrt::tuple(location);
}

KESTRINE_BODIES = {
    {"SimBaseDriver.__init__", base_init},
    {"SimBaseDriver.close", base_close},
    {"SimBaseDriver.getDriverInfo", support::own_driver_info},
    {"SimBaseDriver.getMaster", base_get_master},
    {"SimBaseDriver.discover", base_discover},
    {"SimBaseDriver.discoveryBlink", base_discovery_blink},
    {"SimBaseDriver.isSimMasterDriver", base_is_sim_master},
    {"SimBaseDriver.addUnpluggedSimDevice", base_add_unplugged},
    {"SimBaseDriver.getUnpluggedSimDevices", base_get_unplugged},
    {"SimBaseDriver.removeUnpluggedSimDevice", base_remove_unplugged},
    {"SimBaseDriver.getSimMasterAddresses", base_addresses},
    {"SimBaseDriver.getSimMasterDrivers", base_get_masters},
    {"SimBaseDriver.createSimMasterDriver", base_create_master},
    {"SimBaseDriver.addSimMasterDriver", base_add_master},
    {"SimBaseDriver.removeSimMasterDriver", base_remove_master},
    {"SimBaseDriver._deleteUnpluggedSimDevice", base_delete_unplugged},
    {"SimBaseDriver.exist", base_exist},
};

}  // namespace
}  // namespace kestrine::sim
