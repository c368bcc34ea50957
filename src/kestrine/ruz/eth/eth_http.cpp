// HttpBaseDriver: what both Ethernet base drivers share: the HTTP pool, the per-master
// connection-error flags, the host interfaces that discovery works on, broadcast addresses and the
// parallel MAC look-up. psutil, getmac and urllib3 are the module's globals, read when used.
#include <utility>

#include "kestrine/framework/fork.hpp"
#include "kestrine/http_body.hpp"
#include "kestrine/ruz/eth/eth_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace eth;

// How long a MAC scan waits for all of its look-ups together.
constexpr double kMacScanSeconds = 10.0;

Ref http_init(Args& a) {
  PyObject* self = a.self();
  pyrt::setattr(self, PYRT_ID(_active), Py_False);
  pyrt::setattr(self, PYRT_ID(_http), Py_None);
  pyrt::setattr(self, PYRT_ID(_hasConnErr), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_version), Py_None);
  pyrt::setattr(self, PYRT_ID(_build), Py_None);
  pyrt::setattr(self, PYRT_ID(_datum), Py_None);
  pyrt::setattr(self, PYRT_ID(_httpTimeout), a[3]);
  pyrt::setattr(self, PYRT_ID(_addresses), pyrt::list());
  Ref base = glob("DoriDeruRivido");
  pyrt::call_method(base, PYRT_ID(__init__), self, a[1], a[2]);
  return {};
}

bool same_interfaces(PyObject* a, PyObject* b) { return pyrt::equal(a, b); }

void log_interfaces(PyObject* list, const char* fmt) {
  Ref lg = logger();
  Ref it = pyrt::check(PyObject_GetIter(list));
  Ref addr_key = pyrt::str("addr");
  Ref mask_key = pyrt::str("netmask");
  while (PyObject* item = PyIter_Next(it)) {
    Ref entry = Ref::steal(item);
    Ref addr = pyrt::getitem(entry, addr_key);
    Ref mask = pyrt::getitem(entry, mask_key);
    Ref addr_shown = printable(addr);
    Ref mask_shown = printable(mask);
    log_with(lg, PYRT_ID(debug), fmt, addr_shown.get(), mask_shown.get());
  }
  if (PyErr_Occurred()) throw pyrt::Error();
}

// The interface entries of the option "interfaces": a text is an address with the option
// "netmask", a mapping is copied with all its keys; every entry gets its computed broadcast.
Ref interfaces_from_option(PyObject* value, PyObject* netmask) {
  Ref items;
  if (PyList_Check(value) || PyTuple_Check(value)) {
    items = Ref::borrow(value);
  } else {
    items = pyrt::check(PyList_New(1));
    Py_INCREF(value);
    PyList_SET_ITEM(items.get(), 0, value);
  }
  Ref cls = glob("HttpBaseDriver");
  Ref addr_key = pyrt::str("addr");
  Ref mask_key = pyrt::str("netmask");
  Ref bc_key = pyrt::str("broadcast");
  Ref out = pyrt::list();
  Ref it = pyrt::check(PyObject_GetIter(items));
  while (PyObject* raw = PyIter_Next(it)) {
    Ref item = Ref::steal(raw);
    Ref entry = pyrt::dict();
    if (PyUnicode_Check(item.get())) {
      pyrt::setitem(entry, addr_key, item);
      pyrt::setitem(entry, mask_key, netmask);
    } else {
      pyrt::check(PyDict_Merge(entry, item, 1));
    }
    Ref addr = pyrt::getitem(entry, addr_key);
    Ref mask = pyrt::getitem(entry, mask_key);
    Ref bc = pyrt::call_method(cls, PYRT_ID(_getBroadcastIP), addr.get(), mask.get());
    pyrt::setitem(entry, bc_key, bc);
    pyrt::append(out, entry);
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return out;
}

// Reads key from the options mapping; an empty Ref when it is absent.
Ref option(PyObject* opts, const char* key) {
  Ref k = pyrt::str(key);
  if (!contains(opts, k)) return {};
  return pyrt::getitem(opts, k);
}

Ref http_refresh_options(Args& a) {
  PyObject* self = a.self();
  require_host();
  Ref lg = logger();
  Ref opts = a[1] == Py_None ? pyrt::dict() : Ref::borrow(a[1]);
  if (Ref v = option(opts, "httpTimeout")) pyrt::setattr(self, PYRT_ID(_httpTimeout), v);
  Ref itf = option(opts, "interfaces");
  Ref current = get(self, PYRT_ID(_addresses));
  Ref fresh;
  if (itf && pyrt::truthy(itf)) {
    Ref mask = option(opts, "netmask");
    if (!mask) mask = pyrt::str("/24");
    fresh = interfaces_from_option(itf, mask);
    if (!same_interfaces(fresh, current)) log_interfaces(fresh, "RUZ-IP: using host interface: %s, netmask %s");
  } else {
    Ref found = pyrt::call_method(self, PYRT_ID(exist));
    Ref zero = pyrt::integer(0);
    fresh = pyrt::getitem(found, zero);
    if (!pyrt::truthy(fresh)) {
      Ref text = pyrt::str("RUZ-IP: failed to get interfaces (not connected to network)");
      raise_driver(text);
    }
    if (!same_interfaces(fresh, current)) log_interfaces(fresh, "RUZ-IP: host interface found: %s, netmask %s");
  }
  pyrt::setattr(self, PYRT_ID(_addresses), fresh);
  return {};
}

// A driver a child inherited is the parent's: a pool made for it here would reach the parent's
// masters, so its web access is refused as a whole, before anything is made or sent.
Ref http_init_http(Args& a) {
  PyObject* self = a.self();
  fork::refuse_inherited(self);
  Ref pool = get(self, PYRT_ID(_http));
  if (pyrt::truthy(pool)) return {};
  Ref urllib3 = glob("urllib3");
  Ref manager = pyrt::getattr(urllib3, PYRT_ID(PoolManager));
  Ref timeout = get(self, PYRT_ID(_httpTimeout));
  Ref kw = pyrt::tuple(PYRT_ID(maxsize), PYRT_ID(timeout), PYRT_ID(block));
  pool = pyrt::call_kw(manager, {a[1], timeout.get(), Py_True}, kw);
  // the head of every reply shares its request's deadline with the body
  httpbody::bound_reads(pool);
  // a master's pool in use stays usable when the pool has more masters than it keeps
  httpbody::keep_pools_in_use(pool);
  httpbody::track_pool(pool);
  pyrt::setattr(self, PYRT_ID(_http), pool);
  return {};
}

Ref url(PyObject* addr) {
  Ref head = pyrt::str("http://");
  return pyrt::check(PyNumber_Add(head, addr));
}

// Most a page or reply of a master's web server may hold: its pages are a few kB, its data-point
// tree some hundred.
constexpr std::size_t kMaxPage = 4 * 1024 * 1024;

// The client's time-out of one read, which bounds the whole request a few times over.
double read_timeout(PyObject* self) {
  Ref t = get(self, PYRT_ID(_httpTimeout));
  const double v = PyNumber_Check(t.get()) ? PyFloat_AsDouble(t.get()) : -1.0;
  if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
  return v > 0 ? v : 5.0;
}

// The client's request. It wraps a signal handler's error in its own: that goes on as itself.
template <class... A>
Ref request(A&&... args) {
  try {
    return httpbody::request(std::forward<A>(args)...);
  } catch (pyrt::Error&) {
    pyrt::unwrap_handler_error();
    throw;
  }
}

Ref http_get(Args& a) {
  fork::refuse_inherited(a.self());
  Ref pool = get(a.self(), PYRT_ID(_http));
  Ref u = url(a[1]);
  Ref r = request(pool, "GET", u, nullptr, nullptr, kMaxPage, read_timeout(a.self()), a.self());
  return pyrt::getattr(r, PYRT_ID(data));
}

Ref http_post(Args& a) {
  fork::refuse_inherited(a.self());
  Ref pool = get(a.self(), PYRT_ID(_http));
  Ref u = url(a[1]);
  return request(pool, "POST", u, a[2], a[3], kMaxPage, read_timeout(a.self()), a.self());
}

Ref http_has_conn_error(Args& a) {
  Ref flags = get(a.self(), PYRT_ID(_hasConnErr));
  if (!pyrt::truthy(a[1])) return flags;
  Ref v = lookup(flags, a[1]);
  if (v.get() == Py_None) return pyrt::boolean(false);
  return v;
}

// --- host interfaces and addresses ------------------------------------------------------------------

Ref http_exist(Args&) {
  Ref psutil = glob("psutil");
  Ref socket = glob("socket");
  Ref inet = pyrt::getattr(socket, PYRT_ID(AF_INET));
  Ref cls = glob("HttpBaseDriver");
  Ref table = pyrt::call_method(psutil, PYRT_ID(net_if_addrs));
  Ref values = pyrt::call_method(table, PYRT_ID(values));
  Ref loopback = pyrt::str("127.0.0.1");
  Ref result = pyrt::list();
  Ref it = pyrt::check(PyObject_GetIter(values));
  while (PyObject* raw = PyIter_Next(it)) {
    Ref records = Ref::steal(raw);
    Ref rit = pyrt::check(PyObject_GetIter(records));
    while (PyObject* rec_raw = PyIter_Next(rit)) {
      Ref rec = Ref::steal(rec_raw);
      Ref family = get(rec, PYRT_ID(family));
      if (!pyrt::equal(family, inet)) continue;
      Ref addr = get(rec, PYRT_ID(address));
      if (pyrt::equal(addr, loopback)) continue;
      Ref mask = get(rec, PYRT_ID(netmask));
      Ref bc = get(rec, PYRT_ID(broadcast));
      if (!pyrt::truthy(bc)) bc = pyrt::call_method(cls, PYRT_ID(_getBroadcastIP), addr.get(), mask.get());
      Ref entry = pyrt::dict();
      pyrt::setitem(entry, "addr", addr);
      pyrt::setitem(entry, "netmask", mask);
      pyrt::setitem(entry, "broadcast", bc);
      pyrt::append(result, entry);
    }
    if (PyErr_Occurred()) throw pyrt::Error();
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return pyrt::tuple(result);
}

Ref http_broadcast_ip(Args& a) {
  Ref mask = Ref::borrow(a[1]);
  if (pyrt::truthy(mask)) {
    Ref zero = pyrt::integer(0);
    Ref head = pyrt::getitem(mask, zero);
    Ref slash = pyrt::str("/");
    if (!pyrt::equal(head, slash)) mask = pyrt::check(PyNumber_Add(slash, mask));
  }
  Ref text = pyrt::check(PyNumber_Add(a[0], mask));
  Ref ipaddress = glob("ipaddress");
  Ref network_cls = pyrt::getattr(ipaddress, PYRT_ID(IPv4Network));
  Ref kw = pyrt::tuple(PYRT_ID(strict));
  Ref net = pyrt::call_kw(network_cls, {text.get(), Py_False}, kw);
  Ref bc = get(net, PYRT_ID(broadcast_address));
  return pyrt::to_str(bc);
}

// Whether `addr` is an IPv4 address in dotted text.
bool ipv4_text(PyObject* addr) {
  if (!PyUnicode_Check(addr)) return false;
  Ref ipaddress = glob("ipaddress");
  Ref cls = pyrt::getattr(ipaddress, PYRT_ID(IPv4Address));
  PyObject* r = PyObject_CallOneArg(cls, addr);
  if (r) {
    Py_DECREF(r);
    return true;
  }
  if (!pyrt::clear_ordinary_error(PyExc_ValueError)) throw pyrt::Error();
  return false;
}

// One look-up; an error of the look-up only leaves the address out. The look-up may hand the
// address to system commands: only an IPv4 address text gets that far.
Ref http_mac_thread(Args& a) {
  if (!ipv4_text(a[0])) return {};
  Ref getmac = glob("getmac");
  Ref fn = pyrt::getattr(getmac, PYRT_ID(get_mac_address));
  Ref kw = pyrt::tuple(PYRT_ID(ip));
  PyObject* args[] = {nullptr, a[0]};
  PyObject* r = PyObject_Vectorcall(fn, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw);
  if (!r) {
    if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
    PyErr_Clear();
    return {};
  }
  Ref mac = Ref::steal(r);
  if (!pyrt::truthy(mac)) return {};
  Ref none_mac = pyrt::str("00:00:00:00:00:00");
  if (pyrt::equal(mac, none_mac)) return {};
  pyrt::setitem(a[1], a[0], mac);
  return {};
}

Ref http_check_macs(Args& a) {
  PyObject* ipaddr = a[0];
  PyObject* blacklist = a[2];
  {
    // anything else would give offsets that are no addresses (and a thread for each)
    Ref ipaddress = glob("ipaddress");
    Ref cls = pyrt::getattr(ipaddress, PYRT_ID(IPv4Address));
    if (!pyrt::is_instance(ipaddr, cls))
      pyrt::raise(PyExc_TypeError, "ipaddr must be an IPv4Address, not %.200s", pyrt::type_name(ipaddr));
  }
  const bool skip = pyrt::truthy(blacklist);
  Ref macs = pyrt::dict();
  Ref threads = pyrt::list();
  Ref threading = glob("threading");
  Ref thread_cls = pyrt::getattr(threading, PYRT_ID(Thread));
  Ref cls = glob("HttpBaseDriver");
  Ref worker = pyrt::getattr(cls, PYRT_ID(_macThreadId));
  Ref kw = pyrt::tuple(PYRT_ID(target), PYRT_ID(args));
  Ref it = pyrt::check(PyObject_GetIter(a[1]));
  while (PyObject* raw = PyIter_Next(it)) {
    Ref offset = Ref::steal(raw);
    Ref ip = pyrt::check(PyNumber_Add(ipaddr, offset));
    Ref addr = pyrt::to_str(ip);
    if (skip && contains(blacklist, addr)) continue;
    Ref args = pyrt::tuple(addr, macs);
    Ref t = pyrt::call_kw(thread_cls, {worker.get(), args.get()}, kw);
    pyrt::setattr(t, PYRT_ID(_started), support::new_event());  // start()'s wait, as a timer's
    pyrt::append(threads, t);
    pyrt::call_method(t, PYRT_ID(start));
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  // One deadline for the whole scan: the look-ups run side by side.
  const double deadline = now() + kMacScanSeconds;
  const Py_ssize_t n = PyList_GET_SIZE(threads.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    double left = deadline - now();
    Ref wait = pyrt::floating(left > 0 ? left : 0.0);
    Ref t = Ref::borrow(PyList_GET_ITEM(threads.get(), i));
    pyrt::call_method(t, PYRT_ID(join), wait);
  }
  // A look-up that is still running writes into the scan's own map, not into the caller's.
  return pyrt::check(PyDict_Copy(macs));
}

KESTRINE_BODIES = {
    {"HttpBaseDriver.__init__", http_init},
    {"HttpBaseDriver.refreshOptions", http_refresh_options},
    {"HttpBaseDriver.initHttp", http_init_http},
    {"HttpBaseDriver.getHttp", http_get},
    {"HttpBaseDriver.postHttp", http_post},
    {"HttpBaseDriver.getDriverInfo", support::own_driver_info},
    {"HttpBaseDriver.hasConnectionError", http_has_conn_error},
    {"HttpBaseDriver.exist", http_exist},
    {"HttpBaseDriver._getBroadcastIP", http_broadcast_ip},
    {"HttpBaseDriver._macThreadId", http_mac_thread},
    {"HttpBaseDriver._checkMacs", http_check_macs},
    {"RuzIpBaseDriver.hasConnectionError", http_has_conn_error},
};

}  // namespace
}  // namespace kestrine
