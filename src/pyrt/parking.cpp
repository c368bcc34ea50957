#include "pyrt/parking.hpp"

#include <pthread.h>

#include <atomic>
#include <new>

#include "pyrt/pyrt.hpp"

namespace pyrt {
namespace {

using Clock = std::chrono::steady_clock;

// The fork()s this process came out of as the child, bumped in the child's fork handler (where
// only the forking thread runs).
std::atomic<uint64_t> g_forks{0};

void forked_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

uint64_t forks() { return g_forks.load(std::memory_order_relaxed); }

// How long the thread that runs signal handlers waits between two looks for signals.
constexpr auto kSignalSlice = std::chrono::milliseconds(5);

}  // namespace

Parking::Parking() {
  static bool fork_handler = false;
  if (!fork_handler) {
    if (int rc = pthread_atfork(nullptr, nullptr, forked_child)) raise(PyExc_OSError, "pthread_atfork failed (%d)", rc);
    fork_handler = true;
  }
  renew();
}

Parking::~Parking() {
  // no thread waits (a waiter holds a reference to the owner); one made before a fork is leaked
  if (forks_ == forks()) delete sync_;
}

void Parking::renew() {
  sync_ = new Sync;
  forks_ = forks();
}

Parking::Sync* Parking::sync() {
  if (forks_ != forks()) [[unlikely]]
    renew();
  return sync_;
}

uint64_t Parking::changes() {
  Sync* s = sync();
  std::lock_guard<std::mutex> held(s->mutex);
  return s->changes;
}

void Parking::announce() {
  Sync* s = sync();
  {
    std::lock_guard<std::mutex> held(s->mutex);
    ++s->changes;
  }
  s->changed.notify_all();
}

bool Parking::wait(uint64_t seen, double seconds) {
  const bool forever = !(seconds >= 0) || seconds >= kForever;
  const bool sliced = handles_signals();
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(forever ? 0 : seconds));
  Sync* s = sync();
  for (;;) {
    const bool woken = without_gil([&] {
      const auto told = [&] { return s->changes != seen; };
      std::unique_lock<std::mutex> held(s->mutex);
      if (!sliced && forever) {
        s->changed.wait(held, told);
        return true;
      }
      auto until = sliced ? Clock::now() + kSignalSlice : end;
      if (!forever) until = std::min(until, end);
      return s->changed.wait_until(held, until, told);
    });
    if (woken) return true;
    if (!forever && Clock::now() >= end) return false;
    check_signals();
  }
}

bool handles_signals() {
  // _thread._get_main_thread_ident (3.13), else threading.main_thread: found once, asked each time
  // (a fork from another thread makes that thread the main one)
  static Cache main_ident_fn;
  static bool direct = false;
  PyObject* fn = main_ident_fn.get([] {
    Ref get = getattr_opt(import("_thread"), PYRT_ID(_get_main_thread_ident));
    direct = bool(get);
    return get ? get : getattr(import("threading"), PYRT_ID(main_thread));
  });
  Ref ident = call(fn);
  if (!direct) ident = getattr(ident, PYRT_ID(ident));
  if (ident.get() == Py_None) return true;  // not known: look
  unsigned long main_ident = PyLong_AsUnsignedLong(ident);
  if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw Error();
  return main_ident == PyThread_get_thread_ident();
}

}  // namespace pyrt
