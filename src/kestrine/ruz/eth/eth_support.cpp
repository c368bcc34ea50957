// Shared pieces of the Ethernet drivers: log-safe text, exception details and the routing of
// unsolicited telegrams (events, stream samples) that every receive loop on the shared socket uses.
#include "kestrine/ruz/eth/eth_support.hpp"

#include "kestrine/links.hpp"

#include <atomic>
#include <cstdio>

namespace kestrine::eth {

namespace {

bool needs_escape(Py_UCS4 c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029;
}

// The logger's level operations this module writes with, as numbers; -1 for any other name.
PYRT_HOT int level_slot(PyObject* level) {
  if (level == PYRT_ID(debugSendRecv)) return 0;
  if (level == PYRT_ID(debug)) return 1;
  if (level == PYRT_ID(info)) return 2;
  if (level == PYRT_ID(warning)) return 3;
  return -1;
}
constexpr long kLevelOf[] = {11, 9, 3, 2};

// Whether the type answers `level` and `log` with the utility module's own Logger methods. Only that
// class makes method descriptors of these names; anything a host or test puts in their place is a
// function or another object, and a subclass that overrides either finds its own.
[[gnu::noinline]] bool own_level_ops(PyTypeObject* tp, PyObject* level) {
  PyObject* f = pyrt::compat::type_lookup(tp, level);
  PyObject* lf = pyrt::compat::type_lookup(tp, PYRT_ID(log));
  if (!f || !lf || !Py_IS_TYPE(f, &PyMethodDescr_Type) || !Py_IS_TYPE(lf, &PyMethodDescr_Type)) return false;
  PyTypeObject* owner = PyDescr_TYPE(f);
  if (PyDescr_TYPE(lf) != owner) return false;
  if (PyUnicode_Compare(PyDescr_NAME(f), level) != 0 || PyUnicode_Compare(PyDescr_NAME(lf), PYRT_ID(log)) != 0) {
    PyErr_Clear();
    return false;
  }
  Ref util_mod = g_module->global(PYRT_ID(Marrowby));
  PyObject* cls = nullptr;
  if (pyrt::compat::get_optional_attr(util_mod, PYRT_ID(Logger), &cls) < 0) {
    PyErr_Clear();
    return false;
  }
  const bool own = cls == reinterpret_cast<PyObject*>(owner);
  Py_XDECREF(cls);
  return own;
}

struct LevelMemo {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  bool own = false;
  bool level_in_dict = false;  // the type holds no `_logLevel`: the instance dict answers for it
};
LevelMemo g_level_memos[4];

// What the type answers for `level`, asked anew (a type not seen before, or changed since).
[[gnu::noinline]] LevelMemo level_memo(PyTypeObject* tp, PyObject* level) {
  const bool own = own_level_ops(tp, level);
  const bool level_in_dict = !pyrt::compat::type_lookup(tp, PYRT_ID(_logLevel));
  const unsigned int now = pyrt::compat::type_version(tp);
  return LevelMemo{now ? tp : nullptr, now, own, level_in_dict};
}

}  // namespace

PYRT_HOT bool line_dropped(PyObject* logger, PyObject* level, bool check_instance) {
  const int slot = level_slot(level);
  if (slot < 0) return false;
  PyTypeObject* tp = Py_TYPE(logger);
  if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
  LevelMemo& m = g_level_memos[slot];
  const unsigned int tag = pyrt::compat::type_version(tp);
  LevelMemo memo;
  if (m.type == tp && tag != 0 && m.tag == tag) {
    memo = m;
  } else {
    memo = m = level_memo(tp, level);
  }
  if (!memo.own) return false;
  // an instance attribute of either name is what the call would use
  if (PyObject* dict = pyrt::compat::instance_dict(logger)) {
    Ref d = Ref::steal(dict);
    if (check_instance)
      for (PyObject* name : {level, PYRT_ID(log)}) {
        if (PyDict_GetItemWithError(d, name)) return false;
        if (PyErr_Occurred()) throw pyrt::Error();
      }
    // the level test of the logger itself, for the int level it nearly always is
    if (memo.level_in_dict) {
      PyObject* lv = PyDict_GetItemWithError(d, PYRT_ID(_logLevel));
      if (!lv && PyErr_Occurred()) throw pyrt::Error();
      if (lv && PyLong_CheckExact(lv)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(lv, &overflow);
        if (overflow) return overflow < 0;
        return x < kLevelOf[slot];
      }
    }
  } else if (PyErr_Occurred()) {
    throw pyrt::Error();
  }
  const int on = marrowby::hot::log_enabled(logger, kLevelOf[slot]);
  if (on < 0) throw pyrt::Error();
  return on == 0;
}

PYRT_HOT bool CallLogger::dropped(PyObject* level) {
  const int slot = level_slot(level);
  if (slot < 0) return false;
  const unsigned bit = 1u << slot;
  if (checked_ & bit) return line_dropped(lg_, level, false);
  // the first line of this level: the whole check, remembered when it passes
  if (!line_dropped(lg_, level, true)) return false;
  checked_ |= bit;
  return true;
}

namespace {
// The cycle running on this thread, keyed by its base driver: only a step of that base driver's
// own cycle shares its logger. A call of another base driver that runs inside the cycle (a signal
// handler's, a finaliser's, a host logger's) logs on its own, and a call of the same base driver
// there is refused by the base driver's lock, which the cycle holds; a cycle nested in it sets its
// own for its span and gives this one back.
thread_local ExchangeScope* t_exchange = nullptr;
}  // namespace

PYRT_HOT ExchangeScope::ExchangeScope(PyObject* owner) : owner_(owner), saved_(t_exchange) { t_exchange = this; }
PYRT_HOT ExchangeScope::~ExchangeScope() { t_exchange = saved_; }
PYRT_HOT CallLogger* ExchangeScope::current(PyObject* owner) {
  return t_exchange && t_exchange->owner_ == owner ? &t_exchange->lg_ : nullptr;
}

Ref printable(PyObject* text) {
  if (!PyUnicode_Check(text)) return Ref::borrow(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  Py_ssize_t first = -1;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (needs_escape(PyUnicode_READ(kind, data, i))) {
      first = i;
      break;
    }
  if (first < 0) return Ref::borrow(text);
  std::u32string out;
  out.reserve(static_cast<size_t>(n) + 16);
  static const char digits[] = "0123456789abcdef";
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (!needs_escape(c)) {
      out.push_back(c);
      continue;
    }
    out.push_back('\\');
    if (c < 0x100) {
      out.push_back('x');
      out.push_back(static_cast<char32_t>(digits[c >> 4]));
      out.push_back(static_cast<char32_t>(digits[c & 15]));
    } else {
      out.push_back('u');
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(static_cast<char32_t>(digits[(c >> shift) & 15]));
    }
  }
  return pyrt::check(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

bool known_master(PyObject* self, PyObject* address) {
  Ref conn = get(self, PYRT_ID(lastConnTime));
  if (contains(conn, address)) return true;
  Ref flags = get(self, PYRT_ID(_hasConnErr));
  return contains(flags, address);
}

// A full queue drops its oldest sample (warned once per queue fill: clearing the buffer for the
// next stream arms the warning again).
void put_bounded(PyObject* self, PyObject* q, PyObject* telegram, PyObject* source) {
  Ref queue_mod = glob("queue");
  Ref full = pyrt::getattr(queue_mod, PYRT_ID(Full));
  // The library's own queue has no bound of its own: it is kept here (its calls run no Python
  // code, so nothing comes between the look and the put). Another queue says Full itself.
  const bool own = Py_TYPE(q) == reinterpret_cast<PyTypeObject*>(pyrt::getattr(queue_mod, PYRT_ID(SimpleQueue)).get());
  if (!own || pyrt::to_long(pyrt::call_method(q, PYRT_ID(qsize))) < kStreamQueueSize) {
    PyObject* r = PyObject_CallMethodObjArgs(q, PYRT_ID(put_nowait), telegram, nullptr);
    if (r) {
      Py_DECREF(r);
      return;
    }
    if (!pyrt::clear_ordinary_error(full)) throw pyrt::Error();
  }
  Ref empty = pyrt::getattr(queue_mod, PYRT_ID(Empty));
  PyObject* old = PyObject_CallMethodObjArgs(q, PYRT_ID(get_nowait), nullptr);
  if (old) {
    Py_DECREF(old);
  } else {
    if (!pyrt::clear_ordinary_error(empty)) throw pyrt::Error();
  }
  PyObject* r = PyObject_CallMethodObjArgs(q, PYRT_ID(put_nowait), telegram, nullptr);
  if (r) {
    Py_DECREF(r);
  } else {
    if (!pyrt::clear_ordinary_error(full)) throw pyrt::Error();  // the reader cannot keep up at all: this sample goes
  }
  Ref warned = pyrt::getattr_opt(self, PYRT_ID(_pdStreamDropped));
  if (!warned || !PyDict_Check(warned.get())) {
    warned = pyrt::dict();
    pyrt::setattr(self, PYRT_ID(_pdStreamDropped), warned);
  }
  if (pyrt::dict_get(warned, source)) return;
  pyrt::setitem(warned, source, Py_True);
  Ref size = pyrt::call_method(q, PYRT_ID(qsize));
  log(PYRT_ID(warning), "RUZ-IP %s: stream buffer full (%s samples), dropping the oldest samples", source,
      size.get());
}

void route_stream(PyObject* self, PyObject* telegram, PyObject* source) {
  if (PyBytes_GET_SIZE(telegram) < 5) {  // no port byte: nothing to file it under
    log(PYRT_ID(debug), "RUZ-IP %s: stream telegram too short, dropped: %s", source, telegram);
    return;
  }
  Ref buffers = get(self, PYRT_ID(_pdStreamBuffer));
  Ref q = lookup(buffers, source);
  if (q.get() != Py_None) {
    put_bounded(self, q, telegram, source);
    return;
  }
  if (!known_master(self, source)) {
    log(PYRT_ID(debug), "RUZ-IP %s: stream telegram from an unknown master dropped", source);
    return;
  }
  Ref unknown = get(self, PYRT_ID(_pdUnknownStreams));
  Ref port = pyrt::integer(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(telegram))[4]);
  pyrt::setitem(unknown, source, port);
}

void raise_not_connected() {
  Ref cls = util(PYRT_ID(MasterNotConnectedException));
  Ref exc = pyrt::call(cls);
  pyrt::raise_object(exc);
}

PYRT_HOT Ref open_udp(PyObject* self) {
  Ref udp = ETH_STATE(self, _udp);
  if (udp.get() == Py_None) raise_not_connected();
  links::refuse_inherited(udp);
  return udp;
}

namespace {

// A child's copy of the socket: closed (a copy kept open keeps the host port bound).
void release_socket(PyObject* sock) { pyrt::call_method(sock, PYRT_ID(close)); }

}  // namespace

void track_socket(PyObject* sock) { links::track(sock, release_socket); }

namespace {

// The reads under way: the socket (null: a free slot) and the reading thread. More reads at once
// than slots go unnoted.
struct ReadSlot {
  std::atomic<PyObject*> sock{nullptr};
  std::atomic<unsigned long> thread{0};
};
constexpr int kReadSlots = 64;
ReadSlot g_reads[kReadSlots];

// In a child only the forking thread runs on: the reads of the parent's other threads are none of
// its own.
void forget_other_threads() {
  const unsigned long me = PyThread_get_thread_ident();
  for (ReadSlot& s : g_reads)
    if (s.thread.load() != me) s.sock.store(nullptr);
}

const links::ChildStep kForgetReaders(forget_other_threads);

}  // namespace

PYRT_HOT Reading::Reading(PyObject* sock) noexcept : slot_(-1) {
  const unsigned long me = PyThread_get_thread_ident();
  for (int i = 0; i < kReadSlots; ++i) {
    PyObject* free = nullptr;
    // until its thread is written, the slot counts as another thread's read
    if (g_reads[i].sock.load() == nullptr && g_reads[i].sock.compare_exchange_strong(free, sock)) {
      g_reads[i].thread.store(me);
      slot_ = i;
      return;
    }
  }
}

PYRT_HOT Reading::~Reading() {
  if (slot_ >= 0) {
    g_reads[slot_].thread.store(0);
    g_reads[slot_].sock.store(nullptr);
  }
}

bool others_reading(PyObject* sock) noexcept {
  const unsigned long me = PyThread_get_thread_ident();
  for (const ReadSlot& s : g_reads)
    if (s.sock.load() == sock && s.thread.load() != me) return true;
  return false;
}

void rethrow_unless_closed(PyObject* base) {
  if (pyrt::ordinary_error_pending(PyExc_OSError)) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* udp = PyObject_GetAttr(base, PYRT_ID(_udp));
    const bool closed = udp == Py_None;
    Py_XDECREF(udp);
    PyErr_Clear();
    if (closed) {
      Py_XDECREF(t);
      Py_XDECREF(v);
      Py_XDECREF(tb);
      raise_not_connected();
    }
    PyErr_Restore(t, v, tb);
  }
  throw pyrt::Error();
}

PYRT_HOT Datagram split_datagram(PyObject* res) {
  Datagram d;
  Ref src;
  if (PyTuple_CheckExact(res) && PyTuple_GET_SIZE(res) == 2) {
    d.data = Ref::borrow(PyTuple_GET_ITEM(res, 0));
    src = Ref::borrow(PyTuple_GET_ITEM(res, 1));
  } else {
    d.data = pyrt::check(PySequence_GetItem(res, 0));
    src = pyrt::check(PySequence_GetItem(res, 1));
  }
  // no sender: the read found the socket shut down by an interrupted close
  if (src.get() == Py_None) raise_not_connected();
  d.source = pyrt::check(PySequence_GetItem(src, 0));
  if (PySequence_Size(src) >= 2) {
    Ref port = pyrt::check(PySequence_GetItem(src, 1));
    if (PyLong_Check(port.get())) {
      d.port = PyLong_AsLong(port);
      if (d.port == -1 && PyErr_Occurred()) PyErr_Clear();
    }
  } else if (PyErr_Occurred()) {
    throw pyrt::Error();
  }
  if (!PyBytes_Check(d.data.get())) d.data = pyrt::check(PyBytes_FromObject(d.data));
  return d;
}

PYRT_HOT bool from_master_port(PyObject* self, const Datagram& d) {
  Ref want = ETH_STATE(self, _udpport);
  if (PyLong_Check(want.get()) && PyLong_AsLong(want) == d.port) return true;
  if (PyErr_Occurred()) throw pyrt::Error();
  Ref port = pyrt::integer(d.port);
  log(PYRT_ID(debug), "RUZ-IP %s: datagram from port %s is no master's, dropped: %s", d.source.get(), port.get(),
      d.data.get());
  return false;
}

namespace {

Ref request_ports(PyObject* self) { return state_dict(PYRT_SITE(), self, PYRT_ID(_requestPorts)); }

}  // namespace

namespace {

// Codes of requests to the master itself whose answer carries the request's own code and nothing
// that ties it to one request: such an answer is only ever the answer to a request of that code.
bool management_code(unsigned c) {
  switch (c) {
    case 0x67: case 0x96: case 0x98: case 0x99: case 0x9A: case 0x9D: case 0xB5: case 0xB6:
      return true;
    default:
      return false;
  }
}

// Confirmation codes of the port and device requests: never the answer to a management request.
bool confirmation_code(unsigned c) {
  return c == 0x01 || (c >= 0x08 && c <= 0x10) || (c >= 0x15 && c <= 0x18) || c == 0x1E;
}

}  // namespace

// Noted as code << 8 | port.
PYRT_HOT void note_request_port(PyObject* self, PyObject* address, PyObject* telegram) {
  if (!PyUnicode_Check(address)) return;
  Ref ports = request_ports(self);
  if (PyBytes_Check(telegram) && PyBytes_GET_SIZE(telegram) >= 5) {
    const auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(telegram));
    const long noted = long(b[3]) << 8 | b[4];
    // the same request again (the common case) finds its note in place
    if (PyDict_CheckExact(ports.get())) {
      PyObject* old = PyDict_GetItemWithError(ports, address);
      if (!old && PyErr_Occurred()) throw pyrt::Error();
      int overflow = 0;
      if (old && PyLong_CheckExact(old) && PyLong_AsLongAndOverflow(old, &overflow) == noted && !overflow) return;
    }
    Ref key = pyrt::integer(noted);
    pyrt::setitem(ports, address, key);
  } else {
    pop(ports, address);
  }
}

PYRT_HOT bool noted_request(PyObject* self, PyObject* address, long& noted) {
  Ref ports = pyrt::site::instance_attr_opt(PYRT_SITE(), self, PYRT_ID(_requestPorts));
  if (!ports || !PyDict_Check(ports.get())) return false;
  Ref want = pyrt::dict_get(ports, address);
  if (!want) return false;
  noted = PyLong_AsLong(want);
  if (noted == -1 && PyErr_Occurred()) throw pyrt::Error();
  return true;
}

bool answers_request(PyObject* self, PyObject* address, PyObject* telegram) {
  long noted = -1;
  if (!noted_request(self, address, noted)) noted = -1;
  return answers_noted(address, telegram, noted);
}

PYRT_HOT bool answers_noted(PyObject* address, PyObject* telegram, long noted) {
  // Without its code and port byte a datagram answers no request: taken as one, it would stand
  // for the answer still on its way, which the next request would then take as its own.
  if (!PyBytes_Check(telegram) || PyBytes_GET_SIZE(telegram) < 5) {
    log(PYRT_ID(debug), "RUZ-IP %s: datagram too short for an answer, dropped: %s", address, telegram);
    return false;
  }
  if (noted < 0) return true;
  const unsigned req_code = static_cast<unsigned>(noted >> 8) & 0xFF, req_port = static_cast<unsigned>(noted) & 0xFF;
  const auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(telegram));
  const unsigned code = b[3], port = b[4];
  if (port != req_port) {
    log(PYRT_ID(debug), "RUZ-IP %s: answer for port %s while port %s was awaited, dropped: %s", address,
        pyrt::integer(port).get(), pyrt::integer(req_port).get(), telegram);
    return false;
  }
  // a late answer of an earlier request that was given up
  if (code != req_code && (management_code(code) || (management_code(req_code) && confirmation_code(code)))) {
    char fmt[80];
    std::snprintf(fmt, sizeof fmt, "RUZ-IP %%s: answer 0x%02X while 0x%02X was awaited, dropped: %%s", code, req_code);
    log(PYRT_ID(debug), fmt, address, telegram);
    return false;
  }
  return true;
}

void keep_answer(PyObject* self, PyObject* awaited, PyObject* telegram, PyObject* source) {
  // one that shows no code and port answers no request: kept, it would push out the answer kept
  if (!PyBytes_Check(telegram) || PyBytes_GET_SIZE(telegram) < 5) {
    log(PYRT_ID(debug), "RUZ-IP %s: datagram of %s too short for an answer, dropped: %s", awaited, source, telegram);
    return;
  }
  if (!known_master(self, source)) {
    log(PYRT_ID(debug), "RUZ-IP %s: answer from an unknown sender %s dropped: %s", awaited, source, telegram);
    return;
  }
  Ref kept = get(self, PYRT_ID(_readBuffer));
  Ref old = lookup(kept, source);
  if (old.get() != Py_None) {
    // only the newest can still belong to a request
    log(PYRT_ID(debug), "RUZ-IP %s: got second data from another address %s, kept the newer: %s", awaited, source,
        telegram);
  } else {
    const Py_ssize_t n = PyObject_Length(kept);
    if (n < 0) throw pyrt::Error();
    if (n >= kKeptAnswersMax) {
      log(PYRT_ID(debug), "RUZ-IP %s: too many kept answers, dropped the one of %s: %s", awaited, source, telegram);
      return;
    }
  }
  pyrt::setitem(kept, source, telegram);
}

void route_event(PyObject* self, PyObject* telegram, PyObject* source) {
  PyObject* r = PyObject_CallMethodObjArgs(self, PYRT_ID(_processEvent), telegram, source, nullptr);
  if (!r) {
    if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
    Ref exc = fetch_exception();
    Ref why = first_arg(exc);
    Ref shown = printable(why);
    log(PYRT_ID(debug), "RUZ-IP %s: event telegram dropped (%s): %s", source, shown.get(), telegram);
    return;
  }
  Py_DECREF(r);
}

}  // namespace kestrine::eth
