// Small helpers of the Balluff master bodies: names read when used, calls through the object, and
// the "catch an ordinary exception" step of the web scraping guards.
#pragma once

#include "kestrine/support.hpp"

namespace kestrine::balluff {

// util(name): Marrowby.<name>, read now; registry(): DoriDeruRivido.commonDrivers; raise_driver(text):
// raise Marrowby.DriverException(text); call_method_kw(obj, name, args, kwnames): obj.name(*args)
// with the last len(kwnames) arguments by keyword.
using support::call_method_kw;
using support::raise_driver;
using support::registry;
using support::util;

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
