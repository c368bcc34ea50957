// Shared helpers of the event bodies (events_support.hpp).
#include "kestrine/framework/events_support.hpp"

namespace kestrine::events {

pyrt::Ref port_table(PyObject* self) {
  pyrt::Ref n = pyrt::getattr(self, PYRT_ID(numPorts));
  pyrt::Ref idx = pyrt::check(PyNumber_Index(n));
  Py_ssize_t count = PyLong_AsSsize_t(idx);
  if (count == -1 && PyErr_Occurred()) throw pyrt::Error();
  pyrt::Ref l = pyrt::check(PyList_New(count > 0 ? count : 0));
  for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(l.get(), i, Py_NewRef(Py_None));
  return l;
}

namespace {

// `_logLevel` of the logger is 9 or more (read now, compared as Python compares it).
bool traces_enabled(PyObject* logger) {
  pyrt::Ref level = pyrt::getattr(logger, PYRT_ID(_logLevel));
  pyrt::Ref nine = pyrt::integer(9);
  int r = PyObject_RichCompareBool(level, nine, Py_GE);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

// Makes `exc` the exception being handled for the scope, as an except clause does.
class Handling {
 public:
  explicit Handling(PyObject* exc) : saved_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc); }
  ~Handling() {
    if (pyrt::ended_at_exit()) return;
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
  }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* saved_;
};

}  // namespace

pyrt::Ref trace_text(PyObject* logger, PyObject* exc) {
  if (!traces_enabled(logger)) return pyrt::str("");
  pyrt::Ref fmt = util(PYRT_ID(format_exception));
  Handling handling(exc);
  return pyrt::call(fmt, exc);
}

void log_caught(PyObject* logger, const char* fmt, bool with_trace) {
  pyrt::Ref exc = take_exception();
  pyrt::Ref arg = first_arg(exc);
  pyrt::Ref text = pyrt::str(fmt);
  if (with_trace) {
    pyrt::Ref trace = trace_text(logger, exc);
    pyrt::call_method(logger, PYRT_ID(warning), text, arg, trace);
  } else {
    pyrt::call_method(logger, PYRT_ID(warning), text, arg);
  }
}

}  // namespace kestrine::events
