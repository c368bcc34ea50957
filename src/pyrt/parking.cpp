#include "pyrt/parking.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <new>

#include "pyrt/pyrt.hpp"

namespace pyrt {
namespace {

// The fork()s this process came out of as the child, bumped in the child's fork handler (where
// only the forking thread runs).
std::atomic<uint64_t> g_forks{0};

void forked_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// With the GIL; the first call registers the fork handler (may raise OSError).
uint64_t forks() {
  static bool fork_handler = false;
  if (!fork_handler) [[unlikely]] {
    if (int rc = pthread_atfork(nullptr, nullptr, forked_child)) raise(PyExc_OSError, "pthread_atfork failed (%d)", rc);
    fork_handler = true;
  }
  return g_forks.load(std::memory_order_relaxed);
}

}  // namespace

Parking::Parking() { renew(); }

Parking::~Parking() {
  // no thread waits (a waiter holds a reference to the owner); one made before a fork is leaked
  if (forks_ == forks()) delete sync_;
}

void Parking::renew() {
  forks_ = forks();
  sync_ = new Sync;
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
  Sync* s = sync();
  return sliced_wait(seconds < kForever ? seconds : -1, [&](double slice) {
    return without_gil([&] {
      const auto told = [&] { return s->changes != seen; };
      std::unique_lock<std::mutex> held(s->mutex);
      if (slice >= 0) return s->changed.wait_for(held, std::chrono::duration<double>(slice), told);
      s->changed.wait(held, told);
      return true;
    });
  });
}

void nap(double seconds) {
  without_gil([&] {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    ::nanosleep(&ts, nullptr);
  });
}

PYRT_HOT bool handles_signals() {
  // Asked at every wait for a lock another thread holds: found once, and again in a fork's child
  // (where the forking thread is the main one). _thread._get_main_thread_ident (3.13), else
  // threading.main_thread.
  static unsigned long main_ident = 0;
  static uint64_t found_in = ~uint64_t{0};
  if (found_in != forks()) [[unlikely]] {
    Ref get = getattr_opt(import("_thread"), PYRT_ID(_get_main_thread_ident));
    Ref ident = get ? call(get) : getattr(call_method(import("threading"), PYRT_ID(main_thread)), PYRT_ID(ident));
    if (ident.get() == Py_None) return true;  // not known: look
    main_ident = PyLong_AsUnsignedLong(ident);
    if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw Error();
    found_in = forks();
  }
  return main_ident == PyThread_get_thread_ident();
}

}  // namespace pyrt
