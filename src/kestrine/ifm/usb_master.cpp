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
  // the link's mark (framework/late_answers.hpp), in step
  pyrt::setattr(self, PYRT_ID(_linkOutOfStep), late::mark_object(late::Mark::in_step()));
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
  if (!r) {
    // The error that ended the connect is what the caller sees; closing the port again is only
    // clean-up (and the connect has released it already), so its own error never replaces it.
    if (!stay) usb::cleanup_and_rethrow(self, [&] { pyrt::call_method(self, PYRT_ID(disconnect), options); });
    throw pyrt::Error();
  }
  Py_DECREF(r);
  // made without a connection, the port is closed again
  if (!stay) pyrt::call_method(self, PYRT_ID(disconnect), options);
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
  if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
  PyErr_Clear();
}

// The master answers one request at a time and in order, but its reply carries nothing that
// tells whose it is (the "cid" is the caller's, -1 for all): every reply fits the owed request. A
// request that ended before its whole reply was read (a time-out, Ctrl-C, a refused header, a short
// body) leaves that reply owed: it, or the rest of it, may still come and would be read as the
// next request's. So the link follows the late-answer policy (framework/late_answers.hpp): before
// the next frame goes out what comes is dropped until the owed reply has come and the port has
// been quiet a moment, or the wait for it ends (the request is in doubt then: a reply followed at
// once by a second one is not taken in place of the later one).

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

late::Mark link_mark(PyObject* self) {
  Ref mark = pyrt::getattr_opt(self, PYRT_ID(_linkOutOfStep));
  return late::read_mark(mark.get());
}

void set_link_mark(PyObject* self, const late::Mark& m) {
  pyrt::setattr(self, PYRT_ID(_linkOutOfStep), late::mark_object(m));
}

// How many bytes of a reply's body that began (its header read) are still to come: a reply cut by
// Ctrl-C or by its read time-out is read on from there, before anything else.
long long reply_rest(PyObject* self) {
  Ref r = pyrt::getattr_opt(self, PYRT_ID(_linkReplyRest));
  if (!r || !PyLong_Check(r.get())) return 0;
  const long long n = PyLong_AsLongLong(r);
  if (n == -1 && PyErr_Occurred()) throw pyrt::Error();
  return n > 0 ? n : 0;
}

void set_reply_rest(PyObject* self, long long n) {
  Ref v = pyrt::integer(n > 0 ? n : 0);
  pyrt::setattr(self, PYRT_ID(_linkReplyRest), v);
}

// The port's read time-out in seconds (none: the master's own).
double read_timeout_of(PyObject* self, PyObject* handle) {
  Ref t = pyrt::getattr_opt(handle, PYRT_ID(timeout));
  double seconds = -1;
  if (t && PyNumber_Check(t.get())) {
    seconds = PyFloat_AsDouble(t.get());
    if (seconds == -1.0 && PyErr_Occurred()) throw pyrt::Error();
  }
  if (seconds < 0) seconds = pyrt::to_double(get(self, PYRT_ID(_timeout)));
  return std::max(0.0, seconds);
}

// The replies that come, cut at their headers and lengths. Whatever is read is accounted for at once
// (`rest`, `head`), so that a Ctrl-C between reads leaves the link knowing where the next reply
// begins.
struct Replies {
  std::string head;      // the header read so far
  long long rest = 0;    // body bytes still to come of the reply begun
  std::string body;      // its body read so far
  bool begun() const { return rest > 0 || !head.empty(); }
  // How many bytes to read next at most.
  long long want() const { return rest > 0 ? rest : static_cast<long long>(wire::ifm::kHeaderSize - head.size()); }
};

// Reads the port until `until` (late::now(); one already past reads only what waits) and hands each
// whole reply body to `on_reply(body, until)`, which returns the new `until`. A reply that has begun
// is read whole, its bytes being on their way (for one read time-out after they stop); past `until`
// no other is begun. What is no reply (a refused header) is dropped with what waits. Returns false
// when something came that was not a whole reply. `r` holds a reply begun before (the rest of a cut
// one) and, when this is cut by Ctrl-C, what is begun then.
template <class F>
bool sift(PyObject* self, PyObject* handle, double until, Replies& r, F&& on_reply) {
  Ref address = get(self, PYRT_ID(address));
  const double read_timeout = read_timeout_of(self, handle);
  bool whole = true;
  bool first = true;  // what waits at the start is read in any case
  double quiet_end = late::now() + read_timeout;  // a begun reply's bytes stopped coming by then
  while (true) {
    const double now = late::now();
    const bool past = now >= until;
    const long long waiting = pyrt::to_long(usb::port_op(self, handle, PYRT_ID(in_waiting), {}, true));
    if (waiting > 0 && (first || !past || r.begun())) {
      first = false;
      Ref count = pyrt::integer(std::min(waiting, r.want()));
      Ref got = usb::port_op(self, handle, PYRT_ID(read), {count.get()});
      const auto bytes = view_of(got);
      if (bytes.empty()) continue;
      quiet_end = late::now() + read_timeout;
      if (r.rest == 0) {
        r.head.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (r.head.size() < wire::ifm::kHeaderSize) continue;
        const auto* h8 = reinterpret_cast<const std::uint8_t*>(r.head.data());
        const wire::ifm::Header h = wire::ifm::parseHeader(std::span(h8, r.head.size()));
        if (h.status != wire::ifm::HeaderStatus::Ok) {
          // no reply's start: where the next one begins cannot be told
          Ref shown = pyrt::check(PyBytes_FromStringAndSize(r.head.data(), static_cast<Py_ssize_t>(r.head.size())));
          log(host_logger(), PYRT_ID(debugSendRecv), "ifm-USB %s: drop %s", address, shown);
          r.head.clear();
          flush_input(handle);
          whole = false;
          continue;
        }
        r.head.clear();
        r.rest = static_cast<long long>(h.length);
        r.body.clear();
        if (r.rest > 0) continue;
      } else {
        r.body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        r.rest -= static_cast<long long>(bytes.size());
        if (r.rest > 0) continue;
      }
      Ref body = pyrt::check(PyBytes_FromStringAndSize(r.body.data(), static_cast<Py_ssize_t>(r.body.size())));
      r.body.clear();
      until = on_reply(body, until);
      continue;
    }
    if (r.begun()) {
      // the rest of a begun reply, for one read time-out after its bytes stop (none after a
      // Ctrl-C: it is raised now)
      if (!usb::cleaning_up_after_interrupt(self) && late::now() < quiet_end &&
          usb::await_input(self, handle, quiet_end) > 0)
        continue;
      Ref tail = pyrt::check(PyBytes_FromStringAndSize(r.body.data(), static_cast<Py_ssize_t>(r.body.size())));
      log(host_logger(), PYRT_ID(debugSendRecv), "ifm-USB %s: drop %s", address, tail);
      r = Replies{};
      whole = false;
      continue;
    }
    if (past || usb::await_input(self, handle, until) == 0) return whole;
  }
}

// Before a frame goes out: with the link owed a reply or in doubt, what comes is read and dropped
// as the policy says, and true is returned; in step the caller flushes what waits instead. (A
// flush after the wait would drop unseen what came at its end, and a copy of that would then pass
// for a later reply in the look for one that follows.) The rest of a cut reply is read first and
// is the owed reply's end.
bool settle(PyObject* self, PyObject* handle) {
  const late::Mark m = link_mark(self);
  Replies r;
  r.rest = reply_rest(self);
  if (m.state == late::State::InStep && r.rest == 0) return false;
  Ref address = get(self, PYRT_ID(address));
  late::OwedWait wait(m, m.is_owed() ? usb::request_bound(self, handle) : 0.0);
  bool whole = true;
  try {
    whole = sift(self, handle, wait.until(), r, [&](Ref& body, double) {
      log(host_logger(), PYRT_ID(debugSendRecv), "ifm-USB %s: drop %s", address, body);
      wait.answer(true);
      return wait.until();
    });
  } catch (pyrt::Error&) {
    // cut short: what is not dropped yet stays owed, and the reply begun is read on next time
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
      set_reply_rest(self, r.rest);
      set_link_mark(self, wait.left());
    } catch (pyrt::Error&) {
      PyErr_Clear();
    }
    PyErr_Restore(t, v, tb);
    throw;
  }
  set_reply_rest(self, 0);
  const bool doubt = wait.request_in_doubt() || !whole;
  set_link_mark(self, doubt ? late::Mark::in_doubt() : late::Mark::in_step());
  return true;
}

// The port closes with a reply owed: what came already is read (a begun reply whole) and dropped,
// as a wait before a request would, waiting for more only with a `bound`; the mark kept for the
// next port owes only what is still to come.
void drop_waiting_at_close(PyObject* self, PyObject* handle, double bound) {
  const late::Mark m = link_mark(self);
  if (!m.is_owed()) return;
  Ref address = get(self, PYRT_ID(address));
  late::OwedWait wait(m, bound);
  Replies r;
  r.rest = reply_rest(self);
  sift(self, handle, wait.until(), r, [&](Ref& body, double until) {
    log(host_logger(), PYRT_ID(debugSendRecv), "ifm-USB %s: drop %s", address, body);
    wait.answer(true);
    return bound > 0 ? wait.until() : until;
  });
  set_reply_rest(self, r.rest);
  const late::Mark left = wait.left();
  set_link_mark(self, left.is_owed() ? left : late::Mark::in_step());
}

[[maybe_unused]] const bool kDropWaitingRegistered = (usb::register_drop_waiting("IfmUsbSerialMasterDriver", drop_waiting_at_close), true);

// The request in doubt has its reply: a reply that follows at once is taken in its place (the
// first came late for an earlier request; the master answers in order), and so on while more
// follow.
Ref follow(PyObject* self, PyObject* handle, Ref reply, int& passed, bool& whole) {
  Ref address = get(self, PYRT_ID(address));
  late::Following f(reply);
  Replies r;
  whole = sift(self, handle, f.until(), r, [&](Ref& body, double) {
    if (!f.take(true, body)) {
      // a copy of one seen, or one too many
      log(host_logger(), PYRT_ID(debugSendRecv), "ifm-USB %s: drop %s", address, body);
    } else {
      log(host_logger(), PYRT_ID(debugSendRecv), "ifm-USB %s: drop %s", address, reply);
      reply = body;
    }
    return f.until();
  });
  passed = f.passed();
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
  // A port failure (an unplug fails the flush or the look at what waits already) marks the
  // connection at once.
  if (!settle(self, handle)) usb::port_op(self, handle, PYRT_ID(reset_input_buffer));
  // owed from the write on, until the whole reply has been read
  const late::Mark mark = link_mark(self).sent(late::now());
  set_link_mark(self, mark);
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
  const double t = late::now();
  long long misses = 0;
  bool answered = false;
  bool whole = false;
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
    // The reply has begun; until its whole body is read (an interrupt, a short body) it stays owed,
    // and the next frame reads its rest first. The body is read as it comes, each read accounted
    // for at once, within one read time-out after its bytes stop.
    long long rest = static_cast<long long>(h.length);
    set_reply_rest(self, rest);
    std::string got;
    const double read_timeout = read_timeout_of(self, handle);
    double quiet_end = late::now() + read_timeout;
    while (rest > 0) {
      const long long waiting = usb::await_input(self, handle, quiet_end);
      if (waiting <= 0) break;
      Ref count = pyrt::integer(std::min(waiting, rest));
      Ref part = usb::port_op(self, handle, PYRT_ID(read), {count.get()});
      const auto pb = view_of(part);
      got.append(reinterpret_cast<const char*>(pb.data()), pb.size());
      rest -= static_cast<long long>(pb.size());
      set_reply_rest(self, rest);
      if (!pb.empty()) quiet_end = late::now() + read_timeout;
    }
    reply = pyrt::check(PyBytes_FromStringAndSize(got.data(), static_cast<Py_ssize_t>(got.size())));
    whole = rest == 0;
  }
  // a master that never answered leaves the figures alone
  if (answered && pyrt::truthy(stat)) {
    Ref dt = pyrt::floating(late::now() - t);
    pyrt::call_method(get(stat, PYRT_ID(receiveDuration)), PYRT_ID(add), dt);
    Ref missed = pyrt::integer(misses);
    pyrt::call_method(get(stat, PYRT_ID(receiveRepeats)), PYRT_ID(add), missed);
  }
  if (!reply || PyBytes_GET_SIZE(reply.get()) == 0) {
    Ref timeout_cls = serial_attr(PYRT_ID(SerialTimeoutException));
    Ref text = pyrt::str("timed out");
    pyrt::raise_object(pyrt::call(timeout_cls, text));
  }
  if (whole) {
    int passed = 0;
    bool followed_whole = true;
    if (mark.look_for_following()) reply = follow(self, handle, reply, passed, followed_whole);
    const late::Mark after = mark.answered(passed);
    set_link_mark(self, followed_whole || after.is_owed() ? after : late::Mark::in_doubt());
  }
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
