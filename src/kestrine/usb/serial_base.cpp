// SerialBaseDriver: the base driver of the masters reached as a USB virtual serial port. It keeps
// one active instance per concrete class, makes master drivers for port names, reads a master's
// identity through a master driver, and scans the machine's serial ports by USB vendor ID,
// product ID and serial number. The concrete classes add their USB IDs (RUZ and ifm).
#include "kestrine/framework/base_helpers.hpp"
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/usb/serial_port.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using mcore::raise_util;
using mcore::registry;

Ref get(PyObject* o, PyObject* name) { return pyrt::getattr(o, name); }

Ref sb_init(Args& a) {
  PyObject* self = a[0];
  pyrt::setattr(self, PYRT_ID(_active), Py_False);
  Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  Ref reg = registry();
  if (pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkBaseDriverActive), cls.get()))) {
    Ref name = pyrt::call_method(self, PYRT_ID(driverName));
    Ref text = pyrt::check(PyUnicode_FromFormat("%S already active.", name.get()));
    raise_util(PYRT_ID(DriverException), text);
  }
  pyrt::setattr(self, PYRT_ID(_version), Py_None);
  pyrt::setattr(self, PYRT_ID(_build), Py_None);
  pyrt::setattr(self, PYRT_ID(_datum), Py_None);
  // orders the close with the masters' connects and disconnects (framework/lifecycle.hpp)
  pyrt::setattr(self, PYRT_ID(_lifecycleLock), pyrt::call_method(global("threading"), PYRT_ID(Lock)));
  Ref base = global("DoriDeruRivido");
  Ref init = pyrt::getattr(base, PYRT_ID(__init__));
  pyrt::call(init, self, a[1], a[2]);
  return {};
}

Ref sb_get_master(Args& a) {
  PyObject* self = a[0];
  Ref address = pyrt::call_method(self, PYRT_ID(_targetToAddress), a[1]);
  Ref cls = pyrt::call_method(self, PYRT_ID(getMasterDriverType));
  return pyrt::call(cls, self, address.get(), a[2], a[3]);
}

Ref sb_get_master_info(Args& a) {
  Ref pair = pyrt::call_method(a[0], PYRT_ID(_getMasterInfo), a[1]);
  Ref zero = pyrt::integer(0);
  return pyrt::getitem(pair, zero);
}

// A registered master driver is reused (a disconnected one is connected just for the read);
// otherwise a new one reads the identity and stays registered, disconnected.
Ref sb_get_master_info_ex(Args& a) {
  PyObject *self = a[0], *address = a[1], *serialNumber = a[2], *special = a[3], *noLock = a[4];
  Ref opts = pyrt::dict();
  pyrt::setitem(opts, "serial", serialNumber);
  pyrt::setitem(opts, "special", special);
  Ref reg = registry();
  Ref drv, info;
  if (pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkMasterDriver), address))) {
    drv = pyrt::call_method(reg, PYRT_ID(getMasterDriver), address);
    if (!pyrt::truthy(pyrt::call_method(drv, PYRT_ID(connected)))) {
      Ref kw = pyrt::tuple(PYRT_ID(check));
      basedrv::call_method_kw(drv, PYRT_ID(connect), {opts.get(), Py_True}, kw.get());
      info = get(drv, PYRT_ID(_masterInfo));
      pyrt::call_method(drv, PYRT_ID(disconnect));
    } else {
      info = pyrt::call_method(drv, PYRT_ID(getUsbMasterInfo), serialNumber, special, noLock);
    }
  } else {
    drv = pyrt::call_method(self, PYRT_ID(getMaster), address, opts.get());
    info = get(drv, PYRT_ID(_masterInfo));
  }
  return pyrt::tuple(info, drv);
}

Ref item(PyObject* mapping, const char* key) {
  Ref k = pyrt::str(key);
  return pyrt::getitem(mapping, k);
}

bool has_key(PyObject* mapping, const char* key) {
  Ref k = pyrt::str(key);
  int r = PySequence_Contains(mapping, k);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

Ref lower(PyObject* text) { return pyrt::call_method(text, PYRT_ID(lower)); }

// The port scan. `noLock` true: the caller holds this base driver's lock already (a master's
// reconnect, which takes it before its own lock so that a scan and a reconnect never wait on each
// other) and the lock of the master it reconnects.
Ref sb_serial_masters(Args& a) {
  PyObject *self = a[0], *usbvid = a[1], *address = a[3], *match = a[4], *noLock = a[6];
  Ref usbpid = Ref::borrow(a[2]);
  Ref info = Ref::borrow(a[5]);
  const double t0 = usb::wall_time();

  Ref zero = pyrt::integer(0);
  Ref serial = zero;
  const bool filtered = pyrt::truthy(match);
  if (filtered) {
    Ref key = pyrt::str("serial");
    serial = pyrt::call_method(match, PYRT_ID(get), key.get(), zero.get());
  }
  if (filtered && pyrt::equal(usbpid, zero)) {
    Ref key = pyrt::str("usbpid");
    usbpid = pyrt::call_method(match, PYRT_ID(get), key.get(), zero.get());
  }
  const bool any_pid = pyrt::equal(usbpid, zero);
  const bool any_serial = pyrt::equal(serial, zero);
  const bool by_address = pyrt::truthy(address);
  Ref wanted = by_address ? lower(address) : Ref();

  std::optional<master_lock::Guard> hold;
  if (!pyrt::truthy(noLock)) hold.emplace(get(self, PYRT_ID(_threadLock)));

  Ref result = pyrt::list();
  Ref serial_mod = usb::serial_module();
  Ref tools = get(serial_mod, PYRT_ID(tools));
  Ref listing = get(tools, PYRT_ID(list_ports));
  // the masters this scan registers: a scan that fails takes them back (those listed before it stay)
  Ref made = pyrt::list();
  try {
    Ref ports = pyrt::call_method(listing, PYRT_ID(comports));
    Ref it = pyrt::check(PyObject_GetIter(ports));
    while (PyObject* raw = PyIter_Next(it)) {
      Ref port = Ref::steal(raw);
      Ref vid = get(port, PYRT_ID(vid));
      Ref pid = get(port, PYRT_ID(pid));
      Ref serialNumber = get(port, PYRT_ID(serial_number));
      if (!pyrt::equal(vid, usbvid)) continue;
      if (!any_pid && !pyrt::equal(usbpid, pid)) continue;
      if (!any_serial && !pyrt::equal(serial, serialNumber)) continue;
      Ref device = get(port, PYRT_ID(device));
      if (by_address && !pyrt::equal(lower(device), wanted)) continue;

      // a port without a manufacturer text reports none
      Ref manufacturer = get(port, PYRT_ID(manufacturer));
      manufacturer = manufacturer.get() == Py_None ? pyrt::str("") : pyrt::call_method(manufacturer, PYRT_ID(strip));
      Ref special = pyrt::dict();
      pyrt::setitem(special, "USB VID", vid);
      pyrt::setitem(special, "USB PID", pid);
      pyrt::setitem(special, "USB Manufacturer", manufacturer);

      Ref drv = pyrt::none();
      if (!by_address || !pyrt::truthy(info)) {
        const bool fresh = !pyrt::truthy(pyrt::call_method(registry(), PYRT_ID(checkMasterDriver), device.get()));
        Ref pair =
            pyrt::call_method(self, PYRT_ID(_getMasterInfo), device.get(), serialNumber.get(), special.get(), noLock);
        info = pyrt::check(PySequence_GetItem(pair, 0));
        drv = pyrt::check(PySequence_GetItem(pair, 1));
        if (fresh && drv.get() != Py_None) pyrt::append(made, drv);
      }

      Ref name = get(port, PYRT_ID(name));
      Ref vendorId, deviceId, vendor, productName, productCode, fwVersion;
      if (pyrt::truthy(info)) {
        const bool ids = has_key(info, "Vendor ID");
        vendorId = ids ? item(info, "Vendor ID") : vid;
        deviceId = ids ? item(info, "Device ID") : pid;
        vendor = item(info, "Vendor");
        productName = item(info, "Product Name");
        productCode = item(info, "Product Code");
        fwVersion = item(info, "Firmware Version");
      } else {
        vendorId = vid;
        deviceId = pid;
        vendor = manufacturer;
        productName = get(port, PYRT_ID(description));
        productCode = get(port, PYRT_ID(product));
        fwVersion = pyrt::none();
      }
      Ref gen = get(self, PYRT_ID(_genMasterBridge));
      Ref bridge = pyrt::call(gen, device.get(), Py_None, vendorId.get(), deviceId.get(), name.get(), vendor.get(),
                              productName.get(), productCode.get(), fwVersion.get(), serialNumber.get(), special.get(),
                              drv.get());
      pyrt::append(result, bridge);

      Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), device.get());
      Ref metric = get(stat, PYRT_ID(discoveryAllDuration));
      Ref dt = pyrt::floating(usb::wall_time() - t0);
      pyrt::call_method(metric, PYRT_ID(add), dt.get());
    }
    if (PyErr_Occurred()) throw pyrt::Error();
  } catch (pyrt::Error&) {
    // made without a connection, each has closed its port already: only its entry goes (by
    // identity); one connected or being connected meanwhile is another call's now
    usb::cleanup_and_rethrow([&] {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(made.get()); ++i) {
        PyObject* drv = PyList_GET_ITEM(made.get(), i);
        Ref connecting = pyrt::getattr_opt(drv, PYRT_ID(_connectLock));
        if (connecting && connecting.get() != Py_None && pyrt::truthy(pyrt::call_method(connecting, PYRT_ID(locked))))
          continue;
        if (!pyrt::truthy(pyrt::call_method(drv, PYRT_ID(connected)))) lifecycle::unlist(drv, false, Py_False);
      }
    });
  }
  hold.reset();

  if (by_address && PyList_GET_SIZE(result.get()) == 1) return Ref::borrow(PyList_GET_ITEM(result.get(), 0));
  return result;
}

// A serial port driver needs nothing installed beyond what the module imports.
Ref sb_exist(Args&) { return pyrt::tuple(Py_True); }

Ref sb_usb_to_name_code(Args& a) {
  PyObject *vid = a[0], *pid = a[1];
  struct Row {
    long vid, pid;
    const char *name, *code;
  };
  static const Row table[] = {
      {0x2630, 0x1060, "ifm IO-Link USB Master", "AL1060"},
      {0x2843, 0x0201, "Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB"},
      {0x2843, 0x0203, "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"},
  };
  for (const Row& r : table) {
    Ref v = pyrt::integer(r.vid), p = pyrt::integer(r.pid);
    if (pyrt::equal(vid, v) && pyrt::equal(pid, p)) return pyrt::tuple(pyrt::str(r.name), pyrt::str(r.code));
  }
  Ref base = global("DoriDeruRivido");
  Ref vendor = pyrt::call_method(base, PYRT_ID(_vidToStr), vid);
  Ref text = pyrt::check(PyUnicode_FromFormat("%S, pid %S", vendor.get(), pid));
  return pyrt::tuple(text, pyrt::str(""));
}

KESTRINE_BODIES = {
    {"SerialBaseDriver.__init__", sb_init},
    {"SerialBaseDriver.getDriverInfo", support::own_driver_info},
    {"SerialBaseDriver.getMaster", sb_get_master},
    {"SerialBaseDriver.getMasterInfo", sb_get_master_info},
    {"SerialBaseDriver._getMasterInfo", sb_get_master_info_ex},
    {"SerialBaseDriver._getSerialMasters", sb_serial_masters},
    {"SerialBaseDriver.exist", sb_exist},
    {"SerialBaseDriver._usbToNameCode", sb_usb_to_name_code},
};

}  // namespace
}  // namespace kestrine
