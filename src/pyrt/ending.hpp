// An ending's book-keeping, run to its end whatever meets it: one way, for every module, to hold a
// Ctrl-C (or what a signal handler raised) until the last step and raise it then, once.
#pragma once

#include <functional>

#include "pyrt/pyrt.hpp"

namespace pyrt {

// The book-keeping of an ending, run to its end. step() runs a step; a Ctrl-C (or what a signal
// handler raised) that meets it is kept and the step run again (every step finds done what is
// done), a few times at most; an ordinary failure is kept (the first one) and the ending goes on.
// wait() runs a bounded wait for another thread (a stream's tick, a lock): skipped once a further
// interrupt met the ending (waits_cut()), and its own interrupt kept like a step's. finish() raises
// the kept interrupt, else the kept failure, once; nothing is raised while steps remain. The
// error that cut the ending short (keep_pending) cuts no wait: each is bounded by the ending's
// deadline. An Ending made `once` runs no step again: an interrupt is kept and the next step runs
// (steps that wait for other threads, which the interrupt was to end).
// A step runs again after an interrupt at most this often (each one is a new signal): a burst of
// them (a handler that raises at every tick) must not leave a step of an ending undone.
inline constexpr int kStepTries = 64;

class Ending {
 public:
  Ending() = default;
  explicit Ending(bool once) : once_(once) {}
  Ending(const Ending&) = delete;
  Ending& operator=(const Ending&) = delete;

  void step(const std::function<void()>& f);
  // The same, with an ordinary failure handed to `on_failure` (a warning line) instead of kept.
  void step(const std::function<void()>& f, const std::function<void(PyObject*)>& on_failure);
  void wait(const std::function<void()>& f);
  // Keeps the error pending now (from a caller's own try), as a step's would be kept.
  void keep_pending();
  // Keeps `exc` as a step's error would be kept; true when it is an interrupt.
  bool keep(Ref exc);
  bool interrupted() const { return static_cast<bool>(interrupt_); }
  bool waits_cut() const { return waits_cut_; }
  void finish();

 private:
  void run_step(const std::function<void()>& f, const std::function<void(PyObject*)>* on_failure);
  Ref interrupt_;
  Ref failure_;
  bool waits_cut_ = false;
  bool once_ = false;
};

}  // namespace pyrt
