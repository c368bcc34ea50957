// Small helpers of the master driver bodies: module globals and utility-module names read at the
// moment of use, the registry, and raising or describing exceptions of the one exception tree.
#pragma once

#include "kestrine/support.hpp"

namespace kestrine::mcore {

// A module global (an owned reference: Python code may rebind it during any call).
inline pyrt::Ref glob(const char* name) { return global(name); }

// util(name): Marrowby.<name>; registry(): DoriDeruRivido.commonDrivers; raise_util(exc_name,
// text): raise Marrowby.<exc_name>(text); describe(exc): what a message shows of a caught exception.
using support::describe;
using support::raise_util;
using support::registry;
using support::util;

// The pending Python error as an exception instance (traceback attached), None when there is
// none; the error is cleared.
inline pyrt::Ref fetch_exception() { return support::take_exception(); }

// Raise Marrowby.<exc_name>(text) while handling `context`, as a raise inside an except clause
// does (the caught exception becomes __context__).
[[noreturn]] inline void raise_util_from(PyObject* exc_name, PyObject* text, PyObject* context) {
  pyrt::Ref cls = util(exc_name);
  pyrt::Ref exc = pyrt::call(cls, text);
  if (context != Py_None) {
    Py_INCREF(context);
    PyException_SetContext(exc.get(), context);
  }
  // Restore, not SetObject: SetObject would replace the context by the exception being handled
  // by the caller.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  PyErr_Restore(type, exc.release(), nullptr);
  throw pyrt::Error();
}

}  // namespace kestrine::mcore
