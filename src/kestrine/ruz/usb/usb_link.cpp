// The RUZ USB link: RUZ telegrams over the master's USB serial port, one request and one answer at
// a time. The port is a plain byte stream, so the receive cuts it into telegrams (the wire layer's
// deframer), keeps what belongs to the next one, hands event telegrams to the event decoder and
// stream samples to the stream buffer while it waits for the answer, and checks the answer's code.
// The idle master is polled for its pending events with the master-information request.
//
// A request that did not end with its answer (a time-out, an interrupt, an error) may still be
// answered later, and a master may send an answer twice. So an answer is taken only when its code
// and port fit the request (others are dropped while the receive goes on), and the link follows
// the late-answer policy (framework/late_answers.hpp): before each request what waits is routed or
// dropped and the answers still owed are waited for and dropped; a request in doubt takes the
// later of two fitting answers that come at once.
#include "kestrine/ruz/usb/usb_link.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

#include "kestrine/framework/late_answers.hpp"
#include "kestrine/framework/streams_support.hpp"
#include "kestrine/support.hpp"
#include "pyrt/site_cache.hpp"

#include "wire/ruz_pd.hpp"
#include "wire/ruz_telegram.hpp"
#include "wire/usb_frame.hpp"

namespace kestrine {

namespace uf = wire::usbframe;
using pyrt::Args;
using pyrt::Ref;
using mcore::raise_util;

namespace ruzusb {

Ref request_bytes(PyObject* data) {
  if (PyBytes_Check(data)) return Ref::borrow(data);
  if (PyUnicode_Check(data)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(data, &n);
    if (!p) throw pyrt::Error();
    if (auto b = uf::fromHex(std::string_view(p, static_cast<size_t>(n)))) return usb::to_bytes(*b);
    // not hex: the interpreter's own conversion says why
    Ref bytes_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyBytes_Type));
    return pyrt::call_method(bytes_type, PYRT_ID(fromhex), data);
  }
  return pyrt::check(PyBytes_FromObject(data));
}

void trace(PyObject* self, const char* fmt, PyObject* what) {
  Ref logger = usb::host_logger();
  Ref f = pyrt::str(fmt);
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  pyrt::call_method(logger, PYRT_ID(debugSendRecv), f.get(), address.get(), what);
}

}  // namespace ruzusb

namespace {

using namespace ruzusb;

Ref get(PyObject* o, PyObject* name) { return pyrt::getattr(o, name); }

[[noreturn]] void fail(Ref text) { raise_util(PYRT_ID(DriverException), text); }

void add_metric(PyObject* stat, PyObject* name, double value) { support::add_figure(stat, name, value); }
void add_metric(PyObject* stat, PyObject* name, long value) { support::add_figure(stat, name, value); }

// Event telegrams go to the event decoder; stream samples to the stream buffer while a stream timer
// runs (dropped otherwise).
void mark_out_of_step(PyObject* self);

void route_unsolicited(PyObject* self, PyObject* telegram, uf::Kind kind) {
  if (kind == uf::Kind::Event) {
    try {
      pyrt::call_method(self, PYRT_ID(_processEvent), telegram);
    } catch (pyrt::Error&) {
      usb::cleanup_and_rethrow([&] { mark_out_of_step(self); });
    }
  } else if (get(self, PYRT_ID(_pdTimer)).get() != Py_None) {
    Ref buffer = get(self, PYRT_ID(_pdStreamBuffer));
    pyrt::call_method(buffer, PYRT_ID(put), telegram);
  }
}

// `_linkOutOfStep` is the link's mark (late_answers.hpp, in its Python form).
late::Mark link_mark(PyObject* self) {
  Ref mark = pyrt::getattr_opt(self, PYRT_ID(_linkOutOfStep));
  return late::read_mark(mark.get());
}

void set_link_mark(PyObject* self, const late::Mark& m) {
  pyrt::setattr(self, PYRT_ID(_linkOutOfStep), late::mark_object(m));
}

// A telegram that fails a check after it was cut (a wrong length byte, a broken sample or event, an
// answer that fails the answer check) leaves the link in doubt; an answer owed stays owed.
void mark_out_of_step(PyObject* self) { set_link_mark(self, link_mark(self).doubted()); }

// The confirmation that the exchange running on this thread expects, set by _processRUZ around
// it: the receive runs on the same thread, under the master's lock. Only that master's receive
// reads it: a call on another master meanwhile (a signal handler's) finds another master named,
// and one on the same master is refused by the lock the exchange holds.
struct Expectation {
  PyObject* master = nullptr;
  int confirmation = -1;
};
thread_local Expectation t_expected;

class Expecting {
 public:
  Expecting(PyObject* master, int confirmation) : saved_(t_expected) { t_expected = {master, confirmation}; }
  ~Expecting() { t_expected = saved_; }
  Expecting(const Expecting&) = delete;
  Expecting& operator=(const Expecting&) = delete;

 private:
  Expectation saved_;
};

// Whether the master answers a request telegram: a data storage chunk other than the last one is
// not confirmed.
bool answered(std::span<const std::uint8_t> b) {
  return !(b.size() > 5 && b[2] == uf::kFrameByte && b[3] == wire::ruz::code::kDsChunk && !(b[5] & 0x80));
}

// A request is written: its answer is owed from now until a receive takes it. The head is kept for
// the receives that follow it.
void note_request(PyObject* self, PyObject* bytes) {
  const std::vector<std::uint8_t> b = usb::bytes_of(bytes);
  Ref head = b.size() >= uf::kMinTelegram ? usb::to_bytes(std::span(b).first(std::min<std::size_t>(b.size(), 5)))
                                          : pyrt::none();
  pyrt::setattr(self, PYRT_ID(_linkRequest), head);
  pyrt::setattr(self, PYRT_ID(_linkStopDeadline), Py_None);
  if (answered(b)) set_link_mark(self, link_mark(self).sent(late::now()));
}

// What the owed answers answer: the request written last (nothing known: any answer fits).
std::optional<uf::Awaited> owed_request(PyObject* self) {
  Ref head = pyrt::getattr_opt(self, PYRT_ID(_linkRequest));
  if (!head || !PyBytes_Check(head.get())) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(head.get()));
  return uf::awaitedBy(std::span(p, static_cast<std::size_t>(PyBytes_GET_SIZE(head.get()))));
}

// What the receive waits for: the last request written (nothing: any answer is taken).
std::optional<uf::Awaited> awaited_of(PyObject* self) {
  Ref head = pyrt::getattr_opt(self, PYRT_ID(_linkRequest));
  if (!head || !PyBytes_Check(head.get())) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(head.get()));
  auto a = uf::awaitedBy(std::span(p, static_cast<std::size_t>(PyBytes_GET_SIZE(head.get()))));
  if (a && t_expected.master == self) a->confirmation = t_expected.confirmation;
  return a;
}

double float_of(PyObject* self, PyObject* name, double otherwise) {
  Ref d = pyrt::getattr_opt(self, name);
  if (!d || !PyFloat_Check(d.get())) return otherwise;
  return PyFloat_AS_DOUBLE(d.get());
}

// A warning of the host's logger; a logger that fails does not fail what it reports.
void warn(PyObject* self, const char* fmt, PyObject* what) {
  try {
    if (usb::host().get() == Py_None) return;
    Ref logger = usb::host_logger();
    Ref f = pyrt::str(fmt);
    Ref address = get(self, PYRT_ID(address));
    pyrt::call_method(logger, PYRT_ID(warning), f.get(), address.get(), what);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    PyErr_Clear();
  }
}

// The stream stop's confirmation did not come in time (a lost stop telegram, a master that
// streams on), or came behind what waited when the stop began and is not read yet (bytes of
// `_linkStopBacklog` left: a host logger or decoder slower than the stream): the stream ends here
// with a stand-in confirmation. Its answer stays owed, so the next request drops what still waits.
Ref unconfirmed_stop(PyObject* self, const std::optional<uf::Awaited>& awaited) {
  pyrt::setattr(self, PYRT_ID(_linkStopDeadline), Py_None);
  const std::uint8_t port = awaited ? awaited->port : 0;
  Ref p = pyrt::integer(port);
  warn(self, float_of(self, PYRT_ID(_linkStopBacklog), 0.0) > 0 ? "RUZ-USB %s: stream stop of port %s: the samples still "
       "waiting are dropped, read more slowly than the stream sent them (the host's logger or decoder); the stream ends "
       "here" : "RUZ-USB %s: stream stop of port %s not confirmed, the stream ends here", p.get());
  const std::uint8_t stop[] = {0x05, 0x00, uf::kFrameByte, uf::kStreamStopCode, port};
  return usb::to_bytes(stop);
}

Ref empty_bytes() { return pyrt::check(PyBytes_FromStringAndSize("", 0)); }

// While it stands, a read cut short (Ctrl-C, a port error) leaves what the deframer holds for the
// next receive: without its first bytes, the rest of a telegram would be cut into telegrams of
// its own. The error in flight stays as it is.
class KeepHeld {
 public:
  KeepHeld(PyObject* self, const uf::Deframer& d) : self_(self), d_(d), in_flight_(std::uncaught_exceptions()) {}
  ~KeepHeld() {
    // a forced unwind counts no exception and touches nothing
    if (done_ || std::uncaught_exceptions() <= in_flight_) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    std::vector<std::uint8_t> held(front_);
    held.insert(held.end(), d_.heldBytes().begin(), d_.heldBytes().end());
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(held.data()),
                                                static_cast<Py_ssize_t>(held.size()));
    if (!bytes || PyObject_SetAttr(self_, PYRT_ID(nextdata), bytes) < 0) PyErr_Clear();
    Py_XDECREF(bytes);
    PyErr_Restore(t, v, tb);
  }
  void done() noexcept { done_ = true; }
  // A telegram taken out of the deframer but not yet judged is kept in front of what it holds.
  void in_front(std::span<const std::uint8_t> t) { front_.assign(t.begin(), t.end()); }
  KeepHeld(const KeepHeld&) = delete;
  KeepHeld& operator=(const KeepHeld&) = delete;

 private:
  PyObject* self_;
  const uf::Deframer& d_;
  std::vector<std::uint8_t> front_;
  int in_flight_;
  bool done_ = false;
};

// Drops what the deframer holds in front of the next place a telegram can begin, when its head
// cannot be one: the trace shows the bytes, and a warning says that the link was out of step (a
// stream sample or an answer may be lost with them).
// One warning per time out of step (`_linkDropWarned`, usb_master.cpp): on a noisy line a warning
// for each gap between telegrams would flood the log; the drops after the first are in the trace.
// Returns whether it dropped any.
bool drop_until_head(PyObject* self, uf::Deframer& d) {
  if (!d.started() || uf::plausibleHead(d.heldBytes())) return false;
  Ref shown = usb::to_bytes(d.dropUntilHead());
  trace(self, "RUZ-USB %s: drop %s", shown);
  Ref warned = pyrt::getattr_opt(self, PYRT_ID(_linkDropWarned));
  if (warned && warned.get() == Py_True) return true;
  pyrt::setattr(self, PYRT_ID(_linkDropWarned), Py_True);
  warn(self, "RUZ-USB %s: bytes out of step dropped up to the next telegram: %s", shown.get());
  return true;
}

// Drops every byte held (a head found behind dropped bytes that is not begun).
void drop_held(PyObject* self, uf::Deframer& d) {
  if (!d.started()) return;
  Ref shown = usb::to_bytes(d.heldBytes());
  trace(self, "RUZ-USB %s: drop %s", shown);
  d.begin({});
}

void back_in_step(PyObject* self) {
  Ref warned = pyrt::getattr_opt(self, PYRT_ID(_linkDropWarned));
  if (warned && warned.get() == Py_True) pyrt::setattr(self, PYRT_ID(_linkDropWarned), Py_False);
}

// Whether the held bytes begin with a head that no master telegram has (a high length byte other
// than 0, no frame byte), as far as they go. A length byte under kMinTelegram is left to be read as
// a telegram too short.
bool impossible_head(std::span<const std::uint8_t> b) {
  return (b.size() >= 2 && b[1] != 0) || (b.size() >= 3 && b[2] != uf::kFrameByte);
}

// The length a stream sample's own data gives it: head, port, and its inner length byte.
std::size_t sample_length(std::span<const std::uint8_t> t) { return 7 + static_cast<std::size_t>(t[6]); }

// When the held bytes begin a stream sample whose length field announces more than its inner
// length gives it (known from its first 7 bytes, before the bytes it announces arrive): its own
// length; else 0.
std::size_t too_long_sample(const uf::Deframer& d) {
  const auto h = d.heldBytes();
  if (h.size() < 7 || h[2] != uf::kFrameByte || h[3] != uf::kStreamCode) return 0;
  return d.expected() > sample_length(h) ? sample_length(h) : 0;
}

// Whether such a sample's own bytes are all held.
bool longer_than_its_data(const uf::Deframer& d) {
  const std::size_t own = too_long_sample(d);
  return own && d.held() >= own;
}

// A sample found broken outside a stream's read (the wait before a request, a request's receive):
// while a stream runs, it counts as one of the stream's dropped samples, logged as the stream's
// reads log theirs.
void drop_broken_sample(PyObject* self, std::span<const std::uint8_t> t, const char* why) {
  Ref shown = usb::to_bytes(t);
  trace(self, "RUZ-USB %s: drop %s", shown);
  if (get(self, PYRT_ID(_pdTimer)).get() == Py_None) return;
  Ref what = pyrt::str(why);
  streams::sample_dropped(self, what);
}

// A stream sample cut short on the line looks whole, its data a value the device never sent: it is
// judged by the bytes after it (uf::cutAt), and dropped when cut.
using uf::kSampleHead;
// A stream's read whose sample came in pieces waits this long for the bytes after it when none
// follow at once: a USB serial bridge may deliver one burst of the master in two parts, the
// second within its latency timer (16 ms by default on the common bridges).
constexpr double kBurstGap = 0.02;

// Where the bytes after a sample cannot tell a cut yet (uf::undecided), the read waits this long
// for those that can: the rest of a telegram that has begun comes at once, so a line quiet this
// long behind one or two bytes holds no telegram there. Past the latency timers of the bridges
// (up to 50 ms seen), short of a read time-out: a request or the stop behind the sample waits it.
constexpr double kQuietGap = 0.1;

const char* const kCutShort = "stream sample cut short";

// The bytes after `sample` (in `d`) that the rule judges: those held behind it (`rest`), topped up
// with what waits at the port (with `wait`, when nothing does, with what comes within kBurstGap),
// which join them in `nextdata`; while the rule cannot tell from them, with what comes within
// kQuietGap (not past `limit`). `quiet` says that nothing more came in that time. An interrupt or a
// port error meanwhile leaves the sample and what follows it to the next read.
// A stream's read before its stop (`hold`) waits for nothing: on a live stream the next sample
// renews every such wait while the read holds the master. A sample that the bytes there cannot
// judge stays held by the link with them (none returned), for the read that has the next bytes;
// the stop's final read waits, and its quiet line judges.
std::optional<std::vector<std::uint8_t>> after_sample(PyObject* self, PyObject* handle, const uf::Deframer& d,
                                                      std::span<const std::uint8_t> sample,
                                                      std::span<const std::uint8_t> rest, bool wait, double limit,
                                                      bool& quiet, bool hold) {
  quiet = false;
  std::vector<std::uint8_t> after(rest.begin(), rest.end());
  if (after.size() >= kSampleHead) return after;
  {
    KeepHeld keep(self, d);
    long long n = pyrt::to_long(usb::port_op(self, handle, PYRT_ID(in_waiting), {}, true));
    if (n <= 0 && wait && !hold) n = usb::await_input(self, handle, late::now() + kBurstGap);
    if (n > 0) {
      Ref count = pyrt::integer(std::min<long long>(n, static_cast<long long>(kSampleHead - after.size())));
      Ref got = usb::port_op(self, handle, PYRT_ID(read), {count.get()});
      const std::vector<std::uint8_t> more = usb::bytes_of(got);
      after.insert(after.end(), more.begin(), more.end());
      pyrt::setattr(self, PYRT_ID(nextdata), usb::to_bytes(after));
    }
    keep.done();
  }
  if (!uf::undecided(sample, after)) return after;
  if (hold) {
    std::vector<std::uint8_t> held(d.heldBytes().begin(), d.heldBytes().end());
    held.insert(held.end(), after.begin() + static_cast<std::ptrdiff_t>(rest.size()), after.end());
    pyrt::setattr(self, PYRT_ID(nextdata), usb::to_bytes(held));
    return std::nullopt;
  }
  // what an interrupt leaves for the next read: the sample, and every byte after it read so far
  uf::Deframer all;
  all.begin(d.heldBytes());
  all.feed(std::span<const std::uint8_t>(after).subspan(rest.size()));
  KeepHeld keep(self, all);
  const double until = late::now() + kQuietGap;
  while (uf::undecided(sample, after)) {
    const long long n = usb::await_input(self, handle, std::min(until, limit));
    if (n <= 0) {
      quiet = until <= limit;
      break;
    }
    Ref count = pyrt::integer(std::min<long long>(n, static_cast<long long>(kSampleHead - after.size())));
    Ref got = usb::port_op(self, handle, PYRT_ID(read), {count.get()});
    const std::vector<std::uint8_t> more = usb::bytes_of(got);
    after.insert(after.end(), more.begin(), more.end());
    all.feed(more);
    pyrt::setattr(self, PYRT_ID(nextdata), usb::to_bytes(after));
  }
  keep.done();
  return after;
}

// The telegram behind a sample cut short: it begins inside the sample, at `at`.
std::vector<std::uint8_t> behind_cut(std::span<const std::uint8_t> t, std::size_t at, std::span<const std::uint8_t> after) {
  std::vector<std::uint8_t> again(t.begin() + static_cast<std::ptrdiff_t>(at), t.end());
  again.insert(again.end(), after.begin(), after.end());
  return again;
}

bool telegram_broken(std::span<const std::uint8_t> t);

// Outside a receive: cuts the telegrams that the link holds, that wait at the port and that arrive
// until `until` (late::now(); one already past takes only what waits). Events and stream samples are
// routed as the receive routes them; each answer goes to `on_answer(telegram, bytes, until)`, which
// returns the new `until`. A telegram that has begun is read whole, as its bytes are on their way;
// past `until` no other is begun. Returns false when a begun one did not come whole (its bytes are
// dropped). With `resync`, bytes that cannot begin a telegram are dropped up to the next head: only
// where every answer is dropped, as a head found so may lie in the data of a broken telegram; past
// `until`, bytes read after the first read that need dropping end the sift (returns false). With
// `nothing_owed`, a begun telegram whose bytes stop for kQuietGap was cut short (a sample cut on
// the line): the request behind it does not wait a read time-out for its rest.
template <class F>
// With `closing`, the stream samples read (none has a stream left to go to) are gathered there, for
// one trace line, not one each: a slow host logger would make a close's drop of a backlog last for
// as long as the backlog is long.
bool sift(PyObject* self, PyObject* handle, double until, bool resync, F&& on_answer, bool nothing_owed = false,
          std::vector<std::uint8_t>* closing = nullptr) {
  std::vector<std::uint8_t> bytes;
  {
    Ref held = get(self, PYRT_ID(nextdata));
    bytes = usb::bytes_of(held);
    if (!bytes.empty()) pyrt::setattr(self, PYRT_ID(nextdata), empty_bytes());
  }
  uf::Deframer d;
  d.begin(bytes);
  KeepHeld keep(self, d);
  bool whole = true;
  bool first = true;  // what waits at the start is read in any case
  int reads = 0;         // reads that brought bytes
  bool chatter = false;  // the sift ended on bytes that needed dropping past `until`
  // Bytes that cannot begin a telegram (the middle of one cut at a wrong length) are dropped up to
  // the next head, instead of being cut into telegrams at data bytes taken for lengths. Past
  // `until`, bytes of a read after the first that need dropping end the sift: a line that chatters
  // brings them for as long as it chatters, and each head found in them would be begun anew.
  // Tops the bytes held after a sample (`behind` of them) up to those the cut rule judges, with
  // what waits at the port.
  auto top_up = [&](std::size_t behind) {
    if (behind >= kSampleHead) return;
    const long long n = pyrt::to_long(usb::port_op(self, handle, PYRT_ID(in_waiting), {}, true));
    if (n <= 0) return;
    Ref count = pyrt::integer(std::min<long long>(n, static_cast<long long>(kSampleHead - behind)));
    Ref got = usb::port_op(self, handle, PYRT_ID(read), {count.get()});
    d.feed(usb::bytes_of(got));
  };
  // The same, for the sample `t` taken out of the deframer, while the bytes after it cannot tell a
  // cut (with what comes within kQuietGap, not past `until`): whether nothing more came in that
  // time; none when the sample stays held. Past `until` nothing is read or waited for a sample's
  // sake: on a live stream every sample's next bytes would begin the next sample, and the sift
  // would never end.
  auto top_up_after = [&](std::span<const std::uint8_t> t) -> std::optional<bool> {
    if (late::now() >= until) return uf::undecided(t, d.heldBytes()) ? std::nullopt : std::optional<bool>(false);
    top_up(d.held());
    const double quiet_until = late::now() + kQuietGap;
    while (uf::undecided(t, d.heldBytes())) {
      const long long n = usb::await_input(self, handle, std::min(quiet_until, until));
      if (n <= 0) return quiet_until <= until ? std::optional<bool>(true) : std::nullopt;
      Ref count = pyrt::integer(std::min<long long>(n, static_cast<long long>(kSampleHead - d.held())));
      Ref got = usb::port_op(self, handle, PYRT_ID(read), {count.get()});
      d.feed(usb::bytes_of(got));
    }
    return false;
  };
  auto find_head = [&] {
    if (!resync) return;
    bool dropped = drop_until_head(self, d);
    // a stream sample whose length field is too long is cut at its own length and dropped, so
    // that it does not take the samples behind it; one cut short is read again from its cut
    for (std::size_t own; (own = too_long_sample(d)) != 0 && d.held() >= own;) {
      top_up(d.held() - own);
      const std::vector<std::uint8_t> h(d.heldBytes().begin(), d.heldBytes().end());
      const auto sample = std::span<const std::uint8_t>(h).first(own), behind = std::span<const std::uint8_t>(h).subspan(own);
      const std::size_t at = behind.empty() ? uf::telegramAtEnd(sample) : uf::cutAt(sample, behind);
      d.begin(at ? behind_cut(sample, at, behind) : std::vector<std::uint8_t>(behind.begin(), behind.end()));
      drop_broken_sample(self, sample, at ? kCutShort : "stream sample longer than its data");
      drop_until_head(self, d);
      dropped = true;
    }
    if (dropped && reads > 1 && late::now() >= until) {
      drop_held(self, d);
      whole = false;
      chatter = true;
    }
  };
  while (true) {
    find_head();
    while (d.complete()) {
      d.finish();
      // out of the deframer before it is handled: one whose handling is cut short is not kept
      const std::vector<std::uint8_t> t(d.telegram().begin(), d.telegram().end());
      d.next();
      const uf::Kind kind = uf::classify(t);
      if (kind == uf::Kind::Stream || (kind == uf::Kind::Answer && uf::cutToHead(t))) {
        // a sample is judged by the bytes after it (what waits: they may begin the next telegram,
        // which is then read whole)
        keep.in_front(t);  // an interrupt while it waits for the bytes that judge it leaves it held
        const std::optional<bool> judged = top_up_after(t);
        keep.in_front({});
        if (!judged) {
          // the link holds it, with what follows it, for the receive that reads the next bytes
          std::vector<std::uint8_t> held(t);
          held.insert(held.end(), d.heldBytes().begin(), d.heldBytes().end());
          pyrt::setattr(self, PYRT_ID(nextdata), usb::to_bytes(held));
          keep.done();
          return whole;
        }
        const bool quiet = *judged;
        if (const std::size_t at = kind == uf::Kind::Stream ? uf::cutAt(t, d.heldBytes(), quiet)
                                                            : uf::cutAhead(t, d.heldBytes(), quiet)) {
          drop_broken_sample(self, t, kCutShort);
          if (resync) d.begin(behind_cut(t, at, d.heldBytes()));
          find_head();
          continue;
        }
      }
      find_head();
      Ref telegram = usb::to_bytes(t);
      if (closing && kind == uf::Kind::Stream) {
        closing->insert(closing->end(), t.begin(), t.end());
      } else if (kind == uf::Kind::Event || kind == uf::Kind::Stream) {
        trace(self, "RUZ-USB %s: recv %s", telegram);
        route_unsolicited(self, telegram, kind);
      } else if (kind == uf::Kind::Answer) {
        until = on_answer(std::span<const std::uint8_t>(t), telegram, until);
      } else {
        trace(self, "RUZ-USB %s: drop %s", telegram);
      }
    }
    if (chatter) return whole;
    const bool past = late::now() >= until;
    const long long n = pyrt::to_long(usb::port_op(self, handle, PYRT_ID(in_waiting), {}, true));
    const std::size_t waiting = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (waiting > 0 && (first || !past || d.started())) {
      first = false;
      Ref count = pyrt::integer(static_cast<long long>(std::min(d.want(waiting), waiting)));
      Ref got = usb::port_op(self, handle, PYRT_ID(read), {count.get()});
      ++reads;
      d.feed(usb::bytes_of(got));
      continue;
    }
    if (d.started()) {
      // the rest of a begun telegram, for one read time-out (none after a Ctrl-C: it is raised now)
      std::vector<std::uint8_t> more;
      if (!usb::cleaning_up_after_interrupt(self) &&
          (!nothing_owed || usb::await_input(self, handle, late::now() + kQuietGap) > 0)) {
        Ref count = pyrt::integer(static_cast<long long>(d.want(0)));
        Ref got = usb::port_op(self, handle, PYRT_ID(read), {count.get()});
        more = usb::bytes_of(got);
      }
      if (!more.empty()) {
        ++reads;
        d.feed(more);
        continue;
      }
      d.finish();
      Ref tail = usb::to_bytes(d.rest());
      trace(self, "RUZ-USB %s: drop %s", tail);
      d.begin({});
      whole = false;
      continue;
    }
    if (past || usb::await_input(self, handle, until) == 0) return whole;
  }
}

// Before a request is written: what waits is routed or dropped, and the answers owed by an earlier
// request are waited for and dropped (late_answers.hpp, OwedWait). The request written next is
// then in doubt (a cut telegram leaves it so too) or in step.
void settle(PyObject* self, PyObject* handle) {
  const late::Mark m = link_mark(self);
  const std::optional<uf::Awaited> owed = owed_request(self);
  late::OwedWait wait(m, m.is_owed() ? usb::request_bound(self, handle) : 0.0);
  const bool whole = sift(
      self, handle, wait.until(), true,
      [&](std::span<const std::uint8_t> t, Ref& telegram, double) {
        trace(self, "RUZ-USB %s: drop %s", telegram);
        wait.answer(!owed || uf::fits(t, *owed));
        return wait.until();
      },
      !m.is_owed());
  const bool doubt = wait.request_in_doubt() || !whole;
  if (doubt || m.state != late::State::InStep) set_link_mark(self, doubt ? late::Mark::in_doubt() : late::Mark::in_step());
}

// The port closes with answers owed: what came already is read (a begun telegram whole) and
// dropped, as the wait before a request would, waiting for more only with a `bound`; the mark
// kept for the next port owes only what is still to come.
void drop_waiting_at_close(PyObject* self, PyObject* handle, double bound) {
  const late::Mark m = link_mark(self);
  if (!m.is_owed()) return;
  const std::optional<uf::Awaited> owed = owed_request(self);
  late::OwedWait wait(m, bound);
  std::vector<std::uint8_t> samples;
  sift(self, handle, wait.until(), true, [&](std::span<const std::uint8_t> t, Ref& telegram, double until) {
    trace(self, "RUZ-USB %s: drop %s", telegram);
    wait.answer(!owed || uf::fits(t, *owed));
    return bound > 0 ? wait.until() : until;
  }, false, &samples);
  if (!samples.empty()) {
    Ref shown = usb::to_bytes(samples);
    trace(self, "RUZ-USB %s: drop %s", shown);
  }
  const late::Mark left = wait.left();
  set_link_mark(self, left.is_owed() ? left : late::Mark::in_step());
}

[[maybe_unused]] const bool kDropWaitingRegistered = (usb::register_drop_waiting("RuzUsbSerialMasterDriver", drop_waiting_at_close), true);

// The request in doubt has its answer: a second answer that follows at once and fits the request as
// well is taken in its place (the first came late for an earlier request; a master answers in
// order), and so on while more follow. `trouble` is set when a telegram came cut.
Ref follow(PyObject* self, PyObject* handle, const uf::Awaited& awaited, Ref taken, bool& trouble, int& passed) {
  late::Following f(taken);
  // an answer that follows is taken: it is cut as it comes, never found behind dropped bytes
  const bool whole = sift(self, handle, f.until(), false, [&](std::span<const std::uint8_t> t, Ref& telegram, double) {
    if (!f.take(uf::fits(t, awaited), telegram)) {
      trace(self, "RUZ-USB %s: drop %s", telegram);
    } else {
      trace(self, "RUZ-USB %s: drop %s", taken);
      taken = telegram;
    }
    return f.until();
  });
  if (!whole) trouble = true;
  passed = f.passed();
  return taken;
}

// --- sending ----------------------------------------------------------------------------------

Ref send_data(Args& a) {
  PyObject *self = a[0], *data = a[1], *wait = a[2];
  Ref handle = usb::port_of(self);
  settle(self, handle);
  trace(self, "RUZ-USB %s: send %s", data);
  Ref bytes = request_bytes(data);
  note_request(self, bytes);
  // A port failure marks the connection; what else goes wrong leaves the mark alone.
  usb::port_op(self, handle, PYRT_ID(write), {bytes.get()});
  pyrt::site::set_instance_attr(PYRT_SITE(), self, PYRT_ID(_hasConnErr), Py_False);
  const double w = pyrt::to_double(wait);
  if (w > 0) support::pause(w);
  return {};
}

Ref send_no_lock(Args& a) {
  PyObject *self = a[0], *data = a[1], *stat = a[2], *wait = a[3];
  const double t0 = late::now();
  pyrt::site::call_method(PYRT_SITE(), self, PYRT_ID(_sendRUZdata), data, wait);
  Ref answer = pyrt::site::call_method(PYRT_SITE(), self, PYRT_ID(_recvRUZ), stat);
  if (pyrt::truthy(stat)) {
    add_metric(stat, PYRT_ID(sendReceiveDuration), late::now() - t0);
  }
  return answer;
}

Ref send_locked(Args& a) {
  PyObject* self = a[0];
  master_lock::Guard hold(pyrt::site::instance_attr(PYRT_SITE(), self, PYRT_ID(_threadLock)));
  return pyrt::site::call_method(PYRT_SITE(), self, PYRT_ID(_sendRUZnoLock), a[1], a[2], a[3]);
}

// --- receiving --------------------------------------------------------------------------------

// A stream sample whose inner length does not fit its telegram.
bool telegram_broken(std::span<const std::uint8_t> t) {
  if (t.size() < 5) return true;
  return !wire::ruz::splitSample(t.subspan(5), wire::ruz::SampleLayout::Usb).has_value();
}

// The read time-out of the open port (set when it was opened; `_timeout` may have changed since),
// else `_timeout`.
double read_timeout(PyObject* self, PyObject* handle) {
  PyObject* t = PyObject_GetAttr(handle, PYRT_ID(timeout));
  if (!t) {
    if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
    PyErr_Clear();
  }
  Ref port_timeout = Ref::steal(t);
  PyObject* source = port_timeout && PyNumber_Check(port_timeout.get()) ? port_timeout.get() : nullptr;
  Ref own;
  if (!source) {
    own = get(self, PYRT_ID(_timeout));
    source = own.get();
  }
  const double v = PyFloat_AsDouble(source);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
    PyErr_Clear();
    return 1.5;
  }
  return v > 0 ? v : 0.0;
}

Ref recv(Args& a) {
  PyObject *self = a[0], *stat = a[1];
  const bool readStream = pyrt::truthy(a[2]);
  {
    Ref stamp = pyrt::floating(usb::wall_time());
    pyrt::site::set_instance_attr(PYRT_SITE(), self, PYRT_ID(_lastEventCheckTime), stamp);
  }
  const bool record = pyrt::truthy(stat);
  const long long retries = pyrt::to_long(pyrt::site::instance_attr(PYRT_SITE(), self, PYRT_ID(_recvRetries)));
  Ref handle = usb::port_of(self);
  // The whole receive is bounded by what a silent master costs (retries reads of the port's
  // time-out each): events or stream samples that keep arriving must not hold the caller, and
  // the master's lock, for as long as they come.
  double deadline = late::now() + static_cast<double>(retries) * read_timeout(self, handle);
  const std::optional<uf::Awaited> awaited = awaited_of(self);
  // the final read of a stream after its stop telegram ends by the stop's own deadline
  const double stop_deadline = readStream ? float_of(self, PYRT_ID(_linkStopDeadline), INFINITY) : INFINITY;
  deadline = std::min(deadline, stop_deadline);
  // a stream's read before its stop waits for no sample's judgment (after_sample)
  const bool holds = readStream && std::isinf(stop_deadline);
  bool read_any = false;  // one read at least, however short the time-out
  bool trouble = false;   // this receive found the link out of step
  auto mark = [&] {
    mark_out_of_step(self);
    trouble = true;
  };
  // A stream's read on a link out of step (a telegram cut at a wrong length, a broken one) may hold
  // the middle of a telegram: bytes that cannot begin one are dropped up to the next head, so that
  // a data byte is not taken for a length and the link finds the samples again. A request's receive
  // takes what comes as it comes ("Received data too short"): a head found behind dropped bytes may
  // lie in the data of a broken telegram and fit the request, a wrong value taken as its answer. The
  // wait before the next request finds the telegrams again for it.
  const late::Mark before = link_mark(self);
  const bool was_out_of_step = before.state == late::State::InDoubt || before.look_for_following();
  uf::Deframer d;
  auto find_head = [&] {
    if (!readStream) return;
    // a stream's read in step does not trust a length byte under a head no telegram has (a stray
    // byte in front of a sample): taken as a length, it would swallow the samples behind it
    if (!(trouble || was_out_of_step)) {
      if (!d.started() || !impossible_head(d.heldBytes())) return;
      mark();
    }
    // a head found behind dropped bytes past the deadline is a telegram begun past it: not begun
    // (on a line that chatters there is always another)
    if (drop_until_head(self, d) && read_any && late::now() >= deadline) drop_held(self, d);
  };

  while (true) {
    if (late::now() >= stop_deadline) return unconfirmed_stop(self, awaited);
    {
      Ref held = pyrt::site::instance_attr(PYRT_SITE(), self, PYRT_ID(nextdata));
      const std::vector<std::uint8_t> carried = usb::bytes_of(held);
      Ref none_left = empty_bytes();
      pyrt::site::set_instance_attr(PYRT_SITE(), self, PYRT_ID(nextdata), none_left);
      d.begin(carried);
    }
    find_head();
    const double start = late::now();
    long long empty = 0;
    bool pieces = false;  // a stream's read waited for bytes of this telegram after its first
    bool head_at_end = false;  // the held bytes are a sample cut to its head and an answer
    KeepHeld keep(self, d);
    while (!d.complete()) {
      if (readStream && longer_than_its_data(d)) break;
      // Past the deadline no new telegram is begun, and one begun takes only what has arrived:
      // nothing held ends in a time-out, a telegram that stays cut in "not enough data".
      const bool overdue = read_any && late::now() >= deadline;
      if (overdue && !d.started()) break;
      read_any = true;
      std::size_t waiting = 0;
      if (!d.started() || overdue || readStream) {
        Ref w = usb::port_op(self, handle, PYRT_ID(in_waiting), {}, true);
        const long long n = pyrt::to_long(w);
        waiting = n > 0 ? static_cast<std::size_t>(n) : 0;
      }
      if (overdue && waiting == 0) break;
      // A sample cut to its head followed by a short answer that ends the held bytes: no more
      // come for a while, and the answer is read again from there (not after a silent time-out).
      if (d.started() && uf::headAtEnd(d.heldBytes())) {
        if (!waiting) {
          const long long n = usb::await_input(self, handle, std::min(late::now() + kQuietGap, deadline));
          waiting = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (!waiting && late::now() < deadline) {
          head_at_end = true;
          break;
        }
      }
      std::size_t want = d.want(waiting);
      // A stream's read first reads a sample's head far enough to check its length field, then no
      // more than the sample's own bytes when that field is too long; a first byte that came alone,
      // only as far as a head shows whether it can be one (a cut one's bytes do not all come).
      if (readStream && d.started() && d.held() < 7)
        want = std::min(want, (d.held() < uf::kHeadBytes ? uf::kHeadBytes : 7) - d.held());
      if (readStream && too_long_sample(d)) want = std::min(want, too_long_sample(d) - d.held());
      if (overdue) want = std::min(want, waiting);
      // where a shorter telegram may begin behind a sample cut to its head, no further than its
      // end: the read does not wait out its time-out for bytes past it that do not come
      if (const auto h = d.heldBytes(); h.size() > uf::kHeadBytes && uf::plausibleHead(h.subspan(uf::kHeadBytes))) {
        const std::size_t end = uf::kHeadBytes + uf::announcedLength(h[uf::kHeadBytes]);
        if (end > h.size() && end < d.expected()) want = std::min(want, end - h.size());
      }
      if (readStream && d.started() && want > waiting) pieces = true;
      Ref count = pyrt::integer(static_cast<long long>(want));
      Ref got = usb::port_op(self, handle, PYRT_ID(read), {count.get()});
      const std::vector<std::uint8_t> bytes = usb::bytes_of(got);
      if (bytes.empty()) {
        if (++empty >= retries) break;
        continue;
      }
      d.feed(bytes);
      find_head();
      if (record) {
        add_metric(stat, PYRT_ID(receiveDuration), late::now() - start);
        add_metric(stat, PYRT_ID(receiveRepeats), static_cast<long>(empty));
      }
    }
    keep.done();

    if (head_at_end) {
      mark();
      const auto held = d.heldBytes();
      pyrt::setattr(self, PYRT_ID(nextdata), usb::to_bytes(held.subspan(uf::kHeadBytes)));
      if (!readStream) {
        drop_broken_sample(self, held.first(uf::kHeadBytes), kCutShort);
        continue;
      }
      Ref address = get(self, PYRT_ID(address));
      Ref text = pyrt::check(PyUnicode_FromFormat("RUZ-USB %S: %s", address.get(), kCutShort));
      fail(text);
    }

    if (readStream && longer_than_its_data(d)) {
      // A length field too long would take the samples behind this one into it: what lies behind
      // the sample's own data is read again, and this sample alone is lost.
      mark();
      const std::vector<std::uint8_t> held(d.heldBytes().begin(), d.heldBytes().end());
      const std::size_t own = sample_length(held);
      const auto sample = std::span<const std::uint8_t>(held).first(own);
      bool quiet = false;
      const auto judged = after_sample(self, handle, d, sample, std::span<const std::uint8_t>(held).subspan(own), pieces,
                                       deadline, quiet, holds);
      if (!judged) return Ref::borrow(Py_None);
      const auto& after = *judged;
      // one cut short, the telegram behind it on its length fields (or, the line quiet, ending with
      // its own bytes): read again from the cut
      if (const std::size_t at = after.empty() ? uf::telegramAtEnd(sample) : uf::cutAt(sample, after, quiet)) {
        pyrt::setattr(self, PYRT_ID(nextdata), usb::to_bytes(behind_cut(sample, at, after)));
        Ref address = get(self, PYRT_ID(address));
        Ref text = pyrt::check(PyUnicode_FromFormat("RUZ-USB %S: %s", address.get(), kCutShort));
        fail(text);
      }
      pyrt::setattr(self, PYRT_ID(nextdata), usb::to_bytes(after));
      Ref address = get(self, PYRT_ID(address));
      Ref text = pyrt::check(PyUnicode_FromFormat("RUZ-USB %S: stream sample longer than its data (%zu/%zu)",
                                                  address.get(), d.expected(), own));
      fail(text);
    }
    const auto status = d.finish();
    if (status != uf::Deframer::Status::Whole && late::now() >= stop_deadline)
      return unconfirmed_stop(self, awaited);
    if (status != uf::Deframer::Status::Whole) mark();
    if (status == uf::Deframer::Status::Nothing) usb::raise_timeout();
    if (status == uf::Deframer::Status::Incomplete) {
      Ref address = get(self, PYRT_ID(address));
      Ref text = pyrt::check(PyUnicode_FromFormat("RUZ-USB %S: not enough data received (%zu/%zu)", address.get(),
                                                  d.held(), d.expected()));
      fail(text);
    }
    Ref telegram = usb::to_bytes(d.telegram());
    if (!std::isinf(stop_deadline))  // what waited when the stop was sent (stop_sent)
      pyrt::setattr(self, PYRT_ID(_linkStopBacklog), pyrt::floating(float_of(self, PYRT_ID(_linkStopBacklog), 0.0) - d.telegram().size()));
    if (!d.rest().empty()) {
      pyrt::setattr(self, PYRT_ID(nextdata), usb::to_bytes(d.rest()));
      if (!uf::plausibleHead(d.rest())) mark();
    }
    const uf::Kind kind = uf::classify(d.telegram());
    // a sample that may stay held is traced once it is judged, not at each read that holds it
    if (!(holds && kind == uf::Kind::Stream)) trace(self, "RUZ-USB %s: recv %s", telegram);

    // a sample cut short: the next read begins with the telegram behind it
    auto cut_short = [&](std::size_t at, std::span<const std::uint8_t> after) {
      mark();
      pyrt::setattr(self, PYRT_ID(nextdata), usb::to_bytes(behind_cut(d.telegram(), at, after)));
      if (!readStream) return drop_broken_sample(self, d.telegram(), kCutShort);
      Ref address = get(self, PYRT_ID(address));
      Ref text = pyrt::check(PyUnicode_FromFormat("RUZ-USB %S: %s", address.get(), kCutShort));
      fail(text);
    };
    switch (kind) {
      case uf::Kind::TooShort: {
        mark();
        const std::string hex = uf::toHex(d.telegram(), '.', false);
        Ref text = pyrt::check(PyUnicode_FromFormat("Received data too short: %s", hex.c_str()));
        fail(text);
      }
      case uf::Kind::Event:
        back_in_step(self);
        route_unsolicited(self, telegram, uf::Kind::Event);
        continue;
      case uf::Kind::Stream: {
        // a broken one too: the telegram behind a cut may fall on its length fields
        bool quiet = false;
        const auto judged = after_sample(self, handle, d, d.telegram(), d.rest(), readStream && pieces, deadline, quiet, holds);
        if (!judged) return Ref::borrow(Py_None);
        if (holds) trace(self, "RUZ-USB %s: recv %s", telegram);
        if (const auto& after = *judged; const std::size_t at = uf::cutAt(d.telegram(), after, quiet)) {
          cut_short(at, after);
          continue;
        } else if (telegram_broken(d.telegram())) {
          mark();
        } else {
          back_in_step(self);
        }
        if (readStream) return telegram;
        route_unsolicited(self, telegram, uf::Kind::Stream);
        continue;
      }
      case uf::Kind::Answer:
        // a sample cut to its head, the telegram behind it taken for its rest
        if (uf::cutToHead(d.telegram())) {
          bool quiet = false;
          const auto judged = after_sample(self, handle, d, d.telegram(), d.rest(), readStream && pieces, deadline, quiet, holds);
          if (!judged) return Ref::borrow(Py_None);
          const auto& after = *judged;
          if (const std::size_t at = uf::cutAhead(d.telegram(), after, quiet)) {
            cut_short(at, after);
            continue;
          }
        } else if (!uf::masterCode(d.telegram()[3]) && uf::headAtEnd(d.telegram())) {
          // no answer of a master: a sample cut to its head, a short answer behind it
          const std::vector<std::uint8_t> rest(d.rest().begin(), d.rest().end());
          cut_short(uf::kHeadBytes, rest);
          continue;
        }
        break;
    }
    if (awaited && !uf::fits(d.telegram(), *awaited)) {
      // the answer of a request given up earlier, or of none: not this request's
      trace(self, "RUZ-USB %s: drop %s", telegram);
      continue;
    }
    // An answer followed by a master-information answer is out of step with its request: it is
    // dropped, and the next receive starts with the master information.
    if (uf::startsWithMasterInfoAnswer(d.rest())) {
      Ref next = get(self, PYRT_ID(nextdata));
      Ref shown = pyrt::to_str(next);
      Ref text = pyrt::check(PyUnicode_FromFormat("Receive failed: next = %U", shown.get()));
      fail(text);
    }
    // More than one answer is a data storage read's own (its chunks); a stream's final read ends
    // with the stop's confirmation.
    const late::Mark m = link_mark(self);
    int passed = 0;
    if (awaited && !readStream && awaited->code != wire::ruz::code::kDsRead && m.look_for_following())
      telegram = follow(self, handle, *awaited, telegram, trouble, passed);
    // answered: what is still owed stays owed; a receive that found the link out of step leaves it
    // in doubt
    const late::Mark after = m.answered(passed);
    set_link_mark(self, trouble ? after.doubted() : after);
    if (!trouble) back_in_step(self);
    if (readStream) pyrt::setattr(self, PYRT_ID(_linkStopDeadline), Py_None);
    return telegram;
  }
}

// --- answers ----------------------------------------------------------------------------------

Ref process_msg(Args& a) {
  PyObject* retPort = a[3] == Py_None ? Py_False : a[3];
  Ref base = global("RuzIpBaseDriver");
  try {
    return pyrt::call_method(base, PYRT_ID(_processRUZmsg), a[1], a[2], retPort);
  } catch (pyrt::Error&) {
    usb::cleanup_and_rethrow([&] { mark_out_of_step(a[0]); });
  }
}

Ref expected_code(PyObject* request, PyObject* confCode) {
  if (confCode == Py_None) {
    if (PyBytes_GET_SIZE(request) < 4) pyrt::raise(PyExc_IndexError, "index out of range");
    return pyrt::integer(static_cast<unsigned char>(PyBytes_AS_STRING(request)[3]));
  }
  if (PyUnicode_Check(confCode)) {
    Ref b = request_bytes(confCode);
    if (PyBytes_GET_SIZE(b.get()) < 1) pyrt::raise(PyExc_IndexError, "index out of range");
    return pyrt::integer(static_cast<unsigned char>(PyBytes_AS_STRING(b.get())[0]));
  }
  return Ref::borrow(confCode);
}

Ref process(Args& a) {
  PyObject *self = a[0], *stat = a[2], *wait = a[4], *errStr = a[6], *zoru = a[7], *retPort = a[8];
  Ref request = request_bytes(a[1]);
  Ref conf = expected_code(request, a[3]);
  int overflow = 0;
  const long want = PyLong_Check(conf.get()) ? PyLong_AsLongAndOverflow(conf.get(), &overflow) : -1;
  if (want == -1 && PyErr_Occurred()) throw pyrt::Error();
  Expecting expecting(self, !overflow && want >= 0 && want <= 255 ? static_cast<int>(want) : -1);
  Ref answer = pyrt::truthy(a[9]) ? pyrt::call_method(self, PYRT_ID(_sendRUZnoLock), request.get(), stat, wait)
                                  : pyrt::call_method(self, PYRT_ID(_sendRUZ), request.get(), stat, wait);
  Ref result = pyrt::call_method(self, PYRT_ID(_processRUZmsg), answer.get(), conf.get(), retPort);
  Ref payload = pyrt::check(PySequence_GetItem(result, 0));
  if (payload.get() != Py_None) return result;
  if (!pyrt::truthy(a[5])) return result;
  // not the answer the request asked for (a refusal): what may follow it is dropped before the
  // next request
  if (pyrt::truthy(errStr)) raise_util(PYRT_ID(DriverException), errStr);
  Ref code = pyrt::check(PySequence_GetItem(result, 1));
  const std::vector<std::uint8_t> c = usb::bytes_of(code);
  Ref address = get(self, PYRT_ID(address));
  const char* req = PyBytes_AS_STRING(request.get());
  const bool has_port = PyBytes_GET_SIZE(request.get()) > 4;
  if (c.size() == 3 && c[0] == 0x02 && has_port && c[1] == static_cast<unsigned char>(req[4])) {
    // the master refuses the request itself
    Ref text = pyrt::check(PyUnicode_FromFormat("Unexpected master error code %S: %d", address.get(), int(c[2])));
    fail(text);
  }
  if (c.size() <= 3) {
    const std::string hex = uf::toHex(c, '.', true);
    Ref text = pyrt::check(PyUnicode_FromFormat("Unexpected response %S: %s", address.get(), hex.c_str()));
    fail(text);
  }
  // the device refuses: IO-Link error code and additional code
  Ref codes = pyrt::tuple(pyrt::integer(c[2]), pyrt::integer(c[3]));
  Ref cls = mcore::util(PYRT_ID(IOLinkException));
  Ref exc = pyrt::call(cls, codes.get(), zoru);
  pyrt::raise_object(exc);
}

// --- polls ------------------------------------------------------------------------------------

Ref has_data(Args& a) {
  PyObject* self = a[0];
  Ref buffer = pyrt::call_method(self, PYRT_ID(getStreamBuffer));
  if (!pyrt::truthy(pyrt::call_method(buffer, PYRT_ID(empty)))) {
    Ref telegram = pyrt::call_method(buffer, PYRT_ID(get_nowait));
    Ref n = pyrt::check(PyLong_FromSsize_t(PyObject_Length(telegram)));
    if (PyErr_Occurred()) throw pyrt::Error();
    return pyrt::tuple(n, telegram);
  }
  Ref held = get(self, PYRT_ID(nextdata));
  const Py_ssize_t n = PyObject_Length(held);
  if (n < 0) throw pyrt::Error();
  Ref handle = usb::port_of(self);
  Ref waiting = usb::port_op(self, handle, PYRT_ID(in_waiting), {}, true);
  Ref count = pyrt::integer(n);
  Ref total = pyrt::check(PyNumber_Add(count, waiting));
  return pyrt::tuple(total, Py_None);
}

const std::uint8_t kMasterInfoRequest[] = {0x05, 0x00, 0x02, 0x67, 0x00};

Ref check_update_events(Args& a) {
  PyObject* self = a[0];
  if (pyrt::to_long(get(self, PYRT_ID(_eventCheckDisabled))) != 0) return {};
  const double idle = usb::wall_time() - pyrt::to_double(get(self, PYRT_ID(_lastEventCheckTime)));
  if (idle < pyrt::to_double(get(self, PYRT_ID(minEventcheckTime)))) return {};
  // pending event telegrams come ahead of the answer and are filed by the receive
  Ref request = usb::to_bytes(kMasterInfoRequest);
  Ref minus_one = pyrt::integer(-1);
  Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), minus_one.get());
  pyrt::call_method(self, PYRT_ID(_sendRUZ), request.get(), stat.get());
  return {};
}

KESTRINE_BODIES = {
    {"RuzUsbSerialMasterDriver._sendRUZ", send_locked},
    {"RuzUsbSerialMasterDriver._sendRUZnoLock", send_no_lock},
    {"RuzUsbSerialMasterDriver._sendRUZdata", send_data},
    {"RuzUsbSerialMasterDriver._hasData", has_data},
    {"RuzUsbSerialMasterDriver._recvRUZ", recv},
    {"RuzUsbSerialMasterDriver._processRUZmsg", process_msg},
    {"RuzUsbSerialMasterDriver._processRUZ", process},
    {"RuzUsbSerialMasterDriver._checkUpdateEvents", check_update_events},
};

}  // namespace

namespace ruzusb {

void stop_sent(PyObject* self) {
  // as long as one receive may wait; a disconnect or close waits one read time-out, the master
  // may be gone
  Ref handle = usb::port_of(self);
  const double reads = support::stopping_on_disconnect(self)
                           ? 1.0
                           : static_cast<double>(std::max<long long>(1, pyrt::to_long(get(self, PYRT_ID(_recvRetries)))));
  Ref deadline = pyrt::floating(late::now() + reads * read_timeout(self, handle));
  pyrt::setattr(self, PYRT_ID(_linkStopDeadline), deadline);
  // what waits when the stop is sent, counted down by the final read's receives (recv), read once
  // its time has run out (unconfirmed_stop); a port that cannot say (gone) fails the final read
  Ref held = get(self, PYRT_ID(nextdata));
  double waiting = static_cast<double>(usb::bytes_of(held).size());
  try {
    waiting += pyrt::to_double(usb::port_op(self, handle, PYRT_ID(in_waiting), {}, true));
  } catch (pyrt::Error&) {
    if (!pyrt::clear_ordinary_error()) throw;
  }
  pyrt::setattr(self, PYRT_ID(_linkStopBacklog), pyrt::floating(waiting));
}

}  // namespace ruzusb
}  // namespace kestrine
