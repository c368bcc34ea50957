/*
 * Runs steps and waits while holding back their errors. keep() sorts a kept error into interrupt_
 * or failure_, where the first of each kind stays. finish(), called last, raises one of them.
 */
#include "pyrt/ending.hpp"

namespace pyrt {

bool Ending::keep(Ref exc) {
  Ref handlers = handler_error(exc);
  if (handlers || !is_ordinary_error(exc)) {
    // A handler's error is stored in place of the exception that wraps it; later interrupts only
    // set waits_cut_.
    if (!interrupt_) interrupt_ = handlers ? handlers : exc;
    waits_cut_ = true;
    return true;
  }
  if (!failure_) failure_ = exc;
  return false;
}

void Ending::keep_pending() {
  // Rethrows the current C++ exception, so keep_pending() must be called inside a catch block.
  translate_exception();
  if (PyErr_Occurred()) keep(take_error());
  waits_cut_ = false;
}

void Ending::run_step(const std::function<void()>& f, const std::function<void(PyObject*)>* on_failure) {
  for (int tries = 0; tries < kStepTries; ++tries) {
    try {
      f();
      return;
    } catch (std::exception&) {
      translate_exception();
      Ref exc = take_error();
      if (!on_failure) {
        // An ordinary failure is not retried; an interrupted f runs again, at most 64 runs in all.
        if (!keep(exc) || once_) return;
        continue;
      }
      Ref handlers = handler_error(exc);
      if (handlers || !is_ordinary_error(exc)) {
        keep(handlers ? handlers : exc);
        if (once_) return;
        continue;
      }
      // a warning line that fails is no failure of the ending; an interrupt in it is kept
      try {
        (*on_failure)(exc.get());
      } catch (std::exception&) {
        translate_exception();
        Ref in_line = take_error();
        if (handler_error(in_line) || !is_ordinary_error(in_line)) keep(in_line);
      }
      return;
    }
  }
}

void Ending::step(const std::function<void()>& f) { run_step(f, nullptr); }

void Ending::step(const std::function<void()>& f, const std::function<void(PyObject*)>& on_failure) {
  run_step(f, &on_failure);
}

void Ending::wait(const std::function<void()>& f) {
  if (waits_cut_) return;
  try {
    f();
  } catch (std::exception&) {
    translate_exception();
    keep(take_error());
  }
}

void Ending::finish() {
  Ref first = interrupt_ ? interrupt_ : failure_;
  // Emptied before raise_object() throws, so a second finish() raises nothing; a failure is
  // dropped when an interrupt wins.
  interrupt_ = {};
  failure_ = {};
  if (first) raise_object(first);
}

}  // namespace pyrt
