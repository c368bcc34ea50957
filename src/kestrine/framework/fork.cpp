// The child's side of os.fork(). A child gets copies of the parent's base drivers, masters and
// stream files, with buffers that hold what the parent has not written yet, while their threads
// (timers, streams) stay behind. Nothing the child does implicitly, its exit or garbage
// collection, may write those buffers into the parent's files or talk to the parent's masters:
// - inherited stream files write to /dev/null in the child, and are kept alive there, so that no
//   finaliser flushes them (their buffer's lock may belong to a thread the child does not have);
// - inherited base drivers count as closed in the child, and the child's registry starts empty:
//   no finaliser or close disconnects the parent's masters, and the child can open drivers of
//   its own;
// - the child's copy of an inherited UDP socket is closed: the socket stays bound to the host
//   port while any copy is open, and one left in a child that outlives the parent's driver would
//   keep the parent from binding its next one;
// - an inherited base driver gets new locks: one that a thread of the parent held at the fork
//   (a stream's tick, an event poll) stays held for good in the child, and its close would wait
//   for it;
// - the lock records of threads the child does not have are forgotten.
#include "kestrine/framework/fork.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/support.hpp"

namespace kestrine::fork {
namespace {

using pyrt::Args;
using pyrt::Ref;

// weakref.WeakSet of the stream files opened in this process; made at install, never released.
PyObject* g_stream_files = nullptr;

// The stream files a child inherited, for the child's whole life.
std::vector<PyObject*>& kept_files() {
  static auto* const files = new std::vector<PyObject*>();
  return *files;
}

long to_long(const Ref& v) {
  const long n = PyLong_AsLong(v.get());
  if (n == -1 && PyErr_Occurred()) throw pyrt::Error();
  return n;
}

[[noreturn]] void raise_errno() {
  PyErr_SetFromErrno(PyExc_OSError);
  throw pyrt::Error();
}

void silence_stream_files() {
  if (!g_stream_files) return;
  Ref files = pyrt::check(PySequence_List(g_stream_files));
  pyrt::call_method(g_stream_files, PYRT_ID(clear));  // the child tracks the files it opens
  int null = -1;
  struct CloseNull {
    int& fd;
    ~CloseNull() {
      if (fd >= 0) close(fd);
    }
  } close_null{null};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
    PyObject* file = PyList_GET_ITEM(files.get(), i);
    if (pyrt::truthy(pyrt::getattr(file, PYRT_ID(closed)))) continue;
    const long fd = to_long(pyrt::call_method(file, PYRT_ID(fileno)));
    if (null < 0 && (null = open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) raise_errno();
    // the child's descriptor only: the parent's file and its offset are not touched
    if (dup3(null, static_cast<int>(fd), O_CLOEXEC) < 0) raise_errno();
    Py_INCREF(file);
    kept_files().push_back(file);
  }
}

const char* const kRegistryTables[] = {"_drivers",     "_addresses", "_masters",    "_openAddresses",
                                       "_openMasters", "_ports",     "_zorumasters", "_openDevs"};

void release_inherited_drivers() {
  Ref reg = support::registry();
  Ref drivers = pyrt::getattr(reg, "_drivers");
  Ref values = pyrt::call_method(drivers, PYRT_ID(values));
  Ref list = pyrt::check(PySequence_List(values.get()));
  Ref threading = pyrt::import("threading");
  // before the registry lets them go: a finaliser closes an active driver
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* drv = PyList_GET_ITEM(list.get(), i);
    pyrt::setattr(drv, PYRT_ID(_active), Py_False);
    Ref udp = pyrt::getattr_opt(drv, PYRT_ID(_udp));
    if (udp && udp.get() != Py_None) pyrt::call_method(udp, PYRT_ID(close));
    for (PyObject* name : {PYRT_ID(_threadLock), PYRT_ID(_lifecycleLock)}) {
      Ref lock = pyrt::getattr_opt(drv, name);
      if (lock && lock.get() != Py_None) pyrt::setattr(drv, name, pyrt::call_method(threading, PYRT_ID(Lock)));
    }
  }
  for (const char* name : kRegistryTables) {
    Ref table = pyrt::getattr(reg, name);
    pyrt::call_method(table, PYRT_ID(clear));
  }
}

template <class F>
void step(Args& a, F&& f) {
  try {
    f();
  } catch (std::exception&) {
    // the other steps still run; the interpreter reports what an at-fork hook raises the same way
    pyrt::translate_exception();
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(a.fn));
  }
}

Ref after_fork_in_child(Args& a) {
  master_lock::forget_other_threads();
  step(a, silence_stream_files);
  step(a, release_inherited_drivers);
  return {};
}

}  // namespace

void install() {
  static bool installed = false;
  if (installed) return;
  Ref weakref = pyrt::import("weakref");
  Ref files = pyrt::call_method(weakref, PYRT_ID(WeakSet));
  Ref hook = pyrt::make_function("_after_fork_in_child()", after_fork_in_child, g_module->dict(), nullptr, "",
                                 g_module->name(), nullptr);
  Ref os = pyrt::import("os");
  Ref register_at_fork = pyrt::getattr(os, PYRT_ID(register_at_fork));
  Ref kw = pyrt::tuple(PYRT_ID(after_in_child));
  pyrt::call_kw(register_at_fork, {hook.get()}, kw.get());
  g_stream_files = files.release();  // lives as long as the process
  installed = true;
}

void track_stream_file(PyObject* file) {
  if (!g_stream_files) return;
  if (PyObject* r = PyObject_CallMethodOneArg(g_stream_files, PYRT_ID(add), file)) {
    Py_DECREF(r);
    return;
  }
  // a file object of a replaced io.open that takes no weak reference cannot be followed
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw pyrt::Error();
  PyErr_Clear();
}

}  // namespace kestrine::fork
