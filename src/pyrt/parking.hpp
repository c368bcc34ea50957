// Where threads wait, with the GIL released, for what another thread does under the GIL: the
// C-level waits of the library's own primitives (a timer's event, the web pools' queue), whose take
// and give-back of their lock run no bytecode in between, so a Ctrl-C cannot leave it taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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
  // have passed (false; < 0 or >= kForever: no end). On the thread that runs signal handlers it
  // looks for signals every 5 ms (a Ctrl-C ends it as it ends threading's own waits): a handler's
  // error is raised.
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

}  // namespace pyrt
