// What the layer's own source files share; not for bodies.
#pragma once

#include "pyrt/pyrt.hpp"

namespace pyrt {

// Vectorcall entry of the function type: binds, checks `self`, runs the body.
PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// The TypeError of a method called on an object of the wrong type; returns false when raised.
bool check_self(FunctionObject* f, PyObject* self);

// Runs a body with its bound arguments and returns the interpreter's result: a new reference, or
// null with an error set. No C++ exception leaves it but the forced unwind of a thread ended at
// exit.
[[gnu::always_inline]] inline PyObject* invoke(FunctionObject* f, Args& a) {
  CatchAllScope scope;
  try {
    CatchAllScope::Inner inner(scope);
    Ref r = f->body(a);
    if (r) {
      if constexpr (kChecked) {
        if (PyErr_Occurred()) {
          PyErr_Print();
          Py_FatalError("pyrt: a body returned a result with a Python error set");
        }
      }
      return r.release();
    }
    // Bodies report errors by throwing: an error left set with an empty result is still an error.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  catch (...) {
    PYRT_RETHROW_FORCED_UNWIND
    translate_exception();
    return nullptr;
  }
}

// Fast method descriptors over the trampoline pool.
Ref make_method_descriptor(FunctionObject* f);
void patch_descriptor(PyObject* descr, PyObject* cls);
// The slots that a failed import took (since `mark`) return to the pool once their classes are
// gone: pool_reclaim_failed runs before the next import, when the failure's traceback, which may
// hold the classes, has been dropped.
size_t pool_mark();
void pool_release_failed(size_t mark);
void pool_reclaim_failed();

}  // namespace pyrt
