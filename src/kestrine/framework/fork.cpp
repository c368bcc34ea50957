// The child's side of os.fork(). A child gets copies of the parent's base drivers, masters and
// stream files, with buffers that hold what the parent has not written yet, while their threads
// (timers, streams) stay behind. Nothing the child does implicitly, its exit or garbage
// collection, may write those buffers into the parent's files or talk to the parent's masters:
// - inherited stream files write to /dev/null in the child, and are kept alive there, so that no
//   finaliser flushes them (their buffer's lock may belong to a thread the child does not have);
//   each file on its own: one that fails leaves the others to be silenced;
// - inherited base drivers and masters are the parent's: they are kept alive for the child's life
//   (no finaliser of theirs runs), the base drivers count as closed (their close does nothing),
//   and the child's registry starts empty, so the child can open drivers of its own;
// - the locks of inherited masters and base drivers may have been held by a thread of the parent
//   at the fork: the base drivers get new ones, and an acquire of any of them through the master
//   lock helper is refused with DriverException, so an explicit call on an inherited master raises
//   instead of waiting for good or meeting closed sockets;
// - the links (sockets, ports, HTTP pools) are released as their layers registered them
//   (kestrine/links.hpp): the child's copies of their descriptors are closed, nothing is sent on
//   them, and every later use of one is refused;
// - the lock records of threads the child does not have are forgotten.
// Before the fork, it waits for the links' opens under way in other threads (kestrine/links.hpp),
// so that nothing is copied that a link holds without knowing it yet.
#include "kestrine/framework/fork.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <vector>

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/links.hpp"
#include "kestrine/support.hpp"

namespace kestrine::fork {
namespace {

using pyrt::Args;
using pyrt::Ref;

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

// Runs one piece of the child's side; what it raises is reported as the interpreter reports what
// an at-fork hook raises, and the other pieces still run.
template <class F>
void each(PyObject* what, F&& f) {
  try {
    f();
  } catch (std::exception&) {
    pyrt::translate_exception();
    PyErr_WriteUnraisable(what);
  }
}

// Weak references to the objects of one kind made in this process. Dead ones are dropped as the
// list grows, so it stays within about twice the live ones. Never destroyed: its references must
// not be released after the interpreter has gone. Touched only with the GIL held.
class Tracked {
 public:
  void add(PyObject* obj) {
    PyObject* weak = PyWeakref_NewRef(obj, nullptr);
    if (!weak) {
      // an object that takes no weak reference (of a replaced class) cannot be followed
      if (!pyrt::clear_ordinary_error(PyExc_TypeError)) throw pyrt::Error();
      return;
    }
    if (refs_.size() >= prune_at_) prune();
    refs_.push_back(weak);
  }

  // The live objects, each once; the list is emptied (a child tracks what it makes itself).
  std::vector<Ref> take() {
    std::vector<Ref> live;
    std::unordered_set<PyObject*> seen;
    for (PyObject* weak : refs_) {
      Ref obj = alive(weak);
      if (obj && seen.insert(obj.get()).second) live.push_back(std::move(obj));
      Py_DECREF(weak);
    }
    refs_.clear();
    prune_at_ = kFirstPrune;
    return live;
  }

 private:
  static constexpr size_t kFirstPrune = 64;

  static Ref alive(PyObject* weak) {
    PyObject* obj = pyrt::compat::weakref_get(weak);
    if (!obj) PyErr_Clear();
    return Ref::steal(obj);
  }

  void prune() {
    size_t kept = 0;
    for (PyObject* weak : refs_) {
      if (alive(weak))
        refs_[kept++] = weak;
      else
        Py_DECREF(weak);
    }
    refs_.resize(kept);
    prune_at_ = std::max(kFirstPrune, 2 * kept);
  }

  std::vector<PyObject*> refs_;
  size_t prune_at_ = kFirstPrune;
};

Tracked& drivers() {
  static auto* const t = new Tracked();
  return *t;
}

// The stream files opened in this process. Weak references without a callback: a weakref.WeakSet
// runs Python code where a file's last reference goes (in an ending), which would swallow a Ctrl-C.
Tracked& stream_files() {
  static auto* const t = new Tracked();
  return *t;
}

void silence_stream_files() {
  std::vector<Ref> files = stream_files().take();  // the child tracks the files it opens
  int null = -1;
  struct CloseNull {
    int& fd;
    ~CloseNull() {
      if (fd >= 0) close(fd);
    }
  } close_null{null};
  for (const Ref& held : files) {
    PyObject* file = held.get();
    each(file, [&] {
      if (pyrt::truthy(pyrt::getattr(file, PYRT_ID(closed)))) return;
      const long fd = to_long(pyrt::call_method(file, PYRT_ID(fileno)));
      if (null < 0 && (null = open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) raise_errno();
      // the child's descriptor only: the parent's file and its offset are not touched
      if (dup3(null, static_cast<int>(fd), O_CLOEXEC) < 0) raise_errno();
      Py_INCREF(file);
      kept_files().push_back(file);
    });
  }
}


// The base drivers and masters a child inherited, kept alive for the child's life.
std::unordered_set<PyObject*>& inherited_drivers() {
  static auto* const s = new std::unordered_set<PyObject*>();
  return *s;
}

const char* const kRegistryTables[] = {"_drivers",     "_addresses", "_masters",    "_openAddresses",
                                       "_openMasters", "_ports",     "_zorumasters", "_openDevs"};

// Whoever held a master's locks at the fork, the child does not wait for them.
void release_master(PyObject* master) {
  for (PyObject* name : {PYRT_ID(_threadLock), PYRT_ID(_commThreadLock), PYRT_ID(_connectLock)})
    if (Ref lock = pyrt::getattr_opt(master, name)) master_lock::mark_inherited(lock);
}

// The process's placeholder master (DoriDeruRivido.getBaseMaster()) stands for no master of the
// parent's: the child uses it as its own, with a lock of its own (one lock under both names, as
// a master is made).
void renew_placeholder(PyObject* master, PyObject* threading) {
  Ref fresh = pyrt::call_method(threading, PYRT_ID(Lock));
  pyrt::setattr(master, PYRT_ID(_threadLock), fresh);
  pyrt::setattr(master, PYRT_ID(_commThreadLock), fresh);
}

void release_base(PyObject* drv, PyObject* threading) {
  pyrt::setattr(drv, PYRT_ID(_active), Py_False);
  for (PyObject* name : {PYRT_ID(_threadLock), PYRT_ID(_lifecycleLock)}) {
    Ref lock = pyrt::getattr_opt(drv, name);
    if (!lock || lock.get() == Py_None) continue;
    // The old one stays the masters' (the Ethernet masters share it). The new one is free, so that
    // nothing waits for a parent's thread, and refused to the helper all the same: the masters'
    // requests go through it, to sockets and ports that are the parent's.
    master_lock::mark_inherited(lock);
    Ref fresh = pyrt::call_method(threading, PYRT_ID(Lock));
    master_lock::mark_inherited(fresh);
    pyrt::setattr(drv, name, fresh);
  }
}

void release_inherited_drivers() {
  Ref reg = support::registry();
  Ref registered = pyrt::call_method(pyrt::getattr(reg, "_drivers"), PYRT_ID(values));
  Ref list = pyrt::check(PySequence_List(registered.get()));
  std::vector<Ref> all = drivers().take();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i)
    all.push_back(Ref::borrow(PyList_GET_ITEM(list.get(), i)));
  auto& kept = inherited_drivers();
  for (const Ref& d : all)
    if (kept.insert(d.get()).second) Py_INCREF(d.get());
  Ref threading = pyrt::import("threading");
  Ref base_cls = g_module->global(PYRT_ID(DoriDeruRivido));
  Ref placeholder = pyrt::getattr(base_cls, PYRT_ID(_basemaster));
  // before the registry lets them go: a finaliser closes an active driver
  for (const Ref& d : all) {
    each(d.get(), [&] {
      const int is_base = PyObject_IsInstance(d.get(), base_cls.get());
      if (is_base < 0) throw pyrt::Error();
      if (is_base)
        release_base(d.get(), threading.get());
      else if (d.get() == placeholder.get())
        renew_placeholder(d.get(), threading.get());
      else
        release_master(d.get());
    });
  }
  for (const char* name : kRegistryTables) {
    Ref table = pyrt::getattr(reg, name);
    pyrt::call_method(table, PYRT_ID(clear));
  }
}

Ref after_fork_in_child(Args& a) {
  master_lock::forget_other_threads();
  PyObject* hook = reinterpret_cast<PyObject*>(a.fn);
  each(hook, silence_stream_files);
  each(hook, release_inherited_drivers);
  each(hook, links::after_fork_in_child);
  return {};
}

Ref before_fork(Args&) {
  links::before_fork();
  return {};
}

Ref after_fork_in_parent(Args&) {
  links::after_fork_in_parent();
  return {};
}

}  // namespace

void install() {
  static bool installed = false;
  if (installed) return;
  Ref hook = pyrt::make_function("_after_fork_in_child()", after_fork_in_child, g_module->dict(), nullptr, "",
                                 g_module->name(), nullptr);
  Ref before = pyrt::make_function("_before_fork()", before_fork, g_module->dict(), nullptr, "", g_module->name(),
                                   nullptr);
  Ref parent = pyrt::make_function("_after_fork_in_parent()", after_fork_in_parent, g_module->dict(), nullptr, "",
                                   g_module->name(), nullptr);
  Ref os = pyrt::import("os");
  Ref register_at_fork = pyrt::getattr(os, PYRT_ID(register_at_fork));
  Ref kw = pyrt::tuple(PYRT_ID(before), PYRT_ID(after_in_parent), PYRT_ID(after_in_child));
  pyrt::call_kw(register_at_fork, {before.get(), parent.get(), hook.get()}, kw.get());
  installed = true;
}

void track_stream_file(PyObject* file) { stream_files().add(file); }

void track_driver(PyObject* driver) { drivers().add(driver); }

bool inherited(PyObject* driver) {
  const auto& s = inherited_drivers();
  return !s.empty() && s.count(driver) != 0;
}

namespace {

// A class with a __reduce__ or __getstate__ of its own (a user's subclass) says itself how it is
// copied and pickled: the refusal below is for the drivers' own pickling only.
bool pickles_itself(PyObject* self) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  PyObject* object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  for (PyObject* name : {PYRT_ID(__reduce__), PYRT_ID(__getstate__)}) {
    if (pyrt::getattr(type, name).get() != pyrt::getattr(object, name).get()) return true;
  }
  return false;
}

// __reduce_ex__ of the drivers: copy, deepcopy and pickle refused before they touch anything, as
// for a socket. A copy would share the original's sockets, ports and locks, and its finaliser
// would close them under the original. A master's commands too: a copy would act on the master.
Ref refuse_copy(Args& a) {
  if (pickles_itself(a.self())) {
    Ref reduce_ex = pyrt::getattr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), PYRT_ID(__reduce_ex__));
    return pyrt::call(reduce_ex, a.self(), a[1]);
  }
  pyrt::raise(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(a.self())->tp_name);
}

KESTRINE_BODIES = {
    {"DoriDeruRivido.__reduce_ex__", refuse_copy},
    {"DavaVodoriDadizi.__reduce_ex__", refuse_copy},
    {"Kestrine.__reduce_ex__", refuse_copy},
    {"DavaVodoriDadizi.BaseCommands.__reduce_ex__", refuse_copy},
};

}  // namespace

void refuse_inherited(PyObject* driver) {
  if (!inherited(driver)) return;
  Ref text = pyrt::str(links::kParentText);
  support::raise_driver(text);
}

}  // namespace kestrine::fork
