// Helpers shared by the Ethernet drivers' bodies: module globals and utility-module names read at
// the moment of use, the host logger, clocks, telegram tests, the socket's error kinds, and the
// routing rules that every receive loop on the shared UDP socket applies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "kestrine/framework/late_answers.hpp"
#include "kestrine/support.hpp"
#include "marrowby/hotpath.hpp"
#include "pyrt/site_cache.hpp"

namespace kestrine::eth {

using pyrt::Ref;

// --- names looked up when they are used -------------------------------------------------------------

inline Ref glob(const char* name) { return global(name); }
// The same by an interned name (PYRT_ID): no text to decode on paths taken at every exchange.
inline Ref glob(PyObject* name) { return g_module->global(name); }

using support::get;

// self.<name> for instance state: the type's answer for the name is memoised at the call site, the
// instance __dict__ is read each time.
#define ETH_STATE(obj, name) ::pyrt::site::instance_attr(PYRT_SITE(), (obj), PYRT_ID(name))
using support::raise_driver;
using support::util;

// The host object (CommonDriverManager.zoru); None until the host sets it.
inline Ref host() {
  Ref mgr = util(PYRT_ID(CommonDriverManager));
  return pyrt::getattr(mgr, PYRT_ID(zoru));
}

// Whether the host object is set, as the registry decides it (an object that tests false is not).
inline bool host_set() {
  Ref h = host();
  return h.get() != Py_None && pyrt::truthy(h);
}

// The network drivers log from their construction on: without the host object the error says
// what to set, not what None lacks.
inline void require_host() {
  if (host().get() == Py_None) support::raise_no_host();
}

// The host's logger, CommonDriverManager.zoru._logger, fetched without a test: the drivers need
// the host object set.
PYRT_HOT inline Ref logger() {
  Ref util_mod = g_module->global(PYRT_ID(Marrowby));
  Ref mgr = pyrt::site::module_attr(util_mod, PYRT_ID(CommonDriverManager));
  Ref zoru = pyrt::site::class_attr(PYRT_SITE(), PYRT_SITE(), mgr, PYRT_ID(zoru));
  return pyrt::site::instance_attr(PYRT_SITE(), zoru, PYRT_ID(_logger));
}

// Whether logger.<level>(...) would drop its line without a trace: the level operation and `log`
// are the utility module's own (on the type, not shadowed on the instance) and the logger's level
// is below the line's. Anything else (a host's own logger, a subclass overriding either, a patch)
// gets the call. Throws what reading the level throws. Without `check_instance` the instance is
// taken to shadow neither name (its caller asked before, for this logger and level), and only the
// level is read from it.
bool line_dropped(PyObject* logger, PyObject* level, bool check_instance = true);

// logger.<level>(fmt, *args): the logger formats printf-style only when it prints the line.
template <class... A>
void log(PyObject* level, const char* fmt, const A&... args) {
  Ref lg = logger();
  if (line_dropped(lg, level)) return;
  Ref msg = pyrt::str(fmt);
  pyrt::call_method(lg, level, msg, args...);
}
template <class... A>
void log(PyObject* level, PyObject* fmt, const A&... args) {
  Ref lg = logger();
  if (line_dropped(lg, level)) return;
  pyrt::call_method(lg, level, fmt, args...);
}
template <class... A>
void log_with(PyObject* lg, PyObject* level, const char* fmt, const A&... args) {
  Ref msg = pyrt::str(fmt);
  pyrt::call_method(lg, level, msg, args...);
}


// The host's logger for the lines of one exchange: fetched at the first line and kept for the
// others, and asked once per level whether its instance replaces that level operation or `log`.
// Its level is read at every line, and a change of its class shows at once; a logger replaced on
// the host, or an operation put on the logger instance, takes effect from the next exchange on.
class CallLogger {
 public:
  template <class... A>
  void operator()(PyObject* level, PyObject* fmt, const A&... args) {
    if (!lg_) lg_ = logger();
    if (dropped(level)) return;
    emit(level, fmt, args...);
  }

 private:
  bool dropped(PyObject* level);
  // The call of a line that is written: apart from the exchange's code, whose lines mostly drop.
  template <class... A>
  [[gnu::noinline]] void emit(PyObject* level, PyObject* fmt, const A&... args) {
    pyrt::call_method(lg_, level, fmt, args...);
  }
  Ref lg_;
  unsigned checked_ = 0;  // the level operations whose instance check passed
};

// One request cycle of the transport on base driver `owner`: the send and receive lines of the
// cycle share one CallLogger (the cycle's own, or the one of the cycle of the same base driver
// running on this thread).
class ExchangeScope {
 public:
  explicit ExchangeScope(PyObject* owner);
  ~ExchangeScope();
  ExchangeScope(const ExchangeScope&) = delete;
  ExchangeScope& operator=(const ExchangeScope&) = delete;
  // The CallLogger of the cycle of `owner` running on this thread, or null.
  static CallLogger* current(PyObject* owner);

 private:
  CallLogger lg_;
  PyObject* owner_;
  ExchangeScope* saved_;
};

// A CallLogger for a step of a cycle of base driver `owner`: the cycle's when one runs on this
// thread, else its own.
class ExchangeLogger {
 public:
  explicit ExchangeLogger(PyObject* owner) : shared_(ExchangeScope::current(owner)) {}
  template <class... A>
  void operator()(PyObject* level, PyObject* fmt, const A&... args) {
    (shared_ ? *shared_ : own_)(level, fmt, args...);
  }

 private:
  CallLogger* shared_;
  CallLogger own_;
};

// --- clocks ---------------------------------------------------------------------------------------

// Seconds since the epoch, as time.time() gives them (the module's `time`, read when used).
PYRT_HOT inline Ref wall_now() {
  Ref t = glob(PYRT_ID(time));
  Ref fn = pyrt::site::module_attr(t, PYRT_ID(time));
  return pyrt::check(PyObject_CallNoArgs(fn));
}

// The steady clock of durations and deadlines: the links' one clock (framework/late_answers.hpp).
using late::now;

// --- conversions and tests ------------------------------------------------------------------------

inline long long as_long(pyrt::Borrowed o) {
  Ref i = pyrt::check(PyNumber_Index(o));
  long long v = PyLong_AsLongLong(i);
  if (v == -1 && PyErr_Occurred()) throw pyrt::Error();
  return v;
}

inline bool less_equal_zero(PyObject* v) {
  Ref zero = pyrt::integer(0);
  int r = PyObject_RichCompareBool(v, zero, Py_LE);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

inline bool greater_zero(PyObject* v) {
  Ref zero = pyrt::integer(0);
  int r = PyObject_RichCompareBool(v, zero, Py_GT);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

// `key in mapping`
inline bool contains(PyObject* mapping, PyObject* key) {
  int r = PySequence_Contains(mapping, key);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

// mapping.get(key) for a dict the driver owns; any other mapping through its own get.
inline Ref lookup(PyObject* mapping, PyObject* key) {
  if (PyDict_Check(mapping)) {
    Ref v = pyrt::dict_get(mapping, key);
    return v ? v : pyrt::none();
  }
  return pyrt::call_method(mapping, PYRT_ID(get), key);
}

// mapping.pop(key, None)
// The dict the driver keeps under `name` in its instance __dict__, made (and set) when it is
// missing or was replaced by something else; `memo` is the caller's site.
PYRT_HOT inline Ref state_dict(pyrt::site::TypeMemo& memo, PyObject* self, PyObject* name) {
  Ref m = pyrt::site::instance_attr_opt(memo, self, name);
  if (!m || !PyDict_Check(m.get())) {
    m = pyrt::dict();
    pyrt::setattr(self, name, m);
  }
  return m;
}

PYRT_HOT inline Ref pop(PyObject* mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping)) {
    Ref v = pyrt::dict_get(mapping, key);
    if (!v) return v;
    pyrt::check(PyDict_DelItem(mapping, key));
    return v;
  }
  Ref v = pyrt::call_method(mapping, PYRT_ID(pop), key, Py_None);
  if (v.get() == Py_None) return {};
  return v;
}

// Hex text to bytes as bytes.fromhex reads it (either case, ASCII white space between bytes).
inline Ref fromhex(PyObject* text) {
  return pyrt::call_method(reinterpret_cast<PyObject*>(&PyBytes_Type), PYRT_ID(fromhex), text);
}

// Plain hex digits (an even count, no spaces) as bytes; an empty Ref for anything else.
PYRT_HOT inline Ref plain_hex(PyObject* text) {
  if (!PyUnicode_IS_ASCII(text)) return {};
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (n % 2 != 0) return {};
  const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(text));
  Ref out = pyrt::check(PyBytes_FromStringAndSize(nullptr, n / 2));
  auto* o = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.get()));
  auto digit = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (Py_ssize_t i = 0; i < n; i += 2) {
    const int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return {};
    o[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

// A telegram given as hex text or as any bytes-like object, as bytes.
PYRT_HOT inline Ref as_bytes(PyObject* data) {
  if (PyUnicode_Check(data)) {
    // spaces and errors as bytes.fromhex has them
    if (Ref b = plain_hex(data)) return b;
    return fromhex(data);
  }
  if (PyBytes_CheckExact(data)) return Ref::borrow(data);
  return pyrt::check(PyBytes_FromObject(data));
}

// byte 2 == 0x02 and byte 3 == code (a datagram too short for the test is none of them).
inline bool is_code(PyObject* bytes, unsigned char code) {
  if (!PyBytes_Check(bytes) || PyBytes_GET_SIZE(bytes) < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes));
  return b[2] == 0x02 && b[3] == code;
}

inline constexpr unsigned char kEvent = 0x04;
inline constexpr unsigned char kStream = 0x20;
inline constexpr unsigned char kStreamStop = 0x1E;

// --- the socket's error kinds ---------------------------------------------------------------------

inline Ref socket_timeout() {
  Ref s = glob(PYRT_ID(socket));
  return pyrt::getattr(s, PYRT_ID(timeout));
}

// Raise the socket's own time-out error, as a read that timed out raises it.
[[noreturn]] inline void raise_timeout() {
  Ref cls = socket_timeout();
  Ref text = pyrt::str("timed out");
  pyrt::raise_with(cls, text);
}

// Restores the pending error when it goes out of scope (calls made meanwhile keep it).
class KeepError {
 public:
  KeepError() { PyErr_Fetch(&t_, &v_, &tb_); }
  ~KeepError() {
    if (!pyrt::ended_at_exit()) PyErr_Restore(t_, v_, tb_);
  }
  KeepError(const KeepError&) = delete;
  KeepError& operator=(const KeepError&) = delete;

 private:
  PyObject *t_, *v_, *tb_;
};

// sock.settimeout(value) that keeps an error being propagated.
inline void settimeout_keeping_error(PyObject* sock, PyObject* value) {
  KeepError keep;
  PyObject* r = PyObject_CallMethodObjArgs(sock, PYRT_ID(settimeout), value, nullptr);
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();
  }
}

// sock.settimeout(owner._timeout) that keeps an error being propagated: the time-out is read with
// that error set aside too (a lookup run with an error pending may clear it).
inline void restore_timeout_keeping_error(PyObject* sock, PyObject* owner) {
  KeepError keep;
  PyObject* normal = PyObject_GetAttr(owner, PYRT_ID(_timeout));
  if (!normal) {
    PyErr_Clear();
    return;
  }
  settimeout_keeping_error(sock, normal);
  Py_DECREF(normal);
}

// Whether the pending error is the socket's time-out error (looked up only when a read failed).
inline bool pending_timeout() {
  Ref cls;
  {
    KeepError keep;
    cls = socket_timeout();
  }
  // the host's alarm handler raising TimeoutError in the wait is the caller's, never the socket's
  return pyrt::ordinary_error_pending(cls);
}

// The same, and the time-out cleared when it is the socket's.
inline bool clear_timeout() {
  if (!pending_timeout()) return false;
  PyErr_Clear();
  return true;
}

// --- log text from the network --------------------------------------------------------------------

// Control characters (C0, DEL, C1, line and paragraph separators) written as escapes, so that a
// name or value from the network cannot forge or break a log line. Any other object: unchanged.
Ref printable(PyObject* text);

// The first argument of an exception, or its class name when it has none.
inline Ref first_arg(PyObject* exc) { return support::describe(exc); }

// The pending error as an exception instance (cleared).
inline Ref fetch_exception() { return support::take_exception(); }

// --- routing on the shared socket -----------------------------------------------------------------

// Whether `address` is a master this driver has talked to: a master driver was made for it, or a
// request waited for its answer.
bool known_master(PyObject* self, PyObject* address);

// Files a stream sample that arrived from `source`: into the master's queue (the oldest sample
// makes room when it is full), or, for a known master without a queue, as an unexpected stream.
void route_stream(PyObject* self, PyObject* telegram, PyObject* source);

// Puts a telegram into a master's stream queue `q`, making room by dropping the oldest one.
void put_bounded(PyObject* self, PyObject* q, PyObject* telegram, PyObject* source);

// Hands an event telegram to the event decoder (which keeps each master's buffers and order of
// events bounded). An event that cannot be decoded is logged and dropped: an unsolicited telegram
// must not fail another exchange.
void route_event(PyObject* self, PyObject* telegram, PyObject* source);

// Capacity of a master's stream queue, in samples.
inline constexpr Py_ssize_t kStreamQueueSize = 16384;

// Most answers kept for other masters at a time.
inline constexpr Py_ssize_t kKeptAnswersMax = 256;

// The shared socket, or MasterNotConnectedException once the base driver is closed.
Ref open_udp(PyObject* self);
// A UDP socket just made, before its bind: a child made while it lives closes its copy, and
// open_udp() refuses it there.
void track_socket(PyObject* sock);
[[noreturn]] void raise_not_connected();

// Held by a thread around each call that reads the socket or waits until it is readable (take it
// with the GIL held, and keep `sock` alive meanwhile). Until such a call has returned, the system
// keeps the socket's file, and so its port, even once the socket is closed: a thread woken by the
// shutdown holds the port until it has run. The reads are noted in a fixed table without a lock: a
// thread ended at exit may let go of its entry without the GIL.
class Reading {
 public:
  explicit Reading(PyObject* sock) noexcept;
  ~Reading();
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

 private:
  int slot_;  // -1: the table was full, and the read is not noted
};

// Whether a thread other than this one is inside a read of `sock`.
bool others_reading(PyObject* sock) noexcept;

// A close that was interrupted closes the socket at once, without the transport's lock: it waits
// for no exchange of another thread (eth_base.cpp). What the masters still owe is kept. Then it
// waits at most `readers_wait` seconds for the reads it woke to return (they keep the port bound);
// a negative value: the close's own bound. False: a woken read had not returned by then.
bool close_socket_now(PyObject* base, double readers_wait = -1);
// A socket error (or a read that found the socket shut down) while the base driver's close took
// the socket away: MasterNotConnectedException in its place. Any other error is rethrown.
[[noreturn]] void rethrow_unless_closed(PyObject* base);

// One datagram read from the socket: its bytes, the sender's IP address text and UDP port.
struct Datagram {
  Ref data;
  Ref source;
  long port = -1;
};

// Splits recvfrom's (data, (ip, port)).
Datagram split_datagram(PyObject* res);

// Whether a datagram comes from the masters' UDP port; one from any other port is no master's
// and is dropped with a debug line.
bool from_master_port(PyObject* self, const Datagram& d);

// The code and port byte of the last request sent to `address`: an answer for that master that
// carries another port byte, or the code of another management request (connect, disconnect,
// master information, ...), belongs to some other request.
void note_request_port(PyObject* self, PyObject* address, PyObject* telegram);
// The request noted last for the master (its code << 8 | port) into `noted`; false when none is.
bool noted_request(PyObject* self, PyObject* address, long& noted);
// Whether a telegram of the master answers the request noted last for it. A datagram too short to
// show a code and a port answers none, also when no request is noted.
bool answers_request(PyObject* self, PyObject* address, PyObject* telegram);
// The same test against a request noted as code << 8 | port (below 0: none noted).
bool answers_noted(PyObject* address, PyObject* telegram, long noted);
// Whether an answer fits the request noted as code << 8 | port (below 0: none noted, any answer
// that shows its code and port fits), as an owed answer must: it answers that request, and a
// stream confirmation (a stop's looks like a start's) fits only a stream start.
inline bool fits_noted(PyObject* address, PyObject* telegram, long noted) {
  if (!answers_noted(address, telegram, noted)) return false;
  return noted < 0 || !is_code(telegram, kStreamStop) || ((noted >> 8) & 0xFF) == kStreamStop;
}

// How long a request waits for its answer after a send: the socket's read time-out (the driver's
// "timeout" when the socket has none, or none above 0 while a drain reads it without waiting),
// once per receive retry.
double request_bound(PyObject* self, PyObject* udp);

// Keeps an answer that `source` sent while `awaited` was served, for known masters only and for
// a bounded number of them.
void keep_answer(PyObject* self, PyObject* awaited, PyObject* telegram, PyObject* source);

}  // namespace kestrine::eth
