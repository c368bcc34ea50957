/*
 * Enters masters and ports in the registry and takes them out again, in step with the life state
 * of their owner. Registering a master, and registering or unregistering a port, first takes the
 * base driver's lifecycle lock through Hold. The two registrations then run the registry call
 * inside life::commit, so an ending that begins meanwhile has the entry taken back. Removal goes
 * by identity: an entry is deleted only while it still names the object being removed. The drop,
 * unlist and mark functions do not take the lifecycle lock themselves.
 */
#include "kestrine/framework/lifecycle.hpp"

#include "kestrine/framework/life.hpp"
#include "kestrine/support.hpp"

namespace kestrine::lifecycle {

// A thread that already holds the lock leaves `hold_` empty, so a nested Hold neither waits for
// itself nor releases the lock early: the outer one does that. A base driver whose lock is missing
// or None is not locked at all.
Hold::Hold(PyObject* base) {
  pyrt::Ref lock = pyrt::getattr_opt(base, PYRT_ID(_lifecycleLock));
  if (lock && lock.get() != Py_None && !master_lock::held_by_this_thread(lock)) hold_.emplace(lock);
}

// The master is waited for before the lifecycle lock is taken, so this wait does not hold up
// registrations that need that lock.
Hold::Hold(PyObject* base, PyObject* master) {
  master_lock::refuse_close_while_held(master);
  master_lock::wait_until_free(master);
  pyrt::Ref lock = pyrt::getattr_opt(base, PYRT_ID(_lifecycleLock));
  if (lock && lock.get() != Py_None && !master_lock::held_by_this_thread(lock)) hold_.emplace(lock);
}

// Takes the lock and lets it go at once: it returns when another thread's hold has ended, and
// directly when this thread is the holder.
void pass_through(PyObject* base) { Hold hold(base); }

// Only the calling thread's own hold on either lock is refused; a lock held by another thread
// passes.
void refuse_own_master(PyObject* master) {
  for (PyObject* name : {PYRT_ID(_threadLock), PYRT_ID(_commThreadLock)}) {
    pyrt::Ref lock = pyrt::getattr_opt(master, name);
    if (!lock || lock.get() == Py_None || !master_lock::held_by_this_thread(lock)) continue;
    pyrt::Ref text = pyrt::str(master_lock::kReentryText);
    support::raise_driver(text);
  }
}

void register_master(PyObject* master, PyObject* address) {
  pyrt::Ref base = pyrt::getattr(master, PYRT_ID(baseDrv));
  Hold hold(base);
  // A master its constructor left connected goes with a refused registration: nothing of it may
  // stay after its base driver's close.
  auto end_connection = [&] {
    if (pyrt::truthy(pyrt::call_method(master, PYRT_ID(connected)))) pyrt::call_method(master, PYRT_ID(disconnect));
  };
  // life::commit would refuse here too, but before its step and so without its undo, and the
  // connection made by the constructor would stay up.
  if (!life::owners_open(master)) {
    life::Ending undo;
    undo.step(end_connection);
    undo.finish();  // an interrupt of the undo goes on; an ordinary failure leaves the refusal
    life::refuse_unless_open(master);
  }
  pyrt::Ref reg = support::registry();
  life::commit(
      master, [&] { pyrt::call_method(reg, PYRT_ID(addMasterDriver), address, master); },
      [&] {
        end_connection();
        // The address may be listed for another master, whose entry must survive this undo.
        if (pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkMasterDriver), address)) &&
            pyrt::call_method(reg, PYRT_ID(getMasterDriver), address).get() == master) {
          pyrt::Ref force = pyrt::boolean(true);
          pyrt::call_method(reg, PYRT_ID(removeMasterDriver), address, force.get());
        }
      });
}

namespace {

// The registry's entry of the port, or an empty Ref when it has none.
pyrt::Ref port_holder(PyObject* reg, PyObject* address, PyObject* port) {
  // A null from the dict lookup means a free port unless an error is pending, for instance for an
  // unhashable port. The borrowed value is turned into an owned reference, since later calls may
  // change the dict.
  pyrt::Ref ports = pyrt::call_method(reg, PYRT_ID(getPorts), address);
  PyObject* drv = nullptr;
  if (PyDict_CheckExact(ports.get())) {
    drv = PyDict_GetItemWithError(ports, port);
    if (!drv && PyErr_Occurred()) throw pyrt::Error();
    return drv ? pyrt::Ref::borrow(drv) : pyrt::Ref();
  }
  int has = PySequence_Contains(ports, port);
  if (has < 0) throw pyrt::Error();
  return has ? pyrt::getitem(ports, port) : pyrt::Ref();
}

// A free port gives an empty holder, which never equals `device`, so nothing is removed then.
void remove_own_entry(PyObject* reg, PyObject* device, PyObject* address, PyObject* port) {
  pyrt::Ref holder = port_holder(reg, address, port);
  if (holder.get() != device) return;
  // Names the last of the three arguments: the call is removePort(address, port, force=None).
  pyrt::Ref kw = pyrt::tuple(PYRT_ID(force));
  pyrt::call_kw(pyrt::getattr(reg, PYRT_ID(removePort)), {address, port, Py_None}, kw);
}

// A device driver's end of its connection: it says not connected.
void end_device_marks(PyObject* device) {
  pyrt::setattr(device, PYRT_ID(_connected), Py_False);
  pyrt::setattr(device, PYRT_ID(_connectedzoru), Py_None);
}

}  // namespace

// The marks are cleared only while the device still names this master, so a device since moved to
// another master stays connected there. The registry entry is checked separately, by its holder.
void drop_device(PyObject* device, PyObject* master, PyObject* port) {
  if (pyrt::getattr_opt(device, PYRT_ID(master)).get() == master) end_device_marks(device);
  pyrt::Ref address = pyrt::getattr(master, PYRT_ID(address));
  pyrt::Ref reg = support::registry();
  remove_own_entry(reg, device, address, port);
}

void mark_disconnected(PyObject* master) {
  // Set before the wait for the thread lock, so other threads can already see the master as not
  // connected while this call waits. The timer is looked at and stopped under that lock.
  pyrt::setattr(master, PYRT_ID(_connected), Py_False);
  master_lock::Guard hold(master_lock::thread_lock(master));
  if (pyrt::getattr(master, PYRT_ID(_eventTimer)).get() != Py_None)
    pyrt::call_method(master, PYRT_ID(_stopEventTimer));
}

bool listed(PyObject* master, bool active) {
  pyrt::Ref address = pyrt::getattr(master, PYRT_ID(address));
  pyrt::Ref reg = support::registry();
  PyObject* check = active ? PYRT_ID(checkActiveMasterDriver) : PYRT_ID(checkMasterDriver);
  PyObject* getter = active ? PYRT_ID(getActiveMasterDriver) : PYRT_ID(getMasterDriver);
  // The getter is asked only once the check has found an entry for the address.
  return pyrt::truthy(pyrt::call_method(reg, check, address)) && pyrt::call_method(reg, getter, address).get() == master;
}

void unlist(PyObject* master, bool active, PyObject* force) {
  if (!listed(master, active)) return;
  pyrt::Ref address = pyrt::getattr(master, PYRT_ID(address));
  PyObject* remove = active ? PYRT_ID(removeActiveMasterDriver) : PYRT_ID(removeMasterDriver);
  pyrt::call_method(support::registry(), remove, address, force);
}

void drop_port(PyObject* master, PyObject* port) {
  pyrt::Ref address = pyrt::getattr(master, PYRT_ID(address));
  pyrt::Ref reg = support::registry();
  pyrt::Ref device = port_holder(reg, address, port);
  if (device) drop_device(device, master, port);
}

// The registry is asked by exact class, so a second instance of a class whose first instance is
// registered gives false.
bool registered_base(PyObject* base) {
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(base));
  pyrt::Ref reg = support::registry();
  return pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkBaseDriverActive), cls)) &&
         pyrt::call_method(reg, PYRT_ID(getBaseDriver), cls).get() == base;
}

void register_port(PyObject* device, PyObject* master, PyObject* port, const std::function<void()>& then) {
  pyrt::Ref base = pyrt::getattr(master, PYRT_ID(baseDrv));
  Hold hold(base);
  if (!pyrt::truthy(pyrt::call_method(master, PYRT_ID(connected))))
    pyrt::raise_object(pyrt::call(support::util(PYRT_ID(MasterNotConnectedException))));
  pyrt::Ref address = pyrt::getattr(master, PYRT_ID(address));
  pyrt::Ref reg = support::registry();
  // `then` is part of the commit: an ending that began meanwhile (a Ctrl-C'd close that did not
  // wait for this lock) may have unlisted the port before `then` marked the driver connected
  life::commit(
      master,
      [&] {
        // Stays outside the try: after a refusal by the registry there is no new entry to take
        // back, and drop_device could clear the marks of a device that was connected before this
        // call.
        pyrt::call_method(reg, PYRT_ID(addPort), address, port, device);
        try {
          then();
        } catch (std::exception&) {
          pyrt::translate_exception();
          PyObject *t, *v, *tb;
          // The error of `then` is set aside because drop_device makes Python calls, which must
          // not start with an error pending.
          PyErr_Fetch(&t, &v, &tb);
          try {
            drop_device(device, master, port);
          } catch (std::exception&) {
            pyrt::translate_exception();
            PyErr_Clear();  // the failure of the step is the one to report
          }
          PyErr_Restore(t, v, tb);
          // Whatever `then` threw leaves as pyrt::Error, the one type life::commit catches to put
          // the refusal in its place when an ending has begun.
          throw pyrt::Error();
        }
      },
      [&] { drop_device(device, master, port); });
}

// When the port's entry is not this device, a lenient call only clears the device's marks, while a
// strict one raises before touching them. The marks go last, so a failed removal also leaves them
// as they were.
void unregister_port(PyObject* device, PyObject* master, PyObject* port, bool lenient) {
  pyrt::Ref base = pyrt::getattr(master, PYRT_ID(baseDrv));
  Hold hold(base);
  pyrt::Ref address = pyrt::getattr(master, PYRT_ID(address));
  pyrt::Ref reg = support::registry();
  const bool held = port_holder(reg, address, port).get() == device;
  if (held || !lenient) {
    // the registry's refusals for a master without ports and for a port nobody holds
    pyrt::call_method(reg, PYRT_ID(_getPort), address, port);
    if (!held) {
      pyrt::Ref text = pyrt::check(PyUnicode_FromFormat("Port %S not available for %S.", port, address.get()));
      support::raise_driver(text);
    }
    remove_own_entry(reg, device, address, port);
  }
  end_device_marks(device);
}

namespace {

// "<kind> <address>: ending the timers of a master that is not connected failed: <why>", at
// warning level; a log line never stops the close it reports.
void log_end_failure(PyObject* base, PyObject* address, PyObject* exc) {
  try {
    pyrt::Ref name = pyrt::call_method(base, PYRT_ID(driverName));
    pyrt::Ref why = support::describe(exc);
    pyrt::Ref logger = support::host_logger();
    pyrt::Ref fmt = pyrt::str("%s %s: ending the timers of a master that is not connected failed: %s");
    pyrt::call_method(logger, PYRT_ID(warning), fmt, name, address, why);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;  // an interrupt, or the host's signal handler's
    PyErr_Clear();
  }
}

// A timer counts as running when its attribute is set to something other than None; whether its
// thread is alive is not asked.
bool runs_timers(PyObject* master) {
  for (PyObject* name : {PYRT_ID(_pdTimer), PYRT_ID(_eventTimer)}) {
    pyrt::Ref timer = pyrt::getattr_opt(master, name);
    if (timer && timer.get() != Py_None) return true;
  }
  return false;
}

}  // namespace

// Passes over connected masters and those without a timer. An ordinary failure is logged and the
// loop goes on, so one master cannot keep the timers of the next ones running.
void end_unconnected_masters(PyObject* base) {
  pyrt::Ref masters = life::own_masters(base);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(masters.get()); ++i) {
    PyObject* master = PyList_GET_ITEM(masters.get(), i);
    pyrt::Ref address = pyrt::getattr(master, PYRT_ID(address));
    try {
      if (pyrt::truthy(pyrt::call_method(master, PYRT_ID(connected))) || !runs_timers(master)) continue;
      pyrt::call_method(master, PYRT_ID(_disconnectDefault), Py_None);
    } catch (std::exception&) {
      pyrt::translate_exception();
      if (!pyrt::ordinary_error_pending()) throw;  // an interrupt: the close's ending finishes it
      // Takes the pending error away before the log's own Python calls.
      pyrt::Ref exc = support::take_error();
      log_end_failure(base, address, exc);
    }
  }
}

}  // namespace kestrine::lifecycle
