// RuzUsbSerialMasterDriver: the master driver of RUZ-protocol masters on a USB serial port. It
// joins the serial port's life (UsbSerialMasterDriver), the RUZ telegram set (RuzMasterDriver) and
// the event buffers (RuzCommDriver), and adds what differs on USB: port configurations the master
// cannot do are refused and the result is read back, events come from its own buffers, data
// storage chooses the image layout by firmware, the stream stops with its own telegram.
#include <cstdio>

#include "kestrine/framework/base_helpers.hpp"
#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/ruz/usb/usb_link.hpp"

namespace kestrine {
namespace {

// What _removeEventOrder raises when no event waits (for the port).
PyObject* no_order() {
  static pyrt::Cache classes;
  return classes.get([] { return pyrt::tuple(PyExc_ValueError, PyExc_IndexError); });
}

using pyrt::Args;
using pyrt::Ref;
using mcore::raise_util;
using mcore::registry;

Ref get(PyObject* o, PyObject* name) { return pyrt::getattr(o, name); }

Ref cls_attr(const char* cls, PyObject* name) {
  Ref c = global(cls);
  return pyrt::getattr(c, name);
}

// DavaVodoriDadizi.<Enum>.<name>
Ref member(PyObject* enum_name, PyObject* name) {
  Ref e = cls_attr("DavaVodoriDadizi", enum_name);
  return pyrt::getattr(e, name);
}

[[noreturn]] void raise_text(PyObject* exc_name, Ref text) { raise_util(exc_name, text); }

// --- construction ---------------------------------------------------------------------------------

Ref m_init(Args& a) {
  PyObject *self = a[0], *baseDrv = a[1], *address = a[2], *options = a[3], *connect = a[4];
  pyrt::setattr(self, PYRT_ID(nextdata), pyrt::check(PyBytes_FromStringAndSize("", 0)));
  // the link's mark (framework/late_answers.hpp): the time a request was written while its answer
  // is owed, True while the link is in doubt (a telegram failed a check), else False
  pyrt::setattr(self, PYRT_ID(_linkOutOfStep), Py_False);
  pyrt::setattr(self, PYRT_ID(_linkRequest), Py_None);
  pyrt::setattr(self, PYRT_ID(_linkStopDeadline), Py_None);
  // True from the link's warning that it dropped bytes out of step until a telegram is read whole
  // again: the drops of one such time share that warning (the stream's reads and every wait before
  // a request of this master, whatever thread runs them; a connect's first answer ends it)
  pyrt::setattr(self, PYRT_ID(_linkDropWarned), Py_False);
  pyrt::call(cls_attr("UsbSerialMasterDriver", PYRT_ID(__init__)), self, baseDrv, address, options, connect);
  pyrt::call(cls_attr("RuzCommDriver", PYRT_ID(__init__)), self);
  pyrt::setattr(self, PYRT_ID(eventOrder), pyrt::call(global("deque")));
  Ref zero = pyrt::integer(0);
  pyrt::call(cls_attr("RuzMasterDriver", PYRT_ID(__init__)), self, baseDrv, address, options, connect, zero.get());
  Ref commands = cls_attr("RuzUsbSerialMasterDriver", PYRT_ID(RuzUsbMasterCommands));
  pyrt::setattr(self, PYRT_ID(commands), pyrt::call(commands, self));

  // Made without a connection, the master is still looked at once (identity, port count). When
  // that fails, its own error is what the caller sees: the connect has released the port and
  // undone its registration already.
  const bool stay = pyrt::truthy(connect);
  pyrt::call_method(self, PYRT_ID(connect), options, stay ? Py_False : Py_True);
  if (!stay) pyrt::call_method(self, PYRT_ID(disconnect), options);
  lifecycle::register_master(self, address);
  return {};
}

// --- port configuration ---------------------------------------------------------------------------

Ref name_of(PyObject* value) {
  Ref n = pyrt::getattr_opt(value, PYRT_ID(name));
  return n ? n : pyrt::to_str(value);
}

// The port modes this master cannot set.
void refuse_mode(PyObject* pinCQ) {
  if (pinCQ == Py_None) return;
  for (PyObject* name : {PYRT_ID(OPERATE_FALLBACK), PYRT_ID(PREOPERATE_FALLBACK), PYRT_ID(FALLBACK)}) {
    Ref mode = member(PYRT_ID(Mode), name);
    if (pyrt::equal(pinCQ, mode)) {
      Ref text = pyrt::check(PyUnicode_FromFormat("Setting mode \"%U\" not supported by this master.", name));
      raise_text(PYRT_ID(NotSupportedError), text);
    }
  }
}

Ref m_set_port_config(Args& a) {
  PyObject *self = a[0], *port = a[1], *pinCQ = a[2], *dsCfg = a[6], *noLock = a[12];
  Ref pinDIO = Ref::borrow(a[3]);
  Ref disabled_dio = member(PYRT_ID(DioMode), PYRT_ID(DISABLED));
  if (pinDIO.get() == Py_None) pinDIO = disabled_dio;
  refuse_mode(pinCQ);
  if (!pyrt::equal(pinDIO, disabled_dio))
    raise_text(PYRT_ID(NotSupportedError), pyrt::str("Setting DIO mode not supported by this master."));
  if (dsCfg != Py_None && !pyrt::equal(dsCfg, member(PYRT_ID(DataStorageCfg), PYRT_ID(DISABLED))) &&
      !pyrt::equal(dsCfg, member(PYRT_ID(DataStorageCfg), PYRT_ID(ENABLED)))) {
    Ref name = name_of(dsCfg);
    Ref text = pyrt::check(PyUnicode_FromFormat("Setting data storage config \"%S\" not supported by this master.", name.get()));
    raise_text(PYRT_ID(NotSupportedError), text);
  }

  Ref base_set = cls_attr("RuzMasterDriver", PYRT_ID(setPortConfig));
  pyrt::call_kw(base_set, {self, port, pinCQ, pinDIO.get(), a[4], a[5], dsCfg, a[7], a[8], a[9], a[10], a[11], noLock},
                nullptr);
  support::pause(0.25);
  if (pinCQ != Py_None) {
    Ref current = pyrt::call_method(self, PYRT_ID(getPortMode), port, noLock);
    if (!pyrt::equal(current, pinCQ)) {
      Ref cur = pyrt::to_str(current), want = pyrt::to_str(pinCQ);
      Ref text = pyrt::check(PyUnicode_FromFormat("Could not set mode %U to %U", cur.get(), want.get()));
      raise_text(PYRT_ID(DriverException), text);
    }
  }
  return {};
}

Ref m_activate_ports(Args& a) {
  Ref dflt = pyrt::str("auto");
  return pyrt::call_method(a[0], PYRT_ID(_activatePortsEx), a[1], a[2], dflt.get(), a[3]);
}

// --- events -----------------------------------------------------------------------------------

Ref m_read_event(Args& a) {
  PyObject *self = a[0], *port = a[1];
  pyrt::call_method(self, PYRT_ID(_checkUpdateEvents));
  master_lock::Guard hold(get(self, PYRT_ID(_threadLock)));
  Ref which;
  try {
    which = pyrt::call_method(self, PYRT_ID(_removeEventOrder), port);
  } catch (pyrt::Error&) {
    // no event waits (for this port)
    if (!pyrt::clear_ordinary_error(no_order())) throw;
    return pyrt::tuple(Py_None, Py_None);
  }
  Ref events = get(self, PYRT_ID(events));
  Ref queue = pyrt::call_method(events, PYRT_ID(get), which.get());
  if (!pyrt::truthy(queue)) return pyrt::tuple(Py_None, Py_None);
  Ref event = pyrt::call_method(queue, PYRT_ID(popleft));
  return pyrt::tuple(which, event);
}

Ref m_event_available(Args& a) {
  PyObject *self = a[0], *port = a[1];
  pyrt::call_method(self, PYRT_ID(_checkUpdateEvents));
  master_lock::Guard hold(get(self, PYRT_ID(_threadLock)));
  Ref events = get(self, PYRT_ID(events));
  if (port != Py_None) return pyrt::boolean(pyrt::truthy(pyrt::call_method(events, PYRT_ID(get), port)));
  const long long n = pyrt::to_long(get(self, PYRT_ID(numPorts)));
  Ref out = pyrt::list();
  for (long long i = 0; i < n; ++i) {
    Ref p = pyrt::integer(i);
    pyrt::append(out, pyrt::boolean(pyrt::truthy(pyrt::call_method(events, PYRT_ID(get), p.get()))));
  }
  return out;
}

Ref m_event_def(Args&) { return cls_attr("RuzIpBaseDriver", PYRT_ID(_masterEvents)); }

Ref m_is_master_event(Args& a) {
  return pyrt::call_method(global("RuzIpBaseDriver"), PYRT_ID(isMasterEventCode), a[1]);
}

Ref m_master_event_name(Args& a) {
  return pyrt::call_method(global("RuzIpBaseDriver"), PYRT_ID(getMasterEventName), a[1], a[2]);
}

Ref flag_of(PyObject* self, PyObject* table, PyObject* port, PyObject* dflt) {
  Ref d = get(self, table);
  return pyrt::call_method(d, PYRT_ID(get), port, dflt);
}

Ref m_lost_device(Args& a) { return flag_of(a[0], PYRT_ID(_lostDevice), a[1], Py_False); }
Ref m_wrong_device(Args& a) { return flag_of(a[0], PYRT_ID(_wrongDevice), a[1], Py_None); }
Ref m_conn_error(Args& a) { return get(a[0], PYRT_ID(_hasConnErr)); }

// --- master information -------------------------------------------------------------------------

Ref m_master_info(Args& a) {
  PyObject *self = a[0], *noLock = a[1];
  if (!pyrt::truthy(get(self, PYRT_ID(handle)))) return {};
  Ref request = pyrt::str("0500026700");
  Ref minus_one = pyrt::integer(-1);
  Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), minus_one.get());
  Ref kw = pyrt::tuple(PYRT_ID(retPort), PYRT_ID(noLock));
  Ref result = basedrv::call_method_kw(self, PYRT_ID(_processRUZ), {request.get(), stat.get(), Py_True, noLock}, kw.get());
  Ref data = pyrt::check(PySequence_GetItem(result, 0));
  Ref address = get(self, PYRT_ID(address));
  return pyrt::call_method(global("RuzIpBaseDriver"), PYRT_ID(_getMasterInfo), data.get(), address.get());
}

// --- data storage ---------------------------------------------------------------------------------

// The V3 image layout came with firmware 3.
bool image_v3(PyObject* self) {
  if (get(self, PYRT_ID(handle)).get() == Py_None) {
    Ref cls = mcore::util(PYRT_ID(MasterNotConnectedException));
    pyrt::raise_object(pyrt::call(cls));
  }
  Ref info = pyrt::call_method(self, PYRT_ID(getMasterInfo));
  if (info.get() == Py_None) pyrt::raise_object(pyrt::call(mcore::util(PYRT_ID(MasterNotConnectedException))));
  Ref fw = pyrt::to_str(pyrt::getitem(info, pyrt::str("Firmware Version")));
  Ref prefix = pyrt::str("3.");
  return pyrt::truthy(pyrt::call_method(fw, PYRT_ID(startswith), prefix.get()));
}

// Runs `transfer` under the master's lock with the event poll off, and turns the poll back on
// whatever happens.
template <class F>
Ref without_event_poll(PyObject* self, F&& transfer) {
  master_lock::Guard hold(get(self, PYRT_ID(_threadLock)));
  pyrt::call_method(self, PYRT_ID(disableEventChecking));
  Ref result;
  try {
    result = transfer();
  } catch (pyrt::Error&) {
    usb::cleanup_and_rethrow([&] { pyrt::call_method(self, PYRT_ID(enableEventChecking)); });
  }
  pyrt::call_method(self, PYRT_ID(enableEventChecking));
  return result;
}

Ref m_get_data_storage(Args& a) {
  PyObject *self = a[0], *port = a[1], *zoru = a[2];
  const bool v3 = image_v3(self);
  Ref read = without_event_poll(self, [&] { return pyrt::call_method(self, PYRT_ID(_readDataStorage), port, zoru); });
  Ref n = pyrt::check(PySequence_GetItem(read, 0));
  Ref chunks = pyrt::check(PySequence_GetItem(read, 1));
  return pyrt::call_method(self, PYRT_ID(_processDataStorageData), n.get(), chunks.get(), pyrt::boolean(v3).get());
}

Ref m_set_data_storage(Args& a) {
  PyObject *self = a[0], *port = a[1], *zoru = a[8];
  const bool v3 = image_v3(self);
  Ref flag = pyrt::boolean(v3);
  Ref image = pyrt::call_method(self, PYRT_ID(_genDataStorageData), a[2], a[3], a[4], a[5], a[6], a[7], flag.get());
  without_event_poll(self, [&] { return pyrt::call_method(self, PYRT_ID(_writeDataStorage), port, image.get(), zoru); });
  return {};
}

// Only the last chunk waits for the master's confirmation; the others go out back to back.
Ref m_set_chunk(Args& a) {
  PyObject *self = a[0], *port = a[1], *cnt = a[2], *data = a[3], *stat = a[4], *zoru = a[5];
  Ref telegram = pyrt::call_method(self, PYRT_ID(_genDataStorageChunk), port, cnt, data);
  if (pyrt::to_long(cnt) & 0x80) {
    Ref kw = pyrt::tuple(PYRT_ID(zoru), PYRT_ID(retPort), PYRT_ID(noLock));
    Ref result = basedrv::call_method_kw(self, PYRT_ID(_processRUZ), {telegram.get(), stat, zoru, Py_True, Py_True},
                                         kw.get());
    return pyrt::check(PySequence_GetItem(result, 0));
  }
  Ref bytes = ruzusb::request_bytes(telegram);
  pyrt::call_method(self, PYRT_ID(_sendRUZdata), bytes.get());
  return {};
}

// --- streaming --------------------------------------------------------------------------------

Ref m_stream_stop(Args& a) {
  PyObject* self = a[0];
  Ref port = get(self, PYRT_ID(_pdPort));
  const long long p = pyrt::to_long(port);
  // the port travels as one byte
  if (p < 0 || p > 255) pyrt::raise(PyExc_ValueError, "port out of range: %lld", p);
  char text[16];
  std::snprintf(text, sizeof text, "0500021f%02llX", p);
  Ref request = pyrt::str(text);
  try {
    pyrt::call_method(self, PYRT_ID(_sendRUZdata), request.get());
    ruzusb::stop_sent(self);
  }
  catch (pyrt::Error&) {
    // A port that is gone (unplugged, closed) streams no more: there is nothing to stop, and a stop
    // that failed on it must not keep the stream's local state for a retry that cannot succeed.
    if (!pyrt::ordinary_error_pending()) throw;
    Ref exc = mcore::fetch_exception();
    Ref port_error = usb::serial_attr(PYRT_ID(SerialException));
    Ref not_connected = mcore::util(PYRT_ID(MasterNotConnectedException));
    if (!pyrt::is_instance(exc, port_error) && !pyrt::is_instance(exc, not_connected)) pyrt::raise_object(exc);
    if (usb::host().get() == Py_None) return {};
    Ref logger = usb::host_logger();
    Ref fmt = pyrt::str("RUZ-USB %s: stream stop not sent: %s");
    Ref address = get(self, PYRT_ID(address));
    Ref what = mcore::describe(exc);
    pyrt::call_method(logger, PYRT_ID(warning), fmt.get(), address.get(), what.get());
  }
  return {};
}

Ref m_clear_stream_buffer(Args& a) {
  Ref queue_mod = global("queue");
  // a C-level queue: a Ctrl-C in a put or take (a host reading the stream on its main thread, a
  // close) cannot leave a lock of it taken, as queue.Queue's Python-level `with` can, after which
  // every later put and take of the stream waits for good
  pyrt::setattr(a[0], PYRT_ID(_pdStreamBuffer), pyrt::call_method(queue_mod, PYRT_ID(SimpleQueue)));
  return {};
}

Ref m_stream_buffer(Args& a) { return get(a[0], PYRT_ID(_pdStreamBuffer)); }

// --- text form --------------------------------------------------------------------------------

Ref m_repr(Args& a) {
  PyObject* self = a[0];
  using support::undef;
  Ref value;
  if (!pyrt::truthy(pyrt::call_method(self, PYRT_ID(isValid)))) {
    value = pyrt::str("invalid");
  } else {
    Ref info;
    try {
      info = pyrt::call_method(self, PYRT_ID(getMasterInfo));
    } catch (pyrt::Error&) {
      if (!pyrt::ordinary_error_pending()) throw;
      Ref exc = mcore::fetch_exception();
      info = mcore::describe(exc);
    }
    Ref modes = basedrv::mode_texts(get(self, PYRT_ID(_portModes)));
    value = pyrt::dict();
    Ref address = get(self, PYRT_ID(address));
    pyrt::setitem(value, "address", undef(address));
    pyrt::setitem(value, "driverInfo", undef(pyrt::call_method(self, PYRT_ID(getDriverInfo))));
    pyrt::setitem(value, "masterInfo", undef(info));
    pyrt::setitem(value, "portInfo", undef(modes));
    pyrt::setitem(value, "connected", pyrt::call_method(self, PYRT_ID(connected)));
  }
  return basedrv::json_text("DavaVodoriDadizi", value);
}

// --- commands ---------------------------------------------------------------------------------

Ref c_init(Args& a) {
  Ref base = cls_attr("DavaVodoriDadizi", PYRT_ID(BaseCommands));
  pyrt::call(pyrt::getattr(base, PYRT_ID(__init__)), a[0], a[1]);
  return {};
}

Ref c_transparent(Args&) {
  raise_text(PYRT_ID(DriverException), pyrt::str("Transparent-Mode yet not supported."));
}

constexpr const char* kTransparentDoc =
    "Activates the transparent mode. (Not supported yet.)\n"
    "\n"
    "In transparent mode the master hands its virtual serial port over to another program once the\n"
    "starting sequence has been sent: the master and its active devices are disconnected, and no\n"
    "further operation is possible on this driver.";

KESTRINE_BODIES = {
    {"RuzUsbSerialMasterDriver.__init__", m_init},
    {"RuzUsbSerialMasterDriver.setPortConfig", m_set_port_config},
    {"RuzUsbSerialMasterDriver.readEvent", m_read_event},
    {"RuzUsbSerialMasterDriver.getStatusEventAvailable", m_event_available},
    {"RuzUsbSerialMasterDriver.getMasterInfo", m_master_info},
    {"RuzUsbSerialMasterDriver.getDataStorage", m_get_data_storage},
    {"RuzUsbSerialMasterDriver.setDataStorage", m_set_data_storage},
    {"RuzUsbSerialMasterDriver.getMasterEventDef", m_event_def},
    {"RuzUsbSerialMasterDriver.isMasterEventCode", m_is_master_event},
    {"RuzUsbSerialMasterDriver.getMasterEventName", m_master_event_name},
    {"RuzUsbSerialMasterDriver.getLostDeviceInfo", m_lost_device},
    {"RuzUsbSerialMasterDriver.hasConnectionError", m_conn_error},
    {"RuzUsbSerialMasterDriver.streamProcessDataStopCmd", m_stream_stop},
    {"RuzUsbSerialMasterDriver.clearStreamBuffer", m_clear_stream_buffer},
    {"RuzUsbSerialMasterDriver.getStreamBuffer", m_stream_buffer},
    {"RuzUsbSerialMasterDriver._activatePorts", m_activate_ports},
    {"RuzUsbSerialMasterDriver._setDataStorageChunk", m_set_chunk},
    {"RuzUsbSerialMasterDriver._getWrongDeviceInfo", m_wrong_device},
    {"RuzUsbSerialMasterDriver.__repr__", m_repr},
    {"RuzUsbSerialMasterDriver.RuzUsbMasterCommands.__init__", c_init},
    {"RuzUsbSerialMasterDriver.RuzUsbMasterCommands.setTransparentMode", c_transparent, kTransparentDoc},
};

}  // namespace

namespace ruzusb {

void refuse_mode_before_release(PyObject* master, PyObject* pinCQ) {
  Ref own = cls_attr("RuzUsbSerialMasterDriver", PYRT_ID(setPortConfig));
  Ref set = get(master, PYRT_ID(setPortConfig));
  Ref func = pyrt::getattr_opt(set, PYRT_ID(__func__));
  if (func.get() == own.get()) refuse_mode(pinCQ);
}

}  // namespace ruzusb
}  // namespace kestrine
