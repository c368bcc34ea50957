// UsbSerial: the device driver of one port of a USB master (RUZ and ifm). It switches the port into
// the requested mode, learns the device's process data lengths and IDs from page 1, registers the
// port, and forwards every device request to its master with the device's own statistics. The bus
// (telegrams, the serial line's lock, retries) is the master driver's business.
#include "kestrine/framework/base_helpers.hpp"
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/ruz/usb/usb_link.hpp"
#include "kestrine/usb/serial_port.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using mcore::raise_util;
using mcore::registry;

Ref get(PyObject* o, PyObject* name) { return pyrt::getattr(o, name); }

Ref dev_init(Args& a) {
  PyObject* self = a[0];
  pyrt::setattr(self, PYRT_ID(_devIdent), Py_None);
  Ref base = global("Kestrine");
  pyrt::call(pyrt::getattr(base, PYRT_ID(__init__)), self, a[1], a[2], a[3]);
  return {};
}

bool is_connected(PyObject* self) {
  if (!pyrt::truthy(get(self, PYRT_ID(_connected)))) return false;
  Ref master = get(self, PYRT_ID(master));
  return get(master, PYRT_ID(handle)).get() != Py_None;
}

Ref dev_connected(Args& a) { return pyrt::boolean(is_connected(a[0])); }

// The port mode that "activatePorts" and "portMode" ask for; null when the port is left alone.
Ref requested_mode(PyObject* options) {
  Ref key = pyrt::str("activatePorts"), on = pyrt::str("on");
  Ref activate = pyrt::call_method(options, PYRT_ID(get), key.get(), on.get());
  // only the exact text "on" activates
  if (!PyUnicode_Check(activate.get()) || PyUnicode_Compare(activate.get(), on.get()) != 0) return {};
  Ref mkey = pyrt::str("portMode"), operate = pyrt::str("operate");
  Ref name = pyrt::call_method(options, PYRT_ID(get), mkey.get(), operate.get());
  Ref modes = pyrt::getattr(global("DavaVodoriDadizi"), PYRT_ID(Mode));
  return pyrt::call_method(modes, PYRT_ID(fromStr), name.get());
}

Ref dev_connect(Args& a) {
  PyObject *self = a[0], *zoru = a[2];
  Ref options = a[1] == Py_None ? pyrt::dict() : Ref::borrow(a[1]);
  Ref master = get(self, PYRT_ID(master));
  Ref port = get(self, PYRT_ID(port));
  // Every refusal comes before the first change: an event callback of this master (the requests
  // would wait for its own thread), a port mode that names none, and for a connected driver a mode
  // the master cannot set and what its release meets at the base driver's lifecycle lock and at
  // the master's lock (a callback of another master whose wait there closes a cycle).
  lifecycle::refuse_own_master(master);
  Ref mode = requested_mode(options);
  if (is_connected(self)) {
    if (mode) ruzusb::refuse_mode_before_release(master, mode.get());
    Ref base = get(master, PYRT_ID(baseDrv));
    lifecycle::pass_through(base);
    { master_lock::Guard probe(master_lock::thread_lock(master)); }
    // a reconnect releases the port as disconnect() does, with the caller's options
    pyrt::call_method(self, PYRT_ID(disconnect), options.get());
  }
  const double t = usb::wall_time();

  if (mode) {
    Ref current = pyrt::call_method(master, PYRT_ID(getPortMode), port.get());
    if (!pyrt::equal(current, mode)) {
      pyrt::call_method(master, PYRT_ID(setPortConfig), port.get(), mode.get());
      support::pause(0.1);
    }
  }

  Ref page = pyrt::call_method(master, PYRT_ID(readPage1), port.get(), zoru);
  Ref seq = pyrt::check(PySequence_Fast(page, "readPage1 must give (page 1, PD-in length, PD-out length)"));
  if (PySequence_Fast_GET_SIZE(seq.get()) != 3)
    pyrt::raise(PyExc_ValueError, "readPage1 must give (page 1, PD-in length, PD-out length)");
  PyObject* page1 = PySequence_Fast_GET_ITEM(seq.get(), 0);
  Ref vendor = pyrt::getitem(page1, pyrt::str("Vendor ID"));
  Ref device = pyrt::getitem(page1, pyrt::str("Device ID"));
  pyrt::setattr(self, PYRT_ID(pdInByteLength), PySequence_Fast_GET_ITEM(seq.get(), 1));
  pyrt::setattr(self, PYRT_ID(pdOutByteLength), PySequence_Fast_GET_ITEM(seq.get(), 2));
  pyrt::setattr(self, PYRT_ID(vendorId), vendor);
  pyrt::setattr(self, PYRT_ID(deviceId), device);
  Ref dt = pyrt::floating(usb::wall_time() - t);
  // The master may have disconnected meanwhile: then nothing is registered. The duration counts
  // once the registry took the port; a refusal at the master's lock takes the registration back.
  lifecycle::register_port(self, master, port, [&] {
    {
      master_lock::Guard hold(get(master, PYRT_ID(_threadLock)));
      Ref stat = get(self, PYRT_ID(stat));
      Ref metric = get(stat, PYRT_ID(drvConnectDuration));
      pyrt::call_method(metric, PYRT_ID(add), dt.get());
    }
    pyrt::setattr(self, PYRT_ID(_connectedzoru), zoru);
    pyrt::setattr(self, PYRT_ID(_connected), Py_True);
  });
  return pyrt::boolean(is_connected(self));
}

Ref dev_disconnect(Args& a) {
  PyObject *self = a[0], *options = a[1], *zoru = a[2];
  if (!is_connected(self)) return {};
  Ref master = get(self, PYRT_ID(master));
  Ref port = get(self, PYRT_ID(port));
  // a refusal of the release below comes before the port's stream is stopped
  Ref base = get(master, PYRT_ID(baseDrv));
  lifecycle::pass_through(base);
  pyrt::call_method(master, PYRT_ID(_disconnectDefault), port.get(), options, zoru);
  // Only this driver's own entry goes. One that went meanwhile (the master's forced disconnect
  // on another thread disconnected this driver) is nothing to refuse: the driver ends not
  // connected either way.
  lifecycle::unregister_port(self, master, port, /*lenient=*/true);
  return {};
}

[[noreturn]] void refuse(PyObject* exc_name) {
  Ref cls = mcore::util(exc_name);
  pyrt::raise_object(pyrt::call(cls));
}

Ref dev_read(Args& a) {
  PyObject* self = a[0];
  if (!is_connected(self)) refuse(PYRT_ID(NotConnectedException));
  Ref master = get(self, PYRT_ID(master));
  return pyrt::call_method(master, PYRT_ID(read), get(self, PYRT_ID(port)), a[1], a[2], get(self, PYRT_ID(stat)),
                           get(self, PYRT_ID(zoru)));
}

Ref dev_write(Args& a) {
  PyObject* self = a[0];
  if (!is_connected(self)) refuse(PYRT_ID(NotConnectedException));
  Ref master = get(self, PYRT_ID(master));
  return pyrt::call_method(master, PYRT_ID(write), get(self, PYRT_ID(port)), a[1], a[2], a[3],
                           get(self, PYRT_ID(stat)), get(self, PYRT_ID(zoru)));
}

// Whether the page-1 length allows the request. Before the first connect there are no lengths:
// the device has not been reached, which is what the refusal says then.
bool available(PyObject* self, PyObject* length_name) {
  Ref length = get(self, length_name);
  if (length.get() == Py_None) refuse(PYRT_ID(NotConnectedException));
  Ref zero = pyrt::integer(0);
  int r = PyObject_RichCompareBool(length, zero, Py_GT);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

[[noreturn]] void unavailable(const char* text) { raise_util(PYRT_ID(DriverException), pyrt::str(text).get()); }

Ref forward_pd(PyObject* self, PyObject* op, PyObject* pdOut) {
  Ref master = get(self, PYRT_ID(master));
  Ref port = get(self, PYRT_ID(port));
  Ref stat = get(self, PYRT_ID(stat));
  if (pdOut) return pyrt::call_method(master, op, port.get(), pdOut, stat.get());
  return pyrt::call_method(master, op, port.get(), stat.get());
}

Ref dev_read_pd(Args& a) {
  if (!available(a[0], PYRT_ID(pdInByteLength))) unavailable("Process data in is not available.");
  return forward_pd(a[0], PYRT_ID(readProcessData), nullptr);
}

Ref dev_get_write_pd(Args& a) {
  if (!available(a[0], PYRT_ID(pdOutByteLength))) unavailable("Process data out is not available.");
  return forward_pd(a[0], PYRT_ID(getWriteProcessData), nullptr);
}

Ref dev_write_pd(Args& a) {
  if (!available(a[0], PYRT_ID(pdOutByteLength))) unavailable("Process data out is not available.");
  return forward_pd(a[0], PYRT_ID(writeProcessData), a[1]);
}

Ref dev_transfer_pd(Args& a) {
  const bool in = available(a[0], PYRT_ID(pdInByteLength));
  const bool out = available(a[0], PYRT_ID(pdOutByteLength));
  if (!in || !out) unavailable("Process data in/out is not available.");
  return forward_pd(a[0], PYRT_ID(transferProcessData), a[1]);
}

Ref dev_repr(Args& a) {
  PyObject* self = a[0];
  using support::undef;
  Ref value;
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(isValid)))) {
    value = pyrt::str("invalid");
  } else {
    Ref master = get(self, PYRT_ID(master));
    Ref port = get(self, PYRT_ID(port));
    Ref info;
    try {
      info = pyrt::call_method(master, PYRT_ID(getMasterInfo));
    } catch (pyrt::Error&) {
      if (!pyrt::ordinary_error_pending()) throw;
      Ref exc = mcore::fetch_exception();
      info = mcore::describe(exc);
    }
    value = pyrt::dict();
    pyrt::setitem(value, "address", undef(get(master, PYRT_ID(address))));
    pyrt::setitem(value, "port", port);
    pyrt::setitem(value, "driverInfo", undef(pyrt::call_method(master, PYRT_ID(getDriverInfo))));
    pyrt::setitem(value, "masterInfo", undef(info));
    Ref modes = get(master, PYRT_ID(_portModes));
    pyrt::setitem(value, "mode", pyrt::to_str(pyrt::getitem(modes, port)));
    pyrt::setitem(value, "connected", pyrt::boolean(is_connected(self)));
    pyrt::setitem(value, "deviceInfo", undef(pyrt::call_method(master, PYRT_ID(getDeviceInfo), port.get())));
  }
  return basedrv::json_text("RuviDurira", value);
}

KESTRINE_BODIES = {
    {"UsbSerial.__init__", dev_init},
    {"UsbSerial.connected", dev_connected},
    {"UsbSerial.disconnect", dev_disconnect},
    {"UsbSerial.connect", dev_connect},
    {"UsbSerial.read", dev_read},
    {"UsbSerial.write", dev_write},
    {"UsbSerial.readProcessData", dev_read_pd},
    {"UsbSerial.getWriteProcessData", dev_get_write_pd},
    {"UsbSerial.writeProcessData", dev_write_pd},
    {"UsbSerial.transferProcessData", dev_transfer_pd},
    {"UsbSerial.__repr__", dev_repr},
};

}  // namespace
}  // namespace kestrine
