// UsbSerialMasterDriver: the part of a USB master driver that owns the master's serial port. It
// opens the port and reads the master's identity through it, brings the master into the connected
// state and out again, finds the master again by its USB identity (reconnect), and keeps the read
// settings of the port. What travels over the port belongs to the concrete drivers (RUZ, ifm).
//
// Whatever goes wrong while a connect holds the port, the port is closed again and what this call
// registered is undone, so a master that failed to connect can be connected again later.
#include <optional>

#include "kestrine/framework/base_helpers.hpp"
#include "kestrine/framework/late_answers.hpp"
#include "kestrine/framework/life.hpp"
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/usb/serial_port.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using mcore::raise_util;
using mcore::registry;

Ref get(PyObject* o, PyObject* name) { return pyrt::getattr(o, name); }

Ref option(PyObject* options, const char* key) {
  Ref k = pyrt::str(key);
  return pyrt::call_method(options, PYRT_ID(get), k.get());
}

[[noreturn]] void fail(const char* fmt, PyObject* arg) {
  Ref text = pyrt::check(PyUnicode_FromFormat(fmt, arg));
  raise_util(PYRT_ID(DriverException), text);
}

Ref usb_init(Args& a) {
  PyObject* self = a[0];
  pyrt::setattr(self, PYRT_ID(handle), Py_None);
  pyrt::setattr(self, PYRT_ID(_eventCheckDisabled), pyrt::integer(0));
  pyrt::setattr(self, PYRT_ID(minEventcheckTime), pyrt::floating(1.0));
  pyrt::setattr(self, PYRT_ID(_lastEventCheckTime), pyrt::floating(usb::wall_time()));
  pyrt::setattr(self, PYRT_ID(_pdStreamBuffer), pyrt::list());
  pyrt::setattr(self, PYRT_ID(_hasConnErr), Py_False);
  pyrt::setattr(self, PYRT_ID(_timeout), pyrt::floating(1.5));
  pyrt::setattr(self, PYRT_ID(_recvRetries), pyrt::integer(3));
  // one connect of this master at a time (see usb_connect)
  pyrt::setattr(self, PYRT_ID(_connectLock), pyrt::call_method(global("threading"), PYRT_ID(Lock)));
  pyrt::call_method(self, PYRT_ID(refreshOptions), a[3]);
  return {};
}

Ref usb_refresh_options(Args& a) {
  PyObject *self = a[0], *options = a[1];
  if (options == Py_None || !pyrt::truthy(options)) return {};
  Ref timeout = pyrt::str("timeout");
  int has = PySequence_Contains(options, timeout);
  if (has < 0) throw pyrt::Error();
  if (has) pyrt::setattr(self, PYRT_ID(_timeout), pyrt::getitem(options, timeout));
  Ref retries = pyrt::str("receiveRetries");
  has = PySequence_Contains(options, retries);
  if (has < 0) throw pyrt::Error();
  if (has) {
    Ref given = pyrt::getitem(options, retries);
    Ref v = pyrt::check(PyNumber_Long(given));
    Ref one = pyrt::integer(1);
    int lt = PyObject_RichCompareBool(v, one, Py_LT);
    if (lt < 0) throw pyrt::Error();
    pyrt::setattr(self, PYRT_ID(_recvRetries), lt ? one : v);
  }
  return {};
}

// The flag first, then the port object, then the port's own state: the first false one answers.
// The state is read (pyserial's is_open), not asked: no Python code runs, so no Ctrl-C meets a
// removal that asks before its mark. A port object without it is asked (isOpen()).
Ref usb_connected(Args& a) {
  PyObject* self = a[0];
  Ref flag = get(self, PYRT_ID(_connected));
  if (!pyrt::truthy(flag)) return flag;
  Ref handle = get(self, PYRT_ID(handle));
  if (handle.get() == Py_None) return handle;
  Ref open = pyrt::getattr_opt(handle, PYRT_ID(is_open));
  return open ? open : pyrt::call_method(handle, PYRT_ID(isOpen));
}

// A port that opens starts with nothing held from the one before it: bytes read from an old port
// would be joined with the new port's first answer. What waits at the new port is dropped by its
// first request; an answer still owed by a request on an earlier port of the device (a connect or
// a request that was interrupted) is waited for first (framework/late_answers.hpp).
void fresh_link_state(PyObject* self) {
  pyrt::setattr(self, PYRT_ID(nextdata), pyrt::check(PyBytes_FromStringAndSize("", 0)));
  // the master may have restarted meanwhile: what was written before tells nothing of what it holds
  if (Ref written = pyrt::getattr_opt(self, PYRT_ID(_pdOutWritten)); written && PyDict_Check(written.get()))
    PyDict_Clear(written.get());
  Ref address = get(self, PYRT_ID(address));
  usb::mark_port_opened(self, address);
}

// Closes the master's port once no request uses it: every request holds the master's lock for
// its whole exchange, so under that lock no other thread is inside pyserial with this port, and
// requests that come later find no port (MasterNotConnectedException). A thread that holds the
// lock already (a reconnect, a callback of the master) is the only user of the port.
// With `settle`, what the master owes on the port is waited for before it goes (mark_port_closed),
// with the lock given back: the port is no request's any more, and the wait holds up no other.
template <class OnError>
void close_port(PyObject* self, OnError&& on_error, bool settle = false) {
  Ref lock = master_lock::thread_lock(self);
  std::optional<master_lock::Guard> hold;
  if (!master_lock::held_by_this_thread(lock)) hold.emplace(lock);
  Ref handle = get(self, PYRT_ID(handle));
  if (handle.get() == Py_None) return;
  pyrt::setattr(self, PYRT_ID(handle), Py_None);
  settle = settle && hold && !usb::cleaning_up_after_interrupt(self);
  if (settle) hold.reset();
  settle = settle && !master_lock::in_callback();  // nor another master's turn (a callback's close)
  try {
    Ref address = get(self, PYRT_ID(address));
    usb::mark_port_closed(self, address, handle, true, settle);
  } catch (pyrt::Error&) {
    // cut short while it dropped what waited at the port (Ctrl-C): the port closes all the same,
    // or the device would stay held for good
    usb::cleanup_and_rethrow(self, [&] { usb::close_port_object(handle); });
  }
  try {
    usb::close_port_object(handle);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;  // an interrupt, or the host's signal handler's
    on_error(mcore::fetch_exception());
  }
}

void drop_port(PyObject* self) {
  close_port(self, [](Ref) {});
}

// The port of a master whose ending was cut short: no request finds it from now on, and the device
// is free for a new connect once the port object is closed: here, under the master's lock when that
// is had within the ending's bound (at once after an interrupt); otherwise a request of another
// thread still reads it, which is woken (pyserial's cancel_read/cancel_write), and the port object
// closes with that request's last reference.
void end_port_now(PyObject* self, life::Ending& e) {
  Ref lock = master_lock::thread_lock(self);
  std::optional<master_lock::Guard> hold;
  if (!master_lock::held_by_this_thread(lock)) hold.emplace(lock, e.waits_cut() ? 0.0 : life::kEndWait);
  Ref handle = get(self, PYRT_ID(handle));
  if (handle.get() == Py_None) return;
  pyrt::setattr(self, PYRT_ID(handle), Py_None);
  Ref address = get(self, PYRT_ID(address));
  // what the master owes is waited for as a close waits for it (close_port), unless a Ctrl-C cut
  // this ending short or the turn was this thread's already
  bool settle = hold && hold->owns() && !e.interrupted() && !e.waits_cut() && !usb::cleaning_up_after_interrupt(self);
  if (settle) hold.reset();
  settle = settle && !master_lock::in_callback();
  // a Ctrl-C while what waited at the port is dropped leaves the port to be closed all the same
  e.step([&] { usb::mark_port_closed(self, address, handle, hold && !hold->owns() ? false : true,
                                         settle && !e.interrupted()); });
  if (!hold || hold->owns()) return e.step([&] { usb::close_quietly(handle); });
  for (PyObject* wake : {PYRT_ID(cancel_read), PYRT_ID(cancel_write)}) {
    if (Ref fn = pyrt::getattr_opt(handle, wake)) e.step([&] { pyrt::call(fn); });
  }
}

[[maybe_unused]] const bool kLinkEnderRegistered = life::add_link_ender("UsbSerialMasterDriver", end_port_now);

// Connects of the same master run one after the other (`_connectLock`), from their check that the
// master is not connected to their mark that it is: a second one that came meanwhile finds the
// first's result (a connected master, or a failed connect that left nothing behind) instead of
// taking its port from under it. A disconnect that runs is waited for before the check (it holds
// the base driver's lifecycle lock to its end). That lock is not held over the requests (connects
// of different masters run side by side), so a disconnect can start meanwhile, but only for a
// master left marked connected by a port that failed under it: when it closes the port this
// connect opened, the connect fails before it marks anything.
Ref usb_connect(Args& a) {
  PyObject *self = a[0], *check = a[2], *activatePorts = a[3];
  std::optional<master_lock::Guard> one_at_a_time;
  if (Ref lock = pyrt::getattr_opt(self, PYRT_ID(_connectLock)); lock && lock.get() != Py_None)
    one_at_a_time.emplace(lock);
  Ref address = get(self, PYRT_ID(address));
  Ref options = a[1] == Py_None ? pyrt::dict() : Ref::borrow(a[1]);
  const double t = usb::wall_time();
  {
    // a disconnect that runs ends (its port closed) before the check, and none starts before the
    // port is this connect's
    Ref base = get(self, PYRT_ID(baseDrv));
    lifecycle::Hold settled(base);
    if (pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected)))) fail("Master %S already connected.", address);
    // a closed base driver's master opens no port: it could only hold up a new driver's master of
    // the same device (the registration below is refused then as well)
    life::refuse_unless_open(self);
    // a port object left from a connection that ended without a disconnect is released first
    drop_port(self);
    Ref timeout = get(self, PYRT_ID(_timeout));
    Ref port = usb::open_port(address, timeout);
    pyrt::setattr(self, PYRT_ID(handle), port);
    fresh_link_state(self);
  }

  // The identity: a master that is still starting may answer with nothing at first.
  try {
    Ref serial = option(options, "serial");
    Ref special = option(options, "special");
    for (int attempt = 0; attempt < 10; ++attempt) {
      Ref info = pyrt::call_method(self, PYRT_ID(getUsbMasterInfo), serial.get(), special.get());
      pyrt::setattr(self, PYRT_ID(_masterInfo), info);
      if (pyrt::truthy(info)) break;
      support::pause(0.1);
    }
  } catch (pyrt::Error&) {
    usb::cleanup_and_rethrow(self, [&] { drop_port(self); });
  }
  if (!pyrt::truthy(get(self, PYRT_ID(_masterInfo)))) {
    drop_port(self);
    fail("Failed to connect to %S", address);
  }

  bool registered = false;
  // The registration waits for a close of the base driver and is refused after it; the requests
  // and the port scan before it run without that lock (framework/lifecycle.hpp).
  std::optional<lifecycle::Hold> ordered;
  try {
    if (!pyrt::truthy(get(self, PYRT_ID(numPorts)))) {
      pyrt::call_method(self, PYRT_ID(_getNumPorts), options.get());
      pyrt::call_method(self, PYRT_ID(_readPortModes));
    }
    if (pyrt::truthy(activatePorts) && !pyrt::truthy(check))
      pyrt::call_method(self, PYRT_ID(_activatePorts), Py_None, options.get());
    Ref base = get(self, PYRT_ID(baseDrv));
    ordered.emplace(base);
    // a disconnect of the master that ran meanwhile closed the port this connect opened
    if (get(self, PYRT_ID(handle)).get() == Py_None)
      pyrt::raise_object(pyrt::call(mcore::util(PYRT_ID(MasterNotConnectedException))));
    if (!pyrt::truthy(get(self, PYRT_ID(_connected)))) {
      registered = true;
      support::add_active_master(self, address.get());
    }
    Ref dt = pyrt::floating(usb::wall_time() - t);
    pyrt::call_method(self, PYRT_ID(_connectStat), dt.get());
    life::mark_connected(self);
    if (!pyrt::truthy(check)) {
      master_lock::Guard hold(get(self, PYRT_ID(_threadLock)));
      pyrt::call_method(self, PYRT_ID(_setupEventTimer));
    }
  } catch (pyrt::Error&) {
    usb::cleanup_and_rethrow_with(self, [&](bool ordinary) {
      if (registered) pyrt::setattr(self, PYRT_ID(_connected), Py_False);
      // An interrupt (Ctrl-C) ends the connect at once: the ports' modes are not put back over
      // the wire, which would hold it for a request's time-out.
      if (ordinary) {
        Ref modes = pyrt::getattr(global("DavaVodoriDadizi"), PYRT_ID(Mode));
        Ref sio = pyrt::getattr(modes, PYRT_ID(SIO_OUTPUT));
        try {
          pyrt::call_method(self, PYRT_ID(_disconnectDefault), Py_None, options.get(), Py_None, sio.get());
        }
        catch (pyrt::Error&) {
          PyErr_Clear();
        }
      }
      if (registered) support::take_back_active_master(self, address.get());
      drop_port(self);
    });
  }
  return {};
}

// Runs `step`; an ordinary error is kept in `first` (the first one wins) instead of ending the
// caller, which goes on with its remaining steps.
template <class F>
void keep_going(Ref& first, F&& step) {
  try {
    step();
  }
  catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;  // an interrupt, or the host's signal handler's
    Ref exc = mcore::fetch_exception();
    if (!first) first = exc;
  }
}

// A master whose port failed under it (unplugged) still holds its connection state: the flag, the
// active registration, its timers. Its disconnect ends all of that whatever the port does.
Ref usb_disconnect(Args& a) {
  PyObject *self = a[0], *options = a[1], *force = a[2], *removeDriverOrigin = a[3];
  Ref address = get(self, PYRT_ID(address));
  // after a close of the base driver that ran meanwhile, this master is disconnected already
  Ref base = get(self, PYRT_ID(baseDrv));
  lifecycle::Hold ordered(base, self);
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected))) && !pyrt::truthy(get(self, PYRT_ID(_connected))))
    fail("Master %S already disconnected.", address);
  Ref core = global("DavaVodoriDadizi");
  Ref disconnectMaster = pyrt::getattr(core, PYRT_ID(_disconnectMaster));
  {
    Ref kw = pyrt::tuple(PYRT_ID(checkOnly));
    pyrt::call_kw(disconnectMaster, {self, options, force, Py_True}, kw.get());
  }
  const bool for_good = pyrt::truthy(removeDriverOrigin);
  life::MasterEnding ending(self);
  // What the master does not take (a stop it cannot be told, port modes it cannot set) is
  // logged: the disconnect goes on.
  Ref master_failure;
  Ref first;
  try {
    keep_going(master_failure,
               [&] { pyrt::call_method(self, PYRT_ID(_disconnectDefault), Py_None, options, Py_None); });
    {
      master_lock::Guard hold(get(self, PYRT_ID(_threadLock)));
      pyrt::setattr(self, PYRT_ID(_connected), Py_False);
    }
    keep_going(first, [&] { pyrt::call(disconnectMaster, self, options, force, removeDriverOrigin); });
    // Requests of other threads still running on the port end first; later ones find none. A
    // Ctrl-C while it waits for them ends the port below all the same: a master that is not
    // connected any more keeps no port that no later close would release.
    close_port(self, [&](Ref exc) {
      Ref host = usb::host();
      if (host.get() == Py_None) return;
      Ref logger = get(host, PYRT_ID(_logger));
      Ref fmt = pyrt::str("RUZ-USB: failed to disconnect: %s");
      Ref what = mcore::describe(exc);
      pyrt::call_method(logger, PYRT_ID(debug), fmt.get(), what.get());
    }, true);
  } catch (pyrt::Error&) {
    // its port is released by its link ender, reading only what has come already
    usb::InterruptCleanup cleanup(self, true);
    life::end_cut_short(self, for_good);
  }
  if (master_failure && usb::host().get() != Py_None) {
    Ref logger = usb::host_logger();
    Ref fmt = pyrt::str("%s: disconnected with an error: %s");
    Ref what = mcore::describe(master_failure);
    pyrt::call_method(logger, PYRT_ID(warning), fmt.get(), address.get(), what.get());
  }
  if (first) pyrt::raise_object(first);
  return {};
}

// The master is looked for by its USB product ID and serial number on every port of its USB
// vendor, and its port is switched to where it is found. The base driver's lock is taken before
// the master's own: a port scan takes them in that order too (it reads the identity of a connected
// master through that master), so neither can wait for the other.
//
// The old port is closed before the scan: after an unplug it is dead, and the scan would read this
// master's identity through it when the master comes back under the same port name. That name is
// opened afresh instead, and the scan reads through the new port.
Ref usb_reconnect(Args& a) {
  PyObject *self = a[0], *options = a[1];
  Ref base = get(self, PYRT_ID(baseDrv));
  master_lock::Guard base_hold(get(base, PYRT_ID(_threadLock)));
  master_lock::Guard hold(get(self, PYRT_ID(_threadLock)));
  Ref old = get(self, PYRT_ID(handle));
  if (old.get() == Py_None) return {};

  Ref info = get(self, PYRT_ID(_masterInfo));
  // An identity without IO-Link IDs (ifm) is compared by its USB IDs, which its scan reports as
  // the bridge's vendor and device ID.
  Ref vid_key = pyrt::str("Vendor ID");
  int has_ids = PySequence_Contains(info, vid_key);
  if (has_ids < 0) throw pyrt::Error();
  Ref vendorId = pyrt::getitem(info, has_ids ? vid_key : pyrt::str("USB VID"));
  Ref deviceId = pyrt::getitem(info, pyrt::str(has_ids ? "Device ID" : "USB PID"));
  Ref product = pyrt::getitem(info, pyrt::str("Product Name"));
  Ref serialNumber = pyrt::getitem(info, pyrt::str("Serial Number"));
  Ref usbPid = pyrt::getitem(info, pyrt::str("USB PID"));

  Ref address = get(self, PYRT_ID(address));
  Ref timeout = get(self, PYRT_ID(_timeout));
  usb::mark_port_closed(self, address, old, false);
  usb::close_quietly(old);
  Ref fresh;
  try {
    fresh = usb::open_port(address, timeout);
  }
  catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    PyErr_Clear();  // not there under its old name (now)
  }
  // A failed reconnect leaves a port object, open or closed, so that a later one can try again.
  pyrt::setattr(self, PYRT_ID(handle), fresh ? fresh : old);
  fresh_link_state(self);

  Ref match = pyrt::dict();
  pyrt::setitem(match, "usbpid", usbPid);
  pyrt::setitem(match, "serial", serialNumber);
  Ref kw = pyrt::tuple(PYRT_ID(noLock), PYRT_ID(match));
  Ref own = pyrt::call_method(address, PYRT_ID(lower));
  Ref found;
  auto release = [&](Ref& port) {
    if (port && port.get() != fresh.get()) usb::close_quietly(port);
  };
  try {
    Ref masters = basedrv::call_method_kw(base, PYRT_ID(discover), {Py_True, match.get()}, kw.get());
    Ref it = pyrt::check(PyObject_GetIter(masters));
    while (PyObject* raw = PyIter_Next(it)) {
      Ref bridge = Ref::steal(raw);
      if (!pyrt::equal(get(bridge, PYRT_ID(vendorId)), vendorId)) continue;
      if (!pyrt::equal(get(bridge, PYRT_ID(deviceId)), deviceId)) continue;
      if (!pyrt::equal(get(bridge, PYRT_ID(serial)), serialNumber)) continue;
      Ref where = get(bridge, PYRT_ID(address));
      // the port opened for the scan is not opened a second time
      const bool here = fresh && pyrt::equal(pyrt::call_method(where, PYRT_ID(lower)), own);
      Ref port = here ? fresh : usb::open_port(where, timeout);
      // the last match wins; a port opened for an earlier one is released
      release(found);
      found = port;
    }
    if (PyErr_Occurred()) throw pyrt::Error();
  } catch (pyrt::Error&) {
    usb::cleanup_and_rethrow([&] {
      release(found);
      if (get(self, PYRT_ID(handle)).get() == Py_None) pyrt::setattr(self, PYRT_ID(handle), fresh ? fresh : old);
    });
  }
  if (!found) {
    if (get(self, PYRT_ID(handle)).get() == Py_None) pyrt::setattr(self, PYRT_ID(handle), fresh ? fresh : old);
    Ref p = pyrt::to_str(product), s = pyrt::to_str(serialNumber);
    Ref text = pyrt::check(PyUnicode_FromFormat("Master not found: %U, serial %U", p.get(), s.get()));
    raise_util(PYRT_ID(DriverException), text);
  }
  if (fresh && found.get() != fresh.get()) usb::close_quietly(fresh);
  pyrt::setattr(self, PYRT_ID(handle), found);
  fresh_link_state(self);
  Ref kwn = pyrt::tuple(PYRT_ID(noLock));
  basedrv::call_method_kw(self, PYRT_ID(_activatePorts), {Py_None, options, Py_True}, kwn.get());
  return {};
}

// The scan that supplies the serial number and the USB IDs runs only when the caller has no USB
// special dict: the port scan always hands one over (with whatever serial number the port reports,
// possibly none), and a read made inside a scan must not start another one on the same base
// driver, whose lock the scan holds.
Ref usb_master_info(Args& a) {
  PyObject *self = a[0], *noLock = a[3];
  Ref serialNumber = Ref::borrow(a[1]);
  Ref special = Ref::borrow(a[2]);
  if (get(self, PYRT_ID(handle)).get() == Py_None) return {};
  Ref info = pyrt::call_method(self, PYRT_ID(getMasterInfo), noLock);
  if (info.get() == Py_None) return {};
  if (!pyrt::truthy(special)) {
    Ref base = get(self, PYRT_ID(baseDrv));
    Ref address = get(self, PYRT_ID(address));
    Ref bridge = pyrt::call_method(base, PYRT_ID(discover), address.get(), Py_None, info.get());
    if (!pyrt::is_instance(bridge, global("VeriDuvuvaZorezi"))) fail("Master not found: %S", address);
    serialNumber = get(bridge, PYRT_ID(serial));
    special = get(bridge, PYRT_ID(special));
  }
  pyrt::setitem(info, "Serial Number", serialNumber);
  if (pyrt::truthy(special)) pyrt::call_method(info, PYRT_ID(update), special.get());
  return info;
}

Ref add_to_counter(PyObject* self, long delta) {
  Ref count = get(self, PYRT_ID(_eventCheckDisabled));
  Ref d = pyrt::integer(delta);
  pyrt::setattr(self, PYRT_ID(_eventCheckDisabled), pyrt::check(PyNumber_Add(count, d)));
  return {};
}

Ref usb_disable_events(Args& a) { return add_to_counter(a[0], 1); }
Ref usb_enable_events(Args& a) { return add_to_counter(a[0], -1); }

KESTRINE_BODIES = {
    {"UsbSerialMasterDriver.__init__", usb_init},
    {"UsbSerialMasterDriver.connect", usb_connect},
    {"UsbSerialMasterDriver.connected", usb_connected},
    {"UsbSerialMasterDriver.disconnect", usb_disconnect},
    {"UsbSerialMasterDriver.reconnect", usb_reconnect},
    {"UsbSerialMasterDriver.refreshOptions", usb_refresh_options},
    {"UsbSerialMasterDriver.getUsbMasterInfo", usb_master_info, "Retrieve USB master information."},
    {"UsbSerialMasterDriver.getMasterInfo", abstract_body, "Get master info."},
    {"UsbSerialMasterDriver.disableEventChecking", usb_disable_events},
    {"UsbSerialMasterDriver.enableEventChecking", usb_enable_events},
};

}  // namespace
}  // namespace kestrine
