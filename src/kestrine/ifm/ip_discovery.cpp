// IfmIpBaseDriver.discover: ifm masters have no discovery telegram. A direct address is asked for
// its master information; a local network is scanned by MAC address (the lookups run in parallel
// threads) and only the addresses with ifm's MAC prefix are asked. A master counts as found when
// its information can be read.
#include "kestrine/framework/master_lock.hpp"
#include "kestrine/http_body.hpp"
#include "kestrine/ifm/ifm_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace ifm;

constexpr long kMaxScan = 512;  // addresses of a network that is still scanned (a /23)

// One item of the call: a direct address (text) or a host interface entry.
struct Item {
  Ref entry;
  bool direct;
};

bool retry_error_pending() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
  bool match = false;
  {
    Ref urllib3 = glob("urllib3");
    Ref exceptions = get(urllib3, PYRT_ID(exceptions));
    Ref retry_error = get(exceptions, PYRT_ID(MaxRetryError));
    match = type && PyErr_GivenExceptionMatches(type.get(), retry_error.get());
  }
  PyErr_Restore(type.release(), value.release(), trace.release());
  return match;
}

// getMasterInfo(address, None); a failure leaves no entry. A master that cannot be reached goes
// on the blacklist when there is one.
void read_info(PyObject* self, PyObject* address, PyObject* infos, PyObject* blacklist) {
  PyObject* r = PyObject_CallMethodObjArgs(self, PYRT_ID(getMasterInfo), address, Py_None, nullptr);
  if (r) {
    Ref info = Ref::steal(r);
    pyrt::setitem(infos, address, info);
    return;
  }
  if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
  const bool unreachable = retry_error_pending();
  PyErr_Clear();
  if (unreachable && blacklist) pyrt::append(blacklist, address);
}

// The IPv4 network of an interface entry, as the broadcast address of the entry is formed: the
// address, "/" and the netmask (a "/" in front unless it has one), host bits allowed.
Ref entry_network(PyObject* entry) {
  Ref addr_key = pyrt::str("addr"), mask_key = pyrt::str("netmask");
  Ref addr = pyrt::getitem(entry, addr_key);
  Ref mask = pyrt::getitem(entry, mask_key);
  if (pyrt::truthy(mask)) {
    Ref slash = pyrt::str("/");
    if (!pyrt::truthy(pyrt::call_method(mask, PYRT_ID(startswith), slash))) mask = pyrt::check(PyNumber_Add(slash, mask));
  }
  Ref text = pyrt::check(PyNumber_Add(addr, mask));
  Ref ipaddress = glob("ipaddress");
  Ref network_cls = get(ipaddress, PYRT_ID(IPv4Network));
  Ref kw = pyrt::tuple(PYRT_ID(strict));
  return pyrt::call_kw(network_cls, {text.get(), Py_False}, kw);
}

// One scan attempt of an interface entry; returns whether any MAC address was found.
bool scan(PyObject* self, PyObject* entry, PyObject* logger, PyObject* infos, PyObject* blacklist, Ref& brdcast) {
  Ref net = entry_network(entry);
  brdcast = get(net, PYRT_ID(broadcast_address));
  Ref count = get(net, PYRT_ID(num_addresses));
  const long n = PyLong_AsLong(count);
  if (n == -1 && PyErr_Occurred()) throw pyrt::Error();
  if (n > kMaxScan) {
    log(logger, PYRT_ID(debug), "ifm-IP %s: discard scanning (too much addresses: %s)", brdcast, count);
    return false;
  }
  log(logger, PYRT_ID(debug), "ifm-IP %s: scanning %s IPs", brdcast, count);
  Ref first = get(net, PYRT_ID(network_address));
  Ref offsets = pyrt::check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "ll", 1L, n - 1));
  Ref http_base = glob("HttpBaseDriver");
  Ref macs = pyrt::call_method(http_base, PYRT_ID(_checkMacs), first, offsets, blacklist);
  // a copy: a lookup that outlived its wait may still add to the scan's dict
  Ref pairs = pyrt::call_method(macs, PYRT_ID(items));
  Ref found = pyrt::check(PySequence_List(pairs));
  Ref prefix = pyrt::str("00:02:01:");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
    Ref pair = Ref::borrow(PyList_GET_ITEM(found.get(), i));
    Ref zero = pyrt::integer(0), one = pyrt::integer(1);
    Ref address = pyrt::getitem(pair, zero);
    Ref mac = pyrt::getitem(pair, one);
    if (!pyrt::truthy(pyrt::call_method(mac, PYRT_ID(startswith), prefix))) continue;
    read_info(self, address, infos, blacklist);
  }
  return PyList_GET_SIZE(found.get()) > 0;
}

Ref discover(Args& a) {
  PyObject *self = a.self(), *address = a[1];
  // a failed request counts as no master here: the refusal of a child must not be taken for one
  httpbody::refuse_inherited_pool(self);
  Ref items_src;
  if (!pyrt::truthy(address)) {
    items_src = get(self, PYRT_ID(_addresses));
  } else if (PyUnicode_Check(address)) {
    items_src = pyrt::list();
    pyrt::append(items_src, address);
  } else {
    items_src = Ref::borrow(address);
  }
  Ref logger = host_logger();
  Ref devs = pyrt::list();
  Ref blacklist = pyrt::list();
  Ref lock = get(self, PYRT_ID(_threadLock));
  Ref items = pyrt::check(PySequence_List(items_src));
  Ref retries_obj = get(self, PYRT_ID(_discoverRetries));
  const long retries = PyLong_AsLong(retries_obj);
  if (retries == -1 && PyErr_Occurred()) throw pyrt::Error();

  master_lock::Guard hold(lock);
  const double t0 = now();
  bool last_direct = false;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
    Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), k));
    const bool direct = PyUnicode_Check(item.get());
    last_direct = direct;
    Ref masters = pyrt::list();
    for (long retry = 0; retry < retries; ++retry) {
      Ref infos = pyrt::dict();
      bool sent = false;
      if (direct) {
        PyObject* r = PyObject_CallMethodObjArgs(self, PYRT_ID(getMasterInfo), item.get(), Py_None, nullptr);
        if (!r) {
          if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
          PyErr_Clear();
          break;  // asked once: no bridge, nothing logged
        }
        Ref info = Ref::steal(r);
        pyrt::setitem(infos, item, info);
        sent = true;
      } else {
        Ref brdcast;
        sent = scan(self, item, logger, infos, blacklist, brdcast);
      }
      if (!sent) break;
      Ref pairs = pyrt::call_method(infos, PYRT_ID(items));
      Ref entries = pyrt::check(PySequence_List(pairs));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        Ref pair = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
        Ref zero = pyrt::integer(0), one = pyrt::integer(1);
        Ref addr = pyrt::getitem(pair, zero);
        Ref info = pyrt::getitem(pair, one);
        Ref vendor = pyrt::getitem(info, pyrt::str("Vendor"));
        Ref product = pyrt::getitem(info, pyrt::str("Product Name"));
        Ref firmware = pyrt::getitem(info, pyrt::str("Firmware Version"));
        Ref serial = pyrt::getitem(info, pyrt::str("Serial Number"));
        Ref vid = pyrt::integer(310), did = pyrt::integer(0);
        Ref bridge = pyrt::call_method(self, PYRT_ID(_genMasterBridge), addr, Py_None, vid, did, Py_None, vendor,
                                       product, product, firmware, serial);
        log(logger, PYRT_ID(debug), "ifm-IP discover: %s, %s %s (%s), fw %s", addr, vendor, product, product,
            firmware);
        pyrt::append(masters, bridge);
        const double dt = now() - t0;
        Ref view = pyrt::call_method(self, PYRT_ID(_getStat), addr);
        Ref took = pyrt::floating(dt), repeats = pyrt::integer(retry);
        Ref duration = get(view, direct ? PYRT_ID(discoveryAddrDuration) : PYRT_ID(discoveryAllDuration));
        pyrt::call_method(duration, PYRT_ID(add), took);
        Ref attempts = get(view, direct ? PYRT_ID(discoveryAddrRepeats) : PYRT_ID(discoveryAllRepeats));
        pyrt::call_method(attempts, PYRT_ID(add), repeats);
        if (direct) break;
      }
      if (PyList_GET_SIZE(masters.get()) > 0) break;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(masters.get()); ++i) pyrt::append(devs, PyList_GET_ITEM(masters.get(), i));
  }
  if (PyList_GET_SIZE(items.get()) == 1 && PyList_GET_SIZE(devs.get()) == 1 && last_direct)
    return Ref::borrow(PyList_GET_ITEM(devs.get(), 0));
  return devs;
}

KESTRINE_BODIES = {
    {"IfmIpBaseDriver.discover", discover},
};

}  // namespace
}  // namespace kestrine
