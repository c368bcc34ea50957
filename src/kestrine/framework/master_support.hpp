// Small helpers of the master driver bodies: module globals and utility-module names read at the
// moment of use, the registry, and raising or describing exceptions of the one exception tree.
#pragma once

#include "kestrine/table.hpp"

namespace kestrine::mcore {

// A module global (an owned reference: Python code may rebind it during any call).
inline pyrt::Ref glob(const char* name) { return global(name); }

// A name of the utility module, looked up on the module object now.
inline pyrt::Ref util(PyObject* name) {
  pyrt::Ref m = glob("Marrowby");
  return pyrt::getattr(m, name);
}

// The process-wide registry, DoriDeruRivido.commonDrivers.
inline pyrt::Ref registry() {
  pyrt::Ref base = glob("DoriDeruRivido");
  return pyrt::getattr(base, PYRT_ID(commonDrivers));
}

// Raise Marrowby.<exc_name>(text) (text is the only argument, so code stays -1).
[[noreturn]] inline void raise_util(PyObject* exc_name, PyObject* text) {
  pyrt::Ref cls = util(exc_name);
  pyrt::raise_with(cls, text);
}

// The pending Python error as an exception instance (traceback attached); the error is cleared.
inline pyrt::Ref fetch_exception() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && tb) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  if (!v) return pyrt::none();
  return pyrt::Ref::steal(v);
}

// What a message shows of a caught exception: its first argument, or, when it was raised without
// one (an abstract operation raises the bare class), the name of its class.
inline pyrt::Ref describe(PyObject* exc) {
  pyrt::Ref args = pyrt::getattr_opt(exc, PYRT_ID(args));
  if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0)
    return pyrt::Ref::borrow(PyTuple_GET_ITEM(args.get(), 0));
  return pyrt::getattr(reinterpret_cast<PyObject*>(Py_TYPE(exc)), PYRT_ID(__name__));
}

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
