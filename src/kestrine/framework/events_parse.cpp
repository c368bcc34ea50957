// Event parsing and master event names: driver event tuples become parsed event tuples (name,
// code, type, mode, source, counter, time of day) with a description; master event tables give
// names; one log line per event; the wrong-device and lost-device flags of the standard port
// events.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "kestrine/framework/events_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace events;

Ref item(PyObject* seq, Py_ssize_t i) { return pyrt::check(PySequence_GetItem(seq, i)); }

using support::compare;

// Round half to even, as the interpreter's round() does for floats.
double round_even(double x) {
  double r = std::round(x);
  if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r;
}

// "%H:%M:%S." of the local time of `stamp`, then its milliseconds as "%03d". The milliseconds
// are rounded first and carried into the seconds, so .9996 reads as the next second's ".000".
Ref time_text(pyrt::Borrowed stamp) {
  double t = PyFloat_AsDouble(stamp);
  if (t == -1.0 && PyErr_Occurred()) throw pyrt::Error();
  if (std::isnan(t)) pyrt::raise(PyExc_ValueError, "Invalid value NaN (not a number)");
  double whole = std::floor(t);
  double ms = round_even((t - whole) * 1000.0);
  if (ms >= 1000.0) {
    whole += 1.0;
    ms -= 1000.0;
  }
  // Beyond time_t, refuse as the interpreter's time functions do.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<time_t>::max());
  if (!(whole >= -kLimit && whole < kLimit))
    pyrt::raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
  time_t secs = static_cast<time_t>(whole);
  struct tm local;
  errno = 0;
  if (!localtime_r(&secs, &local)) {
    if (errno == 0) errno = EINVAL;
    PyErr_SetFromErrno(PyExc_OSError);
    throw pyrt::Error();
  }
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<int>(ms));
  return pyrt::str(std::string_view(buf, static_cast<size_t>(n)));
}

Ref text_of(pyrt::Borrowed o) { return pyrt::to_str(o); }

// _parseEvent(drvev, zoru=None) -> (parsed event tuple, description)
Ref parse_event(Args& a) {
  PyObject* self = a.self();
  PyObject* drvev = a[1];
  PyObject* zoru = a[2];
  Ref code = item(drvev, 0);
  Ref source = item(drvev, 3);
  Ref device = enum_member(PYRT_ID(EventSource), PYRT_ID(DEVICE));
  const bool is_device = pyrt::equal(source, device);
  Ref name, description;
  if (is_device && pyrt::truthy(zoru)) {
    Ref res = pyrt::call_method(zoru, PYRT_ID(_getEventNameDescr), code);
    unpack2(res, name, description);
  } else if (!is_device && pyrt::truthy(pyrt::call_method(self, PYRT_ID(isMasterEventCode), code))) {
    Ref mode = item(drvev, 2);
    name = pyrt::call_method(self, PYRT_ID(getMasterEventName), code, mode);
    description = pyrt::str("");
  } else {
    name = pyrt::str("");
    description = pyrt::str("");
  }
  Ref type = item(drvev, 1);
  Ref type_text = pyrt::truthy(type) ? text_of(type) : pyrt::none();
  Ref mode_text = text_of(item(drvev, 2));
  Ref source_text = text_of(source);
  Ref counter = item(drvev, 4);
  Ref when = time_text(item(drvev, 5));
  Ref event = pyrt::tuple(name, code, type_text, mode_text, source_text, counter, when);
  return pyrt::tuple(event, description);
}

Ref is_master_event_code(Args&) { return pyrt::boolean(false); }

// getMasterEventNameEx(events, code, mode=None) (static)
Ref master_event_name_ex(Args& a) {
  PyObject* table = a[0];
  PyObject* code = a[1];
  PyObject* mode = a[2];
  Ref empty = pyrt::str("");
  Ref entry = pyrt::call_method(table, PYRT_ID(get), code, empty);
  if (!pyrt::truthy(entry) || PyUnicode_Check(entry.get())) return entry;
  Ref head = item(entry, 0);
  if (pyrt::truthy(mode)) {
    Ref disappeared = enum_member(PYRT_ID(EventMode), PYRT_ID(DISAPPEARED));
    Ref tail = item(entry, pyrt::equal(mode, disappeared) ? 2 : 1);
    return pyrt::check(PyNumber_Add(head, tail));
  }
  Ref first = item(entry, 1), second = item(entry, 2);
  Ref appeared = pyrt::check(PyNumber_Add(head, first));
  Ref sep = pyrt::str(" / ");
  Ref both = pyrt::check(PyNumber_Add(appeared, sep));
  return pyrt::check(PyNumber_Add(both, second));
}

// logEvent(port, event, description=None, logger=None)
Ref log_event(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  Ref event = Ref::borrow(a[2]);
  PyObject* description = a[3];
  Ref logger = pyrt::truthy(a[4]) ? Ref::borrow(a[4]) : host_logger();
  if (PyTuple_Check(event.get())) {
    Py_ssize_t n = PyTuple_GET_SIZE(event.get());
    if (n == 6 && PyLong_Check(PyTuple_GET_ITEM(event.get(), 0))) {
      // a driver event tuple: enum items by name, no time stamp
      Ref src = event;
      Ref t1 = text_of(PyTuple_GET_ITEM(src.get(), 1));
      Ref t2 = text_of(PyTuple_GET_ITEM(src.get(), 2));
      Ref t3 = text_of(PyTuple_GET_ITEM(src.get(), 3));
      event = pyrt::tuple(PyTuple_GET_ITEM(src.get(), 0), t1, t2, t3, PyTuple_GET_ITEM(src.get(), 4));
    } else if (n == 7) {
      event = pyrt::check(PyTuple_GetSlice(event, 0, 6));  // without the time text
    }
  }
  Ref suffix;
  if (pyrt::truthy(description)) {
    Ref sep = pyrt::str(": ");
    suffix = pyrt::check(PyNumber_Add(sep, description));
  } else {
    suffix = pyrt::str("");
  }
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  Ref fmt = pyrt::str("%s port %s: Read event %s%s");
  Ref text = pyrt::to_str(event);
  pyrt::call_method(logger, PYRT_ID(info), fmt, address, port, text, suffix);
  return {};
}

// _processMasterStdEventsState(mode, code, address, port, wrongDevice, lostDevice) (static)
Ref std_events_state(Args& a) {
  PyObject* mode = a[0];
  PyObject* code = a[1];
  PyObject* port = a[3];
  PyObject* wrong = a[4];
  PyObject* lost = a[5];
  Ref appeared_member = enum_member(PYRT_ID(EventMode), PYRT_ID(APPEARED));
  const bool appeared = pyrt::equal(mode, appeared_member);
  PyObject* flag = appeared ? Py_True : Py_False;
  Ref lo = pyrt::integer(0x1802), hi = pyrt::integer(0x1803), revision = pyrt::integer(0x6001);
  Ref no_device = pyrt::integer(0x1800);
  if ((compare(lo, code, Py_LE) && compare(code, hi, Py_LE)) || pyrt::equal(code, revision)) {
    pyrt::setitem(wrong, port, flag);
    if (appeared) pyrt::setitem(lost, port, Py_False);
  }
  if (pyrt::equal(code, no_device)) {
    pyrt::setitem(lost, port, flag);
    if (!appeared) pyrt::setitem(wrong, port, Py_False);
  }
  return {};
}

KESTRINE_BODIES = {
    {"DavaVodoriDadizi._parseEvent", parse_event},
    {"DavaVodoriDadizi.isMasterEventCode", is_master_event_code},
    {"DavaVodoriDadizi.getMasterEventDef", abstract_body},
    {"DavaVodoriDadizi.getMasterEventName", abstract_body},
    {"DavaVodoriDadizi.getMasterEventNameEx", master_event_name_ex},
    {"DavaVodoriDadizi.logEvent", log_event},
    {"DavaVodoriDadizi._processMasterStdEventsState", std_events_state},
    {"DavaVodoriDadizi.getStatusEventAvailable", abstract_body},
    {"DavaVodoriDadizi.getStatusPdInvalid", abstract_body},
};

}  // namespace
}  // namespace kestrine
