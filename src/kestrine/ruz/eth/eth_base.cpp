// RuzIpBaseDriver: the one UDP socket of all RUZ Ethernet masters of the process (bound to port
// 2000, masters at 1999), its options, master creation and close.
#include <algorithm>
#include <optional>

#include "kestrine/framework/base_helpers.hpp"
#include "kestrine/framework/late_answers.hpp"
#include "kestrine/framework/fork.hpp"
#include "kestrine/framework/life.hpp"
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/framework/master_lock.hpp"
#include "pyrt/parking.hpp"
#include "kestrine/links.hpp"
#include "kestrine/ruz/eth/eth_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace eth;

// The drain of a freshly opened socket reads with this time-out...
constexpr double kDrainReadTimeout = 0.1;
// ...and stops after this long or this many datagrams, whatever keeps arriving.
constexpr double kDrainMaxSeconds = 1.0;
constexpr long kDrainMaxDatagrams = 4096;
// An interrupted close waits this long at most in all, once the socket is closed, for what another
// thread holds that the close would end (a stream's tick, its master's lock).
constexpr double kInterruptedWait = 0.5;
// How long an interrupted close waits, once the socket is closed, for the reads of other threads
// that the shutdown woke to return: until then the port stays bound. They only need to be run.
constexpr double kReadersWait = 0.5;

void set_defaults(PyObject* self) {
  pyrt::setattr(self, PYRT_ID(_udpport), pyrt::integer(1999));
  pyrt::setattr(self, PYRT_ID(_readBuffer), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(minEventcheckTime), pyrt::floating(1.0));
  pyrt::setattr(self, PYRT_ID(_lastEventCheckTime), wall_now());
  pyrt::setattr(self, PYRT_ID(_eventCheckDisabled), pyrt::integer(0));
  pyrt::setattr(self, PYRT_ID(lastConnTime), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_pdStreamBuffer), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_pdUnknownStreams), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_timeout), pyrt::floating(2.0));
  pyrt::setattr(self, PYRT_ID(_discoverRetries), pyrt::integer(3));
  pyrt::setattr(self, PYRT_ID(_sendRetries), pyrt::integer(4));
  pyrt::setattr(self, PYRT_ID(_recvRetries), pyrt::integer(2));
  // each master's link mark (framework/late_answers.hpp), by address
  pyrt::setattr(self, PYRT_ID(_linkMarks), pyrt::dict());
}

// The socket (`udp`) closes while masters may still owe answers: the next base driver's socket
// (the same UDP port) waits for them before its first requests (framework/late_answers.hpp).
void keep_owed_answers(PyObject* self, PyObject* udp) {
  Ref marks = pyrt::getattr_opt(self, PYRT_ID(_linkMarks));
  if (!marks || !PyDict_Check(marks.get())) return;
  std::optional<double> bound;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(marks, &pos, &key, &value)) {
    const late::Mark m = late::read_mark(value);
    if (!m.is_owed()) continue;
    // with what the owing request's answer must fit (only that answer pays the debt), and how
    // long this socket's requests waited for theirs
    long noted = -1;
    if (!noted_request(self, key, noted)) noted = -1;
    if (!bound) bound = request_bound(self, udp);
    late::keep_owed(key, m, *bound, noted);
  }
  PyDict_Clear(marks);
}

// Closes the socket's descriptor at the C level (_socket.socket.close), marked closed as
// socket.close() marks it. socket.close() is Python code: a Ctrl-C that lands as it or its
// _real_close begins leaves the descriptor open, and the port bound for as long as anything holds
// the socket object (the interrupt's own traceback, which a host may keep): the next base driver's
// bind failed "Address already in use". Another object in its place (a subclass with a close of
// its own, a stand-in) is closed by its own close().
// Whether the object is the standard library's own socket class (not a subclass, not what a host
// may have put under the module's name `socket`): only its close may be done at the C level.
bool plain_socket(PyObject* sock, PyObject* c_socket) {
  PyTypeObject* t = Py_TYPE(sock);
  if (t == reinterpret_cast<PyTypeObject*>(c_socket) || !PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(c_socket)))
    return false;
  Ref module = pyrt::getattr(reinterpret_cast<PyObject*>(t), PYRT_ID(__module__));
  Ref name = pyrt::getattr(reinterpret_cast<PyObject*>(t), PYRT_ID(__qualname__));
  return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "socket") == 0 &&
         PyUnicode_CompareWithASCIIString(name.get(), "socket") == 0;
}

void close_descriptor(PyObject* sock) {
  static pyrt::Cache c_socket, c_close;
  PyObject* base = c_socket.get([] { return pyrt::getattr(pyrt::import("_socket"), "socket"); });
  links::CloseUnderWay closing;  // a fork meanwhile waits for it: the number is in the socket or closed
  if (!plain_socket(sock, base)) {
    pyrt::call_method(sock, PYRT_ID(close));
    return;
  }
  PyObject* close = c_close.get([base] { return pyrt::getattr(base, PYRT_ID(close)); });
  pyrt::call(close, sock);
  if (PyObject_SetAttr(sock, PYRT_ID(_closed), Py_True) < 0) PyErr_Clear();
}

// Closes a socket that a failed construction leaves behind, keeping the error being raised.
void drop_socket(PyObject* self) {
  KeepError keep;
  PyObject* udp = PyObject_GetAttr(self, PYRT_ID(_udp));
  if (!udp) {
    PyErr_Clear();
  } else {
    if (udp != Py_None) {
      links::CloseUnderWay closing;  // a bound socket: a fork waits for its close
      PyObject* r = PyObject_CallMethodObjArgs(udp, PYRT_ID(close), nullptr);
      if (r) {
        Py_DECREF(r);
      } else {
        PyErr_Clear();
      }
    }
    Py_DECREF(udp);
  }
  if (PyObject_SetAttr(self, PYRT_ID(_udp), Py_None) < 0) PyErr_Clear();
  if (PyObject_SetAttr(self, PYRT_ID(_active), Py_False) < 0) PyErr_Clear();
}

Ref open_socket(PyObject* self) {
  Ref socket = glob("socket");
  Ref family = pyrt::getattr(socket, PYRT_ID(AF_INET));
  Ref type = pyrt::getattr(socket, PYRT_ID(SOCK_DGRAM));
  Ref proto = pyrt::getattr(socket, PYRT_ID(IPPROTO_UDP));
  Ref ctor = pyrt::getattr(socket, PYRT_ID(socket));
  Ref sock;
  {
    // followed before the bind (a child's copy would keep the port bound), and a fork waits for
    // the making: the descriptor is there before the socket object holds it
    links::OpenUnderWay opening;
    sock = pyrt::call(ctor, family, type, proto);
    eth::track_socket(sock);
  }
  // No SO_REUSEPORT: a second program on port 2000 would take a share of the answers. Its bind
  // fails instead.
  try {
    Ref t = pyrt::floating(kDrainReadTimeout);
    pyrt::call_method(sock, PYRT_ID(settimeout), t);
    Ref port = get(self, PYRT_ID(_udpport));
    Ref one = pyrt::integer(1);
    Ref own = pyrt::check(PyNumber_Add(port, one));
    Ref host = pyrt::str("");
    Ref where = pyrt::tuple(host, own);
    pyrt::call_method(sock, PYRT_ID(bind), where);
  } catch (pyrt::Error&) {
    KeepError keep;
    links::CloseUnderWay closing;
    PyObject* r = PyObject_CallMethodObjArgs(sock, PYRT_ID(close), nullptr);
    if (r) {
      Py_DECREF(r);
    } else {
      PyErr_Clear();
    }
    throw;
  }
  return sock;
}

Ref base_init(Args& a) {
  PyObject* self = a.self();
  Ref opts = a[2] == Py_None ? pyrt::dict() : Ref::borrow(a[2]);
  pyrt::setattr(self, PYRT_ID(_active), Py_False);
  pyrt::setattr(self, PYRT_ID(_udp), Py_None);
  require_host();

  Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  Ref base = glob("DoriDeruRivido");
  Ref registry = pyrt::getattr(base, PYRT_ID(commonDrivers));
  if (pyrt::truthy(pyrt::call_method(registry, PYRT_ID(checkBaseDriverActive), cls.get()))) {
    Ref name = pyrt::call_method(self, PYRT_ID(driverName));
    Ref text = pyrt::check(PyUnicode_FromFormat("%S already active.", name.get()));
    raise_driver(text);
  }

  set_defaults(self);
  {
    Ref threading = glob("threading");
    pyrt::setattr(self, PYRT_ID(_lifecycleLock), pyrt::call_method(threading, PYRT_ID(Lock)));
  }
  Ref comm = glob("RuzCommDriver");
  pyrt::call_method(comm, PYRT_ID(__init__), self);
  pyrt::setattr(self, PYRT_ID(eventOrder), pyrt::dict());
  Ref http = glob("HttpBaseDriver");
  pyrt::call_method(http, PYRT_ID(__init__), self, a[1], a[2]);
  pyrt::setattr(self, PYRT_ID(_version), pyrt::str("1.0.0"));
  pyrt::setattr(self, PYRT_ID(_build), pyrt::str("0001"));
  pyrt::setattr(self, PYRT_ID(_datum), pyrt::str("2025/06/02"));
  pyrt::setattr(self, PYRT_ID(_active), Py_True);

  try {
    Ref lock = get(self, PYRT_ID(_threadLock));
    {
      pyrt::LockGuard hold(lock);
      Ref sock = open_socket(self);
      pyrt::setattr(self, PYRT_ID(_udp), sock);
      pyrt::call_method(self, PYRT_ID(_clearBuffer));
      Ref fd = pyrt::call_method(sock, PYRT_ID(fileno));
      log(PYRT_ID(debug), "RUZ-IP: Using UDP socket %s", fd.get());
    }
    pyrt::call_method(self, PYRT_ID(refreshOptions), opts.get());
    pyrt::call_method(registry, PYRT_ID(addBaseDriver), self);
  } catch (pyrt::Error&) {
    drop_socket(self);
    throw;
  }
  return {};
}

// A retry count: the value as an integer, at least 1.
Ref retry_count(PyObject* v) {
  Ref n = pyrt::check(PyNumber_Long(v));
  Ref one = pyrt::integer(1);
  int r = PyObject_RichCompareBool(n, one, Py_GT);
  if (r < 0) throw pyrt::Error();
  return r ? n : one;
}

Ref option(PyObject* opts, const char* key) {
  Ref k = pyrt::str(key);
  if (!contains(opts, k)) return {};
  return pyrt::getitem(opts, k);
}

Ref base_refresh_options(Args& a) {
  PyObject* self = a.self();
  Ref opts = a[1] == Py_None ? pyrt::dict() : Ref::borrow(a[1]);
  Ref http = glob("HttpBaseDriver");
  pyrt::call_method(http, PYRT_ID(refreshOptions), self, opts.get());
  if (Ref t = option(opts, "timeout")) {
    // No time-out would block the shared socket for ever, and 0 would make it non-blocking: both
    // are refused, and nothing changes then.
    if (t.get() == Py_None || less_equal_zero(t))
      pyrt::raise(PyExc_ValueError, "RUZ-IP: timeout must be a number of seconds above 0, not %R", t.get());
    Ref lock = get(self, PYRT_ID(_threadLock));
    {
      master_lock::Guard hold(lock);
      Ref udp = open_udp(self);
      pyrt::call_method(udp, PYRT_ID(settimeout), t);
    }
    pyrt::setattr(self, PYRT_ID(_timeout), t);
  }
  if (Ref v = option(opts, "httpTimeout")) pyrt::setattr(self, PYRT_ID(_httpTimeout), v);
  if (Ref v = option(opts, "discoverRetries")) pyrt::setattr(self, PYRT_ID(_discoverRetries), retry_count(v));
  if (Ref v = option(opts, "sendRetries")) pyrt::setattr(self, PYRT_ID(_sendRetries), retry_count(v));
  if (Ref v = option(opts, "receiveRetries")) pyrt::setattr(self, PYRT_ID(_recvRetries), retry_count(v));
  return {};
}

Ref base_set_timeout(Args& a) {
  PyObject* self = a.self();
  Ref secs = a[1] == Py_None ? get(self, PYRT_ID(_timeout)) : Ref::borrow(a[1]);
  Ref udp = open_udp(self);
  pyrt::call_method(udp, PYRT_ID(settimeout), secs);
  return {};
}

Ref key_get(PyObject* mapping, const char* key) {
  Ref k = pyrt::str(key);
  return lookup(mapping, k);
}

Ref base_get_master(Args& a) {
  PyObject* self = a.self();
  PyObject* target = a[1];
  PyObject* connect = a[3];
  Ref base = glob("DoriDeruRivido");
  Ref address = pyrt::call_method(base, PYRT_ID(_targetToAddress), target);
  Ref opts = a[2] == Py_None ? pyrt::dict() : Ref::borrow(a[2]);
  Ref driver_opts = pyrt::call_method(self, PYRT_ID(getOptions), opts.get());
  if (!pyrt::truthy(key_get(driver_opts, "useBasicDriver"))) {
    Ref vid;
    Ref bridge_cls = glob("VeriDuvuvaZorezi");
    if (pyrt::is_instance(target, bridge_cls)) {
      vid = get(target, PYRT_ID(vendorId));
    } else {
      Ref info = pyrt::call_method(self, PYRT_ID(getMasterInfo), address.get(), Py_None);
      Ref key = pyrt::str("Vendor ID");
      vid = pyrt::getitem(info, key);
    }
    Ref balluff_vid = pyrt::integer(888);
    if (pyrt::equal(vid, balluff_vid)) {
      Ref names = pyrt::list();
      pyrt::append(names, pyrt::str("RUZ-IP"));
      pyrt::append(names, pyrt::str("Balluff"));
      Ref balluff_opts = pyrt::call_method(base, PYRT_ID(getDriverOptions), opts.get(), names.get());
      if (!pyrt::truthy(key_get(balluff_opts, "useBasicDriver"))) {
        Ref cls = glob("BalluffMasterDriver");
        return pyrt::call(cls, self, address, balluff_opts, connect);
      }
    }
  }
  Ref cls = glob("RuzIpMasterDriver");
  return pyrt::call(cls, self, address, driver_opts, connect);
}

// The close in order: it waits for the masters' running callbacks, then holds the lifecycle
// (connects, disconnects and registrations of this driver's masters wait for it, and are refused
// once it is done) while its masters are disconnected and removed; the socket closes under the
// transport's lock, so that no request has it pulled away while it runs.
void close_in_order(PyObject* self) {
  master_lock::prepare_close_of_base(self);  // before the socket goes: nothing may change then
  ::kestrine::lifecycle::Hold hold(self);
  life::BaseEnding ending(self);
  Ref removal;  // an error of the masters' removal, raised once the socket is closed
  try {
    Ref base = glob("DoriDeruRivido");
    pyrt::call_method(base, PYRT_ID(close), self);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    removal = fetch_exception();
  }
  Ref lock = get(self, PYRT_ID(_threadLock));
  master_lock::Guard transport(lock);
  Ref udp = get(self, PYRT_ID(_udp));
  if (udp.get() != Py_None && pyrt::truthy(udp)) {
    pyrt::setattr(self, PYRT_ID(_udp), Py_None);
    keep_owed_answers(self, udp);
    Ref fd = pyrt::call_method(udp, PYRT_ID(fileno));
    close_descriptor(udp);
    if (host_set()) log(PYRT_ID(debug), "RUZ-IP: Closing UDP socket %s", fd.get());
  }
  if (removal) pyrt::raise_object(removal);
}

// An interrupt at any step of the close (also at its first line, or behind another thread that
// holds a master, the lifecycle or the transport) ends the driver without the waits for them: the
// socket shut down and closed (which ends every exchange of another thread at once), then the
// book-keeping of framework/ending.cpp, waiting kInterruptedWait in all for what another thread
// still does on it; the interrupt is raised after the last step. A refusal or a failure is raised
// as it came.
Ref base_close(Args& a) {
  PyObject* self = a.self();
  if (fork::inherited(self)) return {};  // the parent's, and closed in this child already
  try {
    close_in_order(self);
  } catch (pyrt::Error&) {
    if (pyrt::ordinary_error_pending()) throw;
    life::Ending e;
    e.keep_pending();
    const double until = life::deadline(kInterruptedWait);
    e.step([&] { life::mark_closing(self); });
    e.step([&] { close_socket_now(self, kInterruptedWait); });
    life::end_base_now(self, e, until);
    e.step([&] { close_socket_now(self, 0.0); });  // a socket put back meanwhile
    e.step([&] { basedrv::close_web_connections(self); });
    e.finish();
  }
  return {};
}

// Drains what waits on a socket that has just been opened: datagrams from before this process
// bound the port belong to nobody.
Ref base_clear_buffer(Args& a) {
  PyObject* self = a.self();
  Ref udp = open_udp(self);
  Ref t = pyrt::floating(kDrainReadTimeout);
  pyrt::call_method(udp, PYRT_ID(settimeout), t);
  Ref timeout_cls = socket_timeout();
  Ref recvfrom = pyrt::getattr(udp, PYRT_ID(recvfrom));
  Ref size = pyrt::integer(1024);
  Ref sources = pyrt::check(PySet_New(nullptr));
  long count = 0;
  const double until = now() + kDrainMaxSeconds;
  try {
    while (count < kDrainMaxDatagrams && now() < until) {
      pyrt::check_signals();
      PyObject* r;
      {
        Reading reading(udp);
        r = PyObject_CallOneArg(recvfrom, size);
      }
      if (!r) {
        if (!pyrt::clear_ordinary_error(timeout_cls)) throw pyrt::Error();  // an alarm's TimeoutError goes on
        break;
      }
      Ref res = Ref::steal(r);
      ++count;
      Ref src = pyrt::check(PySequence_GetItem(res, 1));
      Ref ip = pyrt::check(PySequence_GetItem(src, 0));
      pyrt::check(PySet_Add(sources, ip));
      // an answer that a closed socket of this process left owed, come now: it is dropped here,
      // and the first request to its master does not wait for it any more
      Ref data = pyrt::check(PySequence_GetItem(res, 0));
      if (PyBytes_Check(data.get()) && !is_code(data, kEvent) && !is_code(data, kStream))
        late::answer_to_kept(ip, [&](long request) { return fits_noted(ip, data, request); });
    }
  } catch (pyrt::Error&) {
    restore_timeout_keeping_error(udp, self);
    throw;
  }
  if (count > 0) {
    Ref n = pyrt::integer(count);
    log(PYRT_ID(warning), "RUZ-IP: clear buffer %s messages received from %s", n.get(), sources.get());
  }
  Ref normal = get(self, PYRT_ID(_timeout));
  pyrt::call_method(udp, PYRT_ID(settimeout), normal);
  return {};
}

}  // namespace

namespace eth {

// Shut down first: a read that another thread has under way wakes at once and finds the socket
// closed, where a close alone would leave it waiting out its time-out with the transport's lock.
// Errors of the shutdown, the close and the log line are dropped: the caller raises its interrupt.
bool close_socket_now(PyObject* self, double readers_wait) {
  KeepError keep;
  PyObject* udp = PyObject_GetAttr(self, PYRT_ID(_udp));
  if (!udp) {
    PyErr_Clear();
    return true;
  }
  Ref sock = Ref::steal(udp);
  if (sock.get() == Py_None) return true;
  try {
    pyrt::setattr(self, PYRT_ID(_udp), Py_None);
    keep_owed_answers(self, sock);
  } catch (pyrt::Error&) {
    PyErr_Clear();
  }
  Ref fd;
  try {
    fd = pyrt::call_method(sock, PYRT_ID(fileno));
  } catch (pyrt::Error&) {
    PyErr_Clear();
  }
  PyObject* how = nullptr;
  try {
    Ref socket_mod = glob("socket");
    how = PyObject_GetAttrString(socket_mod, "SHUT_RDWR");
  } catch (pyrt::Error&) {
    PyErr_Clear();
  }
  PyObject* r = how ? PyObject_CallMethodObjArgs(sock, PYRT_ID(shutdown), how, nullptr) : nullptr;
  Py_XDECREF(how);
  Py_XDECREF(r);
  PyErr_Clear();  // an unconnected socket answers ENOTCONN, and is shut down all the same
  try {
    close_descriptor(sock);
  } catch (pyrt::Error&) {
    PyErr_Clear();
  }
  // the port is free for a new base driver once the woken reads have returned; a second Ctrl-C
  // ends the wait (the caller raises the first)
  const double wait = readers_wait < 0 ? kReadersWait : readers_wait;
  bool reading = others_reading(sock);
  try {
    const auto gone = [&](double slice) { return pyrt::nap(slice), !(reading = others_reading(sock)); };
    if (reading && wait > 0) pyrt::sliced_wait(wait, gone, true);
  } catch (pyrt::Error&) {
    PyErr_Clear();
  }
  try {
    if (fd && host_set()) log(PYRT_ID(debug), "RUZ-IP: Closing UDP socket %s (close interrupted)", fd.get());
  } catch (pyrt::Error&) {
    PyErr_Clear();
  }
  return !reading;
}

}  // namespace eth

namespace {

KESTRINE_BODIES = {
    {"RuzIpBaseDriver.__init__", base_init,
     "RUZ-IP base driver.\n\nOption \"timeout\": communication time-out in seconds (default 2.0)."},
    {"RuzIpBaseDriver.refreshOptions", base_refresh_options},
    {"RuzIpBaseDriver.setTimeout", base_set_timeout},
    {"RuzIpBaseDriver.getMaster", base_get_master},
    {"RuzIpBaseDriver.close", base_close},
    {"RuzIpBaseDriver._clearBuffer", base_clear_buffer},
};

}  // namespace
}  // namespace kestrine
