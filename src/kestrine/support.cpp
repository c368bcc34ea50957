// Shared helpers of the driver bodies (support.hpp).
#include "kestrine/support.hpp"

#include <cmath>

#include "kestrine/framework/life.hpp"
#include "marrowby/hotpath.hpp"

namespace kestrine::support {

void end_timer_loop(PyObject* timer, pyrt::Ref& error) {
  error = pyrt::Ref();
  try {
    pyrt::call_method(timer, PYRT_ID(cancel));
    return;
  }
  catch (std::exception&) {
    pyrt::translate_exception();
    error = take_error();
  }
  try {
    pyrt::call_method(pyrt::getattr(timer, PYRT_ID(finished)), PYRT_ID(set));
  }
  catch (std::exception&) {
    pyrt::translate_exception();
    PyErr_Clear();
  }
}

bool thread_running(PyObject* thread) {
  if (pyrt::Ref ident = pyrt::getattr_opt(thread, PYRT_ID(ident))) {
    if (ident.get() == Py_None) return false;  // never started
    if (pyrt::Ref lock = pyrt::getattr_opt(thread, PYRT_ID(_tstate_lock))) {
      // held by the thread until its end; None once threading marked it stopped
      return lock.get() != Py_None && pyrt::truthy(pyrt::call_method(lock, PYRT_ID(locked)));
    }
    if (pyrt::Ref handle = pyrt::getattr_opt(thread, PYRT_ID(_handle)))  // 3.13: the handle is C
      return !pyrt::truthy(pyrt::call_method(handle, PYRT_ID(is_done)));
  }
  pyrt::Ref is_alive = pyrt::getattr_opt(thread, PYRT_ID(is_alive));  // a timer of the host's own
  return is_alive && pyrt::truthy(pyrt::call(is_alive));
}

void wait_thread_end(PyObject* thread, double seconds) {
  if (!thread_running(thread)) return;
  pyrt::Ref limit = pyrt::floating(seconds);
  pyrt::Ref lock = pyrt::getattr_opt(thread, PYRT_ID(_tstate_lock));
  if (!lock) {
    // 3.13: join() is the C handle's join and nothing after it
    pyrt::call_method(thread, PYRT_ID(join), limit);
    return;
  }
  if (lock.get() == Py_None) return;
  pyrt::Ref got = pyrt::call_method(lock, PYRT_ID(acquire), Py_True, limit.get());
  if (got.get() == Py_True) pyrt::call_method(lock, PYRT_ID(release));
}

void untrack_thread(PyObject* thread, pyrt::Ref& interrupt) {
  try {
    pyrt::Ref threading = pyrt::import("threading");
    pyrt::Ref dangling = pyrt::getattr_opt(threading, PYRT_ID(_dangling));
    if (!dangling || dangling.get() == Py_None) return;
    // Its set of weak references, changed in C: WeakSet.discard is Python code, which a Ctrl-C can
    // cut short before it took the thread out (its callback then runs where the last reference
    // goes, and swallows the next one). A thread compares by identity, so no Python code runs.
    pyrt::Ref refs = pyrt::getattr_opt(dangling, PYRT_ID(data));
    if (refs && PySet_CheckExact(refs.get())) {
      pyrt::Ref ref = pyrt::check(PyWeakref_NewRef(thread, nullptr));
      if (PySet_Discard(refs, ref) < 0) throw pyrt::Error();
      return;
    }
    pyrt::call_method(dangling, PYRT_ID(discard), thread);
  }
  catch (std::exception&) {
    pyrt::translate_exception();
    if (pyrt::ordinary_error_pending()) {
      PyErr_Clear();
      return;
    }
    pyrt::Ref error = take_error();
    if (!interrupt) interrupt = error;
  }
}

void end_owned_timer(PyObject* owner, PyObject* attr) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    life::end_timer(owner, attr);
  }
  catch (std::exception&) {
    pyrt::translate_exception();
    PyErr_Clear();
  }
  PyErr_Restore(t, v, tb);
}

void start_timer(PyObject* owner, PyObject* attr, PyObject* timer) {
  // Out of threading's weak set of threads from the start: whichever path lets go of the timer
  // last (a stop cut short included) runs no Python callback there, which would swallow a Ctrl-C.
  pyrt::Ref interrupt;
  untrack_thread(timer, interrupt);
  if (interrupt) pyrt::raise_object(interrupt);
  // a commit to the owner's life: none starts on a master whose ending has begun
  life::commit(
      owner,
      [&] {
        pyrt::setattr(owner, attr, timer);
        try {
          // The start waits for the new thread without the GIL: at exit this thread may be ended
          // there, and this frame holds nothing else whose clean-up would clear the stack's redzones.
          pyrt::ForcedUnwindWatch watch;
          pyrt::call_method(timer, PYRT_ID(start));
          watch.done();
        }
        catch (pyrt::Error&) {
          end_owned_timer(owner, attr);
          throw;
        }
      },
      [&] { life::end_timer(owner, attr); });
}

pyrt::Ref new_event() {
  static PyObject* type = nullptr;  // the utility module's class: it lives as long as the module
  if (!type) {
    pyrt::Ref zero = pyrt::floating(0.0);
    pyrt::Ref probe = pyrt::call(marrowby("RepeatTimer"), PYRT_ID(_started), zero.get(), Py_None);
    type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(pyrt::getattr(probe, PYRT_ID(finished)).get())));
  }
  return pyrt::call(type);
}

void add_active_master(PyObject* master, PyObject* address) {
  life::commit(
      master,
      [&] {
        try {
          pyrt::Ref reg = registry();
          pyrt::call_method(reg, PYRT_ID(addActiveMasterDriver), address, master);
        }
        catch (pyrt::Error&) {
          take_back_active_master(master, address);
          throw;
        }
      },
      [&] { take_back_active_master(master, address); });
}

void take_back_active_master(PyObject* master, PyObject* address) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    pyrt::Ref reg = registry();
    pyrt::Ref active = pyrt::call_method(reg, PYRT_ID(checkActiveMasterDriver), address);
    if (pyrt::truthy(active)) {
      pyrt::Ref drv = pyrt::call_method(reg, PYRT_ID(getActiveMasterDriver), address);
      if (drv.get() == master) pyrt::call_method(reg, PYRT_ID(removeActiveMasterDriver), address);
    }
  }
  catch (std::exception&) {
    pyrt::translate_exception();
    PyErr_Clear();
  }
  PyErr_Restore(t, v, tb);
}

void check_event_period(PyObject* value) {
  if (!PyFloat_Check(value) && !PyLong_Check(value) && !PyNumber_Check(value)) return;
  double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!pyrt::clear_ordinary_error(PyExc_OverflowError)) {
      // a number that has no float form is left to the comparisons
      pyrt::clear_ordinary_error(PyExc_TypeError);
      if (PyErr_Occurred()) throw pyrt::Error();
      return;
    }
    d = HUGE_VAL;
  }
  pyrt::Ref threading = global("threading");
  pyrt::Ref max_obj = pyrt::getattr(threading, "TIMEOUT_MAX");
  const double max = PyFloat_AsDouble(max_obj);
  if (max == -1.0 && PyErr_Occurred()) throw pyrt::Error();
  if (std::isfinite(d) && d <= max) return;
  pyrt::raise(PyExc_ValueError, "eventCheckPeriod must be a finite number of seconds up to %S, not %R", max_obj.get(),
              value);
}

PYRT_HOT void unpack_into(PyObject* obj, std::span<pyrt::Ref> out) {
  const auto n = static_cast<Py_ssize_t>(out.size());
  if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == n) {
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = pyrt::Ref::borrow(PyTuple_GET_ITEM(obj, i));
    return;
  }
  PyObject* raw = PyObject_GetIter(obj);
  if (!raw) {
    // only an object without any iteration protocol gets the interpreter's own text; an error
    // of its __iter__ goes on as it is
    if (!Py_TYPE(obj)->tp_iter && !PySequence_Check(obj) && pyrt::clear_ordinary_error(PyExc_TypeError)) {
      pyrt::raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", pyrt::type_name(obj));
    }
    throw pyrt::Error();
  }
  pyrt::Ref it = pyrt::Ref::steal(raw);
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i] = pyrt::Ref::steal(PyIter_Next(it));
    if (!out[i]) {
      if (PyErr_Occurred()) throw pyrt::Error();
      pyrt::raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
    }
  }
  pyrt::Ref extra = pyrt::Ref::steal(PyIter_Next(it));
  if (extra) pyrt::raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
  if (PyErr_Occurred()) throw pyrt::Error();
}

PYRT_HOT void add_figure(PyObject* stat, PyObject* name, double value) {
  pyrt::Ref m = pyrt::getattr(stat, name);
  if (marrowby::hot::own_add(m) && marrowby::hot::stat_add(m, value) == 0) return;
  if (PyErr_Occurred()) throw pyrt::Error();
  pyrt::Ref v = pyrt::floating(value);
  pyrt::call_method(m, PYRT_ID(add), v);
}

PYRT_HOT void add_figure(PyObject* stat, PyObject* name, long value) {
  pyrt::Ref m = pyrt::getattr(stat, name);
  if (marrowby::hot::own_add(m) && marrowby::hot::stat_add_int(m, value) == 0) return;
  if (PyErr_Occurred()) throw pyrt::Error();
  pyrt::Ref v = pyrt::integer(value);
  pyrt::call_method(m, PYRT_ID(add), v);
}

}  // namespace kestrine::support
