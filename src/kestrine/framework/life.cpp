#include "kestrine/framework/life.hpp"

#include <mutex>

#include "kestrine/support.hpp"
#include "pyrt/compat.hpp"

namespace kestrine::life {
namespace {

// Taken only around a state's read and write: no Python code, no wait, nothing else under it.
std::mutex g_state_lock;

// The state is read and written also while an error is pending (an ending's unwinding): it is set
// aside for the length of the look.
struct ErrorAside {
  PyObject *t, *v, *tb;
  ErrorAside() { PyErr_Fetch(&t, &v, &tb); }
  ~ErrorAside() {
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
};

// The object's instance dict (a new reference), or null (no error set) when it has no exact one.
PyObject* dict_of(PyObject* obj) {
  PyObject* d = pyrt::compat::instance_dict(obj);
  if (!d) {
    if (PyErr_Occurred()) PyErr_Clear();
    return nullptr;
  }
  if (!PyDict_CheckExact(d)) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// The state as the object's dict holds it; open when it holds none (or a value that is no state,
// which a host's own assignment would leave). No Python code runs: an exact dict, a str key.
State read_state(PyObject* obj) {
  PyObject* d = dict_of(obj);
  if (!d) return State::kOpen;
  PyObject* v = PyDict_GetItemWithError(d, PYRT_ID(_lifeState));
  Py_DECREF(d);  // the object holds its dict, and the dict the value
  if (!v) {
    if (PyErr_Occurred()) PyErr_Clear();
    return State::kOpen;
  }
  if (!PyLong_CheckExact(v)) return State::kOpen;
  const long s = PyLong_AsLong(v);
  if (s == 1) return State::kEnding;
  if (s == 2) return State::kEnded;
  if (s == -1 && PyErr_Occurred()) PyErr_Clear();
  return State::kOpen;
}

// Small ints are made once by the interpreter: the write neither allocates nor runs a finaliser.
bool write_state(PyObject* obj, State s) {
  PyObject* d = dict_of(obj);
  if (!d) return false;
  PyObject* v = PyLong_FromLong(static_cast<long>(s));
  if (!v) {
    Py_DECREF(d);
    PyErr_Clear();
    return false;
  }
  const int rc = PyDict_SetItem(d, PYRT_ID(_lifeState), v);
  Py_DECREF(v);
  Py_DECREF(d);
  if (rc < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}


}  // namespace

State state(PyObject* obj) {
  ErrorAside aside;
  std::lock_guard<std::mutex> hold(g_state_lock);
  return read_state(obj);
}

bool transition(PyObject* obj, unsigned from, State to) {
  ErrorAside aside;
  std::lock_guard<std::mutex> hold(g_state_lock);
  if (!(from & bit(read_state(obj)))) return false;
  return write_state(obj, to);
}

namespace {

// The master's base driver (its `baseDrv`), or null when it names none; no error pending after.
PyObject* base_of(PyObject* obj) {
  PyObject* d = dict_of(obj);
  if (!d) return nullptr;
  PyObject* base = PyDict_GetItemWithError(d, PYRT_ID(baseDrv));
  Py_DECREF(d);
  if (!base && PyErr_Occurred()) PyErr_Clear();
  return base == Py_None ? nullptr : base;
}

}  // namespace

// A base driver whose `_active` is False (the mark hosts read through isValid) is closed, whatever
// set it.
bool marked_inactive(PyObject* obj) {
  PyObject* d = dict_of(obj);
  if (!d) return false;
  PyObject* active = PyDict_GetItemWithError(d, PYRT_ID(_active));
  Py_DECREF(d);
  if (!active && PyErr_Occurred()) PyErr_Clear();
  return active == Py_False;
}

bool ending_marked(PyObject* master) {
  ErrorAside aside;
  std::lock_guard<std::mutex> hold(g_state_lock);
  if (read_state(master) != State::kOpen || marked_inactive(master)) return true;
  PyObject* base = base_of(master);
  return base && (read_state(base) != State::kOpen || marked_inactive(base));
}

bool owners_open(PyObject* obj) { return !ending_marked(obj); }

void refuse_unless_open(PyObject* obj) {
  if (owners_open(obj)) return;
  pyrt::raise_object(pyrt::call(support::util(PYRT_ID(MasterNotConnectedException))));
}

void commit(PyObject* owner, const std::function<void()>& step, const std::function<void()>& undo) {
  refuse_unless_open(owner);
  try {
    step();
  } catch (pyrt::Error&) {
    // a step that failed on its own (a registry's refusal) while an ending began: the ending is
    // the cause, and its refusal the error; an interrupt goes on as itself
    if (!pyrt::ordinary_error_pending() || owners_open(owner)) throw;
    PyErr_Clear();
    refuse_unless_open(owner);
  }
  if (owners_open(owner)) return;
  Ending taking_back;
  taking_back.step(undo);
  taking_back.finish();  // an interrupt that met the undo wins over the refusal
  refuse_unless_open(owner);
}

void mark_connected(PyObject* master) {
  commit(
      master, [&] { pyrt::setattr(master, PYRT_ID(_connected), Py_True); },
      [&] { pyrt::setattr(master, PYRT_ID(_connected), Py_False); });
}

MasterEnding::MasterEnding(PyObject* master) : master_(pyrt::Ref::borrow(master)) { marked_ = begin_ending(master); }

MasterEnding::~MasterEnding() {
  if (marked_) transition(master_.get(), bit(State::kEnding), State::kOpen);
}

void mark_closing(PyObject* base) {
  begin_ending(base);
  pyrt::setattr(base, PYRT_ID(_active), Py_False);
}

BaseEnding::BaseEnding(PyObject* base) : base_(pyrt::Ref::borrow(base)) { mark_closing(base); }

BaseEnding::~BaseEnding() { transition(base_.get(), bit(State::kOpen) | bit(State::kEnding), State::kEnded); }

}  // namespace kestrine::life
