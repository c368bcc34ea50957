// Small helpers of the Balluff master bodies: names read when used, calls through the object, and
// the "catch an ordinary exception" step of the web scraping guards.
#pragma once

#include "kestrine/table.hpp"

namespace kestrine::balluff {

// A name of the utility module, looked up on the module object now.
inline pyrt::Ref util(PyObject* name) {
  pyrt::Ref m = global("Marrowby");
  return pyrt::getattr(m, name);
}

// The process-wide registry, DoriDeruRivido.commonDrivers.
inline pyrt::Ref registry() {
  pyrt::Ref base = global("DoriDeruRivido");
  return pyrt::getattr(base, PYRT_ID(commonDrivers));
}

// Raise Marrowby.DriverException(text).
[[noreturn]] inline void raise_driver(PyObject* text) {
  pyrt::Ref cls = util(PYRT_ID(DriverException));
  pyrt::raise_with(cls, text);
}

// obj.name(*args) with the last len(kwnames) arguments passed by keyword.
inline pyrt::Ref call_method_kw(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                                PyObject* kwnames) {
  pyrt::Ref fn = pyrt::getattr(obj, name);
  return pyrt::call_kw(fn.get(), args, kwnames);
}

// After a failed call: true (error cleared) when the pending error is an ordinary exception, as
// `except Exception:` would take it; false when it must go on (KeyboardInterrupt, SystemExit).
inline bool clear_ordinary_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// self._findLineData(lines, name, addLines, prefix, suffix, maxLines), through the object so that
// a subclass or a patch wins.
inline pyrt::Ref find(PyObject* owner, PyObject* lines, PyObject* name, long addLines, const char* prefix,
                      const char* suffix, long maxLines = 3) {
  pyrt::Ref add = pyrt::integer(addLines);
  pyrt::Ref pre = pyrt::str(prefix);
  pyrt::Ref suf = pyrt::str(suffix);
  pyrt::Ref most = pyrt::integer(maxLines);
  return pyrt::call_method(owner, PYRT_ID(_findLineData), lines, name, add, pre, suf, most);
}

inline pyrt::Ref find(PyObject* owner, PyObject* lines, const char* name, long addLines, const char* prefix,
                      const char* suffix, long maxLines = 3) {
  pyrt::Ref n = pyrt::str(name);
  return find(owner, lines, n.get(), addLines, prefix, suffix, maxLines);
}

}  // namespace kestrine::balluff
