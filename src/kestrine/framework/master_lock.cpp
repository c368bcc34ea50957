// The master lock helper: lock owners by lock object, refusing a thread that asks again.
#include "kestrine/framework/master_lock.hpp"

#include <utility>
#include <vector>

#include "kestrine/table.hpp"

namespace kestrine::master_lock {

const char* const kReentryText =
    "Lock already held by this thread: an event callback must not call operations of its own "
    "master that take the master's lock";

namespace {

struct Owner {
  PyObject* lock;  // not owned: the holder keeps the lock alive while the entry exists
  unsigned long thread;
};

// Few locks are held at any moment (one or two per thread that works on a master): a short
// vector beats a hash table. Touched only with the GIL held.
std::vector<Owner>& owners() {
  static std::vector<Owner> v;
  return v;
}

Owner* find(PyObject* lock) {
  for (Owner& o : owners())
    if (o.lock == lock) return &o;
  return nullptr;
}

void forget(PyObject* lock) {
  auto& v = owners();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].lock == lock) {
      v[i] = v.back();
      v.pop_back();
      return;
    }
}

[[noreturn]] void refuse() {
  pyrt::Ref cls = pyrt::getattr(global("Marrowby"), PYRT_ID(DriverException));
  pyrt::Ref text = pyrt::str(kReentryText);
  pyrt::raise_with(cls, text);
}

// Whether the lock object says it is taken; an object without locked() counts as taken.
bool reports_locked(PyObject* lock) {
  pyrt::Ref fn = pyrt::getattr_opt(lock, PYRT_ID(locked));
  if (!fn) return true;
  return pyrt::truthy(pyrt::call(fn));
}

}  // namespace

bool acquire(pyrt::Borrowed lock, double timeout) {
  if (!lock.p) pyrt::null_argument();
  const unsigned long me = PyThread_get_thread_ident();
  if (Owner* o = find(lock); o && o->thread == me) {
    // Python code may have released it behind the helper's back: then the record is stale.
    if (reports_locked(lock)) refuse();
    forget(lock);
  }
  pyrt::Ref ok;
  if (timeout < 0) {
    ok = pyrt::call_method(lock, PYRT_ID(acquire));
  } else {
    pyrt::Ref t = pyrt::floating(timeout);
    ok = pyrt::call_method(lock, PYRT_ID(acquire), Py_True, t);
  }
  if (!pyrt::truthy(ok)) return false;
  // Any record left for this lock is stale now that this thread holds it.
  if (Owner* o = find(lock))
    o->thread = me;
  else
    owners().push_back({lock.p, me});
  return true;
}

void release(pyrt::Borrowed lock) {
  if (!lock.p) pyrt::null_argument();
  // Forget first: once released, another thread may take the lock and record itself.
  if (Owner* o = find(lock); o && o->thread == PyThread_get_thread_ident()) forget(lock);
  pyrt::call_method(lock, PYRT_ID(release));
}

bool held_by_this_thread(pyrt::Borrowed lock) {
  Owner* o = find(lock);
  return o && o->thread == PyThread_get_thread_ident();
}

Guard::Guard(pyrt::Borrowed lock) : lock_(pyrt::Ref::borrow(lock)) { owned_ = acquire(lock_); }

Guard::Guard(pyrt::Borrowed lock, double timeout) : lock_(pyrt::Ref::borrow(lock)) {
  owned_ = acquire(lock_, timeout);
}

void Guard::unlock() {
  if (!owned_) return;
  owned_ = false;
  release(lock_);
}

Guard::~Guard() noexcept(false) {
  if (!owned_ || pyrt::ended_at_exit()) return;
  owned_ = false;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    release(lock_);
  } catch (pyrt::Error&) {
    PyErr_WriteUnraisable(lock_.get());
  }
  PyErr_Restore(t, v, tb);
}

pyrt::Ref thread_lock(PyObject* master) { return pyrt::getattr(master, PYRT_ID(_threadLock)); }

}  // namespace kestrine::master_lock
