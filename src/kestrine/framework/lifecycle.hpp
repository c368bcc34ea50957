// A base driver's close against its masters' connects, disconnects and registrations.
//
// A base driver that has `_lifecycleLock` takes it for the whole of its close; a master takes it
// for its disconnect and for the steps of a connect or a construction that register it. So a close
// finds every master it must disconnect registered and connected, or not registered at all, and a
// master that comes after the close finds the base driver closed: its connect or registration is
// refused with MasterNotConnectedException instead of meeting the registry's tables half removed.
// The work of a connect before its registration (requests to the master, a port scan) runs without
// the lock, so connects of different masters still run side by side. A thread that holds the lock
// already (the forced disconnects of a close, a connect inside a constructor) does not wait for
// it again.
//
// A device driver's port registration is ordered with them too: a master's disconnect holds the
// lock from its check that no device is registered to its mark that it is not connected, and a
// close from its start to its end, so a device connect either registers before them (and the
// disconnect refuses, or the close disconnects the device) or finds the master not connected.
#pragma once

#include <functional>
#include <optional>

#include "kestrine/framework/master_lock.hpp"

namespace kestrine::lifecycle {

// The lock order of every kind, written here once:
//   1. a master's running event callback: a disconnect, close or removal waits for it (or is
//      refused when it runs on that callback's own thread) before it takes anything;
//   2. the base driver's lifecycle lock (`_lifecycleLock`), held from a disconnect's first check
//      to its end, and for a whole close;
//   3. the master's own locks (`_threadLock`, `_commThreadLock`), for single steps.
// Step 1 waits for the callback that runs when the call starts. One that starts later is the
// single case of a wait for a callback under the lifecycle lock: the steps under it take the
// master's locks (step 3), the second look of `_disconnectMaster(checkOnly)` among them, and wait
// for a tick that holds them. Such a callback that asks for the lifecycle lock closes a cycle: the
// master lock helper refuses the callback's call, never the host's (framework/master_lock.hpp),
// and every public call that changes state meets that refusal (and its own master's lock held by
// its thread, and a closed base driver) before its first change.
class Hold {
 public:
  explicit Hold(PyObject* base);
  // Steps 1 and 2 for a disconnect of `master` (or a removal of it) on `base`.
  Hold(PyObject* base, PyObject* master);

 private:
  std::optional<master_lock::Guard> hold_;
};

// Takes `base`'s lifecycle lock and gives it back at once (nothing when this thread holds it): a
// call that does work before the step that holds the lock meets the lock's refusal first (a
// callback whose call would close a cycle with a disconnect or close that waits for it), while
// nothing has changed yet.
void pass_through(PyObject* base);

// DriverException (master_lock::kReentryText) when this thread holds a lock of `master` (its
// `_threadLock` or `_commThreadLock`): an event callback of that master. A call whose later step
// takes the master's lock (a device connect's statistics, its page-1 read) asks this at its entry,
// so that it is refused before its first change instead of at that step.
void refuse_own_master(PyObject* master);

// The registration of a new master at the end of its constructor, ordered with the base driver's
// close. A closed base driver refuses it (MasterNotConnectedException); a master its constructor
// left connected is disconnected first, and what that disconnect meets is dropped.
void register_master(PyObject* master, PyObject* address);

// A device driver's registration of its port, one step with its master's disconnect and its base
// driver's close: the master must still be connected (and its base driver open), else
// MasterNotConnectedException and nothing is registered. `then` runs right after the registration,
// under the same lock (the driver's connected state); when it fails, the registration is taken
// back.
void register_port(PyObject* device, PyObject* master, PyObject* port, const std::function<void()>& then);

// The end of a device driver's connection on `master`, however it comes (its master's ending, a
// connect taken back): the driver says not connected and the registry's entry of its port goes
// when it is this driver's.
void drop_device(PyObject* device, PyObject* master, PyObject* port);
// The master says not connected, and its event timer is stopped under its lock: a setting changed
// by another thread since the disconnect stopped the timer may have started a new one while the
// master still counted as connected; after this every timer decision finds it disconnected.
void mark_disconnected(PyObject* master);
// Whether the registry's active entry (`active`) or master entry at `master`'s address is `master`
// itself: the address may be the next driver's master by now, which no ending of this one touches.
bool listed(PyObject* master, bool active);
// That entry goes (removeActiveMasterDriver or removeMasterDriver, with `force`) while it is
// `master`'s: the end of every ending's connection or registration, plain or cut short (without
// force: a forced removal would disconnect the devices and wait).
void unlist(PyObject* master, bool active, PyObject* force);
// The device driver registered at `port` of `master`, if any, ends as drop_device() ends it.
void drop_port(PyObject* master, PyObject* port);
// Whether the registry holds `base` as its kind's driver (a stale driver of the class must not
// tear down the one registered after it).
bool registered_base(PyObject* base);
// A device driver's release of its port: the registry's entry goes only when it is this driver, and
// then, under the same lock, the driver says not connected (as drop_device leaves it). A port that
// another driver holds is refused as a port nobody holds ("Port %s not available for %s."), and so
// is a port of a master without ports, with the registry's own refusals. `lenient`: a port this
// driver does not hold is left as it is without a refusal, and the driver ends all the same.
void unregister_port(PyObject* device, PyObject* master, PyObject* port, bool lenient = false);

// Masters of `base` that do not count as connected are passed over by the registry's removal,
// which disconnects connected ones only; a timer they still run (a stream, event checking) would
// keep the process alive with its file open. Their local state ends here, as a disconnect ends it.
// Failures are logged; an interrupt goes on to the close, whose ending finishes the rest. For a
// `base` that registered_base() holds.
void end_unconnected_masters(PyObject* base);

}  // namespace kestrine::lifecycle
