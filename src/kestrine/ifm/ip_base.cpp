// IfmIpBaseDriver: the base driver of ifm masters on Ethernet and their HTTP transport. Every
// request of every ifm Ethernet master is one POST of the request text to the root of the
// master's web server through the one connection pool; the reply body goes back undecoded.
#include <string_view>

#include "kestrine/http_body.hpp"
#include "kestrine/ifm/ifm_support.hpp"
#include "kestrine/links.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace ifm;

// Longest reply body taken from a master; a longer one is refused, not buffered.
constexpr Py_ssize_t kMaxReply = Py_ssize_t{16} << 20;

Ref ip_init(Args& a) {
  PyObject *self = a.self(), *driverPaths = a[1];
  Ref options = a[2] == Py_None ? pyrt::dict() : Ref::borrow(a[2]);
  pyrt::setattr(self, PYRT_ID(_active), Py_False);
  Ref reg = registry();
  Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkBaseDriverActive), cls))) {
    Ref name = pyrt::call_method(self, PYRT_ID(driverName));
    raise_driver("%S already active.", name.get());
  }
  Ref http_base = glob("HttpBaseDriver");
  Ref init = get(http_base, PYRT_ID(__init__));
  Ref timeout = pyrt::floating(10.0);
  pyrt::call(init, self, driverPaths, options, timeout);
  pyrt::setattr(self, PYRT_ID(_version), pyrt::str("1.0.0"));
  pyrt::setattr(self, PYRT_ID(_build), pyrt::str("1000"));
  pyrt::setattr(self, PYRT_ID(_datum), pyrt::str("2025/01/15"));
  pyrt::setattr(self, PYRT_ID(_discoverRetries), pyrt::integer(3));
  // orders the close with the masters' connects and disconnects (framework/lifecycle.hpp)
  pyrt::setattr(self, PYRT_ID(_lifecycleLock), pyrt::call_method(glob("threading"), PYRT_ID(Lock)));
  pyrt::call_method(self, PYRT_ID(refreshOptions), options);
  Ref ten = pyrt::integer(10);
  pyrt::call_method(self, PYRT_ID(initHttp), ten);
  pyrt::call_method(reg, PYRT_ID(addBaseDriver), self);
  // Only a registered driver is active: the finaliser of one that was refused (or failed on the
  // way) must not close, and so unregister, the driver registered before it.
  pyrt::setattr(self, PYRT_ID(_active), Py_True);
  return {};
}

Ref ip_get_master(Args& a) {
  PyObject *self = a.self(), *target = a[1], *options = a[2], *connect = a[3];
  Ref base = glob("DoriDeruRivido");
  Ref address = pyrt::call_method(base, PYRT_ID(_targetToAddress), target);
  Ref merged = pyrt::call_method(self, PYRT_ID(getOptions), options);
  Ref cls = glob("IfmIpMasterDriver");
  return pyrt::call(cls, self, address, merged, connect);
}

Ref send_rcv_of(PyObject* self) { return get(self, PYRT_ID(_sendRcv)); }

Ref ip_get_master_info(Args& a) {
  PyObject *self = a.self(), *address = a[1], *stat = a[2], *noLock = a[3];
  Ref comm = glob("IfmCommDriver");
  Ref send = send_rcv_of(self);
  return pyrt::call_method(comm, PYRT_ID(_getMasterInfo), address, send, stat, noLock);
}

Ref ip_blink(Args& a) {
  PyObject *self = a.self(), *target = a[1];
  Ref base = glob("DoriDeruRivido");
  Ref address = pyrt::call_method(base, PYRT_ID(_targetToAddress), target);
  Ref master_port = pyrt::integer(-1);
  Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), address, master_port);
  Ref adr = pyrt::str("firmware/signal");
  pyrt::call_method(self, PYRT_ID(_getTlg), address, adr, stat);
  return {};
}

template <Lit Name>
Ref ip_forward(Args& a) {
  static PyObject* const name = pyrt::intern(Name.s);
  PyObject* self = a.self();
  Ref comm = glob("IfmCommDriver");
  Ref send = send_rcv_of(self);
  return pyrt::call_method(comm, name, a[1], send, a[2], a[3], a[4], a[5], a[6], a[7]);
}

Ref ip_get_tree(Args& a) {
  Ref adr = pyrt::str("gettree");
  return pyrt::call_method(a.self(), PYRT_ID(_getTlgData), a[1], adr, a[2], Py_None, a[3], a[4]);
}

// --- the HTTP transport ---------------------------------------------------------------------------

bool digits(std::string_view s, std::size_t max_len, unsigned long max_value) {
  if (s.empty() || s.size() > max_len) return false;
  if (s.size() > 1 && s[0] == '0') return false;  // no leading zeros: no octal reading anywhere
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  return v <= max_value;
}

// "a.b.c.d" or "a.b.c.d:port". The address becomes the host of the URL, so anything else (a
// name, a path, user info, a second host) must not get there.
bool ipv4_with_port(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = s.substr(colon + 1);
    if (!digits(port, 5, 65535) || port == "0") return false;
    s = s.substr(0, colon);
  }
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = s.find('.');
    const bool last = part == 3;
    if (last != (dot == std::string_view::npos)) return false;
    if (!digits(last ? s : s.substr(0, dot), 3, 255)) return false;
    if (!last) s = s.substr(dot + 1);
  }
  return true;
}

void check_address(PyObject* address) {
  if (!PyUnicode_Check(address))
    pyrt::raise(PyExc_TypeError, "master address must be str, not %.200s", pyrt::type_name(address));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(address, &n);
  if (!p) throw pyrt::Error();
  if (!ipv4_with_port(std::string_view(p, static_cast<std::size_t>(n))))
    pyrt::raise(PyExc_ValueError, "Invalid master address: %R (an IPv4 address, optionally with a port)", address);
}

using httpbody::Release;

// The body of a reply, at most kMaxReply bytes, complete within a few times the client's time-out
// from the start of the request: a reply dripped a byte at a time must not hold the caller for the
// time-out of every byte. The encoding is not undone: no compressed reply was asked for.
Ref read_body(PyObject* self, PyObject* response, PyObject* address, Release& release, double deadline,
              double timeout) {
  const httpbody::Body got = httpbody::read(response, kMaxReply, deadline, timeout, false);
  // an answer has come: the master is reachable, whatever it said
  Ref flags = get(self, PYRT_ID(_hasConnErr));
  pyrt::setitem(flags, address, Py_False);
  if (got.outcome == httpbody::Outcome::TooLarge)
    raise_driver("Failed to read request for %S: reply longer than %zd bytes", address, kMaxReply);
  if (got.outcome == httpbody::Outcome::Late) {
    Ref seconds = httpbody::seconds_text(httpbody::kDeadlineFactor * timeout);
    raise_driver("Failed to read request for %S: no complete reply within %S s", address, seconds.get());
  }
  // all of it has been read: the connection may serve the next request
  release.close = false;
  return got.bytes;
}

// The client's time-out of one read (the option "httpTimeout").
double read_timeout(PyObject* self) {
  Ref t = get(self, PYRT_ID(_httpTimeout));
  const double v = PyNumber_Check(t.get()) ? PyFloat_AsDouble(t.get()) : -1.0;
  if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
  return v > 0 ? v : 10.0;
}

// A master that cannot be reached: its flag is set, and the client's error goes on.
[[noreturn]] void reached_nobody(PyObject* self, PyObject* address) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
  Ref urllib3 = glob("urllib3");
  Ref exceptions = get(urllib3, PYRT_ID(exceptions));
  Ref retry_error = get(exceptions, PYRT_ID(MaxRetryError));
  if (type && PyErr_GivenExceptionMatches(type.get(), retry_error.get())) {
    Ref flags = get(self, PYRT_ID(_hasConnErr));
    pyrt::setitem(flags, address, Py_True);
  }
  PyErr_Restore(type.release(), value.release(), trace.release());
  throw pyrt::Error();
}

Ref ip_send_rcv(Args& a) {
  PyObject *self = a.self(), *address = a[1], *data = a[2];
  check_address(address);
  Ref pool = get(self, PYRT_ID(_http));
  links::refuse_inherited(pool);
  Ref url = pyrt::check(PyUnicode_FromFormat("http://%U", address));
  Ref method = pyrt::str("POST");
  // No redirects: a redirect would send the request (credentials included) to another host. The
  // client's retries never send a POST again once it may have reached the master: a write is
  // never made twice. The body is read as it came, under the cap.
  // A reply whose connection closes before its Content-Length is the client's error.
  Ref kw = pyrt::tuple(PYRT_ID(body), PYRT_ID(headers), PYRT_ID(redirect), PYRT_ID(retries), PYRT_ID(preload_content),
                       PYRT_ID(decode_content), PYRT_ID(enforce_content_length));
  Ref request = get(pool, PYRT_ID(request));
  Ref retries = httpbody::retries();
  PyObject* args[] = {nullptr,  method.get(), url.get(), data,    Py_None,
                      Py_False, retries.get(), Py_False, Py_False, Py_True};
  const double timeout = read_timeout(self);
  const double deadline = httpbody::now() + httpbody::kDeadlineFactor * timeout;
  // the head of the reply is bounded by the same deadline as its body
  httpbody::Deadline bounded(deadline, timeout, self);
  // one exchange: the reply's body read, and the reply let go
  auto exchange = [&]() -> Ref {
    PyObject* r = PyObject_Vectorcall(request, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw);
    if (!r) {
      bounded.raise_wait_error();
      // the client wraps a signal handler's error in its own: it goes on as itself
      if (pyrt::unwrap_handler_error()) throw pyrt::Error();
      if (httpbody::closed_under(bounded, self)) {
        Ref what = pyrt::check(PyUnicode_FromFormat("Failed to read request for %U", address));
        httpbody::raise_late_error(httpbody::closed_while_waiting_text(what));
      }
      if (httpbody::now() >= deadline && bounded.reached() && pyrt::ordinary_error_pending()) {
        // something came, too slowly: the master is reachable, as for a body that came too slowly
        // (noted with the client's error set aside: it is the late error's context)
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
        Ref flags = get(self, PYRT_ID(_hasConnErr));
        pyrt::setitem(flags, address, Py_False);
        PyErr_Restore(type.release(), value.release(), trace.release());
        Ref seconds = httpbody::seconds_text(httpbody::kDeadlineFactor * timeout);
        Ref text = pyrt::check(PyUnicode_FromFormat("Failed to read request for %U: no complete reply within %U s",
                                                    address, seconds.get()));
        httpbody::raise_late_error(text);
      }
      reached_nobody(self, address);
    }
    Ref response = Ref::steal(r);
    Release release{response.get()};
    Ref body;
    try {
      body = read_body(self, response, address, release, deadline, timeout);
    } catch (pyrt::Error&) {
      // the client wraps a signal handler's error in the body's read (a read time-out of its own)
      // as it does in the request: it goes on as itself
      pyrt::unwrap_handler_error();
      throw;
    }
    Ref status = get(response, PYRT_ID(status));
    Ref ok = pyrt::integer(200);
    if (!pyrt::equal(status, ok)) raise_driver("Failed to read request for %S: %S", address, status.get());
    return body;
  };
  try {
    return exchange();
  } catch (std::exception&) {
    // the slots of the connections it was handed are back, whatever holds its error
    bounded.give_back();
    throw;
  }
}

KESTRINE_BODIES = {
    {"IfmIpBaseDriver.__init__", ip_init},
    {"IfmIpBaseDriver.getMaster", ip_get_master},
    {"IfmIpBaseDriver.getMasterInfo", ip_get_master_info},
    {"IfmIpBaseDriver.discoveryBlink", ip_blink},
    {"IfmIpBaseDriver._getTlgValue", ip_forward<"_getTlgValue">},
    {"IfmIpBaseDriver._getTlgData", ip_forward<"_getTlgData">},
    {"IfmIpBaseDriver._getTlg", ip_forward<"_getTlg">},
    {"IfmIpBaseDriver._sendRcv", ip_send_rcv},
    {"IfmIpBaseDriver._getTree", ip_get_tree},
};

}  // namespace
}  // namespace kestrine
