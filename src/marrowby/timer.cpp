// RepeatTimer: a threading.Timer that calls its function once per period, measured from the start
// of one call to the start of the next, until it is cancelled.
#include <ctime>

#include "marrowby/common.hpp"
#include "marrowby/steps.hpp"

namespace marrowby {
namespace {

using pyrt::Args;
using pyrt::Ref;

PyObject* g_timer_cls = nullptr;  // the class, for super(); lives as long as the module

// Periods are measured on the monotonic clock (time.monotonic()), so setting the wall clock
// neither stalls the timer nor makes it report false overruns.
double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// __init__(self, name, interval, function, logger=None, args=None, kwargs=None)
Ref RepeatTimer_init(Args& a) {
  PyObject* self = a.self();
  pyrt::setattr(self, PYRT_ID(_logger), a[4]);
  Ref sup = pyrt::call(reinterpret_cast<PyObject*>(&PySuper_Type), g_timer_cls, self);
  Ref init = pyrt::getattr(sup, PYRT_ID(__init__));
  pyrt::call(init, a[2], a[3], a[5], a[6]);
  // threading's own events can be left locked for good by a Ctrl-C inside cancel(), or inside
  // start()'s wait for the new thread (which then waits for ever before its first line)
  pyrt::setattr(self, PYRT_ID(finished), new_event());
  pyrt::setattr(self, PYRT_ID(_started), new_event());
  pyrt::setattr(self, PYRT_ID(name), a[1]);
  return {};
}

// function(*args, **kwargs), all three read from the object now.
void call_function(PyObject* self) {
  Ref fn = pyrt::getattr(self, PYRT_ID(function));
  Ref args = pyrt::getattr(self, PYRT_ID(args));
  Ref kwargs = pyrt::getattr(self, PYRT_ID(kwargs));
  Ref argt = PyTuple_CheckExact(args.get()) ? args : pyrt::check(PySequence_Tuple(args));
  Ref kw;
  if (PyDict_CheckExact(kwargs.get())) {
    kw = kwargs;
  } else {
    kw = pyrt::dict();
    pyrt::check(PyDict_Merge(kw, kwargs, 1));
  }
  pyrt::call_args(fn, argt, PyDict_GET_SIZE(kw.get()) ? kw.get() : nullptr);
}

// run(self): the thread body.
Ref RepeatTimer_run(Args& a) {
  PyObject* self = a.self();
  Ref wait = pyrt::getattr(self, PYRT_ID(interval));
  Ref zero = pyrt::floating(0.0);
  static const char* const kOverrun =
      "WARNING: %s callback took longer than timer period: per %ss, dt %.4fs";
  for (;;) {
    Ref finished = pyrt::getattr(self, PYRT_ID(finished));
    Ref set = pyrt::call_method(finished, PYRT_ID(wait), wait.get());
    if (pyrt::truthy(set)) return {};
    double t1 = monotonic_seconds();
    call_function(self);
    Ref dt = pyrt::floating(monotonic_seconds() - t1);
    Ref interval = pyrt::getattr(self, PYRT_ID(interval));
    wait = pyrt::check(PyNumber_Subtract(interval, dt));
    int late = PyObject_RichCompareBool(wait, zero, Py_LT);
    if (late < 0) throw pyrt::Error();
    if (late) {
      wait = pyrt::floating(0.0001);
      try {
        Ref logger = pyrt::getattr(self, PYRT_ID(_logger));
        if (pyrt::truthy(logger)) {
          Ref msg = pyrt::str(kOverrun);
          Ref name = pyrt::getattr(self, PYRT_ID(name));
          Ref per = pyrt::getattr(self, PYRT_ID(interval));
          pyrt::call_method(logger, PYRT_ID(debugPeriodic), msg.get(), name.get(), per.get(), dt.get());
        }
      } catch (pyrt::Error&) {
        // A log line never ends the timer: its owner still counts on the ticks. Only an error
        // that is no Exception (an interrupt, an exit) goes on up.
        if (!pyrt::ordinary_error_pending()) throw;
        PyErr_WriteUnraisable(self);
      }
    }
  }
}

// abort(self): stop the timer and mark its thread object stopped at once, without waiting for a
// call in progress. Repeating it, or aborting an ended timer, does nothing.
Ref RepeatTimer_abort(Args& a) {
  PyObject* self = a.self();
  Ref ident = pyrt::getattr(self, PYRT_ID(ident));
  // No new call may start once abort() has returned.
  pyrt::call_method(self, PYRT_ID(cancel));
  if (ident.get() == Py_None) return {};
  // How a thread object is marked stopped is private to threading: a state lock and _stop() before
  // 3.13, a thread handle from 3.13 on. Without them the loop still ends (finished is set), only the
  // early "stopped" report is lost.
  if (Ref handle = pyrt::getattr_opt(self, PYRT_ID(_handle))) {
    // The thread object gets a handle of its own, marked done. The thread's real handle stays as it
    // is: marked done while its thread runs, the interpreter's exit would join that thread holding
    // the GIL the thread waits for. So the exit still waits for the call in progress.
    Ref done = pyrt::call_method(handle, PYRT_ID(is_done));
    if (pyrt::truthy(done)) return {};
    Ref make = pyrt::getattr_opt(pyrt::import("threading"), PYRT_ID(_make_thread_handle));
    if (!make) return {};
    Ref own = pyrt::call(make, ident);
    pyrt::call_method(own, PYRT_ID(_set_done));
    pyrt::setattr(self, PYRT_ID(_handle), own);
    return {};
  }
  Ref lock = pyrt::getattr_opt(self, PYRT_ID(_tstate_lock));
  if (!lock || lock.get() == Py_None) return {};  // already marked stopped
  Ref locked = pyrt::call_method(lock, PYRT_ID(locked));
  if (pyrt::truthy(locked)) pyrt::call_method(lock, PYRT_ID(release));
  Ref stop = pyrt::getattr_opt(self, PYRT_ID(_stop));
  if (stop) pyrt::call(stop);
  return {};
}

// The child's side of os.fork(). Of the parent's threads only the one that forked lives on in the
// child; when that is a timer's (a host callback that forks), its loop would go on ticking in the
// child, which then never ends: the child's code ends with the call it made the fork in. So the
// timer counts as cancelled there. Its event is made anew first: a thread of the parent may have
// held the event's lock at the fork.
Ref after_fork_in_child(Args&) {
  try {
    Ref current = pyrt::call_method(pyrt::import("threading"), PYRT_ID(current_thread));
    const int is_timer = g_timer_cls ? PyObject_IsInstance(current.get(), g_timer_cls) : 0;
    if (is_timer < 0) throw pyrt::Error();
    if (is_timer) {
      Ref finished = pyrt::getattr(current, PYRT_ID(finished));
      if (Ref reinit = pyrt::getattr_opt(finished, PYRT_ID(_at_fork_reinit))) pyrt::call(reinit);
      pyrt::call_method(finished, PYRT_ID(set));
    }
  } catch (pyrt::Error&) {
    // reported as the interpreter reports what an at-fork hook raises
    PyErr_WriteUnraisable(Py_None);
  }
  return {};
}

void install_fork_hook(pyrt::Module& m) {
  static bool installed = false;  // once per process: the hook reads the class of the first import
  if (installed) return;
  Ref hook = pyrt::make_function("_after_fork_in_child()", after_fork_in_child, m.dict(), nullptr, "", m.name(),
                                 nullptr);
  Ref register_at_fork = pyrt::getattr(pyrt::import("os"), PYRT_ID(register_at_fork));
  Ref kw = pyrt::tuple(PYRT_ID(after_in_child));
  pyrt::call_kw(register_at_fork, {hook.get()}, kw.get());
  installed = true;
}

}  // namespace

void add_repeat_timer(pyrt::Module& m) {
  Ref timer_base = pyrt::getattr(m.global("threading"), "Timer");
  Ref bases = pyrt::tuple(timer_base.get());
  pyrt::ClassBuilder cls(m, "RepeatTimer", bases);
  cls.def("__init__(self, name, interval, function, logger=None, args=None, kwargs=None)",
          RepeatTimer_init);
  cls.def("run(self)", RepeatTimer_run);
  cls.def("abort(self)", RepeatTimer_abort);
  Ref built = cls.build_into_module();
  Py_XSETREF(g_timer_cls, built.release());
  install_fork_hook(m);
}

}  // namespace marrowby
