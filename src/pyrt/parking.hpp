// Where threads wait, with the GIL released, for what another thread does under the GIL: the
// C-level waits of the library's own primitives (a timer's event, the web pools' queue), whose take
// and give-back of their lock run no bytecode in between, so a Ctrl-C cannot leave it taken.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pyrt/pyrt.hpp"

namespace pyrt {

class Parking {
 public:
  // A wait of no end; longer ones wait without end too.
  static constexpr double kForever = 1e9;

  // Registers the fork handler of the module that makes the first one (may raise OSError).
  Parking();
  ~Parking();
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;

  // With the GIL: the count of changes so far, for wait().
  uint64_t changes();
  // With the GIL, after a change the waiters look at: they wake and look again.
  void announce();
  // With the GIL: waits, without it, until a change after `seen` was announced (true) or `seconds`
  // have passed (false; < 0 or >= kForever: no end), as a sliced_wait (a Ctrl-C ends it as it ends
  // threading's own waits): a handler's error is raised.
  bool wait(uint64_t seen, double seconds);
  // A fresh mutex now (threading's _at_fork_reinit): the old one is left as it is.
  void renew();

 private:
  struct Sync {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t changes = 0;
  };
  // A mutex that a parent's thread held at a fork stays taken in the child: one made before the
  // latest fork is left as it is (leaked) and a fresh one made before its first use there.
  Sync* sync();
  Sync* sync_;
  uint64_t forks_;
};

// Whether this thread runs the signal handlers (threading's main thread; after a fork from another
// thread, that one).
bool handles_signals();

// How long a sliced wait waits between two looks for signals.
inline constexpr double kSignalSlice = 0.005;

// Sleeps `seconds` with the GIL released.
void nap(double seconds);

// With the GIL: calls `step(slice)` until it answers true (true) or `seconds` have passed (false;
// < 0: no end), looking for signals after each step that answered false (a handler's error is
// raised). `slice` is what is left of `seconds` (< 0: no end), at most kSignalSlice on the thread
// that runs signal handlers (a Ctrl-C whose handler ran in another thread interrupts no C-level
// wait), or on every thread when `polled` (a look for what no C-level wait can wait for).
template <class Step>
bool sliced_wait(double seconds, Step&& step, bool polled = false) {
  using Clock = std::chrono::steady_clock;
  const bool timed = seconds >= 0;
  const bool sliced = polled || handles_signals();
  // in double: a time-out past the clock's range (1e10, inf) has no end, it does not wrap to the past
  const auto end = Clock::now() + std::chrono::duration<double>(timed ? seconds : 0);
  for (;;) {
    double slice = sliced ? kSignalSlice : -1;
    if (timed) {
      const double left = std::max(0.0, std::chrono::duration<double>(end - Clock::now()).count());
      slice = sliced ? std::min(slice, left) : left;
    }
    if (step(slice)) return true;
    check_signals();
    if (timed && Clock::now() >= end) return false;
  }
}

}  // namespace pyrt
