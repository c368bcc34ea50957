// Helpers shared by the bodies of the simulated masters: the utility module's exceptions and the
// host's logger, read at every use; attribute and per-port list access on objects a caller may
// have replaced; the error stash for clean-up steps that must not lose the error being raised.
#pragma once

#include <string>

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/support.hpp"
#include "pyrt/ending.hpp"

namespace kestrine::sim {

using pyrt::Args;
using pyrt::Ref;

// --- module and class lookups, read when the call runs ------------------------------------------

// A module global by its interned name (no text object made per look-up).
inline Ref global_id(PyObject* name) { return g_module->global(pyrt::Borrowed(name)); }
#define SIM_GLOBAL(name) ::kestrine::sim::global_id(PYRT_ID(name))

using support::marrowby;

// DavaVodoriDadizi.<Enum>.<member>
inline Ref dd_member(const char* enum_name, const char* member) {
  Ref e = pyrt::getattr(SIM_GLOBAL(DavaVodoriDadizi), enum_name);
  return pyrt::getattr(e, member);
}
// Kestrine.<Enum>.<member>
inline Ref kestrine_member(const char* enum_name, const char* member) {
  Ref e = pyrt::getattr(SIM_GLOBAL(Kestrine), enum_name);
  return pyrt::getattr(e, member);
}

// DoriDeruRivido.commonDrivers, the process-wide registry.
using support::registry;

// --- exceptions -----------------------------------------------------------------------------------

// Raises the utility module's exception `cls` with one message argument.
[[noreturn]] inline void fail_msg(const char* cls, pyrt::Borrowed msg) {
  Ref exc = pyrt::call(marrowby(cls), msg.p);
  pyrt::raise_object(exc);
}

// Raises `cls` with a message made by PyUnicode_FromFormat (%S: str() of an object).
template <class... A>
[[noreturn]] void fail(const char* cls, const char* fmt, A... args) {
  Ref msg = pyrt::check(PyUnicode_FromFormat(fmt, args...));
  fail_msg(cls, msg);
}

// Raises `cls` constructed without arguments (its fixed message).
[[noreturn]] inline void fail_plain(const char* cls) {
  Ref exc = pyrt::call(marrowby(cls));
  pyrt::raise_object(exc);
}


// Keeps the error being raised while a clean-up step runs, and sets it again afterwards.
class ErrorStash {
 public:
  ErrorStash() { PyErr_Fetch(&t_, &v_, &tb_); }
  ~ErrorStash() {
    if (pyrt::ended_at_exit()) return;
    Py_XDECREF(t_);
    Py_XDECREF(v_);
    Py_XDECREF(tb_);
  }
  ErrorStash(const ErrorStash&) = delete;
  ErrorStash& operator=(const ErrorStash&) = delete;
  // Sets the kept error again (a newer one is dropped) and throws.
  [[noreturn]] void rethrow() {
    PyErr_Restore(t_, v_, tb_);
    t_ = v_ = tb_ = nullptr;
    throw pyrt::Error();
  }

 private:
  PyObject* t_ = nullptr;
  PyObject* v_ = nullptr;
  PyObject* tb_ = nullptr;
};

// --- the host's logger ----------------------------------------------------------------------------

// CommonDriverManager.zoru when it is set (true), else an empty Ref.
inline Ref host_object() {
  Ref cdm = marrowby("CommonDriverManager");
  Ref zoru = pyrt::getattr(cdm, PYRT_ID(zoru));
  if (zoru.get() == Py_None || !pyrt::truthy(zoru)) return {};
  return zoru;
}

// The host's logger, or an empty Ref while no host object is set.
inline Ref host_logger() {
  Ref zoru = host_object();
  if (!zoru) return {};
  return pyrt::getattr(zoru, PYRT_ID(_logger));
}

// logger.info(fmt, *args), only while the host object is set.
template <class... A>
void log_info(const char* fmt, const A&... args) {
  Ref logger = host_logger();
  if (!logger) return;
  Ref msg = pyrt::str(fmt);
  pyrt::call_method(logger, PYRT_ID(info), msg, args...);
}

// --- clean-ups that always complete -----------------------------------------------------------------

// Runs the steps of a removal or close that must complete whatever one step meets: an ordinary
// exception of a step is logged as the warning "<subject>: <error>" and the next step runs; the
// first error when no host logger is set to report it is kept and raised by finish() once every
// step has run. An interrupt (KeyboardInterrupt, SystemExit, what a signal handler raised) is
// kept too and wins: the steps go on, none run again, each of them book-keeping, and finish()
// raises it after the last one (interrupted() tells, for a step that would wait for another thread).
class GoOn {
 public:
  explicit GoOn(pyrt::Borrowed subject) : subject_(Ref::borrow(subject)), held_(true) {}

  bool interrupted() const { return held_.interrupted(); }

  template <class F>
  void operator()(F&& step) {
    held_.step(step, [&](PyObject* error) {
      Ref exc = Ref::borrow(error);
      if (!first_) first_ = exc;
      Ref logger = host_logger();
      if (!logger) return void(held_.keep(exc));
      Ref fmt = pyrt::str("%s: %s");
      pyrt::call_method(logger, PYRT_ID(warning), fmt, subject_, support::describe(exc));
    });
  }

  void finish() { held_.finish(); }

  // The first ordinary failure, logged or kept.
  const Ref& first_failure() const { return first_; }

 private:
  Ref subject_;
  pyrt::Ending held_;
  Ref first_;
};

// --- values ---------------------------------------------------------------------------------------

inline Ref attr(pyrt::Borrowed o, pyrt::Borrowed name) { return pyrt::getattr(o, name); }

// The per-port list entry `lst[port]`, with the list semantics of the interpreter (the list is an
// instance attribute a caller may have replaced: abstract access).
inline Ref item(pyrt::Borrowed lst, pyrt::Borrowed port) { return pyrt::getitem(lst, port); }

// int(o), as the interpreter converts a port given as number or text.
inline Ref to_int(pyrt::Borrowed o) { return pyrt::check(PyNumber_Long(o)); }

// The C value of an integer object (after to_int or PyNumber_Index).
inline long long as_ll(pyrt::Borrowed o) { return pyrt::to_long(o); }

// Python's `a < b`, `a >= b`, ...
using support::compare;

inline Ref small_int(long v) { return pyrt::integer(v); }

// A one-byte bytearray holding 0: what a port without a device answers for process data.
inline Ref zero_byte() { return pyrt::check(PyByteArray_FromStringAndSize("\0", 1)); }

// list(o): a new list the caller owns.
inline Ref as_list(pyrt::Borrowed o) { return pyrt::check(PySequence_List(o)); }

// len(o)
inline Py_ssize_t length(pyrt::Borrowed o) {
  Py_ssize_t n = PyObject_Size(o);
  if (n < 0) throw pyrt::Error();
  return n;
}

// `key in container`
inline bool contains(pyrt::Borrowed container, pyrt::Borrowed key) {
  int r = PySequence_Contains(container, key);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

// A new list of the keys, values or items of a mapping (exact dicts directly, else through its
// methods), so that no iterator over it is held while host code runs.
Ref snapshot_keys(pyrt::Borrowed mapping);
Ref snapshot_values(pyrt::Borrowed mapping);
Ref snapshot_items(pyrt::Borrowed mapping);

// A simulated device attaches itself to its port while it is made, before the host can set `_dev`
// and `_simdrv` on its host object. Until the host has set both (not None), the master's calls for
// that port treat it as a port without a device, as the same calls on an empty port do; the port
// stays taken for attaching. drivers_unset() asks this of a host object, port_waits_for_drivers()
// of the object attached at `port` (false when none is).
bool drivers_unset(pyrt::Borrowed dev);
bool port_waits_for_drivers(PyObject* self, pyrt::Borrowed port);

// The port numbers a master refuses: below 0, or at or above its port count. Raises
// DriverException "Simulation master "%s" has no port %s." for them; the placeholder master
// (no `_valid`) raises NotSupportedError() instead.
void check_port_range(PyObject* self, pyrt::Borrowed port);

using support::json_text;

// Seconds since the epoch, as a float.
double wall_seconds();

// Methods of the simulated master whose state a placeholder master does not have: an attribute
// error raised on such an object (no `_valid` of its own) becomes NotSupportedError().
void not_supported_on_placeholder_check(PyObject* self);
template <pyrt::Body B>
Ref master_body(Args& a) {
  try {
    return B(a);
  } catch (pyrt::Error&) {
    if (pyrt::ordinary_error_pending(PyExc_AttributeError)) not_supported_on_placeholder_check(a.self());
    throw;
  }
}

}  // namespace kestrine::sim
