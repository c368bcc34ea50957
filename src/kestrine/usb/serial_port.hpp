// What both USB master families (RUZ and ifm) share about their serial port: pyserial looked up
// when it is used, the port opened the way the masters want it, the host's send/receive trace,
// and clean-up on the way out of a failure.
#pragma once

#include <chrono>
#include <initializer_list>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/framework/master_support.hpp"
#include "pyrt/ending.hpp"

namespace kestrine::usb {

inline constexpr long kBaudRate = 115200;

// The pyserial package, looked up now: NameError while it is not installed.
inline pyrt::Ref serial_module() { return global("serial"); }

// serial.<name> (an exception class, Serial, ...), looked up now.
inline pyrt::Ref serial_attr(PyObject* name) {
  pyrt::Ref s = serial_module();
  return pyrt::getattr(s, name);
}

// serial.Serial(address, 115200, timeout=timeout, exclusive=True), else pyserial's defaults: the
// flock keeps the device one program's (another program's is refused at once, DriverException). One
// port object per device in the process: two would take each other's bytes. While a port this
// module opened on the device is still open or closing (a connect of a closed base driver that has
// not let go of it, say), or its lock is refused after this process forked with it open (a child's
// copy), the open waits, Ctrl-C ending the wait, and is refused with DriverException once four
// time-outs (at least two seconds) have passed. In a child made by fork() the ports open_port()
// made or was making are the parent's: the child's copies of their descriptors are closed (the
// parent's, and its lock, stay), port_op() refuses them, and the table starts empty. A fork from
// another thread waits for an open under way (links::OpenUnderWay): the port's descriptors are all
// known to it when the child releases it.
pyrt::Ref open_port(PyObject* address, PyObject* timeout);

// The serial library's own time-out error, as a silent master ends a receive.
[[noreturn]] inline void raise_timeout() {
  pyrt::Ref cls = serial_attr(PYRT_ID(SerialTimeoutException));
  pyrt::Ref text = pyrt::str("timed out");
  pyrt::raise_with(cls, text);
}

// CommonDriverManager.zoru: the host object (None until the host sets it).
inline pyrt::Ref host() {
  pyrt::Ref mgr = mcore::util(PYRT_ID(CommonDriverManager));
  return pyrt::getattr(mgr, PYRT_ID(zoru));
}

// The host's logger, read without a test as the drivers do.
inline pyrt::Ref host_logger() {
  pyrt::Ref h = host();
  return pyrt::getattr(h, PYRT_ID(_logger));
}


// time.time(): seconds since the epoch.
inline double wall_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// --- the link's mark (framework/late_answers.hpp) ---------------------------------------------------

// A USB master's port is closed, and opened anew (a connect, a reconnect): the mark of the closed
// port is kept for its address, and the new port starts with whichever owes the later answer
// (nothing held, no doubt).
// Before the mark is kept, the answers that came on the closing port already (`port`, when it
// still works and `drop_waiting` says so) are read and dropped by the link's own reader: they
// cannot come through the next port, and the next connect must not wait for them. The mark goes
// with how long a request on `port` waited (request_bound).
// With `settle` (a close that lets the port go to whoever opens it next, another program too, and
// holds no master's turn), the answers still owed are waited for first as the next request would
// wait for them (late::OwedWait), with one log line: a wait that ran to its end leaves nothing
// owed and nothing kept. A Ctrl-C ends the wait; what is still owed is kept, and the Ctrl-C raised.
void mark_port_closed(PyObject* self, PyObject* address, PyObject* port, bool drop_waiting = true,
                      bool settle = false);
void mark_port_opened(PyObject* self, PyObject* address);

// A link's reader of what waits at its port when it closes (`self`'s class, named as the module
// names it, or a class derived from it); with a `bound` (a request's wait), it waits for the owed
// answers as the wait before a request does, else it reads only what has come.
using DropWaiting = void (*)(PyObject* self, PyObject* handle, double bound);
void register_drop_waiting(const char* class_name, DropWaiting fn);

// How long a request of a USB master waits for its answer: `_recvRetries` reads of the port's
// read time-out (the master's `_timeout` when the port has none).
double request_bound(PyObject* self, PyObject* handle);

// How many bytes wait at the master's port (`in_waiting`), looked at in a polled sliced_wait until
// some do or `until` (late::now()) has passed: 0 then.
long long await_input(PyObject* self, PyObject* handle, double until);

// Closes a port object: port.close(), with the descriptors of a pyserial port closed first by us.
// pyserial closes them one Python statement at a time, so an interrupt (Ctrl-C) between two of
// them would leave some open for good, or leave the number of one already closed in the object,
// which its finalizer closes a second time (when it may be someone else's by then). Taken out of
// the object and closed with no Python code in between, each is closed exactly once whatever
// interrupts the rest. A close(2) failure is raised as the OSError pyserial's close would raise.
// A fork from another thread waits for the close under way (links::CloseUnderWay): the child's
// copy of the port holds every descriptor, which it closes, or none.
void close_port_object(PyObject* port);

// Closes a port and drops what its close raises; an interrupt (KeyboardInterrupt, SystemExit, the
// host's signal handler's error) still reaches the caller, with the port's descriptors closed all
// the same.
inline void close_quietly(PyObject* port) {
  try {
    close_port_object(port);
  }
  catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    PyErr_Clear();
  }
}

// While it stands, the USB master `link` is cleaned up after an interrupt (Ctrl-C, the host's
// signal handler's error) of its own call: a close of its port reads only what has come already and
// waits for no begun answer's rest, as the caller's Ctrl-C has been seen and must not be held for a
// read time-out. Keyed by the master: a call on another master meanwhile (a signal handler's, on
// this thread) waits as it would on its own. A null `link`, or `active` false, marks nothing.
class InterruptCleanup {
 public:
  InterruptCleanup(PyObject* link, bool active);
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  PyObject* link_;
};
bool cleaning_up_after_interrupt(PyObject* link);

namespace detail {
// Runs `cleanup(ordinary)` with the pending error put aside (`ordinary`: it is a failure of the
// step, no interrupt), then raises that error again. An ordinary error of the clean-up itself is
// dropped: the first failure is the one the caller must see. A further interrupt (a second Ctrl-C)
// that meets the clean-up runs it again, as an ending's step (pyrt/ending.hpp): a port it closes is
// never left open by it, and an interrupt is raised, never lost.
template <class F>
[[noreturn]] void cleanup_pending(PyObject* link, F&& cleanup) {
  const bool pending = PyErr_Occurred() != nullptr;
  const bool ordinary = pending && pyrt::ordinary_error_pending();
  InterruptCleanup after_interrupt(link, pending && !ordinary);
  pyrt::Ending e;
  if (PyErr_Occurred()) e.keep(pyrt::take_error());
  e.step([&] { cleanup(ordinary && !e.interrupted()); });
  e.finish();
  throw pyrt::Error();
}
}  // namespace detail

// Runs `cleanup` while a Python error is pending, then raises that error again. An error of the
// clean-up itself is dropped: the first failure is the one the caller must see. With `link`, the
// clean-up of an interrupt closes that master's port as InterruptCleanup says.
template <class F>
[[noreturn]] void cleanup_and_rethrow(F&& cleanup) {
  detail::cleanup_pending(nullptr, [&](bool) { cleanup(); });
}
template <class F>
[[noreturn]] void cleanup_and_rethrow(PyObject* link, F&& cleanup) {
  detail::cleanup_pending(link, [&](bool) { cleanup(); });
}

// As cleanup_and_rethrow, with whether the pending error is a failure of the step (no interrupt,
// no error of the host's signal handler) handed to `cleanup`.
template <class F>
[[noreturn]] void cleanup_and_rethrow_with(PyObject* link, F&& cleanup) {
  detail::cleanup_pending(link, std::forward<F>(cleanup));
}

// One operation on a master's port: handle.<name>(args...), or the attribute `name` itself when
// `attribute` is set (in_waiting). Without a port object (None) the master is not connected:
// MasterNotConnectedException. A failure of the port marks the master's connection as broken
// (`_hasConnErr`) at once; an unplugged port fails with a plain OSError or termios.error in some
// calls, and those become pyserial's SerialException (the original as its cause), so that callers
// see one kind of port error whichever call met the unplug first. Other errors pass unchanged.
pyrt::Ref port_op(PyObject* self, PyObject* handle, PyObject* name, std::initializer_list<PyObject*> args = {},
                  bool attribute = false);
// self.handle, checked: MasterNotConnectedException while there is none.
pyrt::Ref port_of(PyObject* self);

// The bytes of a bytes-like object (bytes, bytearray, memoryview ...), copied.
std::vector<std::uint8_t> bytes_of(PyObject* o);
// A new bytes object.
inline pyrt::Ref to_bytes(std::span<const std::uint8_t> b) {
  return pyrt::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                               static_cast<Py_ssize_t>(b.size())));
}

}  // namespace kestrine::usb
