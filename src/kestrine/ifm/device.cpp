// IfmIp: the device driver of one port of an ifm Ethernet master. It exists only on a connected
// master, never touches the port mode, keeps page 1, refuses every request while it is not
// connected, and keeps the device identification for its text form.
#include "kestrine/framework/master_lock.hpp"
#include "kestrine/ifm/ifm_support.hpp"

#include "kestrine/framework/lifecycle.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace ifm;

// Asks the master through its own connected() method, a Python call that may itself raise; such an
// error goes on in place of MasterNotConnectedException.
void require_master(PyObject* master) {
  if (!pyrt::truthy(pyrt::call_method(master, PYRT_ID(connected)))) raise_plain(PYRT_ID(MasterNotConnectedException));
}

// Reads the _connected attribute directly rather than calling connected(). It is the flag
// dev_connect sets as it registers the port, and every data call below passes through here before
// it reaches the master.
void require_connected(PyObject* self) {
  if (!pyrt::truthy(get(self, PYRT_ID(_connected)))) raise_plain(PYRT_ID(NotConnectedException));
}

// The master is checked before anything is set, so a refused driver has no attribute from here.
// _devIdent is in place before the base initialiser runs, and None makes dev_repr fetch the
// identification on first use.
Ref dev_init(Args& a) {
  PyObject *self = a.self(), *master = a[1];
  require_master(master);
  pyrt::setattr(self, PYRT_ID(_devIdent), Py_None);
  Ref base = glob("Kestrine");
  pyrt::call(get(base, PYRT_ID(__init__)), self, master, a[2], a[3]);
  return {};
}

Ref dev_connected(Args& a) { return get(a.self(), PYRT_ID(_connected)); }

Ref dev_connect(Args& a) {
  PyObject *self = a.self(), *zoru = a[2];
  Ref master = get(self, PYRT_ID(master));
  require_master(master);
  // Taken before page 1 is read, so the duration recorded below covers that read, the registration
  // and the wait for the master's thread lock.
  const double t0 = now();
  Ref port = get(self, PYRT_ID(port));
  Ref own = get(self, PYRT_ID(zoru));
  Ref page = pyrt::call_method(master, PYRT_ID(readPage1), port, own);
  // all three or none
  Ref parts = pyrt::check(PySequence_Tuple(page));
  // The count is checked before the first setattr because PyTuple_GET_ITEM does no bounds check. A
  // reply of two values raises ValueError with "got 2", and _page1 and both lengths keep what they
  // held.
  if (PyTuple_GET_SIZE(parts.get()) != 3)
    pyrt::raise(PyExc_ValueError, "expected 3 values from readPage1, got %zd", PyTuple_GET_SIZE(parts.get()));
  // These are stored before the port is registered, so that once _connected turns true the process
  // data calls already find the lengths of this connection.
  pyrt::setattr(self, PYRT_ID(_page1), PyTuple_GET_ITEM(parts.get(), 0));
  pyrt::setattr(self, PYRT_ID(pdInByteLength), PyTuple_GET_ITEM(parts.get(), 1));
  pyrt::setattr(self, PYRT_ID(pdOutByteLength), PyTuple_GET_ITEM(parts.get(), 2));
  // the master may have disconnected meanwhile: then nothing is registered
  lifecycle::register_port(self, master, port, [&] {
    // _connectedzoru goes first: if setting it fails, _connected is not set, and code that sees
    // _connected true finds the value beside it.
    pyrt::setattr(self, PYRT_ID(_connectedzoru), zoru);
    pyrt::setattr(self, PYRT_ID(_connected), Py_True);
  });
  {
    Ref lock = get(master, PYRT_ID(_threadLock));
    master_lock::Guard hold(lock);
    Ref stat = get(self, PYRT_ID(stat));
    Ref dt = pyrt::floating(now() - t0);
    pyrt::call_method(get(stat, PYRT_ID(drvConnectDuration)), PYRT_ID(add), dt);
  }
  // Read again instead of returning True, so a disconnect that happened after the registration
  // shows in the result.
  return get(self, PYRT_ID(_connected));
}

// There is no connected check here: the call is passed to the master even for a driver that is not
// connected. The entry is removed only after the master's own disconnect has returned.
Ref dev_disconnect(Args& a) {
  PyObject *self = a.self(), *options = a[1], *zoru = a[2];
  Ref master = get(self, PYRT_ID(master));
  Ref port = get(self, PYRT_ID(port));
  pyrt::call_method(master, PYRT_ID(_disconnectDefault), port, options, zoru);
  // only this driver's own entry goes
  lifecycle::unregister_port(self, master, port);
  return {};
}

Ref dev_read(Args& a) {
  PyObject* self = a.self();
  require_connected(self);
  Ref master = get(self, PYRT_ID(master));
  return pyrt::call_method(master, PYRT_ID(read), get(self, PYRT_ID(port)), a[1], a[2], get(self, PYRT_ID(stat)),
                           get(self, PYRT_ID(zoru)));
}

Ref dev_write(Args& a) {
  PyObject* self = a.self();
  require_connected(self);
  Ref master = get(self, PYRT_ID(master));
  return pyrt::call_method(master, PYRT_ID(write), get(self, PYRT_ID(port)), a[1], a[2], a[3],
                           get(self, PYRT_ID(stat)), get(self, PYRT_ID(zoru)));
}

// The process data lengths that page 1 gave: a length of 0 or less means there is none.
bool missing(PyObject* self, PyObject* which) {
  Ref length = get(self, which);
  Ref zero = pyrt::integer(0);
  // The comparison is Python's, so 0 gives true and 2 gives false, while a value that cannot be
  // ordered against an int, such as None, raises TypeError instead of counting as missing. A
  // result of -1 means that an error is pending.
  const int r = PyObject_RichCompareBool(length, zero, Py_LE);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

// The master's method name is a template argument, so each instantiation interns its own name once
// and keeps it. A null pdOut selects the call without data; a Python None is not null and is
// passed on as data.
template <Lit Name>
Ref pd_forward(PyObject* self, PyObject* pdOut = nullptr) {
  static PyObject* const name = pyrt::intern(Name.s);
  Ref master = get(self, PYRT_ID(master));
  Ref port = get(self, PYRT_ID(port));
  Ref stat = get(self, PYRT_ID(stat));
  if (pdOut) return pyrt::call_method(master, name, port, pdOut, stat);
  return pyrt::call_method(master, name, port, stat);
}

Ref dev_read_pd(Args& a) {
  PyObject* self = a.self();
  require_connected(self);
  // Tested after the connected check, since the length is the one the last connect stored: an
  // unconnected driver reports that it is not connected, not that data is missing.
  if (missing(self, PYRT_ID(pdInByteLength))) raise_driver("Process data in is not available.");
  return pd_forward<"readProcessData">(self);
}

Ref dev_write_pd(Args& a) {
  PyObject* self = a.self();
  require_connected(self);
  if (missing(self, PYRT_ID(pdOutByteLength))) raise_driver("Process data out is not available.");
  return pd_forward<"writeProcessData">(self, a[1]);
}

Ref dev_transfer_pd(Args& a) {
  PyObject* self = a.self();
  require_connected(self);
  // One missing direction is enough to refuse: with 2 bytes in and 0 out, nothing is sent, and the
  // input has to be read with dev_read_pd.
  if (missing(self, PYRT_ID(pdInByteLength)) || missing(self, PYRT_ID(pdOutByteLength)))
    raise_driver("Process data in/out is not available.");
  return pd_forward<"transferProcessData">(self, a[1]);
}

Ref dev_get_write_pd(Args& a) {
  PyObject* self = a.self();
  require_connected(self);
  if (missing(self, PYRT_ID(pdOutByteLength))) raise_driver("Process data out is not available.");
  return pd_forward<"getWriteProcessData">(self);
}

// ifm masters offer no way to mark the output process data valid or invalid.
Ref dev_set_pd_valid(Args&) { raise_plain(PYRT_ID(NotSupportedError)); }

// Making the text can call the master for information not yet held, so it can take time, and an
// error from those calls reaches whoever asked for the text.
Ref dev_repr(Args& a) {
  PyObject* self = a.self();
  Ref value;
  if (pyrt::truthy(pyrt::call_method(self, PYRT_ID(isValid)))) {
    Ref master = get(self, PYRT_ID(master));
    Ref port = get(self, PYRT_ID(port));
    if (!pyrt::truthy(get(master, PYRT_ID(_masterInfo)))) pyrt::call_method(master, PYRT_ID(getMasterInfo));
    // A non-empty identification is reused by later calls; an empty one counts as not yet known
    // and is fetched again each time.
    if (!pyrt::truthy(get(self, PYRT_ID(_devIdent)))) {
      Ref ident = pyrt::call_method(master, PYRT_ID(getDeviceInfo), port);
      pyrt::setattr(self, PYRT_ID(_devIdent), ident);
    }
    using support::undef;
    Ref base = get(master, PYRT_ID(baseDrv));
    Ref modes = get(master, PYRT_ID(_portModes));
    value = pyrt::dict();
    pyrt::setitem(value, "address", get(master, PYRT_ID(address)));
    pyrt::setitem(value, "port", port);
    pyrt::setitem(value, "driverInfo", undef(pyrt::call_method(base, PYRT_ID(getDriverInfo))));
    pyrt::setitem(value, "masterInfo", undef(get(master, PYRT_ID(_masterInfo))));
    // The mode is looked up by this driver's port and stored as its text; a port without an entry
    // makes the whole call fail.
    pyrt::setitem(value, "mode", pyrt::to_str(pyrt::getitem(modes, port)));
    pyrt::setitem(value, "connected", pyrt::call_method(self, PYRT_ID(connected)));
    pyrt::setitem(value, "deviceInfo", undef(get(self, PYRT_ID(_devIdent))));
  } else {
    value = pyrt::str("invalid");
  }
  return basedrv::json_text("RuviDurira", value);
}

// Bodies take their arguments by position, from a[1] after self, so reordering the parameters of a
// method named here changes what its body reads.
KESTRINE_BODIES = {
    {"IfmIp.__init__", dev_init},
    {"IfmIp.connected", dev_connected},
    {"IfmIp.disconnect", dev_disconnect},
    {"IfmIp.connect", dev_connect},
    {"IfmIp.read", dev_read},
    {"IfmIp.write", dev_write},
    {"IfmIp.readProcessData", dev_read_pd},
    {"IfmIp.writeProcessData", dev_write_pd},
    {"IfmIp.transferProcessData", dev_transfer_pd},
    {"IfmIp.getWriteProcessData", dev_get_write_pd},
    {"IfmIp.setWriteProcessDataValid", dev_set_pd_valid},
    {"IfmIp.__repr__", dev_repr},
};

}  // namespace
}  // namespace kestrine
