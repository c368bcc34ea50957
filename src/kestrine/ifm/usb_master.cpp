// IfmUsbSerialMasterDriver: the ifm USB master. The serial port handling comes from
// UsbSerialMasterDriver, the master operations from IfmMasterDriver, the request text and reply
// check from IfmCommDriver; this class adds the transport: each JSON request goes out as one ifm
// USB frame and the reply comes back as one.
#include "kestrine/framework/master_lock.hpp"
#include "kestrine/ifm/ifm_support.hpp"

#include "kestrine/framework/late_answers.hpp"
#include "kestrine/framework/lifecycle.hpp"

#include "kestrine/usb/serial_port.hpp"
#include "wire/ifm_frame.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace ifm;

Ref usb_init(Args& a) {
  PyObject *self = a.self(), *baseDrv = a[1], *address = a[2], *options = a[3], *connect = a[4];
  // the link's mark (framework/late_answers.hpp): the time a request was written while its reply
  // is owed, True while the link is in doubt, else False
  pyrt::setattr(self, PYRT_ID(_linkOutOfStep), Py_False);
  Ref usb = glob("UsbSerialMasterDriver");
  pyrt::call(get(usb, PYRT_ID(__init__)), self, baseDrv, address, options, connect);
  Ref comm = glob("IfmCommDriver");
  pyrt::call(get(comm, PYRT_ID(__init__)), self);
  Ref master_cls = glob("IfmMasterDriver");
  Ref zero = pyrt::integer(0);
  pyrt::call(get(master_cls, PYRT_ID(__init__)), self, baseDrv, address, options, connect, zero);
  Ref commands_cls = get(master_cls, PYRT_ID(IfmMasterCommands));
  pyrt::setattr(self, PYRT_ID(commands), pyrt::call(commands_cls, self));
  const bool stay = pyrt::truthy(connect);
  PyObject* r = PyObject_CallMethodObjArgs(self, PYRT_ID(connect), options, stay ? Py_False : Py_True, nullptr);
  if (!stay) {
    // The port is closed again whether or not the connect went through; a failure of that
    // disconnect is what leaves the constructor.
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    if (!r) {
      PyErr_Fetch(&t, &v, &tb);
      PyErr_NormalizeException(&t, &v, &tb);
      if (v && tb) PyException_SetTraceback(v, tb);
    }
    Py_XDECREF(r);
    PyObject* d = PyObject_CallMethodObjArgs(self, PYRT_ID(disconnect), options, nullptr);
    if (!d) {
      if (v) {
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        if (v2) {
          PyException_SetContext(v2, v);  // steals v
          v = nullptr;
        }
        PyErr_Restore(t2, v2, tb2);
      }
      Py_XDECREF(t);
      Py_XDECREF(v);
      Py_XDECREF(tb);
      throw pyrt::Error();
    }
    Py_DECREF(d);
    if (t) {
      PyErr_Restore(t, v, tb);
      throw pyrt::Error();
    }
  } else {
    if (!r) throw pyrt::Error();
    Py_DECREF(r);
  }
  lifecycle::register_master(self, address);
  return {};
}

Ref usb_get_master_info(Args& a) {
  PyObject *self = a.self(), *noLock = a[1];
  Ref comm = glob("IfmCommDriver");
  Ref address = get(self, PYRT_ID(address));
  Ref send = get(self, PYRT_ID(_sendRcv));
  Ref master_port = pyrt::integer(-1);
  Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), master_port);
  return pyrt::call_method(comm, PYRT_ID(_getMasterInfo), address, send, stat, noLock);
}

Ref usb_get_tlg(Args& a) {
  PyObject* self = a.self();
  Ref comm = glob("IfmCommDriver");
  Ref address = get(self, PYRT_ID(address));
  Ref send = get(self, PYRT_ID(_sendRcv));
  return pyrt::call_method(comm, PYRT_ID(_getTlg), address, send, a[1], a[2], a[3], a[4], a[5], a[6]);
}

Ref usb_send_rcv(Args& a) {
  PyObject* self = a.self();
  PyObject* which = pyrt::truthy(a[5]) ? PYRT_ID(_sendRcvNoLock) : PYRT_ID(_sendRcvLock);
  return pyrt::call_method(self, which, a[1], a[2], a[3], a[4]);
}

Ref usb_send_rcv_lock(Args& a) {
  PyObject* self = a.self();
  Ref lock = get(self, PYRT_ID(_threadLock));
  master_lock::Guard hold(lock);
  return pyrt::call_method(self, PYRT_ID(_sendRcvNoLock), a[1], a[2], a[3], a[4]);
}

// serial.<name>, read when used: the module loads without pyserial.
Ref serial_attr(PyObject* name) {
  Ref serial = glob("serial");
  return get(serial, name);
}

// What a read of the port gave, as bytes.
std::span<const std::uint8_t> view_of(PyObject* data) {
  if (!PyBytes_Check(data))
    pyrt::raise(PyExc_TypeError, "serial read must give bytes, not %.200s", pyrt::type_name(data));
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(data))};
}

// Drops what waits on the port: the rest of a refused reply or a late one must not be read as
// the start of the next.
// Best effort: the error that made us flush is the one to report.
void flush_input(PyObject* handle) {
  PyObject* r = PyObject_CallMethodNoArgs(handle, PYRT_ID(reset_input_buffer));
  if (r) {
    Py_DECREF(r);
    return;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pyrt::Error();
  PyErr_Clear();
}

// The master answers one request at a time and in order, but its reply carries nothing that
// tells whose it is (the "cid" is the caller's, -1 for all). A request that ended before its
// reply began (a time-out, Ctrl-C, a refused header) leaves that reply owed: it may still come and
// would be read as the next request's. So before the next frame goes out the owed reply is waited
// for as long as a request waits for its own (the header reads of one exchange, and never past
// twice that after the request that owes it: framework/late_answers.hpp) and dropped with whatever
// follows it. A master that lost the request costs that wait once. The request after that wait is
// in doubt: a reply followed at once by a second one is not taken in place of the later one.
// The next reply header: the port is read until a header comes or the master's `_recvRetries`
// reads came back empty (an empty Ref then); `misses` counts the empty reads.
Ref next_header(PyObject* self, PyObject* handle, long long& misses) {
  const long long retries = pyrt::to_long(get(self, PYRT_ID(_recvRetries)));
  Ref header_size = pyrt::integer(wire::ifm::kHeaderSize);
  while (true) {
    // a signal that came since the last wait is answered now, not after this read's time-out
    pyrt::check_signals();
    Ref head = usb::port_op(self, handle, PYRT_ID(read), {header_size.get()});
    if (!view_of(head).empty()) return head;
    if (++misses >= retries) return {};
  }
}

// Reads a reply whose first byte has come and drops it: its header, and its body when the header
// is sound. False when what came is no sound header (the caller's flush drops the rest).
bool drop_reply(PyObject* self, PyObject* handle) {
  Ref address = get(self, PYRT_ID(address));
  long long misses = 0;
  Ref head = next_header(self, handle, misses);
  if (!head) return false;
  log(host_logger(), PYRT_ID(debugSendRecv), "ifm-USB %s: drop %s", address, head);
  const wire::ifm::Header h = wire::ifm::parseHeader(view_of(head));
  if (h.status != wire::ifm::HeaderStatus::Ok) return false;
  if (h.length > 0) {
    Ref n = pyrt::check(PyLong_FromUnsignedLongLong(h.length));
    pyrt::check_signals();
    Ref body = usb::port_op(self, handle, PYRT_ID(read), {n.get()});
    log(host_logger(), PYRT_ID(debugSendRecv), "ifm-USB %s: drop %s", address, body);
  }
  return true;
}

void settle(PyObject* self, PyObject* handle) {
  Ref mark = pyrt::getattr_opt(self, PYRT_ID(_linkOutOfStep));
  const late::Mark m = late::read_mark(mark.get());
  if (!m.doubt) return;
  bool waited = false;
  if (m.owed) {
    const double now = late::now();
    const double end = late::owed_wait_end(*m.owed, now, late::usb_bound(self, handle));
    if (end > now) {
      waited = true;
      if (late::await_input(self, handle, end) > 0) drop_reply(self, handle);
    }
  }
  if (waited || !m.owed) late::set_doubt(self);
  // the caller's flush drops what came after it
  pyrt::setattr(self, PYRT_ID(_linkOutOfStep), Py_False);
}

// The request in doubt has its reply: a reply that follows at once is taken in its place (the
// first came late for an earlier request; the master answers in order), and so on while more
// follow. What is no sound reply is flushed and ends the look.
Ref follow(PyObject* self, PyObject* handle, Ref reply) {
  Ref address = get(self, PYRT_ID(address));
  for (int passed = 0; passed < late::kMostFollowing; ++passed) {
    if (late::await_input(self, handle, late::now() + late::kFollowWindow) == 0) break;
    long long misses = 0;
    Ref head = next_header(self, handle, misses);
    if (!head) break;
    const wire::ifm::Header h = wire::ifm::parseHeader(view_of(head));
    if (h.status != wire::ifm::HeaderStatus::Ok || h.length == 0) {
      log(host_logger(), PYRT_ID(debugSendRecv), "ifm-USB %s: drop %s", address, head);
      flush_input(handle);
      break;
    }
    Ref n = pyrt::check(PyLong_FromUnsignedLongLong(h.length));
    Ref body = usb::port_op(self, handle, PYRT_ID(read), {n.get()});
    if (view_of(body).empty()) break;
    log(host_logger(), PYRT_ID(debugSendRecv), "ifm-USB %s: drop %s", address, reply);
    reply = body;
  }
  return reply;
}

Ref usb_send_rcv_no_lock(Args& a) {
  PyObject *self = a.self(), *data = a[2], *stat = a[3], *wait = a[4];
  if (!PyUnicode_Check(data))
    pyrt::raise(PyExc_TypeError, "request must be str, not %.200s", pyrt::type_name(data));
  Ref body = pyrt::check(PyUnicode_AsASCIIString(data));
  const std::vector<std::uint8_t> frame_bytes = wire::ifm::encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(body.get())),
      static_cast<std::size_t>(PyBytes_GET_SIZE(body.get()))));
  Ref frame = pyrt::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(frame_bytes.data()),
                                                    static_cast<Py_ssize_t>(frame_bytes.size())));
  Ref handle = get(self, PYRT_ID(handle));
  if (handle.get() == Py_None) raise_plain(PYRT_ID(MasterNotConnectedException));
  late::Exchange exchange(self);
  settle(self, handle);
  // A port failure (an unplug fails the flush already) marks the connection at once.
  usb::port_op(self, handle, PYRT_ID(reset_input_buffer));
  // owed from the write on, until its reply begins
  pyrt::setattr(self, PYRT_ID(_linkOutOfStep), late::owed_mark(late::now()));
  usb::port_op(self, handle, PYRT_ID(write), {frame.get()});
  pyrt::setattr(self, PYRT_ID(_hasConnErr), Py_False);
  {
    Ref zero = pyrt::integer(0);
    const int above = PyObject_RichCompareBool(wait, zero, Py_GT);
    if (above < 0) throw pyrt::Error();
    if (above) {
      pyrt::check_signals();
      Ref time = glob("time");
      pyrt::call_method(time, PYRT_ID(sleep), wait);
    }
  }
  const double t = now();
  long long misses = 0;
  bool answered = false;
  Ref reply;
  if (Ref head = next_header(self, handle, misses)) {
    const auto bytes = view_of(head);
    const wire::ifm::Header h = wire::ifm::parseHeader(bytes);
    if (h.status != wire::ifm::HeaderStatus::Ok) {
      flush_input(handle);
      const std::string shown = wire::ifm::dottedHex(bytes);
      raise_driver("Invalid header received: %s", shown.c_str());
    }
    answered = true;
    // The reply has begun: a rest that comes too late for the body read below is dropped before
    // the next frame, or fails that frame's header check.
    pyrt::setattr(self, PYRT_ID(_linkOutOfStep), Py_False);
    Ref n = pyrt::check(PyLong_FromUnsignedLongLong(h.length));
    pyrt::check_signals();
    reply = usb::port_op(self, handle, PYRT_ID(read), {n.get()});
    (void)view_of(reply);
  }
  // a master that never answered leaves the figures alone
  if (answered && pyrt::truthy(stat)) {
    Ref dt = pyrt::floating(now() - t);
    pyrt::call_method(get(stat, PYRT_ID(receiveDuration)), PYRT_ID(add), dt);
    Ref missed = pyrt::integer(misses);
    pyrt::call_method(get(stat, PYRT_ID(receiveRepeats)), PYRT_ID(add), missed);
  }
  if (!reply || PyBytes_GET_SIZE(reply.get()) == 0) {
    Ref timeout_cls = serial_attr(PYRT_ID(SerialTimeoutException));
    Ref text = pyrt::str("timed out");
    pyrt::raise_object(pyrt::call(timeout_cls, text));
  }
  if (late::in_doubt(self)) reply = follow(self, handle, reply);
  Ref address = get(self, PYRT_ID(address));
  log(host_logger(), PYRT_ID(debugSendRecv), "ifm-USB %s: recv %s", address, reply);
  return reply;
}

// Whether the port failed at the master's last use of it (cleared by the next frame written).
Ref usb_has_conn_error(Args& a) { return get(a.self(), PYRT_ID(_hasConnErr)); }

KESTRINE_BODIES = {
    {"IfmUsbSerialMasterDriver.__init__", usb_init},
    {"IfmUsbSerialMasterDriver.hasConnectionError", usb_has_conn_error},
    {"IfmUsbSerialMasterDriver.getMasterInfo", usb_get_master_info},
    {"IfmUsbSerialMasterDriver._getTlg", usb_get_tlg},
    {"IfmUsbSerialMasterDriver._sendRcv", usb_send_rcv},
    {"IfmUsbSerialMasterDriver._sendRcvLock", usb_send_rcv_lock},
    {"IfmUsbSerialMasterDriver._sendRcvNoLock", usb_send_rcv_no_lock},
};

}  // namespace
}  // namespace kestrine
