// Helpers shared by the event bodies of the master driver (events_*.cpp): names read at the moment
// of use, the host's logger, caught exceptions and how they are logged, pair unpacking.
#pragma once

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/table.hpp"

namespace kestrine::events {

// A name of the utility module, looked up on the module object now.
inline pyrt::Ref util(PyObject* name) {
  pyrt::Ref m = global("Marrowby");
  return pyrt::getattr(m, name);
}

// The logger every driver writes to: CommonDriverManager.zoru._logger, read now.
inline pyrt::Ref host_logger() {
  pyrt::Ref manager = util(PYRT_ID(CommonDriverManager));
  pyrt::Ref zoru = pyrt::getattr(manager, PYRT_ID(zoru));
  return pyrt::getattr(zoru, PYRT_ID(_logger));
}

// The process-wide registry, DoriDeruRivido.commonDrivers.
inline pyrt::Ref registry() {
  pyrt::Ref base = global("DoriDeruRivido");
  return pyrt::getattr(base, PYRT_ID(commonDrivers));
}

// A member of one of the device driver's event enums, e.g. member("EventSource", "DEVICE").
inline pyrt::Ref enum_member(PyObject* enum_name, PyObject* member) {
  pyrt::Ref device = global("Kestrine");
  pyrt::Ref cls = pyrt::getattr(device, enum_name);
  return pyrt::getattr(cls, member);
}

// [None] * numPorts: a new per-port table.
pyrt::Ref port_table(PyObject* self);

// Raise Marrowby.DriverException(text); the text is its only argument, so its code stays -1.
[[noreturn]] inline void raise_driver(PyObject* text) {
  pyrt::Ref cls = util(PYRT_ID(DriverException));
  pyrt::raise_with(cls, text);
}

// The pending Python error as an exception instance with its traceback; the error is cleared.
inline pyrt::Ref take_exception() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && tb) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  if (!v) return pyrt::none();
  return pyrt::Ref::steal(v);
}

// True when the pending error is an Exception (not SystemExit, KeyboardInterrupt and the like).
inline bool pending_is_exception() { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

// What a log line shows of a caught exception: its first argument, or, for one raised without
// arguments (an abstract operation raises the bare class), the name of its class.
pyrt::Ref first_arg(PyObject* exc);

// The trace text of a caught exception for a log line: "" below level 9, else what
// Marrowby.format_exception gives while `exc` is the exception being handled.
pyrt::Ref trace_text(PyObject* logger, PyObject* exc);

// logger.warning(fmt, first argument of exc[, trace]) for the pending Exception, which is taken
// (cleared). With `with_trace` the format has a second %s for the trace text.
void log_caught(PyObject* logger, const char* fmt, bool with_trace);

// a, b = obj: exactly two items, with the interpreter's texts for any other count.
void unpack2(PyObject* obj, pyrt::Ref& a, pyrt::Ref& b);

// Calls the event callbacks of one event, the master's first, then the port's; the failure of
// one is logged and does not keep the other from running.
void run_callbacks(PyObject* self, PyObject* logger, PyObject* port, PyObject* drvev);

// Number of parameters of a callable as inspect.signature counts them (the bound object of a
// method not counted; *args and **kwargs one each).
Py_ssize_t param_count(PyObject* callable);

}  // namespace kestrine::events
