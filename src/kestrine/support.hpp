// Helpers that every family of driver bodies needs: names of the utility module and the registry
// read at the moment of use, the host's logger, raising and taking exceptions, attribute access
// and comparison, calls with keywords, unpacking, bytes out.
//
// The family headers (framework/*_support.hpp, ruz/ruz_support.hpp, ruz/*/*_support.hpp,
// sim/device_common.hpp) hand these on under the names their bodies use.
#pragma once

#include <array>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrine/table.hpp"

namespace kestrine::support {

// --- names read now (Python code may rebind any of them) ------------------------------------------

// A name of the utility module, looked up on the module object now.
inline pyrt::Ref util(PyObject* name) {
  pyrt::Ref m = g_module->global(PYRT_ID(Marrowby));
  return pyrt::getattr(m, name);
}

// Marrowby.<name> by its text.
inline pyrt::Ref marrowby(const char* name) { return pyrt::getattr(g_module->global(PYRT_ID(Marrowby)), name); }

// Without the host object the error says what to set, not what None lacks.
[[noreturn]] inline void raise_no_host() {
  pyrt::raise(PyExc_AttributeError,
              "no host object: set Marrowby.CommonDriverManager.zoru to the host's object, whose _logger "
              "(a Marrowby.Logger) the drivers log through");
}

// The logger every driver writes to: CommonDriverManager.zoru._logger.
inline pyrt::Ref host_logger() {
  pyrt::Ref manager = util(PYRT_ID(CommonDriverManager));
  pyrt::Ref zoru = pyrt::getattr(manager, PYRT_ID(zoru));
  if (zoru.get() == Py_None) raise_no_host();
  return pyrt::getattr(zoru, PYRT_ID(_logger));
}

// The process-wide registry, DoriDeruRivido.commonDrivers.
inline pyrt::Ref registry() {
  pyrt::Ref base = g_module->global(PYRT_ID(DoriDeruRivido));
  return pyrt::getattr(base, PYRT_ID(commonDrivers));
}

// <cls>.<inner>.<member> of a module class, e.g. Kestrine.EventSource.DEVICE.
inline pyrt::Ref class_member(const char* cls, PyObject* inner, PyObject* member) {
  pyrt::Ref c = global(cls);
  pyrt::Ref e = pyrt::getattr(c, inner);
  return pyrt::getattr(e, member);
}

// The one pause of the drivers' steps (settling times, retries): time.sleep(seconds) of the
// module's `time`, read when it runs (hosts and tests replace it), after a signal check. The
// links' own waits for what comes are pyrt::sliced_wait's.
inline void pause(double seconds) {
  pyrt::check_signals();
  pyrt::Ref time = global("time");
  pyrt::Ref s = pyrt::floating(seconds);
  pyrt::call_method(time, PYRT_ID(sleep), s.get());
}

// --- raising and taking exceptions ----------------------------------------------------------------

// Raise Marrowby.<exc_name>(text); text is the only argument, so the code stays -1.
[[noreturn]] inline void raise_util(PyObject* exc_name, pyrt::Borrowed text) {
  pyrt::Ref cls = util(exc_name);
  pyrt::raise_with(cls, text);
}

// Raise Marrowby.DriverException(text).
[[noreturn]] inline void raise_driver(PyObject* text) { raise_util(PYRT_ID(DriverException), text); }

// The pending Python error as an exception instance (traceback attached), or an empty Ref when
// none is pending; the error is cleared.
inline pyrt::Ref take_error() { return pyrt::take_error(); }

// The same, None when no error is pending.
inline pyrt::Ref take_exception() {
  pyrt::Ref exc = take_error();
  return exc ? exc : pyrt::none();
}

// Whether a failed call's error is a failure of its step or the caller's (an interrupt, SystemExit,
// anything a signal handler raised) is decided by pyrt's classifier alone: ask
// pyrt::ordinary_error_pending(cls) / pyrt::clear_ordinary_error(cls).

// What a message shows of a caught exception: its first argument, or, when it was raised without
// one (an abstract operation raises the bare class), the name of its class.
inline pyrt::Ref describe(PyObject* exc) {
  pyrt::Ref args = pyrt::getattr_opt(exc, PYRT_ID(args));
  if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0)
    return pyrt::Ref::borrow(PyTuple_GET_ITEM(args.get(), 0));
  return pyrt::getattr(reinterpret_cast<PyObject*>(Py_TYPE(exc)), PYRT_ID(__name__));
}

// --- a stream stop that a disconnect or close makes -----------------------------------------------

// While a disconnect (also the one a base driver's close makes) stops a master's stream, the master
// carries `_pdStopOnDisconnect` = True; the attribute is there only for the length of that stop.
// Such a stop ends the local stream (timer, file, event checking) whatever the master answers, and
// logs the master's failures as warnings instead of raising them. A master kind's stop command,
// its final drain (`_hasData`, `parseStreamProcessDataCmd` with finish) and `enableEventChecking`
// ask stopping_on_disconnect() to give up early: no retries, no waiting for an end marker that a
// lost master never sends. They still raise their error; the stop logs it and goes on.
inline bool stopping_on_disconnect(PyObject* master) {
  pyrt::Ref flag = pyrt::getattr_opt(master, PYRT_ID(_pdStopOnDisconnect));
  return flag && pyrt::truthy(flag);
}

// --- ending a timer's loop ---------------------------------------------------------------------------

// cancel() of a RepeatTimer. An interrupt (Ctrl-C) may land inside cancel() before it set the
// timer's `finished` event (a C-level one, which nothing cuts short); the event is then set
// directly. Either way the loop is told to end. `error` receives what cancel() raised, empty when it
// returned; no error is pending on return.
void end_timer_loop(PyObject* timer, pyrt::Ref& error);

// Whether `thread` (a threading.Thread) was started and still runs, and a wait of at most `seconds`
// for its end, both on the thread's state lock in C. Thread.is_alive() and join() take and give back
// that lock in Python code: a Ctrl-C between the two leaves it taken, and the interpreter's exit then
// waits for it for ever. Here nothing runs between the take and the give-back. An interrupt of the
// wait is raised.
bool thread_running(PyObject* thread);
void wait_thread_end(PyObject* thread, double seconds);

// Lets the threading module forget `thread` (a timer a stop is done with) before the caller lets
// go of it. The module keeps every thread in a weak set whose callback, run wherever the last
// reference goes, is Python code: a Ctrl-C that came during the stop would be taken there and
// lost ("Exception ignored in ... WeakSet"). Taken out here, from the set's own table where it
// is an exact set (no Python code runs, so no Ctrl-C cuts it short); an interrupt that meets the
// module's discard otherwise lands in `interrupt` (unless that holds one already) for the stop to
// raise once it is done; an ordinary error of the module is dropped. No error is pending on return.
void untrack_thread(PyObject* thread, pyrt::Ref& interrupt);

// The timer in `owner.<attr>` (None for none): its loop is told to end and the owner lets it go. The undo of a start, run while
// the start's error is pending: that error stays, what the undo meets is dropped.
void end_owned_timer(PyObject* owner, PyObject* attr);

// Starts `timer` as `owner.<attr>`. It is stored there first, so that the owner's stop finds it
// as soon as its thread may run. When start() fails (Ctrl-C may land once the thread runs), the
// timer is ended as end_owned_timer() does, and the error goes on.
void start_timer(PyObject* owner, PyObject* attr, PyObject* timer);

// A new event of the timers' own kind (a RepeatTimer's `finished`), for a thread's `_started`: a
// Ctrl-C in Thread.start()'s wait leaves no lock of it taken, as threading.Event's can.
pyrt::Ref new_event();

// --- a master's active registration during its connect ---------------------------------------------

// registry().addActiveMasterDriver(address, master) for a master's connect. When that call raises
// with the master registered all the same (say its log line failed), the registration is taken
// back before the error goes on, so the address stays usable. A master that reports connected by
// then is refused by that removal: its caller takes it back once it marked it not connected.
void add_active_master(PyObject* master, PyObject* address);

// Takes back the active registration of `master` at `address` after a later step of its connect
// failed, while that error is pending: only when the registry holds this very master there. The
// pending error stays; what the removal raises is dropped. The master must already report not
// connected (a connected one is refused by the removal).
void take_back_active_master(PyObject* master, PyObject* address);

// --- the event timer's period ------------------------------------------------------------------------

// Refuses (ValueError naming the option) a number that no timer can wait: NaN would switch polling
// off unseen, inf or a value above threading.TIMEOUT_MAX ends the timer's thread at its first wait.
// 0 and below stay allowed (no polling); what is not a number is left to the comparisons.
void check_event_period(PyObject* value);

// --- objects --------------------------------------------------------------------------------------

// What `table` (pairs of a class's short name and a value) holds for the first class along the
// MRO of `obj` that it names; T{} when it names none. Kinds register their hooks by class name.
template <class T>
T by_class_name(PyObject* obj, const std::vector<std::pair<std::string, T>>& table) {
  PyObject* mro = Py_TYPE(obj)->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return T{};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    const char* name = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_name;
    const char* dot = std::strrchr(name, '.');
    const std::string_view shortname = dot ? dot + 1 : name;
    for (const auto& [n, value] : table)
      if (shortname == n) return value;
  }
  return T{};
}

// json.dumps(obj, indent=4, ensure_ascii=False): the text form of the drivers.
inline pyrt::Ref json_text(PyObject* obj) {
  pyrt::Ref dumps = pyrt::getattr(global("json"), PYRT_ID(dumps));
  pyrt::Ref four = pyrt::integer(4);
  pyrt::Ref kw = pyrt::tuple(PYRT_ID(indent), PYRT_ID(ensure_ascii));
  return pyrt::call_kw(dumps.get(), {obj, four.get(), Py_False}, kw.get());
}

// The text form {key: value} of a driver.
template <class Key>
pyrt::Ref json_text(const Key& key, pyrt::Borrowed value) {
  pyrt::Ref obj = pyrt::dict();
  pyrt::setitem(obj, key, value);
  return json_text(obj.get());
}

// getDriverInfo(self) of a driver that keeps its own version: its name, version, build and date.
inline pyrt::Ref own_driver_info(pyrt::Args& a) {
  pyrt::Ref info = pyrt::dict();
  pyrt::setitem(info, "name", pyrt::call_method(a.self(), PYRT_ID(driverName)));
  pyrt::setitem(info, "version", pyrt::getattr(a.self(), PYRT_ID(_version)));
  pyrt::setitem(info, "build", pyrt::getattr(a.self(), PYRT_ID(_build)));
  pyrt::setitem(info, "date", pyrt::getattr(a.self(), PYRT_ID(_datum)));
  return info;
}

// A value as the text form shows it: "undefined" for None (Marrowby.undefIfNone).
inline pyrt::Ref undef(pyrt::Ref v) { return v.get() == Py_None ? pyrt::str("undefined") : v; }

// Attribute access (instance state lives in the __dict__; subclasses and patches win).
inline pyrt::Ref get(pyrt::Borrowed o, pyrt::Borrowed name) { return pyrt::getattr(o, name); }

// Python's `a <op> b` as a truth value (op: Py_LT, Py_EQ, ...).
inline bool compare(pyrt::Borrowed a, pyrt::Borrowed b, int op) {
  int r = PyObject_RichCompareBool(a, b, op);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

// obj.name(*args) with the last len(kwnames) arguments passed by keyword.
inline pyrt::Ref call_method_kw(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                                PyObject* kwnames) {
  pyrt::Ref fn = pyrt::getattr(obj, name);
  return pyrt::call_kw(fn.get(), args, kwnames);
}

// `out[0], ..., out[n-1] = obj`, as an assignment unpacks it, with the interpreter's messages for a
// wrong number of items or an object that is not iterable. On an error `out` may be half filled.
void unpack_into(PyObject* obj, std::span<pyrt::Ref> out);

// `a, b, ... = obj` for N names: the items, or an error and nothing assigned.
template <std::size_t N>
std::array<pyrt::Ref, N> unpack(PyObject* obj) {
  std::array<pyrt::Ref, N> items;
  unpack_into(obj, items);
  return items;
}

// A new bytes object of `v`.
inline pyrt::Ref to_bytes(std::span<const std::uint8_t> v) {
  return pyrt::check(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size())));
}

// stat.<name>.add(value): the figure looked up at each use; when its add is Stat's own, the value
// is recorded without making it an object and without the call (marrowby/hotpath.hpp).
void add_figure(PyObject* stat, PyObject* name, double value);
void add_figure(PyObject* stat, PyObject* name, long value);

}  // namespace kestrine::support
