// Process data stream samples on the shared socket: the non-blocking drain of waiting samples, the
// stop of streams nobody expects, and the master driver's stream queue and poll.
#include <optional>

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/ruz/eth/eth_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace eth;

// A drain of waiting samples reads at most this many datagrams: a master that streams faster
// than they are read must not keep the caller in it.
constexpr long kStreamDrainMax = 1024;
// Stop telegrams for one unexpected stream before it is given up.
constexpr long kStopTries = 3;

// A stream stop reads at most this many datagrams while it waits for its confirmation.
constexpr long kStopReadMax = 4096;
// How long a stop waits for a stream timer tick that is still reading.
constexpr double kTickJoinSeconds = 5.0;

Ref process_stream(Args& a) {
  PyObject* self = a.self();
  Ref addr = Ref::borrow(a[1]);
  Ref data = Ref::borrow(a[2]);
  if (!PyBytes_Check(data.get())) data = pyrt::check(PyBytes_FromObject(data));
  Ref udp = open_udp(self);
  Ref zero = pyrt::floating(0.0);
  pyrt::call_method(udp, PYRT_ID(settimeout), zero);
  try {
    Ref recvfrom = pyrt::getattr(udp, PYRT_ID(recvfrom));
    Ref size = pyrt::integer(1024);
    route_stream(self, data, addr);
    // reads count against the bound, also those dropped as no master's
    for (long n = 1;; ++n) {
      if (n > kStreamDrainMax) {
        data = pyrt::none();
        break;
      }
      PyObject* r;
      {
        Reading reading(udp);
        r = PyObject_CallOneArg(recvfrom, size);
      }
      if (!r) {
        if (!pyrt::clear_ordinary_error(PyExc_BlockingIOError)) throw pyrt::Error();
        data = pyrt::none();
        break;
      }
      Ref res = Ref::steal(r);
      Datagram d = split_datagram(res);
      log(PYRT_ID(debugSendRecv), "RUZ-IP %s: recv %s", d.source.get(), d.data.get());
      if (!from_master_port(self, d)) continue;
      data = d.data;
      addr = d.source;
      if (!is_code(data, kStream)) break;
      route_stream(self, data, addr);
    }
  } catch (pyrt::Error&) {
    restore_timeout_keeping_error(udp, self);
    throw;
  }
  Ref normal = get(self, PYRT_ID(_timeout));
  pyrt::call_method(udp, PYRT_ID(settimeout), normal);
  return pyrt::tuple(data, addr);
}

Ref tries_map(PyObject* self) {
  Ref m = pyrt::getattr_opt(self, PYRT_ID(_pdStopTries));
  if (!m || !PyDict_Check(m.get())) {
    m = pyrt::dict();
    pyrt::setattr(self, PYRT_ID(_pdStopTries), m);
  }
  return m;
}

// Sends the stop telegram and waits for its confirmation, at most as long as one receive waits.
void stop_one(PyObject* self, PyObject* address, PyObject* port, PyObject* stat) {
  pyrt::call_method(self, PYRT_ID(_streamProcessDataStopCmd), address, port);
  double limit = 0;
  {
    Ref t = get(self, PYRT_ID(_timeout));
    Ref n = get(self, PYRT_ID(_recvRetries));
    limit = pyrt::to_double(t) * static_cast<double>(as_long(n));
  }
  const double deadline = now() + limit;
  Ref recv = pyrt::getattr(self, PYRT_ID(_recvRUZ));
  Ref kw = pyrt::tuple(PYRT_ID(readStream));
  while (true) {
    // as a stream read: the confirmation is the stop's own, and the samples of the stream being
    // stopped are dropped here
    PyObject* args[] = {nullptr, address, stat, Py_True};
    Ref pair = pyrt::check(PyObject_Vectorcall(recv, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw));
    Ref telegram = pyrt::check(PySequence_GetItem(pair, 0));
    if (PyBytes_Check(telegram.get()) && is_code(telegram, kStreamStop)) return;
    if (now() >= deadline) raise_timeout();
  }
}

PYRT_HOT Ref check_and_stop(Args& a) {
  PyObject* self = a.self();
  PyObject* stat = a[1];
  Ref unknown = ETH_STATE(self, _pdUnknownStreams);
  if (PyDict_Check(unknown.get()) && PyDict_GET_SIZE(unknown.get()) == 0) return {};
  Ref keys = pyrt::check(PySequence_List(unknown));
  const Py_ssize_t n = PyList_GET_SIZE(keys.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref address = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
    Ref port = lookup(unknown, address);
    if (port.get() == Py_None) continue;
    if (!known_master(self, address)) {
      pop(unknown, address);
      log(PYRT_ID(debug), "RUZ-IP: stream of %s port %s ignored, not a known master", address.get(), port.get());
      continue;
    }
    log(PYRT_ID(info), "RUZ-IP: Unexpected streaming detected at %s port %s. Stopping it.", address.get(),
        port.get());
    Ref tries = tries_map(self);
    try {
      stop_one(self, address, port, stat);
    } catch (pyrt::Error&) {
      // best effort: the request that was answered stays answered
      if (!pyrt::ordinary_error_pending()) throw;
      Ref exc = fetch_exception();
      Ref why = first_arg(exc);
      Ref count = lookup(tries, address);
      long done = count.get() == Py_None ? 1 : static_cast<long>(as_long(count)) + 1;
      if (done >= kStopTries) {
        pop(unknown, address);
        pop(tries, address);
        log(PYRT_ID(warning), "RUZ-IP: failed to stop streaming at %s port %s (%s), giving up", address.get(),
            port.get(), why.get());
      } else {
        pyrt::setitem(tries, address, pyrt::integer(done));
        log(PYRT_ID(warning), "RUZ-IP: failed to stop streaming at %s port %s (%s)", address.get(), port.get(),
            why.get());
      }
      continue;
    }
    pop(unknown, address);
    pop(tries, address);
  }
  return {};
}

Ref stop_cmd(Args& a) {
  PyObject* self = a.self();
  Ref fmt = pyrt::str("0500021e%.2X");
  Ref text = pyrt::check(PyUnicode_Format(fmt, a[2]));
  pyrt::call_method(self, PYRT_ID(_sendRUZdata), a[1], text);
  return {};
}

// --- master driver --------------------------------------------------------------------------------

Ref m_clear_buffer(Args& a) {
  PyObject* self = a.self();
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref addr = get(self, PYRT_ID(address));
  // a C-level queue (put_bounded keeps its bound): a Ctrl-C in a put or take cannot leave a lock
  // of it taken, as queue.Queue's Python-level `with` can (every later put, the close's too, waits
  // for good)
  Ref q = pyrt::call(pyrt::getattr(glob("queue"), PYRT_ID(SimpleQueue)));
  Ref buffers = get(base, PYRT_ID(_pdStreamBuffer));
  pyrt::setitem(buffers, addr, q);
  // a new stream: a full queue is worth a warning again
  Ref warned = pyrt::getattr_opt(base, PYRT_ID(_pdStreamDropped));
  if (warned && PyDict_Check(warned.get())) pop(warned, addr);
  return {};
}

Ref m_get_buffer(Args& a) {
  PyObject* self = a.self();
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref addr = get(self, PYRT_ID(address));
  Ref buffers = get(base, PYRT_ID(_pdStreamBuffer));
  Ref q = lookup(buffers, addr);
  // no queue: the master is disconnected (or never streamed); a stream read then fails as any
  // request of a master that is not connected does
  if (q.get() == Py_None) raise_not_connected();
  return q;
}

Ref has_data(PyObject* self, PyObject* base);

Ref m_has_data(Args& a) {
  PyObject* self = a.self();
  Ref base = get(self, PYRT_ID(baseDrv));
  try {
    return has_data(self, base);
  } catch (pyrt::Error&) {
    // an interrupted close closes the socket without the transport's lock, under this read
    rethrow_unless_closed(base);
  }
}

Ref has_data(PyObject* self, PyObject* base) {
  // an interrupted close took the socket away: the stream ends here, and what still waits (a
  // backlog that a slow decoder would take seconds for) is not read
  open_udp(base);
  Ref buf = pyrt::call_method(self, PYRT_ID(getStreamBuffer));
  Ref data;
  if (!pyrt::truthy(pyrt::call_method(buf, PYRT_ID(empty)))) data = pyrt::call_method(buf, PYRT_ID(get_nowait));
  if (!data) {
    // the shared socket is read (and its time-out switched) only under the transport's lock
    Ref lock = get(base, PYRT_ID(_threadLock));
    std::optional<master_lock::Guard> hold;
    if (!master_lock::held_by_this_thread(lock)) hold.emplace(lock);
    Ref udp = open_udp(base);
    Ref zero = pyrt::floating(0.0);
    pyrt::call_method(udp, PYRT_ID(settimeout), zero);
    try {
      Ref port = get(self, PYRT_ID(_pdPort));
      Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), port.get());
      Ref fn = pyrt::getattr(self, PYRT_ID(_recvRUZ));
      Ref kw = pyrt::tuple(PYRT_ID(readStream));
      PyObject* args[] = {nullptr, stat.get(), Py_True};
      PyObject* r = PyObject_Vectorcall(fn, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw);
      if (!r) {
        if (!pyrt::clear_ordinary_error(PyExc_BlockingIOError)) throw pyrt::Error();
        data = pyrt::check(PyBytes_FromStringAndSize(nullptr, 0));
      } else {
        Ref res = Ref::steal(r);
        // the hook gives the telegram, or the transport's (telegram, sender) pair
        data = PyTuple_Check(res.get()) ? pyrt::check(PySequence_GetItem(res, 0)) : res;
      }
    } catch (pyrt::Error&) {
      restore_timeout_keeping_error(udp, base);
      throw;
    }
    Ref normal = get(base, PYRT_ID(_timeout));
    pyrt::call_method(udp, PYRT_ID(settimeout), normal);
  }
  Py_ssize_t n = PyObject_Length(data);
  if (n < 0) throw pyrt::Error();
  return pyrt::tuple(pyrt::integer(n), data);
}

// Ends the stream timer before the stop goes out, so that no tick reads the stream (or takes the
// stop confirmation for a sample) meanwhile. A tick that is reading is waited for.
void end_stream_timer(PyObject* self) {
  Ref timer = pyrt::getattr_opt(self, PYRT_ID(_pdTimer));
  if (!timer || timer.get() == Py_None) return;
  pyrt::call_method(timer, PYRT_ID(cancel));
  if (!support::thread_running(timer)) return;
  Ref ident = pyrt::getattr_opt(timer, PYRT_ID(ident));
  Ref mine = pyrt::check(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
  if (ident && pyrt::equal(ident, mine)) return;
  support::wait_thread_end(timer, kTickJoinSeconds);
}

// Waits for the master's stop confirmation, with the transport's lock held: samples of this master
// that come before it are filed in its queue, everything else is routed as usual. Bounded by the
// time one receive may take and by a count of datagrams; a master that does not confirm in time
// (a lost stop telegram) is warned about, and a stand-in confirmation ends the stream here.
Ref await_stop(PyObject* self, PyObject* base, PyObject* address, PyObject* port) {
  Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), port);
  double limit = 0;
  {
    // a disconnect or close waits one read time-out: the master may be gone
    Ref t = get(base, PYRT_ID(_timeout));
    Ref n = get(base, PYRT_ID(_recvRetries));
    const double reads = support::stopping_on_disconnect(self) ? 1.0 : static_cast<double>(as_long(n));
    limit = pyrt::to_double(t) * reads;
  }
  const double deadline = now() + limit;
  Ref timeout_cls = socket_timeout();
  Ref recv = pyrt::getattr(base, PYRT_ID(_recvRUZ));
  Ref kw = pyrt::tuple(PYRT_ID(readStream));
  for (long n = 0; n < kStopReadMax && now() < deadline; ++n) {
    PyObject* args[] = {nullptr, address, stat.get(), Py_True};
    PyObject* r = PyObject_Vectorcall(recv, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw);
    if (!r) {
      if (!pyrt::clear_ordinary_error(timeout_cls)) throw pyrt::Error();
      break;
    }
    Ref pair = Ref::steal(r);
    Ref telegram = pyrt::check(PySequence_GetItem(pair, 0));
    if (!PyBytes_Check(telegram.get())) telegram = pyrt::check(PyBytes_FromObject(telegram));
    if (is_code(telegram, kStream)) {
      route_stream(base, telegram, address);
    } else if (is_code(telegram, kStreamStop)) {
      return telegram;
    } else {
      log(PYRT_ID(debug), "RUZ-IP %s: answer while the stream stop was awaited, dropped: %s", address,
          telegram.get());
    }
  }
  log(PYRT_ID(warning), "RUZ-IP %s: stream stop of port %s not confirmed, the stream ends here", address, port);
  return {};
}

// A stop confirmation of the port, standing in for one the master did not send.
Ref stand_in_confirmation(PyObject* port) {
  unsigned char p = 0;
  if (PyLong_Check(port)) {
    p = static_cast<unsigned char>(PyLong_AsLong(port) & 0xFF);
    if (PyErr_Occurred()) PyErr_Clear();
  }
  const unsigned char stop[] = {0x05, 0x00, 0x02, kStreamStop, p};
  return pyrt::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(stop), sizeof stop));
}

// Ends the master's queue with `end`: the final read of the stream stops there.
void end_queue(PyObject* base, PyObject* address, PyObject* end) {
  Ref buffers = get(base, PYRT_ID(_pdStreamBuffer));
  Ref q = lookup(buffers, address);
  if (q.get() != Py_None) put_bounded(base, q, end, address);
}

// The stop of this master's stream: timer first, then the stop telegram and its confirmation under
// the transport's lock (taken after the master's own, which the caller holds). The confirmation
// goes into the queue behind the samples that came before it, so that the final read of the
// stream takes those and ends there without touching the socket.
Ref m_stop_cmd(Args& a) {
  PyObject* self = a.self();
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref addr = get(self, PYRT_ID(address));
  Ref port = get(self, PYRT_ID(_pdPort));
  end_stream_timer(self);
  Ref lock = get(base, PYRT_ID(_threadLock));
  master_lock::Guard hold(lock);
  Ref end;
  try {
    pyrt::call_method(base, PYRT_ID(_streamProcessDataStopCmd), addr, port);
    end = await_stop(self, base, addr, port);
  } catch (pyrt::Error&) {
    // the final read of the stream must not wait on the socket for a stop that failed either
    KeepError keep;
    try {
      Ref stand_in = stand_in_confirmation(port);
      end_queue(base, addr, stand_in);
    } catch (pyrt::Error&) {
      PyErr_Clear();
    }
    throw;
  }
  if (!end) end = stand_in_confirmation(port);
  end_queue(base, addr, end);
  return {};
}

KESTRINE_BODIES = {
    {"RuzIpBaseDriver._processStream", process_stream},
    {"RuzIpBaseDriver._checkAndStopStreaming", check_and_stop},
    {"RuzIpBaseDriver._streamProcessDataStopCmd", stop_cmd},
    {"RuzIpMasterDriver.clearStreamBuffer", m_clear_buffer},
    {"RuzIpMasterDriver.getStreamBuffer", m_get_buffer},
    {"RuzIpMasterDriver._hasData", m_has_data},
    {"RuzIpMasterDriver.streamProcessDataStopCmd", m_stop_cmd},
};

}  // namespace
}  // namespace kestrine
