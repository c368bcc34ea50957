#include "kestrine/framework/master_lock.hpp"

#include <unordered_map>

namespace kestrine::master_lock {
namespace {

// lock object -> thread ident of its owner. Each key holds a reference to its lock while it is
// listed, so the address cannot be reused by another object. Touched only with the GIL held; the
// table is never destroyed (no Python work at exit).
std::unordered_map<PyObject*, unsigned long>& owners() {
  static auto* map = new std::unordered_map<PyObject*, unsigned long>();
  return *map;
}

void forget(PyObject* lock) {
  auto& map = owners();
  auto it = map.find(lock);
  if (it == map.end()) return;
  map.erase(it);
  Py_DECREF(lock);
}

[[noreturn]] void refuse() {
  pyrt::Ref util = global("Marrowby");
  pyrt::Ref cls = pyrt::getattr(util, PYRT_ID(DriverException));
  pyrt::Ref text = pyrt::str(
      "Master lock already held by this thread: a callback must not call operations of its own "
      "master");
  pyrt::raise_with(cls, text);
}

}  // namespace

bool held_by_this_thread(PyObject* lock) {
  auto& map = owners();
  auto it = map.find(lock);
  if (it == map.end() || it->second != PyThread_get_thread_ident()) return false;
  // Python code may have released the lock behind our back: then the entry is stale.
  pyrt::Ref locked = pyrt::call_method(lock, PYRT_ID(locked));
  if (pyrt::truthy(locked)) return true;
  forget(lock);
  return false;
}

bool acquire(PyObject* lock, double timeout) {
  if (!lock) pyrt::null_argument();
  if (held_by_this_thread(lock)) refuse();
  pyrt::Ref blocking = pyrt::boolean(true);
  pyrt::Ref wait = pyrt::floating(timeout < 0 ? -1.0 : timeout);
  pyrt::Ref got = pyrt::call_method(lock, PYRT_ID(acquire), blocking, wait);
  if (!pyrt::truthy(got)) return false;
  auto& map = owners();
  auto [it, added] = map.try_emplace(lock, PyThread_get_thread_ident());
  if (added)
    Py_INCREF(lock);
  else
    it->second = PyThread_get_thread_ident();
  return true;
}

void release(PyObject* lock) {
  forget(lock);
  pyrt::call_method(lock, PYRT_ID(release));
}

Guard::Guard(PyObject* lock) : lock_(pyrt::Ref::borrow(lock)) { acquire(lock); }

Guard::~Guard() {
  if (pyrt::ended_at_exit()) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  forget(lock_.get());
  PyObject* r = PyObject_CallMethodNoArgs(lock_.get(), PYRT_ID(release));
  if (!r)
    PyErr_WriteUnraisable(lock_.get());
  else
    Py_DECREF(r);
  PyErr_Restore(t, v, tb);
}

}  // namespace kestrine::master_lock
