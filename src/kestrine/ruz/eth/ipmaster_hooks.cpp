// The transport hooks of the RUZ Ethernet master driver: every RUZ exchange of the protocol layer
// goes to the base driver's shared UDP transport with this master's address put first, after the
// connection refresh; and the data storage transfer, which holds the shared communication lock for
// the whole transfer while event polling pauses.
#include "kestrine/ruz/eth/ipmaster_support.hpp"
#include "pyrt/site_cache.hpp"

namespace kestrine::ruz {
namespace {

Ref get(PyObject* o, PyObject* name) { return pyrt::getattr(o, name); }

// _processRUZ(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, zoru=None,
//             retPort=None, noLock=False)
PYRT_HOT Ref process_ruz(Args& a) {
  PyObject* self = a.self();
  PyObject* noLock = a[9];
  if (pyrt::truthy(noLock)) {
    // the caller holds the shared lock: the refresh must neither take it nor wait for it
    ipmaster::refresh_connection(self, true);
  } else {
    pyrt::site::call_method(PYRT_SITE(), self, PYRT_ID(_checkRefreshConnection));
  }
  // every exchange comes here: the types' answers memoised, the instance dicts read each time
  Ref base = pyrt::site::instance_attr(PYRT_SITE(), self, PYRT_ID(baseDrv));
  Ref address = pyrt::site::instance_attr(PYRT_SITE(), self, PYRT_ID(address));
  return pyrt::site::call_method(PYRT_SITE(), base, PYRT_ID(_processRUZ), address, a[1], a[2], a[3], a[4], a[5],
                                 a[6], a[7], a[8], noLock);
}

// _processRUZmsg(self, ret, confCode, retPort=None): always the form with the port split off.
Ref process_msg(Args& a) {
  Ref cls = g_module->global(PYRT_ID(RuzIpBaseDriver));
  return pyrt::call_method(cls, PYRT_ID(_processRUZmsg), a[1], a[2], Py_True);
}

Ref send_data(Args& a) {
  PyObject* self = a.self();
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref address = get(self, PYRT_ID(address));
  return pyrt::call_method(base, PYRT_ID(_sendRUZdata), address, a[1], a[2]);
}

// _recvRUZ(self, stat, readStream=False): the telegram of the transport's (telegram, source) pair,
// the form the protocol layer parses.
Ref recv(Args& a) {
  PyObject* self = a.self();
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref address = get(self, PYRT_ID(address));
  Ref ret = pyrt::call_method(base, PYRT_ID(_recvRUZ), address, a[1], a[2]);
  return pyrt::check(PySequence_GetItem(ret, 0));
}

Ref has_connection_error(Args& a) {
  PyObject* self = a.self();
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref address = get(self, PYRT_ID(address));
  return pyrt::call_method(base, PYRT_ID(hasConnectionError), address);
}

// _activatePorts(self, ports=None, options=None, noLock=False)
Ref activate_ports(Args& a) {
  Ref way = pyrt::str("auto");
  return pyrt::call_method(a.self(), PYRT_ID(_activatePortsEx), a[1], a[2], way, a[3]);
}

// _setDataStorageChunk(self, port, cnt, data, stat, zoru=None): only called inside the transfer's
// lock, so always the exchange without lock.
Ref set_chunk(Args& a) {
  PyObject* self = a.self();
  Ref telegram = pyrt::call_method(self, PYRT_ID(_genDataStorageChunk), a[1], a[2], a[3]);
  Ref ret = call_kw(self, PYRT_ID(_processRUZ), {telegram.get(), a[4]},
                    {{PYRT_ID(zoru), a[5]}, {PYRT_ID(noLock), Py_True}});
  return pyrt::check(PySequence_GetItem(ret, 0));
}

// Runs `step` with event polling paused; polling resumes whether the step returns or raises (an
// error of the resume then carries the step's error as its context).
template <class F>
void with_events_paused(PyObject* self, F&& step) {
  pyrt::call_method(self, PYRT_ID(disableEventChecking));
  try {
    step();
  } catch (pyrt::Error&) {
    Ref failure = mcore::fetch_exception();
    try {
      pyrt::call_method(self, PYRT_ID(enableEventChecking));
    } catch (pyrt::Error&) {
      Ref second = mcore::fetch_exception();
      Py_INCREF(failure.get());
      PyException_SetContext(second.get(), failure.get());
      pyrt::raise_object(second);
    }
    pyrt::raise_object(failure);
  }
  pyrt::call_method(self, PYRT_ID(enableEventChecking));
}

// getDataStorage(self, port, zoru=None)
Ref get_data_storage(Args& a) {
  PyObject* self = a.self();
  Ref result;
  {
    Ref lock = get(self, PYRT_ID(_commThreadLock));
    master_lock::Guard hold(lock);
    with_events_paused(self, [&] { result = pyrt::call_method(self, PYRT_ID(_readDataStorage), a[1], a[2]); });
  }
  // parsed outside the lock: the other masters need not wait for it
  Ref seq = pyrt::check(PySequence_Tuple(result));
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  if (n < 2) pyrt::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
  if (n > 2) pyrt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return pyrt::call_method(self, PYRT_ID(_processDataStorageData), PyTuple_GET_ITEM(seq.get(), 0),
                           PyTuple_GET_ITEM(seq.get(), 1));
}

// setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, zoru=None)
Ref set_data_storage(Args& a) {
  PyObject* self = a.self();
  // built before the lock: a refused image sends nothing and pauses nothing
  Ref image = pyrt::call_method(self, PYRT_ID(_genDataStorageData), a[2], a[3], a[4], a[5], a[6], a[7]);
  Ref lock = get(self, PYRT_ID(_commThreadLock));
  master_lock::Guard hold(lock);
  with_events_paused(self, [&] { pyrt::call_method(self, PYRT_ID(_writeDataStorage), a[1], image, a[8]); });
  return {};
}

KESTRINE_BODIES = {
    {"RuzIpMasterDriver._processRUZ", process_ruz},
    {"RuzIpMasterDriver._processRUZmsg", process_msg},
    {"RuzIpMasterDriver._sendRUZdata", send_data},
    {"RuzIpMasterDriver._recvRUZ", recv},
    {"RuzIpMasterDriver.hasConnectionError", has_connection_error},
    {"RuzIpMasterDriver._activatePorts", activate_ports},
    {"RuzIpMasterDriver._setDataStorageChunk", set_chunk},
    {"RuzIpMasterDriver.getDataStorage", get_data_storage},
    {"RuzIpMasterDriver.setDataStorage", set_data_storage},
};

}  // namespace
}  // namespace kestrine::ruz
