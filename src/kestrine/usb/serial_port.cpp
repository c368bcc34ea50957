#include "kestrine/usb/serial_port.hpp"

#include "kestrine/framework/late_answers.hpp"
#include "kestrine/framework/life.hpp"
#include "kestrine/links.hpp"
#include "pyrt/parking.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrine::usb {

std::vector<std::uint8_t> bytes_of(PyObject* o) {
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(o));
  }
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) throw pyrt::Error();
  const auto* p = static_cast<const std::uint8_t*>(view.buf);
  std::vector<std::uint8_t> out(p, p + view.len);
  PyBuffer_Release(&view);
  return out;
}

namespace {

[[noreturn]] void not_connected() {
  pyrt::Ref cls = mcore::util(PYRT_ID(MasterNotConnectedException));
  pyrt::raise_object(pyrt::call(cls));
}

// termios.error where the platform has termios (it is no OSError); an empty Ref elsewhere.
pyrt::Ref termios_error() {
  PyObject* mod = PyImport_ImportModule("termios");
  if (!mod) {
    PyErr_Clear();
    return {};
  }
  pyrt::Ref m = pyrt::Ref::steal(mod);
  PyObject* err = PyObject_GetAttrString(m.get(), "error");
  if (!err) {
    PyErr_Clear();
    return {};
  }
  return pyrt::Ref::steal(err);
}

// "[Errno 5] Input/output error" for an (errno, text) pair as termios.error carries it, else str().
pyrt::Ref error_text(PyObject* exc) {
  pyrt::Ref args = pyrt::getattr(exc, PYRT_ID(args));
  if (PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 2 && PyLong_Check(PyTuple_GET_ITEM(args.get(), 0)) &&
      PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 1)))
    return pyrt::check(PyUnicode_FromFormat("[Errno %S] %U", PyTuple_GET_ITEM(args.get(), 0),
                                            PyTuple_GET_ITEM(args.get(), 1)));
  return pyrt::to_str(exc);
}

// Whether the port object says it is closed (pyserial's is_open); an object that cannot say
// counts as open.
bool reports_closed(PyObject* handle) {
  PyObject* open = PyObject_GetAttr(handle, PYRT_ID(is_open));
  if (!open) {
    PyErr_Clear();
    return false;
  }
  const int truth = PyObject_IsTrue(open);
  Py_DECREF(open);
  if (truth < 0) {
    PyErr_Clear();
    return false;
  }
  return truth == 0;
}

// An open pyserial port on POSIX: the port's descriptor and the two pipes that wake its blocked
// reads and writes, in the order its close closes them.
PyObject* const* descriptor_names() {
  static PyObject* const names[] = {PYRT_ID(fd), PYRT_ID(pipe_abort_read_w), PYRT_ID(pipe_abort_read_r),
                                    PYRT_ID(pipe_abort_write_w), PYRT_ID(pipe_abort_write_r)};
  return names;
}
constexpr int kDescriptors = 5;

// The descriptor number an attribute holds: -1 for None, -2 for anything that is no descriptor
// (a missing attribute as well). Other errors (an interrupt in a port's own attribute code) pass.
int descriptor_in(PyObject* port, PyObject* name) {
  pyrt::Ref v = pyrt::getattr_opt(port, name);
  if (!v) return -2;
  if (v.get() == Py_None) return -1;
  if (!PyLong_CheckExact(v.get())) return -2;
  const long x = PyLong_AsLong(v.get());
  if (x == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -2;
  }
  return x >= 0 && x <= INT_MAX ? static_cast<int>(x) : -2;
}

// Takes the descriptors out of an open pyserial port and leaves it as its close leaves it (numbers
// None, is_open false). Anything else (another kind of port, a closed one) gives nothing: its own
// close does all. Nothing is taken before every number is known, so an error on the way leaves
// the object as it was. A failure to clear an attribute stops the taking there and is raised once what
// was taken is closed; what is left stays with the object.
std::vector<int> take_descriptors(PyObject* port, pyrt::Ref& failure) {
  std::vector<int> taken;
  pyrt::Ref open = pyrt::getattr_opt(port, PYRT_ID(is_open));
  if (!open || !pyrt::truthy(open)) return taken;
  int numbers[kDescriptors];
  for (int i = 0; i < kDescriptors; ++i) {
    numbers[i] = descriptor_in(port, descriptor_names()[i]);
    if (numbers[i] == -2) return taken;
  }
  if (numbers[0] < 0) return taken;
  for (int i = 0; i < kDescriptors; ++i) {
    if (PyObject_SetAttr(port, descriptor_names()[i], Py_None) < 0) {
      failure = mcore::fetch_exception();
      return taken;
    }
    if (numbers[i] >= 0) taken.push_back(numbers[i]);
  }
  if (PyObject_SetAttr(port, PYRT_ID(is_open), Py_False) < 0) failure = mcore::fetch_exception();
  return taken;
}

}  // namespace

namespace {
// The masters being cleaned up after an interrupt, once per clean-up under way (InterruptCleanup).
// Read and changed with the GIL held; never destroyed, so that no clean-up that ends at exit meets
// a destroyed table.
std::vector<PyObject*>& interrupt_cleanups() {
  static auto* const v = new std::vector<PyObject*>();
  return *v;
}
}  // namespace

InterruptCleanup::InterruptCleanup(PyObject* link, bool active) : link_(active ? link : nullptr) {
  if (link_) interrupt_cleanups().push_back(link_);
}
InterruptCleanup::~InterruptCleanup() {
  if (!link_ || pyrt::ended_at_exit()) return;  // no GIL: the table is not ours to touch
  auto& v = interrupt_cleanups();
  if (auto it = std::find(v.begin(), v.end(), link_); it != v.end()) v.erase(it);
}
bool cleaning_up_after_interrupt(PyObject* link) {
  const auto& v = interrupt_cleanups();
  return std::find(v.begin(), v.end(), link) != v.end();
}

namespace {

// The port object's own close leaves an io stream (pyserial's ports are one) open in io's sense,
// and io's finalizer runs its close a second time where the last reference goes, inside the caller
// or later: Python code in which a Ctrl-C would only be printed. Closed here in io's sense (the
// flush that comes first fails on a closed port, which is dropped), its finalizer runs nothing, and
// an interrupt on the way is raised to the caller.
void close_as_io_stream(PyObject* port) {
  pyrt::Ref io = pyrt::check(PyImport_ImportModule("io"));
  pyrt::Ref io_base = pyrt::getattr(io, PYRT_ID(IOBase));
  const int stream = PyObject_IsInstance(port, io_base.get());
  if (stream < 0) throw pyrt::Error();
  if (!stream) return;
  try {
    pyrt::call_method(io_base, PYRT_ID(close), port);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    PyErr_Clear();
  }
}

// The ports whose descriptors close_port_object() is taking out and closing: their devices stay
// taken (busy()), as the device's lock stays until the last descriptor is closed.
std::vector<PyObject*>* const closing_ports = new std::vector<PyObject*>();

}  // namespace

void close_port_object(PyObject* port) {
  pyrt::Ref failure;
  int error = 0;
  {
    // from the taking to the last close(2) the numbers are in no object: a fork waits for them
    links::CloseUnderWay closing;
    closing_ports->push_back(port);
    const struct Unmark { PyObject* port; ~Unmark() { std::erase(*closing_ports, port); } } unmark{port};
    const std::vector<int> taken = take_descriptors(port, failure);
    if (!taken.empty()) {
      error = pyrt::without_gil([&] {
        int first = 0;
        // closed whatever close(2) answers: on Linux a descriptor is released even on EINTR or EIO
        for (int fd : taken)
          if (::close(fd) != 0 && !first && errno != EINTR) first = errno;
        return first;
      });
    }
  }
  if (failure) pyrt::raise_object(failure);
  // the rest of the object's own close (for pyserial's port now nothing but its flag)
  pyrt::call_method(port, PYRT_ID(close));
  close_as_io_stream(port);
  if (error) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw pyrt::Error();
  }
}

namespace {

// The ports open_port() made, by device: a weak reference to each (the port is its master's);
// an empty Ref while one is being opened. Touched only with the GIL held.
struct OpenPort {
  std::string device;
  pyrt::Ref port;  // a weak reference, or empty while the open runs
};

// Never destroyed: its references must not be released after the interpreter has gone.
std::vector<OpenPort>& open_ports() {
  static auto* const v = new std::vector<OpenPort>();
  return *v;
}

// The device a path names (links resolved), else the path as given.
std::string device_of(PyObject* address) {
  pyrt::Ref text = pyrt::to_str(address);
  const char* path = PyUnicode_AsUTF8(text.get());
  if (!path) throw pyrt::Error();
  std::string given(path);
  char* real = pyrt::without_gil([&] { return ::realpath(given.c_str(), nullptr); });
  if (!real) return given;
  std::string out(real);
  std::free(real);
  return out;
}

// Whether an entry still stands for an open port (or an open under way); dead ones are dropped.
bool busy(const std::string& device) {
  auto& v = open_ports();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].device != device) continue;
    if (!v[i].port) return true;
    PyObject* raw = pyrt::compat::weakref_get(v[i].port.get());
    if (!raw) PyErr_Clear();
    pyrt::Ref port = pyrt::Ref::steal(raw);
    if (port && (!reports_closed(port.get()) || std::ranges::count(*closing_ports, port.get()))) return true;
    v[i] = std::move(v.back());
    v.pop_back();
    --i;
  }
  return false;
}

// The devices whose port was open (or being opened or closed) when this process forked: a child's
// copy shares its lock until the child's after-fork step closes it. Met only by open_port(), which
// waits for a refused lock on one as for our own closing port; cleared by the device's next open.
std::vector<std::string>* const forked_while_open = new std::vector<std::string>();
void note_fork() {
  for (const OpenPort& p : std::vector<OpenPort>(open_ports()))  // a copy: busy() drops dead entries
    if (busy(p.device) && !std::ranges::count(*forked_while_open, p.device)) forked_while_open->push_back(p.device);
}
const links::ParentStep kNoteFork(note_fork);

void forget(const std::string& device, PyObject* weak) {
  auto& v = open_ports();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].device == device && v[i].port.get() == weak) {
      v[i] = std::move(v.back());
      v.pop_back();
      return;
    }
}

// A child's copy of a port, whatever state its open is in (a thread of the parent may have been
// opening it at the fork): every descriptor it holds is taken out of it and closed, nothing is
// sent, and it counts as closed.
void release_port(PyObject* port) {
  for (int i = 0; i < kDescriptors; ++i) {
    const int fd = descriptor_in(port, descriptor_names()[i]);
    if (fd < 0) continue;
    if (PyObject_SetAttr(port, descriptor_names()[i], Py_None) < 0) throw pyrt::Error();
    ::close(fd);
  }
  if (PyObject_SetAttr(port, PYRT_ID(is_open), Py_False) < 0) PyErr_Clear();
}

// Whether an open failed on pyserial's refusal of its exclusive lock (another open's flock).
bool lock_refused(PyObject* err) {
  pyrt::Ref during = pyrt::Ref::steal(PyException_GetContext(err));
  return during && PyErr_GivenExceptionMatches(during.get(), PyExc_BlockingIOError) &&
         pyrt::is_instance(err, serial_attr(PYRT_ID(SerialException)));
}
// Raises the open's failure again, a refused lock as the library's error naming the port.
[[noreturn]] void raise_open_failure(PyObject* address) {
  pyrt::Ref err = pyrt::take_error();
  if (lock_refused(err.get())) {
    pyrt::Ref text = pyrt::check(PyUnicode_FromFormat("Serial port %S is in use by another program.", address));
    pyrt::raise_with(mcore::util(PYRT_ID(DriverException)), text);
  }
  pyrt::raise_object(err);
}

// Closes what a failed open still names where it is provably the open's: a signal can cut pyserial's
// clean-up short after a close(2), before it clears the number, which may be someone else's now.
// The device's descriptor is when fstat finds the device; pyserial closes and clears each pipe's _w
// before its _r: an _r beside a named _w is open, that _w too if both are one pipe; an _r alone may not be.
void close_left_open(PyObject* port, const std::string& device) {
  int fd[kDescriptors];
  struct stat a{}, b{};
  for (int i = 0; i < kDescriptors; ++i) fd[i] = descriptor_in(port, descriptor_names()[i]);
  bool ours[kDescriptors] = {fd[0] >= 0 && ::fstat(fd[0], &a) == 0 && ::stat(device.c_str(), &b) == 0 &&
                             S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev};
  for (int w = 1; w < kDescriptors; w += 2) {
    ours[w + 1] = fd[w] >= 0 && fd[w + 1] >= 0;
    ours[w] = ours[w + 1] && ::fstat(fd[w], &a) == 0 && ::fstat(fd[w + 1], &b) == 0 && a.st_ino == b.st_ino;
  }
  for (int i = 0; i < kDescriptors; ++i)
    if (ours[i] && PyObject_SetAttr(port, descriptor_names()[i], Py_None) == 0) ::close(fd[i]);
  PyErr_Clear();
}

// In a child the tables start empty, so that the child can open the devices the parent held.
void forget_parents_ports() { open_ports().clear(); closing_ports->clear(); forked_while_open->clear(); }
const links::ChildStep kForgetPorts(forget_parents_ports);

}  // namespace

pyrt::Ref open_port(PyObject* address, PyObject* timeout) {
  const std::string device = device_of(address);
  double seconds = PyFloat_AsDouble(timeout);
  if (seconds == -1.0 && PyErr_Occurred()) PyErr_Clear();
  const double until = late::now() + std::max(2.0, 4.0 * (seconds > 0 ? seconds : 0.0));
  while (busy(device)) {
    if (late::now() > until) {
      pyrt::Ref text = pyrt::check(PyUnicode_FromFormat("Serial port %S is in use by another master driver.", address));
      pyrt::raise_with(mcore::util(PYRT_ID(DriverException)), text);
    }
    support::pause(0.01);
  }
  open_ports().push_back({device, {}});  // taken while the open runs
  pyrt::Ref port;
  try {
    for (bool again = false;; again = true) {
      if (again) support::pause(0.01);
      // made closed, followed as a link, then opened; a fork from another thread waits for the open
      // (pyserial's os.open makes the descriptor before the port holds it), and the child of a fork
      // inside it from this thread closes its copy once the open has ended
      links::OpenUnderWay opening;
      pyrt::Ref cls = serial_attr(PYRT_ID(Serial));
      pyrt::Ref baud = pyrt::integer(kBaudRate);
      pyrt::Ref kw = pyrt::tuple(PYRT_ID(timeout), PYRT_ID(exclusive));
      port = pyrt::call_kw(cls, {Py_None, baud.get(), timeout, Py_True}, kw.get());
      links::track(port, release_port);
      pyrt::setattr(port, PYRT_ID(port), address);
      try {
        pyrt::call_method(port, PYRT_ID(open));
      } catch (pyrt::Error&) {
        pyrt::Ref err = pyrt::take_error();
        close_left_open(port.get(), device);
        if (std::ranges::count(*forked_while_open, device) && late::now() <= until && lock_refused(err.get())) continue;
        pyrt::compat::chain_context(err.release());
        throw;
      }
      if (links::inherited(port.get())) release_port(port.get());
      break;
    }
  } catch (pyrt::Error&) {
    forget(device, nullptr);  // no Python code: the error stays pending
    // a handler's error that pyserial's open wrapped (an alarm's TimeoutError in os.open) is the
    // caller's, as itself
    pyrt::unwrap_handler_error();
    raise_open_failure(address);
  }
  std::erase(*forked_while_open, device);
  PyObject* weak = PyWeakref_NewRef(port.get(), nullptr);
  if (!weak) PyErr_Clear();  // a port object without weak references is not looked after
  forget(device, nullptr);
  if (weak) open_ports().push_back({device, pyrt::Ref::steal(weak)});
  return port;
}

pyrt::Ref port_of(PyObject* self) {
  pyrt::Ref handle = pyrt::getattr(self, PYRT_ID(handle));
  if (handle.get() == Py_None) not_connected();
  return handle;
}

pyrt::Ref port_op(PyObject* self, PyObject* handle, PyObject* name, std::initializer_list<PyObject*> args,
                  bool attribute) {
  if (handle == Py_None) not_connected();
  links::refuse_inherited(handle);
  // A connect whose base driver ended meanwhile (a master not registered yet, which no close can
  // end) lets go of the device at its next step, not at its end: the next driver may open it.
  if (!life::owners_open(self)) {
    pyrt::Ref connecting = pyrt::getattr_opt(self, PYRT_ID(_connectLock));
    if (connecting && master_lock::held_by_this_thread(connecting)) not_connected();
  }
  PyObject* r = nullptr;
  pyrt::ForcedUnwindWatch watch;  // the port's calls give up the GIL
  if (attribute) {
    r = PyObject_GetAttr(handle, name);
  } else {
    PyObject* argv[8] = {handle};
    size_t n = 1;
    for (PyObject* x : args) argv[n++] = x;
    r = PyObject_VectorcallMethod(name, argv, n, nullptr);
  }
  watch.done();
  if (r) return pyrt::Ref::steal(r);

  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && tb) PyException_SetTraceback(v, tb);
  pyrt::Ref type = pyrt::Ref::steal(t), value = pyrt::Ref::steal(v), trace = pyrt::Ref::steal(tb);
  // The host's signal handler raised it in the port's wait (pyserial wraps it in its own error):
  // the caller's, as a Ctrl-C is, and no fault of the port.
  if (pyrt::Ref handlers = value ? pyrt::handler_error(value) : pyrt::Ref()) pyrt::raise_object(handlers);
  if (value && pyrt::is_ordinary_error(value) && reports_closed(handle)) {
    // A port closed under the request (or before it) is no failure of the master: the master is
    // not connected through it. The port's own error stays as the context.
    pyrt::Ref cls = mcore::util(PYRT_ID(MasterNotConnectedException));
    pyrt::Ref mapped = pyrt::call(cls);
    PyException_SetContext(mapped.get(), value.release());
    pyrt::raise_object(mapped);
  }
  pyrt::Ref port_error = serial_attr(PYRT_ID(SerialException));
  if (value && PyObject_IsInstance(value.get(), port_error.get()) == 1) {
    pyrt::setattr(self, PYRT_ID(_hasConnErr), Py_True);
  } else if (value && (PyErr_GivenExceptionMatches(type.get(), PyExc_OSError) ||
                       [&] {
                         pyrt::Ref te = termios_error();
                         return te && PyErr_GivenExceptionMatches(type.get(), te.get());
                       }())) {
    pyrt::setattr(self, PYRT_ID(_hasConnErr), Py_True);
    pyrt::Ref what = error_text(value.get());
    pyrt::Ref text = pyrt::check(PyUnicode_FromFormat("%U failed: %U", name, what.get()));
    pyrt::Ref mapped = pyrt::call(port_error, text);
    Py_INCREF(value.get());
    PyException_SetCause(mapped.get(), value.get());
    Py_INCREF(value.get());
    PyException_SetContext(mapped.get(), value.release());
    pyrt::raise_object(mapped);
  }
  PyErr_Restore(type.release(), value.release(), trace.release());
  throw pyrt::Error();
}

// --- the link's mark -------------------------------------------------------------------------------

namespace {

std::vector<std::pair<std::string, DropWaiting>>& drop_waiting_table() {
  static auto* table = new std::vector<std::pair<std::string, DropWaiting>>();
  return *table;
}

DropWaiting drop_waiting_of(PyObject* self) { return support::by_class_name(self, drop_waiting_table()); }

}  // namespace

void register_drop_waiting(const char* class_name, DropWaiting fn) { drop_waiting_table().emplace_back(class_name, fn); }

namespace {

// Keeps what the master still owes for the next port of its address.
void keep_for_next_port(PyObject* self, PyObject* address, PyObject* port) {
  pyrt::Ref mark = pyrt::getattr_opt(self, PYRT_ID(_linkOutOfStep));
  const late::Mark m = mark ? late::read_mark(mark) : late::Mark::in_step();
  if (m.is_owed()) late::keep_owed(address, m, request_bound(self, port));
}

// The one line of a close that waits for what it owes: the port, and how long at most. A logger
// that fails costs the line, not the wait.
void log_settle(PyObject* self, PyObject* address, double bound) {
  pyrt::Ref mark = pyrt::getattr(self, PYRT_ID(_linkOutOfStep));
  const double left = late::OwedWait(late::read_mark(mark), bound).until() - late::now();
  if (left <= 0 || host().get() == Py_None) return;
  pyrt::Ref fmt = pyrt::str("Serial port %s: waiting up to %.2f s for an answer still owed before closing it");
  pyrt::Ref most = pyrt::floating(left + late::kFollowWindow);
  try {
    pyrt::call_method(host_logger(), PYRT_ID(warning), fmt.get(), address, most.get());
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    PyErr_Clear();
  }
}

}  // namespace

void mark_port_closed(PyObject* self, PyObject* address, PyObject* port, bool drop_waiting, bool settle) {
  pyrt::Ref mark = pyrt::getattr_opt(self, PYRT_ID(_linkOutOfStep));
  if (!mark) return;
  PyObject* handle = drop_waiting ? port : nullptr;
  if (handle && handle != Py_None && !PyErr_Occurred() && late::read_mark(mark).is_owed()) {
    if (DropWaiting fn = drop_waiting_of(self)) {
      try {
        const double bound = settle ? request_bound(self, handle) : 0.0;
        if (bound > 0) log_settle(self, address, bound);
        fn(self, handle, bound);
        // waited to its end: every owed answer came or can come no more, on any port
        if (bound > 0) return pyrt::setattr(self, PYRT_ID(_linkOutOfStep), Py_False);
      } catch (pyrt::Error&) {
        // best effort (a port that failed keeps what it had); an interrupt goes up, what is still
        // owed kept for the next port of this process
        if (!pyrt::ordinary_error_pending()) {
          pyrt::Ref cut = pyrt::take_error();
          try {
            keep_for_next_port(self, address, port);
          } catch (pyrt::Error&) {
            PyErr_Clear();
          }
          pyrt::raise_object(cut);
        }
        PyErr_Clear();
      }
    }
  }
  keep_for_next_port(self, address, port);
}

void mark_port_opened(PyObject* self, PyObject* address) {
  pyrt::Ref mark = pyrt::getattr_opt(self, PYRT_ID(_linkOutOfStep));
  if (!mark) return;  // a link without the mark (none of ours)
  pyrt::Ref handle = pyrt::getattr(self, PYRT_ID(handle));
  const late::Mark old = late::read_mark(mark);
  const std::optional<late::Kept> kept = late::take_kept(address);
  const double bound = old.is_owed() || kept ? request_bound(self, handle) : 0.0;
  const late::Mark m = late::reopened(old, kept, bound);
  pyrt::setattr(self, PYRT_ID(_linkOutOfStep), late::mark_object(m));
}

double request_bound(PyObject* self, PyObject* handle) {
  const long long retries = pyrt::to_long(pyrt::getattr(self, PYRT_ID(_recvRetries)));
  double t = -1;
  pyrt::Ref port_timeout = pyrt::getattr_opt(handle, PYRT_ID(timeout));
  if (port_timeout && PyNumber_Check(port_timeout.get())) {
    t = PyFloat_AsDouble(port_timeout.get());
    if (t == -1.0 && PyErr_Occurred()) throw pyrt::Error();
  }
  if (t < 0) {
    // no read time-out (reads block until bytes come): no wait is known to end, none is waited for
    pyrt::Ref own = pyrt::getattr(self, PYRT_ID(_timeout));
    t = own.get() == Py_None ? 0.0 : pyrt::to_double(own);
  }
  return static_cast<double>(std::max<long long>(1, retries)) * std::max(0.0, t);
}

long long await_input(PyObject* self, PyObject* handle, double until) {
  long long n = 0;
  const auto look = [&] { return (n = pyrt::to_long(port_op(self, handle, PYRT_ID(in_waiting), {}, true))) > 0; };
  if (look() || until <= late::now()) return n;
  pyrt::sliced_wait(until - late::now(), [&](double slice) { return pyrt::nap(slice), look(); }, true);
  return n;
}

}  // namespace kestrine::usb
