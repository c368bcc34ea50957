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
#pragma once

#include <optional>

#include "kestrine/framework/master_lock.hpp"

namespace kestrine::lifecycle {

class Hold {
 public:
  explicit Hold(PyObject* base);

 private:
  std::optional<master_lock::Guard> hold_;
};

// MasterNotConnectedException when the base driver is closed (`_active` false).
void check_open(PyObject* base);

// The registration of a new master at the end of its constructor, ordered with the base driver's
// close. A closed base driver refuses it (MasterNotConnectedException); a master its constructor
// left connected is disconnected first, and what that disconnect meets is dropped.
void register_master(PyObject* master, PyObject* address);

}  // namespace kestrine::lifecycle
