#include "kestrine/framework/lifecycle.hpp"

#include "kestrine/support.hpp"

namespace kestrine::lifecycle {

Hold::Hold(PyObject* base) {
  pyrt::Ref lock = pyrt::getattr_opt(base, PYRT_ID(_lifecycleLock));
  if (lock && lock.get() != Py_None && !master_lock::held_by_this_thread(lock)) hold_.emplace(lock);
}

void check_open(PyObject* base) {
  pyrt::Ref active = pyrt::getattr_opt(base, PYRT_ID(_active));
  if (active && !pyrt::truthy(active))
    pyrt::raise_object(pyrt::call(support::util(PYRT_ID(MasterNotConnectedException))));
}

void register_master(PyObject* master, PyObject* address) {
  pyrt::Ref base = pyrt::getattr(master, PYRT_ID(baseDrv));
  Hold hold(base);
  try {
    check_open(base);
  } catch (pyrt::Error&) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
      if (pyrt::truthy(pyrt::call_method(master, PYRT_ID(connected)))) pyrt::call_method(master, PYRT_ID(disconnect));
    } catch (...) {
      PYRT_RETHROW_FORCED_UNWIND
      pyrt::translate_exception();
      // an interrupt goes on; the refusal is what an ordinary failure of the undo leaves
      if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        throw pyrt::Error();
      }
      PyErr_Clear();
    }
    PyErr_Restore(t, v, tb);
    throw;
  }
  pyrt::call_method(support::registry(), PYRT_ID(addMasterDriver), address, master);
}

}  // namespace kestrine::lifecycle
