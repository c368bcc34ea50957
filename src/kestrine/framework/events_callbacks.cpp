// Event callbacks of the master: one for all ports and one per port, each with the host's device
// object that builds its arguments, called by the event timer's tick for every event.
#include "kestrine/framework/events_support.hpp"
#include "kestrine/framework/life.hpp"

namespace kestrine {

namespace events {

namespace {

// A plain function (exact type) without attributes of its own: nothing (__wrapped__,
// __signature__, a partial method) can make inspect.signature read anything but its code.
PyCodeObject* plain_code(PyObject* fn) {
  if (!PyFunction_Check(fn)) return nullptr;
  PyObject* dict = reinterpret_cast<PyFunctionObject*>(fn)->func_dict;
  if (dict && (!PyDict_Check(dict) || PyDict_GET_SIZE(dict) > 0)) return nullptr;
  PyObject* code = PyFunction_GET_CODE(fn);
  if (!PyCode_Check(code)) return nullptr;
  return reinterpret_cast<PyCodeObject*>(code);
}

Py_ssize_t code_params(PyCodeObject* co) {
  return co->co_argcount + co->co_kwonlyargcount + ((co->co_flags & CO_VARARGS) ? 1 : 0) +
         ((co->co_flags & CO_VARKEYWORDS) ? 1 : 0);
}

}  // namespace

Py_ssize_t param_count(PyObject* callable) {
  // The usual callbacks (functions and bound methods) are counted from their code: the
  // signature object costs several microseconds per event.
  if (PyCodeObject* co = plain_code(callable)) return code_params(co);
  if (PyMethod_Check(callable)) {
    PyCodeObject* co = plain_code(PyMethod_GET_FUNCTION(callable));
    if (co && co->co_argcount >= 1) return code_params(co) - 1;
  }
  pyrt::Ref inspect = global("inspect");
  pyrt::Ref sig = pyrt::call_method(inspect, PYRT_ID(signature), callable);
  pyrt::Ref params = pyrt::getattr(sig, PYRT_ID(parameters));
  Py_ssize_t n = PyObject_Length(params);
  if (n < 0) throw pyrt::Error();
  return n;
}

namespace {

void call_one(PyObject* record, PyObject* port, PyObject* drvev) {
  pyrt::Ref callback, zoru;
  unpack2(record, callback, zoru);
  if (zoru.get() == Py_None) {
    pyrt::Ref text = pyrt::str("Event callback without a device object: its arguments cannot be built");
    raise_driver(text);
  }
  pyrt::Ref narg = pyrt::check(PyLong_FromSsize_t(param_count(callback)));
  pyrt::Ref res = pyrt::call_method(zoru, PYRT_ID(_parseEvent), drvev, port, narg);
  pyrt::Ref event, description;
  unpack2(res, event, description);
  if (PyTuple_Check(event.get())) {
    Py_ssize_t n = PyTuple_GET_SIZE(event.get());
    pyrt::Ref args = pyrt::check(PyTuple_GetSlice(event, 0, n > 0 ? n - 1 : 0));
    pyrt::call_args(callback, args);
  } else {
    pyrt::call(callback, event);
  }
}

}  // namespace

void run_callbacks(PyObject* self, PyObject* logger, PyObject* port, PyObject* drvev) {
  pyrt::Ref records[2];
  records[0] = pyrt::getattr(self, PYRT_ID(_eventCallback));
  pyrt::Ref table = pyrt::getattr(self, PYRT_ID(_eventCallbacks));
  if (pyrt::truthy(table)) records[1] = pyrt::getitem(table, port);
  for (pyrt::Ref& record : records) {
    if (!record || !pyrt::truthy(record)) continue;
    try {
      call_one(record, port, drvev);
    } catch (pyrt::Error&) {
      if (!pending_is_caught_in_tick()) throw;
      log_caught(logger, "Event callback error: %s%s", true);
    }
  }
}

}  // namespace events

namespace {

using pyrt::Args;
using pyrt::Ref;
using master_lock::Guard;

Ref get_event_callback(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Ref record;
  {
    Guard held(master_lock::thread_lock(self));
    if (port == Py_None) {
      record = pyrt::getattr(self, PYRT_ID(_eventCallback));
    } else {
      Ref table = pyrt::getattr(self, PYRT_ID(_eventCallbacks));
      if (!pyrt::truthy(table)) return {};
      record = pyrt::getitem(table, port);
    }
  }
  if (!pyrt::truthy(record)) return {};
  return pyrt::check(PySequence_GetItem(record, 0));
}

Ref set_event_callback(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* callback = a[2];
  const bool set = pyrt::truthy(callback);
  if (set && !PyCallable_Check(callback)) pyrt::raise(PyExc_TypeError, "Not a callable");
  Ref record = set ? pyrt::tuple(callback, a[3]) : pyrt::none();
  const bool was_open = life::owners_open(self);
  Guard held(master_lock::thread_lock(self));
  if (port == Py_None) {
    pyrt::setattr(self, PYRT_ID(_eventCallback), record);
  } else {
    Ref table = pyrt::getattr(self, PYRT_ID(_eventCallbacks));
    if (table.get() == Py_None) {
      table = events::port_table(self);
      pyrt::setattr(self, PYRT_ID(_eventCallbacks), table);
    }
    pyrt::setitem(table, port, record);
  }
  pyrt::call_method(self, PYRT_ID(_setupEventTimer));
  // an ending that began meanwhile decided against the timer: the call finds out here
  if (was_open && set) life::refuse_unless_open(self);
  return {};
}

KESTRINE_BODIES = {
    {"DavaVodoriDadizi.getEventCallback", get_event_callback},
    {"DavaVodoriDadizi.setEventCallback", set_event_callback},
};

}  // namespace
}  // namespace kestrine
