// Helpers shared by the event bodies of the master driver (events_*.cpp): names read at the moment
// of use, the host's logger, caught exceptions and how they are logged, pair unpacking.
#pragma once

#include <utility>

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/support.hpp"

namespace kestrine::events {

// util(name): Marrowby.<name>; host_logger(): CommonDriverManager.zoru._logger; registry():
// DoriDeruRivido.commonDrivers; all read now.
using support::host_logger;
using support::registry;
using support::util;

// A member of one of the device driver's event enums, e.g. member("EventSource", "DEVICE").
inline pyrt::Ref enum_member(PyObject* enum_name, PyObject* member) {
  return support::class_member("Kestrine", enum_name, member);
}

// [None] * numPorts: a new per-port table.
pyrt::Ref port_table(PyObject* self);

// raise_driver(text): raise Marrowby.DriverException(text), its code staying -1; take_exception():
// the pending error as an exception instance with its traceback (None without one), cleared.
using support::raise_driver;
using support::take_exception;

// Whether the current thread is a timer that was told to end (cancelled, or the thread that forked
// a child, in the child). A pending error stays as it is.
bool timer_told_to_end();

// What the event tick catches, logs and goes on after: every Exception, and SystemExit, which a
// host callback (or code it calls) may raise and which would otherwise end polling unseen. On a
// timer told to end (a child made by fork() in a callback) a SystemExit ends it: the child's code
// asked to end there.
inline bool pending_is_caught_in_tick() {
  if (pyrt::ordinary_error_pending()) return true;
  return pyrt::ordinary_error_pending(PyExc_SystemExit) && !timer_told_to_end();
}

// What a log line shows of a caught exception: its first argument, or, for one raised without
// arguments (an abstract operation raises the bare class), the name of its class. A SystemExit
// shows as itself ("SystemExit(3)"): its argument alone would not say what happened.
inline pyrt::Ref first_arg(PyObject* exc) {
  if (PyErr_GivenExceptionMatches(exc, PyExc_SystemExit)) return pyrt::check(PyObject_Repr(exc));
  return support::describe(exc);
}

// The trace text of a caught exception for a log line: "" below level 9, else what
// Marrowby.format_exception gives while `exc` is the exception being handled.
pyrt::Ref trace_text(PyObject* logger, PyObject* exc);

// logger.warning(fmt, first argument of exc[, trace]) for the pending Exception, which is taken
// (cleared). With `with_trace` the format has a second %s for the trace text.
void log_caught(PyObject* logger, const char* fmt, bool with_trace);

// a, b = obj: exactly two items, with the interpreter's texts for any other count.
inline void unpack2(PyObject* obj, pyrt::Ref& a, pyrt::Ref& b) {
  auto items = support::unpack<2>(obj);
  a = std::move(items[0]);
  b = std::move(items[1]);
}

// Calls the event callbacks of one event, the master's first, then the port's; the failure of
// one is logged and does not keep the other from running.
void run_callbacks(PyObject* self, PyObject* logger, PyObject* port, PyObject* drvev);

// Number of parameters of a callable as inspect.signature counts them (the bound object of a
// method not counted; *args and **kwargs one each).
Py_ssize_t param_count(PyObject* callable);

}  // namespace kestrine::events
