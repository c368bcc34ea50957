// Helpers shared by the bodies of the simulated device (SimCore, Sim, SimData).
//
// The device keeps its state in the instance __dict__ and talks to its host device object
// (`zoru`), its master and its base driver only through their Python attributes and methods, so
// everything here is looked up when it runs. No borrowed reference, iterator or lock is kept across
// a call into the host: the host calls back into the device.
#pragma once

#include <chrono>
#include <cstring>
#include <cstdint>
#include <vector>

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/support.hpp"

namespace kestrine::simdev {

using pyrt::Args;
using pyrt::Ref;

using Bytes = std::vector<std::uint8_t>;

// An exception class of the utility module, read when it is raised.
using support::marrowby;

template <class... A>
[[noreturn]] void raise_marrowby(const char* cls, const A&... args) {
  Ref type = marrowby(cls);
  Ref exc = pyrt::call(type, args...);
  pyrt::raise_object(exc);
}

// IOLinkException(name, zoru): the message is the IO-Link error name, the code the host's.
[[noreturn]] inline void iol_error(PyObject* zoru, const char* name) {
  Ref text = pyrt::str(name);
  raise_marrowby("IOLinkException", text, zoru);
}

[[noreturn]] inline void driver_error(const char* text) {
  Ref t = pyrt::str(text);
  raise_marrowby("DriverException", t);
}

[[noreturn]] inline void driver_error(const Ref& text) { raise_marrowby("DriverException", text); }

// mapping[key], or an empty Ref when the key is missing (KeyError only; other errors throw). Any
// mapping serves: the host and tests may hand in their own.
inline Ref lookup(pyrt::Borrowed mapping, pyrt::Borrowed key) {
  if (PyDict_Check(mapping)) return pyrt::dict_get(mapping, key);
  PyObject* v = PyObject_GetItem(mapping, key);
  if (v) return Ref::steal(v);
  if (!pyrt::clear_ordinary_error(PyExc_KeyError)) throw pyrt::Error();
  return {};
}

inline Ref lookup(pyrt::Borrowed mapping, const char* key) {
  Ref k = pyrt::str(key);
  return lookup(mapping, k.get());
}

// mapping[key] as Python does it: a missing key raises KeyError. Keys of the descriptions are
// interned names (PYRT_ID).
inline Ref item(pyrt::Borrowed mapping, pyrt::Borrowed key) {
  if (PyDict_CheckExact(mapping.p)) {
    if (PyObject* v = PyDict_GetItemWithError(mapping, key)) return Ref::borrow(v);
    if (PyErr_Occurred()) throw pyrt::Error();
  }
  return pyrt::getitem(mapping, key);
}

inline Ref item(pyrt::Borrowed mapping, const char* key) {
  Ref k = pyrt::str(key);
  return item(mapping, k);
}

// An entry that may be missing, None in that case.
inline Ref item_or_none(pyrt::Borrowed mapping, pyrt::Borrowed key) {
  Ref v = lookup(mapping, key);
  return v ? v : pyrt::none();
}

inline bool is_text(pyrt::Borrowed o, const char* s) {
  return o.p && PyUnicode_Check(o.p) && PyUnicode_CompareWithASCIIString(o.p, s) == 0;
}

// Integer value of an object that the host or a caller hands in (any __index__ object).
inline std::int64_t as_int(pyrt::Borrowed o) {
  Ref i = pyrt::check(PyNumber_Index(o));
  long long v = PyLong_AsLongLong(i);
  if (v == -1 && PyErr_Occurred()) throw pyrt::Error();
  return v;
}

// `o == v` for an int v, with Python's equality (IntEnum members, bools and ints alike).
inline bool equals_int(pyrt::Borrowed o, long v) {
  Ref i = pyrt::integer(v);
  return pyrt::equal(o, i);
}

// A copy of the bytes of a bytes-like object (TypeError otherwise).
inline Bytes bytes_of(pyrt::Borrowed o) {
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) throw pyrt::Error();
  const auto* p = static_cast<const std::uint8_t*>(view.buf);
  Bytes out(p, p + view.len);
  PyBuffer_Release(&view);
  return out;
}

using support::to_bytes;

// The bytes of the first element of what the host's encoder returns (a bit array).
inline Ref encoded_bytes(const Ref& encoded) {
  Ref first = pyrt::check(PySequence_GetItem(encoded, 0));
  return pyrt::getattr(first, PYRT_ID(bytes));
}

// Wall-clock seconds, as the durations of the statistics are measured.
inline double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Adds the seconds since `t0` to the statistic `which` of the device's statistics view, holding
// the base driver's lock for just that. A falsy statistics view records nothing.
inline void record_duration(pyrt::Borrowed self, pyrt::Borrowed which, double t0) {
  Ref stat = pyrt::getattr(self, PYRT_ID(stat));
  if (!pyrt::truthy(stat)) return;
  Ref entry = pyrt::getattr(stat, which);
  Ref seconds = pyrt::floating(now() - t0);
  Ref base = pyrt::getattr(self, PYRT_ID(baseDrv));
  Ref lock = pyrt::getattr(base, PYRT_ID(_threadLock));
  master_lock::Guard guard(lock);
  pyrt::call_method(entry, PYRT_ID(add), seconds);
}

// A member of SimCore.ParamState.
inline Ref param_state(pyrt::Borrowed name) {
  Ref cls = pyrt::getattr(global("SimCore"), PYRT_ID(ParamState));
  return pyrt::getattr(cls, name);
}

// Kestrine.<enum>.<member>
inline Ref kestrine_enum(pyrt::Borrowed enum_name, pyrt::Borrowed member) {
  return support::class_member("Kestrine", enum_name, member);
}

// The error being handled, normalized, and taken off the thread (the caller restores or drops it).
struct PendingError {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PendingError() {
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  // Sets it again as the current error.
  void restore() {
    PyErr_Restore(type, value, tb);
    type = value = tb = nullptr;
  }
  // Sets it as the context of the error now being raised (as an `except` block does).
  void chain_into_current() {
    Py_CLEAR(type);
    Py_CLEAR(tb);  // kept on the exception itself
    pyrt::compat::chain_context(value);
    value = nullptr;
  }
  ~PendingError() {
    if (pyrt::ended_at_exit()) return;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
};

}  // namespace kestrine::simdev
