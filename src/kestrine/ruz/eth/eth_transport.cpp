// The RUZ telegram transport over the one UDP socket of RuzIpBaseDriver: send, receive with the
// routing of everything else that arrives (events, stream samples, answers of other masters),
// the request cycle with its retries, and the checked request.
//
// Answers are matched to requests by the master's address, its UDP port and the request's port
// byte. So that an answer that came too late for an earlier request cannot pass for the answer of
// the next one, the link follows the late-answer policy (framework/late_answers.hpp): a request
// first drops what is kept or waiting for its master and waits for the answers its master still
// owes, and in doubt takes the later of two fitting answers that come at once; and so that a
// silent master cannot keep the shared socket (and its lock) while others keep sending, every
// receive has a deadline.
#include "kestrine/framework/late_answers.hpp"
#include "kestrine/framework/master_lock.hpp"
#include "pyrt/parking.hpp"
#include "kestrine/ruz/eth/eth_support.hpp"
#include "wire/ruz_telegram.hpp"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <climits>

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace eth;

// How many waiting datagrams a request drains before its first send, at most.
constexpr long kStaleDrainMax = 1024;
// How many datagrams a wait for an owed answer, or the look for a following one, reads at most.
constexpr long kFollowReadMax = 4096;

Ref small_int(long v) { return pyrt::integer(v); }

// --- the masters' marks ---------------------------------------------------------------------------

// The mark of each master's link (late_answers.hpp), by address, as a cell written in place: a
// healthy exchange looks its master's cell up as it settles, sends and takes its answer, and
// changes no entry. No entry: in step.
PYRT_HOT Ref link_marks(PyObject* self) { return state_dict(PYRT_SITE(), self, PYRT_ID(_linkMarks)); }

// The marks while any is held (null: none, so every master is in step).
PYRT_HOT Ref held_marks(PyObject* self) {
  Ref marks = pyrt::site::instance_attr_opt(PYRT_SITE(), self, PYRT_ID(_linkMarks));
  if (!marks || !PyDict_CheckExact(marks.get()) || PyDict_GET_SIZE(marks.get()) == 0) return {};
  return marks;
}

// The entry of `address` (borrowed, null for none) in a dict of marks.
PYRT_HOT PyObject* entry_of(PyObject* marks, PyObject* address) {
  if (!marks || !PyDict_Check(marks)) return nullptr;
  PyObject* v = PyDict_GetItemWithError(marks, address);
  if (!v && PyErr_Occurred()) throw pyrt::Error();
  return v;
}

late::Mark mark_of(PyObject* marks, PyObject* address) { return late::read_mark(entry_of(marks, address)); }

// `marks`: the marks when the caller has them already (null: looked up). Apart from the common
// request's code, which writes its cell in place.
[[gnu::noinline]] void set_mark(PyObject* self, PyObject* address, const late::Mark& m, Ref marks = {}) {
  if (!PyUnicode_Check(address)) return;
  if (!marks) marks = link_marks(self);
  PyObject* entry = entry_of(marks, address);
  if (entry && late::is_cell(entry)) {
    late::write_cell(entry, m);
    return;
  }
  if (!entry && m.state == late::State::InStep) return;
  Ref cell = late::new_cell(m);
  pyrt::setitem(marks, address, cell);
}

// --- send -----------------------------------------------------------------------------------------

// Whether a telegram is a stream stop (the start carries more).
bool is_stream_stop(PyObject* bytes) {
  return PyBytes_Check(bytes) && PyBytes_GET_SIZE(bytes) == 5 && is_code(bytes, kStreamStop);
}

// Whether a datagram shows a code and a port: one that does not answers nothing and is no sample.
bool shows_port(PyObject* data) { return PyBytes_Check(data) && PyBytes_GET_SIZE(data) >= 5; }

// Whether an answer of the master fits the request it owes (the one noted last for it; with none
// noted, any answer that shows its code and port does).
PYRT_HOT bool fits_owed(PyObject* self, PyObject* address, PyObject* data) {
  long noted = -1;
  if (!noted_request(self, address, noted)) noted = -1;
  return fits_noted(address, data, noted);
}

// wait > 0, without a comparison call for the plain numbers it mostly is.
bool positive(PyObject* wait) {
  if (PyFloat_CheckExact(wait)) return PyFloat_AS_DOUBLE(wait) > 0;
  if (PyLong_CheckExact(wait)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(wait, &overflow);
    return overflow > 0 || (overflow == 0 && v > 0);
  }
  return greater_zero(wait);
}

// The system refused to send to the master (no route to it, a name it cannot resolve): its error
// goes on as itself, as every socket error but the time-out does, with the master's connection-error
// flag as it was (a host's `except OSError` and its errno rely on both). The master's address rides
// along as a note, which changes neither the error's class nor its text.
[[noreturn]] void raise_noting_master(PyObject* address) {
  Ref exc = fetch_exception();
  try {
    Ref note = pyrt::check(PyUnicode_FromFormat("RUZ-IP: sending to the master %U failed", address));
    // one error object raised again (a socket that keeps it) carries the note once
    Ref notes = pyrt::getattr_opt(exc, PYRT_ID(__notes__));
    int noted = 0;
    if (notes && PyList_Check(notes.get()) && (noted = PySequence_Contains(notes.get(), note.get())) < 0)
      throw pyrt::Error();
    if (!noted) pyrt::call_method(exc, PYRT_ID(add_note), note);
  } catch (pyrt::Error&) {
    // a note that cannot be made costs the note; an interrupt meanwhile goes on in its place
    if (!pyrt::clear_ordinary_error()) throw;
  }
  pyrt::raise_object(exc);
}

// The send raised: a send without the transport's lock (a stop telegram) that a close overtook is
// refused as on a closed driver; the system's refusal goes on as itself (raise_noting_master).
[[noreturn, gnu::noinline]] void send_failed(PyObject* self, PyObject* address) {
  if (!pyrt::ordinary_error_pending(PyExc_OSError)) throw pyrt::Error();
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* now = PyObject_GetAttr(self, PYRT_ID(_udp));
  const bool closed = now == Py_None;
  Py_XDECREF(now);
  PyErr_Clear();
  if (!closed) {
    PyErr_Restore(t, v, tb);
    if (pending_timeout() || !PyUnicode_Check(address)) throw pyrt::Error();
    raise_noting_master(address);
  }
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  raise_not_connected();
}

PYRT_HOT Ref send_data(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* data = a[2];
  PyObject* wait = a[3];
  ExchangeLogger lg(self);
  lg(PYRT_ID(debugSendRecv), PYRT_TEXT("RUZ-IP %s: send %s"), address, data);
  Ref bytes = as_bytes(data);
  Ref udp = open_udp(self);
  Ref port = ETH_STATE(self, _udpport);
  Ref dest = pyrt::tuple(address, port);
  // A stream stop is the stream's own exchange: its confirmation has a code of its own and is
  // awaited by the stop alone, so it neither adds to what the master owes the requests nor takes
  // their place as the request that an answer must fit.
  const bool stream_stop = is_stream_stop(bytes);
  if (!stream_stop) note_request_port(self, address, bytes);
  PyObject* send_args[] = {udp, bytes, dest};
  PyObject* sent = pyrt::site::vectorcall_method(PYRT_SITE(), PYRT_ID(sendto), send_args, 3);
  if (!sent) send_failed(self, address);
  Py_DECREF(sent);
  // its answer is owed from now until a receive takes it; a send again owes one more
  if (!stream_stop && PyUnicode_Check(address)) {
    Ref marks = link_marks(self);
    PyObject* entry = entry_of(marks, address);
    if (entry && late::is_cell(entry))
      late::write_cell(entry, late::read_cell(entry).sent(now()));
    else
      set_mark(self, address, late::read_mark(entry).sent(now()), marks);
  }
  if (positive(wait)) {
    pyrt::check_signals();
    Ref time = glob(PYRT_ID(time));
    pyrt::call_method(time, PYRT_ID(sleep), wait);
  }
  return {};
}

// --- receive --------------------------------------------------------------------------------------

pyrt::Cache g_read_size;

// The size of every read.
PyObject* read_size() {
  return g_read_size.get([] { return pyrt::integer(1024); });
}

// udp.recvfrom(1024); null with the error set when it fails.
PYRT_HOT PyObject* read_one(PyObject* udp) {
  PyObject* args[] = {udp, read_size()};
  Reading reading(udp);
  return pyrt::site::vectorcall_method(PYRT_SITE(), PYRT_ID(recvfrom), args, 2);
}

PYRT_HOT void set_flag(PyObject* self, PyObject* address, bool failed) {
  Ref flags = ETH_STATE(self, _hasConnErr);
  PyObject* value = failed ? Py_True : Py_False;
  // a flag already as it should be stays untouched
  if (PyDict_CheckExact(flags.get())) {
    if (PyDict_GetItemWithError(flags, address) == value) return;
    if (PyErr_Occurred()) throw pyrt::Error();
  }
  pyrt::setitem(flags, address, value);
}

void add_stat(PyObject* stat, PyObject* metric, double value) { support::add_figure(stat, metric, value); }
void add_stat(PyObject* stat, PyObject* metric, long value) { support::add_figure(stat, metric, value); }

// When a receive that began at t0 ends at the latest: after `retries` of the socket's read time-outs
// (asked of the socket, which the stream reads set to 0), or 0 for a socket that does not time out.
double receive_deadline(PyObject* udp, double t0, long long retries) {
  Ref tmo = pyrt::site::call_method(PYRT_SITE(), udp, PYRT_ID(gettimeout));
  if (tmo.get() == Py_None) return 0;
  const double t = pyrt::to_double(tmo);
  return t > 0 ? t0 + static_cast<double>(retries < 1 ? 1 : retries) * t : 0;
}

// Whether a datagram waits on the socket within `seconds` (poll with the GIL released; a signal's
// handler runs and what it raises is thrown). A socket without a descriptor says yes: its read
// then waits with the socket's own time-out. The poll goes in short steps: a signal that came just
// before it (or whose handler ran in another thread) does not end it, and is seen at the next step.
bool wait_readable(PyObject* udp, double seconds) {
  PyObject* args[] = {udp};
  Ref r = Ref::steal(pyrt::site::vectorcall_method(PYRT_SITE(), PYRT_ID(fileno), args, 1));
  long fd = r && PyLong_Check(r.get()) ? PyLong_AsLong(r) : -1;
  if (fd < 0 || fd > INT_MAX) {
    if (PyErr_Occurred()) {
      if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
      PyErr_Clear();
    }
    return true;
  }
  pyrt::check_signals();
  if (seconds <= 0) return false;
  Reading reading(udp);
  return pyrt::sliced_wait(seconds, [&](double slice) {
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    int rc = 0, err = 0;
    pyrt::without_gil([&] {
      rc = ::poll(&p, 1, static_cast<int>(std::ceil(slice * 1000.0)));
      err = errno;
    });
    return rc > 0 || (rc < 0 && err != EINTR);  // an error: the read tells what is wrong
  }, true);
}

// One datagram that waits (wait_readable said so), routed as a receive routes it unless it is an
// answer of `address`: that is returned. Empty when the read found nothing or the datagram went
// elsewhere.
Ref take_routed(PyObject* self, PyObject* address, PyObject* udp) {
  PyObject* r = read_one(udp);
  if (!r) {
    if (!pyrt::clear_ordinary_error(PyExc_BlockingIOError) && !clear_timeout()) throw pyrt::Error();
    return {};
  }
  Ref res = Ref::steal(r);
  Datagram d = split_datagram(res);
  log(PYRT_ID(debugSendRecv), PYRT_TEXT("RUZ-IP %s: recv %s"), address, d.data.get());
  if (!from_master_port(self, d)) return {};
  if (is_code(d.data, kEvent)) {
    route_event(self, d.data, d.source);
  } else if (is_code(d.data, kStream)) {
    route_stream(self, d.data, d.source);
  } else if (!pyrt::equal(d.source, address)) {
    keep_answer(self, address, d.data, d.source);
  } else {
    return d.data;
  }
  return {};
}

// The request in doubt has its answer: a second answer of its master that follows at once and
// answers the request as well is taken in its place (the first came late for an earlier request;
// a master answers in order), and so on while more follow. `passed` counts the answers passed over.
Ref follow(PyObject* self, PyObject* address, PyObject* udp, Ref taken, int& passed) {
  late::Following f(taken);
  for (long n = 0; n < kFollowReadMax; ++n) {
    const double left = f.until() - now();
    if (left <= 0 || !wait_readable(udp, left)) break;
    Ref data = take_routed(self, address, udp);
    if (!data) continue;
    if (f.take(fits_owed(self, address, data), data)) {
      log(PYRT_ID(debug), PYRT_TEXT("RUZ-IP %s: answer followed at once by another, dropped: %s"), address,
          taken.get());
      taken = data;
    } else {
      log(PYRT_ID(debug), PYRT_TEXT("RUZ-IP %s: dropped stale answer %s"), address, data.get());
    }
  }
  passed = f.passed();
  return taken;
}

// taken() for any mark but the healthy exchange's.
[[gnu::noinline]] void taken_in_doubt(PyObject* self, PyObject* address, PyObject* udp, Ref& data, bool look,
                                      const late::Mark& m, Ref marks) {
  int passed = 0;
  // More than one answer is a data storage read's own (its chunks).
  if (look && m.look_for_following() && !is_code(data, wire::ruz::code::kDsRead))
    data = follow(self, address, udp, data, passed);
  set_mark(self, address, m.answered(passed), marks);
}

// A receive takes `data` as its request's answer: in doubt it looks for one that follows first;
// what the master still owes stays owed.
PYRT_HOT void taken(PyObject* self, PyObject* address, PyObject* udp, Ref& data, bool look) {
  Ref marks = held_marks(self);
  PyObject* entry = entry_of(marks, address);
  if (!entry) return;
  const late::Mark m = late::read_mark(entry);
  if (m.is_owed() && m.owed == 1 && !m.doubt && late::is_cell(entry)) {
    // a healthy exchange: in step now
    late::write_cell(entry, late::Mark::in_step());
    return;
  }
  taken_in_doubt(self, address, udp, data, look, m, std::move(marks));
}

// The read raised: the socket's time-out is a miss, and `retries` misses in a row end the receive
// with it (the master's connection-error flag set); any other error goes on as itself.
[[gnu::noinline]] void read_failed(PyObject* self, PyObject* address, bool has_address, long& misses,
                                   long long retries) {
  if (!pending_timeout()) throw pyrt::Error();
  if (++misses >= retries) {
    Ref exc = fetch_exception();
    if (has_address) set_flag(self, address, true);
    pyrt::raise_object(exc);
  }
  PyErr_Clear();
}

// Other traffic came, no answer: once the receive's deadline has passed (`deadline` below 0: not
// known yet), it ends as a read time-out ends it.
[[gnu::noinline]] void check_deadline(PyObject* self, PyObject* address, bool has_address, PyObject* udp, double t0,
                                      long long retries, double& deadline, ExchangeLogger& lg) {
  if (deadline < 0) deadline = receive_deadline(udp, t0, retries);
  if (deadline > 0 && now() >= deadline) {
    if (has_address) set_flag(self, address, true);
    lg(PYRT_ID(debug), PYRT_TEXT("RUZ-IP %s: no answer while other datagrams kept arriving"), address);
    raise_timeout();
  }
}

// An answer kept for the master while another master's request ran: the receive's pair when it
// answers the master's request (empty: it does not, and is dropped).
[[gnu::noinline]] Ref take_kept_answer(PyObject* self, PyObject* address, PyObject* answer) {
  if (!answers_request(self, address, answer)) return {};
  if (Ref marks = held_marks(self)) set_mark(self, address, mark_of(marks, address).answered(0), marks);
  return pyrt::tuple(answer, address);
}

// A datagram from a master's port other than the asked master's telegram for a request (an event,
// a stream sample or confirmation, another master's answer, anything for a receive without an
// address, an answer to a stream read): routed, or the receive's pair when it ends the receive.
[[gnu::noinline]] Ref other_datagram(PyObject* self, PyObject* address, PyObject* udp, Datagram& d, bool read_stream,
                                     bool has_address) {
  Ref& data = d.data;
  Ref& source = d.source;
  if (is_code(data, kEvent)) {
    route_event(self, data, source);
  } else if (is_code(data, kStream)) {
    // a stream read takes this master's samples only; others' go where they belong (and one
    // without its port byte is no sample of any stream: the routing drops it)
    if (read_stream && shows_port(data) && (!has_address || pyrt::equal(source, address)))
      return pyrt::tuple(data, source);
    route_stream(self, data, source);
  } else if (read_stream && has_address && shows_port(data) && is_code(data, kStreamStop) &&
             pyrt::equal(source, address)) {
    // the stop's confirmation, for the stop that awaits it: no request's answer
    return pyrt::tuple(data, source);
  } else if (has_address && !pyrt::equal(source, address)) {
    keep_answer(self, address, data, source);
  } else if (!has_address) {
    return pyrt::tuple(data, source);
  } else if (fits_owed(self, address, data)) {
    // a stream's final read ends with the stop's confirmation
    taken(self, address, udp, data, !read_stream);
    return pyrt::tuple(data, source);
  }
  return {};
}

PYRT_HOT Ref recv(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* stat = a[2];
  const bool read_stream = pyrt::truthy(a[3]);
  const bool has_address = pyrt::truthy(address);
  Ref udp = open_udp(self);
  {
    Ref now = wall_now();
    pyrt::site::set_instance_attr(PYRT_SITE(), self, PYRT_ID(_lastEventCheckTime), now);
  }
  if (has_address) {
    Ref kept = ETH_STATE(self, _readBuffer);
    if (Ref answer = pop(kept, address))
      if (Ref pair = take_kept_answer(self, address, answer)) return pair;
  }
  const bool with_stat = stat != Py_None && pyrt::truthy(stat);
  const long long retries = as_long(ETH_STATE(self, _recvRetries));
  const double t0 = now();
  // Without other traffic a receive gives up after `retries` read time-outs in a row; with it, at
  // the same time at the latest. Known once other traffic came (0: none).
  double deadline = -1;
  ExchangeLogger lg(self);
  long misses = 0;
  while (true) {
    pyrt::check_signals();
    PyObject* r = read_one(udp);
    if (!r) {
      read_failed(self, address, has_address, misses, retries);
      continue;
    }
    Ref res = Ref::steal(r);
    Datagram d = split_datagram(res);
    Ref& data = d.data;
    Ref& source = d.source;
    if (with_stat) {
      add_stat(stat, PYRT_ID(receiveDuration), now() - t0);
      add_stat(stat, PYRT_ID(receiveRepeats), misses);
    }
    misses = 0;
    if (has_address) set_flag(self, address, false);
    lg(PYRT_ID(debugSendRecv), PYRT_TEXT("RUZ-IP %s: recv %s"), address, data);

    if (!from_master_port(self, d)) {
      // not from a master: neither an answer nor anything to route
    } else if (has_address && !read_stream && !is_code(data, kEvent) && !is_code(data, kStream) &&
               pyrt::equal(source, address)) {
      // the asked master's telegram for a request: its answer when it fits
      if (fits_owed(self, address, data)) {
        taken(self, address, udp, data, true);
        return pyrt::tuple(data, source);
      }
    } else if (Ref pair = other_datagram(self, address, udp, d, read_stream, has_address)) {
      return pair;
    }
    check_deadline(self, address, has_address, udp, t0, retries, deadline, lg);
  }
}

// --- request cycle --------------------------------------------------------------------------------

// Whether a datagram may be waiting on the socket: asked of the system without reading, so that
// the common case (nothing there) costs one call and leaves the socket's time-out alone. Anything
// but a plain "nothing" (no descriptor, an error, a condition) says yes: the reads then tell.
PYRT_HOT bool may_be_waiting(PyObject* udp) {
  long fd = -1;
  if (PyLong_Check(udp)) {
    fd = PyLong_AsLong(udp);
  } else {
    PyObject* args[] = {udp};
    Ref r = Ref::steal(pyrt::site::vectorcall_method(PYRT_SITE(), PYRT_ID(fileno), args, 1));
    if (r && PyLong_Check(r.get())) fd = PyLong_AsLong(r);
  }
  if (fd < 0 || fd > INT_MAX) {
    if (PyErr_Occurred()) {
      if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
      PyErr_Clear();
    }
    return true;
  }
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Before the first send of a request: what is kept or already waiting for this master is stale
// (no request of it is running), everything else is routed as usual. Reads without waiting; each
// answer of the master dropped goes to `wait` with whether it fits the owed request.
void drop_stale(PyObject* self, PyObject* address, PyObject* udp, late::OwedWait& wait) {
  Ref before = pyrt::call_method(udp, PYRT_ID(gettimeout));
  Ref zero = pyrt::floating(0.0);
  pyrt::call_method(udp, PYRT_ID(settimeout), zero);
  try {
    for (long n = 0; n < kStaleDrainMax; ++n) {
      PyObject* r = read_one(udp);
      if (!r) {
        if (!pyrt::clear_ordinary_error(PyExc_BlockingIOError)) throw pyrt::Error();
        break;
      }
      Ref res = Ref::steal(r);
      Datagram d = split_datagram(res);
      Ref& data = d.data;
      Ref& source = d.source;
      log(PYRT_ID(debugSendRecv), PYRT_TEXT("RUZ-IP %s: recv %s"), address, data.get());
      if (!from_master_port(self, d)) {
        continue;
      } else if (is_code(data, kEvent)) {
        route_event(self, data, source);
      } else if (is_code(data, kStream)) {
        route_stream(self, data, source);
      } else if (!pyrt::equal(source, address)) {
        keep_answer(self, address, data, source);
      } else {
        log(PYRT_ID(debug), PYRT_TEXT("RUZ-IP %s: dropped stale answer %s"), address, data.get());
        wait.answer(fits_owed(self, address, data));
      }
    }
  } catch (pyrt::Error&) {
    settimeout_keeping_error(udp, before);
    throw;
  }
  pyrt::call_method(udp, PYRT_ID(settimeout), before);
}

}  // namespace

double eth::request_bound(PyObject* self, PyObject* udp) {
  const long long retries = as_long(ETH_STATE(self, _recvRetries));
  Ref tmo = pyrt::call_method(udp, PYRT_ID(gettimeout));
  double t = tmo.get() != Py_None ? pyrt::to_double(tmo) : 0.0;
  if (!(t > 0)) t = pyrt::to_double(ETH_STATE(self, _timeout));
  return static_cast<double>(retries < 1 ? 1 : retries) * std::max(0.0, t);
}

namespace {

void settle_slow(PyObject* self, PyObject* address, PyObject* udp, late::Mark m, Ref old, bool waiting);

// The answer a closed socket's request of this master still owed becomes this link's to wait for:
// its mark, held at once (an interrupted wait leaves it owed, and a close meanwhile keeps it again).
[[gnu::noinline]] late::Mark adopt_kept(PyObject* self, PyObject* address, PyObject* udp, const late::Kept& kept) {
  // due when the closed socket's request said, whatever this driver's time-outs
  const late::Mark m = kept.for_link(request_bound(self, udp));
  long noted = 0;
  if (kept.request >= 0 && !noted_request(self, address, noted)) {
    Ref ports = state_dict(PYRT_SITE(), self, PYRT_ID(_requestPorts));
    Ref note = pyrt::integer(kept.request);
    pyrt::setitem(ports, address, note);
  }
  set_mark(self, address, m);
  return m;
}

// Before the first send of a request: what is kept or waiting for this master is dropped, and the
// answers it still owes are waited for and dropped (late_answers.hpp, OwedWait). The request is
// then in doubt or in step.
PYRT_HOT void settle(PyObject* self, PyObject* address) {
  const bool text = PyUnicode_Check(address);
  // first: an exchange of a driver closed meanwhile (one that waited for its lock) takes nothing
  Ref udp = open_udp(self);
  Ref marks = text ? held_marks(self) : Ref();
  PyObject* entry = entry_of(marks, address);
  late::Mark m = late::read_mark(entry);
  if (!entry && text) {
    // owed on the socket of a base driver closed since: what its answer must fit goes with it
    if (auto kept_mark = late::take_kept(address)) m = adopt_kept(self, address, udp, *kept_mark);
  }
  Ref kept = ETH_STATE(self, _readBuffer);
  Ref old = pop(kept, address);
  const bool waiting = may_be_waiting(udp);
  // the common case: in step, nothing kept, nothing waiting
  if (m.state == late::State::InStep && !old && !waiting) return;
  settle_slow(self, address, udp, m, std::move(old), waiting);
}

// The rest of settle() once something is owed, kept or waiting: apart, so that the common request
// runs through a short stretch of code.
[[gnu::noinline]] void settle_slow(PyObject* self, PyObject* address, PyObject* udp, late::Mark m, Ref old,
                                   bool waiting) {
  const bool text = PyUnicode_Check(address);
  late::OwedWait wait(m, m.is_owed() ? request_bound(self, udp) : 0.0);
  if (old) {
    log(PYRT_ID(debug), PYRT_TEXT("RUZ-IP %s: dropped stale answer %s"), address, old.get());
    wait.answer(fits_owed(self, address, old));
  }
  if (waiting) drop_stale(self, address, udp, wait);
  for (long n = 0; n < kFollowReadMax; ++n) {
    const double left = wait.until() - now();
    if (left <= 0 || !wait_readable(udp, left)) break;
    if (Ref data = take_routed(self, address, udp)) {
      log(PYRT_ID(debug), PYRT_TEXT("RUZ-IP %s: dropped the owed answer %s"), address, data.get());
      wait.answer(fits_owed(self, address, data));
    }
  }
  if (text) set_mark(self, address, wait.request_in_doubt() ? late::Mark::in_doubt() : late::Mark::in_step());
}

// The telegram's hex digits for the give-up line: text as given, bytes as lower-case digits.
Ref hex_digits(PyObject* data) {
  if (PyUnicode_Check(data)) return Ref::borrow(data);
  Ref bytes = as_bytes(data);
  return pyrt::call_method(bytes, PYRT_ID(hex));
}

// A send or its receive raised: the socket's time-out sends again, unless `last` (the error goes on
// after the give-up line); any other error goes on as itself.
[[gnu::noinline]] void send_timed_out(PyObject* address, PyObject* data, bool last) {
  if (!pending_timeout()) throw pyrt::Error();
  if (last) {
    Ref exc = fetch_exception();
    Ref digits = hex_digits(data);
    log(PYRT_ID(debug), "RUZ-IP: send timeout (%s): %s", address, digits.get());
    pyrt::raise_object(exc);
  }
  PyErr_Clear();
}

PYRT_HOT Ref send_no_lock(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* data = a[2];
  PyObject* stat = a[3];
  PyObject* wait = a[4];
  const bool with_stat = stat != Py_None && pyrt::truthy(stat);
  const double t0 = now();
  const long long attempts = as_long(ETH_STATE(self, _sendRetries));
  ExchangeScope exchange(self);  // one host logger for the cycle's trace lines
  settle(self, address);
  Ref answer;
  for (long long i = 0;; ++i) {
    PyObject* send_args[] = {self, address, data, wait};
    PyObject* r = pyrt::site::vectorcall_method(PYRT_SITE(), PYRT_ID(_sendRUZdata), send_args, 4);
    if (r) {
      Py_DECREF(r);
      PyObject* recv_args[] = {self, address, stat};
      r = pyrt::site::vectorcall_method(PYRT_SITE(), PYRT_ID(_recvRUZ), recv_args, 3);
    }
    if (!r) {
      send_timed_out(address, data, i >= attempts - 1);
      continue;
    }
    Ref pair = Ref::steal(r);
    // with more than one send the answer may be an earlier send's: the later ones' stay owed
    answer = pyrt::check(PySequence_GetItem(pair, 0));
    if (with_stat) {
      add_stat(stat, PYRT_ID(sendReceiveDuration), now() - t0);
      add_stat(stat, PYRT_ID(sendRepeats), static_cast<long>(i));
    }
    break;
  }
  pyrt::site::call_method(PYRT_SITE(), self, PYRT_ID(_checkAndStopStreaming), stat);
  return answer;
}

PYRT_HOT Ref send_locked(Args& a) {
  PyObject* self = a.self();
  open_udp(self);  // a closed base driver's lock is not waited for
  Ref lock = ETH_STATE(self, _threadLock);
  master_lock::Guard hold(lock);
  return pyrt::site::call_method(PYRT_SITE(), self, PYRT_ID(_sendRUZnoLock), a[1], a[2], a[3], a[4]);
}

// --- the checked request --------------------------------------------------------------------------

unsigned char byte_at(PyObject* bytes, Py_ssize_t i) {
  if (i >= PyBytes_GET_SIZE(bytes)) pyrt::raise(PyExc_IndexError, "index out of range");
  return reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes))[i];
}

PYRT_HOT Ref expected_code(PyObject* conf, PyObject* request) {
  if (conf == Py_None) return small_int(byte_at(request, 3));
  if (PyUnicode_Check(conf) && PyUnicode_IS_ASCII(conf) && PyUnicode_GET_LENGTH(conf) == 2) {
    // one byte of hex text, as it nearly always comes
    const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(conf));
    auto digit = [](unsigned char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = digit(s[0]), lo = digit(s[1]);
    if (hi >= 0 && lo >= 0) return small_int(hi << 4 | lo);
  }
  if (PyUnicode_Check(conf)) {
    Ref b = as_bytes(conf);
    return small_int(byte_at(b, 0));
  }
  return Ref::borrow(conf);
}

// An answer with another code than expected: the refusal rules of every RUZ exchange, worded with
// the master's address.
[[noreturn]] void raise_answer_error(PyObject* address, PyObject* request, PyObject* answer, PyObject* err_str,
                                     PyObject* zoru) {
  if (err_str != Py_None && pyrt::truthy(err_str)) raise_driver(err_str);
  const Py_ssize_t n = PyBytes_GET_SIZE(answer);
  const auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(answer));
  const Py_ssize_t nerr = n > 3 ? n - 3 : 0;
  const wire::ruz::View from_code(b + (n - nerr), static_cast<size_t>(nerr));
  const bool has_port = PyBytes_GET_SIZE(request) > 4;
  const auto port = has_port ? reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(request))[4] : 0;
  wire::ruz::RefusalInfo r = wire::ruz::classify(from_code, port);
  if (r.kind == wire::ruz::Refusal::MasterError && !has_port) r.kind = wire::ruz::Refusal::Unexpected;
  switch (r.kind) {
    case wire::ruz::Refusal::MasterError: {
      Ref text = pyrt::check(PyUnicode_FromFormat("Unexpected master error code %S: %d", address, int(r.value)));
      raise_driver(text);
    }
    case wire::ruz::Refusal::Unexpected: {
      Ref err = pyrt::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(from_code.data()), nerr));
      Ref hex = pyrt::call(util(PYRT_ID(toHexDelim)), err, pyrt::str("."));
      Ref text = pyrt::check(PyUnicode_FromFormat("Unexpected response %S: %U", address, hex.get()));
      raise_driver(text);
    }
    case wire::ruz::Refusal::Device:
      break;
  }
  Ref code = pyrt::tuple(small_int(r.value), small_int(r.additional));
  Ref cls = util(PYRT_ID(IOLinkException));
  Ref exc = pyrt::call(cls, code, zoru);
  pyrt::raise_object(exc);
}

PYRT_HOT Ref process(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  PyObject* stat = a[3];
  PyObject* wait = a[5];
  PyObject* err_str = a[7];
  PyObject* zoru = a[8];
  Ref data = as_bytes(a[2]);
  Ref expected = expected_code(a[4], data);
  Ref answer = pyrt::truthy(a[10])
                   ? pyrt::site::call_method(PYRT_SITE(), self, PYRT_ID(_sendRUZnoLock), address, data.get(), stat, wait)
                   : pyrt::site::call_method(PYRT_SITE(), self, PYRT_ID(_sendRUZ), address, data.get(), stat, wait);
  if (!PyBytes_Check(answer.get())) answer = pyrt::check(PyBytes_FromObject(answer));
  Ref cls = glob(PYRT_ID(RuzIpBaseDriver));
  Ref check_split = pyrt::site::class_attr(PYRT_SITE(), PYRT_SITE(), cls, PYRT_ID(_processRUZmsg));
  Ref res = pyrt::call(check_split, answer, expected, Py_True);
  if (pyrt::truthy(a[6])) {
    Ref payload = pyrt::check(PySequence_GetItem(res, 0));
    if (payload.get() == Py_None) raise_answer_error(address, data, answer, err_str, zoru);
  }
  return res;
}

// An exchange's socket error while the base driver's close took the socket away is
// rethrow_unless_closed()'s refusal.
template <Ref (*Body)(Args&)>
PYRT_HOT Ref unless_closed(Args& a) {
  try {
    return Body(a);
  } catch (pyrt::Error&) {
    rethrow_unless_closed(a.self());
  }
}

KESTRINE_BODIES = {
    {"RuzIpBaseDriver._sendRUZdata", send_data},
    {"RuzIpBaseDriver._recvRUZ", unless_closed<recv>},
    {"RuzIpBaseDriver._sendRUZnoLock", unless_closed<send_no_lock>},
    {"RuzIpBaseDriver._sendRUZ", send_locked},
    {"RuzIpBaseDriver._processRUZ", process},
};

}  // namespace
}  // namespace kestrine
