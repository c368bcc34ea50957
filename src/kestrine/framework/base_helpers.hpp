// Small helpers of the base, device and common driver bodies.
#pragma once

#include "kestrine/support.hpp"

namespace kestrine::basedrv {

// obj.name(*args) with the last len(kwnames) arguments passed by keyword.
using support::call_method_kw;

// json.dumps(obj, indent=4, ensure_ascii=False): the text form of the drivers.
inline pyrt::Ref json_text(PyObject* obj) {
  pyrt::Ref json = global("json");
  pyrt::Ref dumps = pyrt::getattr(json.get(), PYRT_ID(dumps));
  pyrt::Ref four = pyrt::integer(4);
  pyrt::Ref kw = pyrt::tuple(PYRT_ID(indent), PYRT_ID(ensure_ascii));
  return pyrt::call_kw(dumps.get(), {obj, four.get(), Py_False}, kw.get());
}

// Closes the connections of the driver's web pool (`_http`, if any) and of the pools it pushed out
// or let go; the first error (an interrupt) is raised once all are closed.
void close_web_connections(PyObject* self);

// Runs (`run`) or detaches the weakref.finalize finalisers of `obj`: a pool's own finaliser would
// run where the pool dies, in a collector's frame inside any call, where a Ctrl-C is only printed.
void finalizers(PyObject* obj, bool run);

}  // namespace kestrine::basedrv
