// Small helpers of the base, device and common driver bodies.
#pragma once

#include "kestrine/support.hpp"

namespace kestrine::basedrv {

// obj.name(*args) with the last len(kwnames) arguments passed by keyword.
using support::call_method_kw;

using support::json_text;

// A master's port modes as its text form shows them, each one's text; no modes as they are.
inline pyrt::Ref mode_texts(pyrt::Ref modes) {
  if (!pyrt::truthy(modes)) return modes;
  pyrt::Ref out = pyrt::list();
  pyrt::Ref it = pyrt::check(PyObject_GetIter(modes));
  while (PyObject* item = PyIter_Next(it)) pyrt::append(out, pyrt::to_str(pyrt::Ref::steal(item)));
  if (PyErr_Occurred()) throw pyrt::Error();
  return out;
}

// Closes the connections of the driver's web pool (`_http`, if any) and of the pools it pushed out
// or let go; the first error (an interrupt) is raised once all are closed.
void close_web_connections(PyObject* self);

// Runs (`run`) or detaches the weakref.finalize finalisers of `obj`: a pool's own finaliser would
// run where the pool dies, in a collector's frame inside any call, where a Ctrl-C is only printed.
void finalizers(PyObject* obj, bool run);

}  // namespace kestrine::basedrv
