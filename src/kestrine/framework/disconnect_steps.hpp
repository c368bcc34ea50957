// The first steps of a master's disconnect (also the one a base driver's close makes), for master
// kinds whose disconnect marks the master not connected only after them.
#pragma once

#include <optional>

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/support.hpp"

namespace kestrine::disconnect {

// Runs `steps`, the part of a disconnect before it marks the master not connected: the first of
// them (`_disconnectDefault`) stops the master's event timer. When they fail (Ctrl-C or the host's
// signal handler's error just after that stop, a failure of a later step) with the master still
// connected and registered, the master is left whole: its timer decision runs again, so that its
// events are still checked, as nothing of it was closed. The decision runs under the master's
// lock, waited for `kPutBackWait` at most: another thread that took the lock meanwhile (a request
// to a silent master) holds up the interrupt no longer than that, and past it the decision is left
// to the master's next call that sets its event checking or ends it. The error of `steps` is
// raised; one of the decision itself replaces it only when it is an interrupt and the first was not.
constexpr double kPutBackWait = 0.5;

template <class F>
void until_marked_disconnected(PyObject* master, F&& steps) {
  try {
    steps();
  } catch (pyrt::Error&) {
    pyrt::Ref first = pyrt::take_error();
    try {
      pyrt::Ref lock = master_lock::thread_lock(master);
      std::optional<master_lock::Guard> hold;
      if (!master_lock::held_by_this_thread(lock)) hold.emplace(lock, kPutBackWait);
      if (!hold || hold->owns()) pyrt::call_method(master, PYRT_ID(_setupEventTimer));
    } catch (pyrt::Error&) {
      pyrt::Ref second = pyrt::take_error();
      if (!pyrt::is_ordinary_error(second) && pyrt::is_ordinary_error(first)) first = second;
    }
    pyrt::raise_object(first);
  }
}

}  // namespace kestrine::disconnect
