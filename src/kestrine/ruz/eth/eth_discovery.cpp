// Discovery of RUZ Ethernet masters over UDP (unicast to given addresses, broadcast on the host
// interfaces), discovery blink and the master information request.
#include <vector>

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/ruz/eth/eth_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace eth;

// 2B 00 02 96 00 10 "IO-Link-Device-Tool-Device-Discovery" 00
Ref discovery_request() {
  static const char text[] = "IO-Link-Device-Tool-Device-Discovery";
  // Built from single characters because the header holds zero bytes, at which a plain C string
  // would end. With the 36 text characters and the closing zero the request is 6 + 36 + 1 = 43
  // bytes, the same value as the first byte 0x2B, so a changed text would break that match.
  std::string b = {'\x2B', '\x00', '\x02', '\x96', '\x00', '\x10'};
  b.append(text, sizeof(text) - 1);
  b.push_back('\0');
  return pyrt::check(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}

// One entry of the address list: either a string address, asked by unicast, or an interface
// mapping with "netmask" and "broadcast" keys, asked by broadcast.
struct Target {
  Ref obj;
  bool is_address;
  // Cleared by the first matching answer, or by a failed unicast send. A failed broadcast leaves
  // it set, so that interface is tried again in the next round.
  bool pending = true;
};

struct Answer {
  Ref mac, name, fw;
  long vid = 0;
  long did = 0;
};

// Decodes a discovery answer; false when it is malformed (no station name end, firmware bytes
// that are no UTF-8).
bool decode_answer(PyObject* data, Answer& out) {
  const Py_ssize_t n = PyBytes_GET_SIZE(data);
  const auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data));
  // The name starts at byte 21 and runs to the first zero. The vendor, device and firmware fields
  // are addressed from the end of the datagram instead.
  Py_ssize_t end = -1;
  for (Py_ssize_t i = 21; i < n; ++i)
    if (b[i] == 0) {
      end = i;
      break;
    }
  if (end < 0) return false;  // so n >= 22 and every field below lies inside the datagram
  PyObject* fw = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(b + n - 15), 3, "strict");
  if (!fw) {
    // Only a decoding error marks the answer as malformed; any other error is passed on.
    if (!pyrt::clear_ordinary_error(PyExc_UnicodeDecodeError)) throw pyrt::Error();
    return false;
  }
  Ref fw_chars = Ref::steal(fw);
  Ref dot = pyrt::str(".");
  // Joining a string walks its characters, so "123" becomes "1.2.3".
  out.fw = pyrt::check(PyUnicode_Join(dot, fw_chars));
  // Six groups of three characters fill all 18 places; the colon after the last byte is cut off by
  // passing length 17 below.
  char mac[18];
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < 6; ++i) {
    mac[i * 3] = hex[b[6 + i] >> 4];
    mac[i * 3 + 1] = hex[b[6 + i] & 15];
    mac[i * 3 + 2] = ':';
  }
  out.mac = pyrt::check(PyUnicode_FromStringAndSize(mac, 17));
  // Both ids are big-endian: bytes 01 02 give the vendor id 0x0102 = 258, and the device id takes
  // three bytes the same way.
  out.vid = long(b[n - 9]) << 8 | b[n - 8];
  out.did = long(b[n - 7]) << 16 | long(b[n - 6]) << 8 | b[n - 5];
  // a name that is no UTF-8 still names the master
  out.name = pyrt::check(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(b + 21), end - 21, "replace"));
  return true;
}

// Tells whether an answer from source belongs to a target. An address must equal the source; an
// interface matches when the broadcast address worked out from the source and the interface's
// netmask equals its own. The pending flag plays no part here, so callers check it where it
// matters.
bool matches(PyObject* cls, const Target& t, PyObject* source) {
  if (t.is_address) return pyrt::equal(t.obj, source);
  Ref mask_key = pyrt::str("netmask");
  Ref bc_key = pyrt::str("broadcast");
  Ref mask = pyrt::getitem(t.obj, mask_key);
  Ref bc = pyrt::getitem(t.obj, bc_key);
  Ref net = pyrt::call_method(cls, PYRT_ID(_getBroadcastIP), source, mask.get());
  return pyrt::equal(net, bc);
}

// Receives one datagram; an empty Ref when the receive phase ends (a time-out or any other error
// of the read, as every error there only ends the phase).
Ref read_datagram(PyObject* udp, PyObject* recvfrom, PyObject* size, Ref& source) {
  pyrt::check_signals();
  PyObject* r;
  {
    // The scope ends right after the read, so the error handling and unpacking below run with the
    // Reading object already gone.
    Reading reading(udp);
    r = PyObject_CallOneArg(recvfrom, size);
  }
  if (!r) {
    if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
    PyErr_Clear();
    return {};
  }
  Ref res = Ref::steal(r);
  Ref data = pyrt::check(PySequence_GetItem(res, 0));
  Ref src = pyrt::check(PySequence_GetItem(res, 1));
  // recvfrom gives (data, (host, port)); only the host is kept, since targets and the reported set
  // are compared by host alone.
  source = pyrt::check(PySequence_GetItem(src, 0));
  if (!PyBytes_Check(data.get())) data = pyrt::check(PyBytes_FromObject(data));
  return data;
}

// Runs a call whose error only ends the receive phase: false then.
template <class F>
bool phase_step(F&& f) {
  // The Python error must be cleared before returning false, because the caller goes on to make
  // further Python calls.
  try {
    f();
    return true;
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    PyErr_Clear();
    return false;
  }
}

void add_stat(PyObject* stat, PyObject* metric, PyObject* value) {
  Ref m = get(stat, metric);
  pyrt::call_method(m, PYRT_ID(add), value);
}

// Sends the request to every pending target, then collects answers until the receive phase ends,
// and repeats this for up to _discoverRetries rounds. Answers are decoded, filtered, turned into
// master bridges once per source, and used to retire the targets they match. The result is a list,
// or the bridge itself when a single address gave a single answer.
Ref discover(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  Ref list;
  // None, an empty string and an empty list all fall back to the driver's own _addresses; a single
  // string is wrapped so that it isn't iterated character by character.
  if (address != Py_None && pyrt::truthy(address)) {
    if (PyUnicode_Check(address)) {
      list = pyrt::check(PyList_New(1));
      // PyList_SET_ITEM takes over a reference, and address is only borrowed from the arguments.
      Py_INCREF(address);
      PyList_SET_ITEM(list.get(), 0, address);
    } else {
      list = Ref::borrow(address);
    }
  } else {
    list = get(self, PYRT_ID(_addresses));
  }
  std::vector<Target> targets;
  bool any_address = false;
  {
    Ref it = pyrt::check(PyObject_GetIter(list));
    while (PyObject* raw = PyIter_Next(it)) {
      Target t{Ref::steal(raw), false};
      t.is_address = PyUnicode_Check(t.obj.get());
      any_address = any_address || t.is_address;
      targets.push_back(std::move(t));
    }
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
    // apart.
    if (PyErr_Occurred()) throw pyrt::Error();
  }

  Ref lg = logger();
  Ref udp = open_udp(self);
  Ref cls = glob("HttpBaseDriver");
  Ref results = pyrt::list();
  // Sources that already have a bridge, kept across all rounds, so a master answering twice is
  // listed once.
  Ref reported = pyrt::check(PySet_New(nullptr));
  Ref request = discovery_request();
  Ref port = get(self, PYRT_ID(_udpport));
  Ref socket = glob("socket");
  Ref sol = pyrt::getattr(socket, PYRT_ID(SOL_SOCKET));
  Ref so_bc = pyrt::getattr(socket, PYRT_ID(SO_BROADCAST));
  Ref on = pyrt::integer(1), off = pyrt::integer(0);
  Ref bc_key = pyrt::str("broadcast");
  Ref unknown = pyrt::str("unknown");
  Ref recvfrom = pyrt::getattr(udp, PYRT_ID(recvfrom));
  Ref size = pyrt::integer(1024);
  // Set as soon as a broadcast is attempted, even if it fails; the result then stays a list.
  bool broadcast = false;
  // Kind of the target last looked at, by the send loop or by the matching after an answer. It
  // picks the statistics pair and guards the early exit for a single address.
  bool addr_flag = false;

  Ref lock = get(self, PYRT_ID(_threadLock));
  // Held until the function returns, so all rounds, including their waits, run under the driver's
  // lock.
  master_lock::Guard hold(lock);
  // a close that came first has closed the socket by now (under this lock)
  open_udp(self);
  // Taken after the lock is acquired, so the recorded durations leave out the wait for it.
  const double t0 = now();
  const long long cycles = as_long(get(self, PYRT_ID(_discoverRetries)));
  for (long long r = 0; r < cycles; ++r) {
    bool sent = false;
    for (Target& t : targets) {
      if (!t.pending) continue;
      addr_flag = t.is_address;
      if (t.is_address) {
        log_with(lg, PYRT_ID(debug), "RUZ-IP %s: send discovery request", t.obj.get());
        Ref dest = pyrt::tuple(t.obj, port);
        PyObject* res = PyObject_CallMethodObjArgs(udp, PYRT_ID(sendto), request.get(), dest.get(), nullptr);
        if (res) {
          Py_DECREF(res);
          sent = true;
        } else {
          if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
          Ref exc = fetch_exception();
          Ref why = first_arg(exc);
          log_with(lg, PYRT_ID(debug), "RUZ-IP %s: send discovery failed: %s", t.obj.get(), why.get());
          t.pending = false;
        }
      } else {
        broadcast = true;
        Ref bc = pyrt::getitem(t.obj, bc_key);
        log_with(lg, PYRT_ID(debug), "RUZ-IP %s: send discovery broadcast", bc.get());
        // Broadcasting is enabled just around this send and switched off again on both the success
        // and the failure path.
        pyrt::call_method(udp, PYRT_ID(setsockopt), sol, so_bc, on);
        Ref dest = pyrt::tuple(bc, port);
        PyObject* res = PyObject_CallMethodObjArgs(udp, PYRT_ID(sendto), request.get(), dest.get(), nullptr);
        if (res) {
          Py_DECREF(res);
          pyrt::call_method(udp, PYRT_ID(setsockopt), sol, so_bc, off);
          sent = true;
        } else {
          // The kind of error has to be tested before fetch_exception takes it, and it must be
          // taken before the next setsockopt call, which may not run with an error pending.
          const bool os_error = pyrt::ordinary_error_pending(PyExc_OSError);
          Ref exc = fetch_exception();
          pyrt::call_method(udp, PYRT_ID(setsockopt), sol, so_bc, off);
          if (!os_error) pyrt::raise_object(exc);
          Ref text = get(exc, PYRT_ID(strerror));
          Ref no = get(exc, PYRT_ID(errno));
          log_with(lg, PYRT_ID(debug), "RUZ-IP %s: send discovery broadcast failed: %s (Error %s)", bc.get(),
                   text.get(), no.get());
        }
      }
    }
    // Nothing was sent when every target is retired or every attempt failed; further rounds are
    // then given up.
    if (!sent) break;

    // Receive phase. Answers keep it open for one more read time-out; other traffic (events,
    // streams, answers that are dropped) does not, so a busy socket cannot hold it open.
    double wait = 0;
    {
      Ref tmo = pyrt::call_method(udp, PYRT_ID(gettimeout));
      if (tmo.get() != Py_None) wait = pyrt::to_double(tmo);
    }
    // A deadline of 0 means no limit of its own: with no positive socket time-out the phase ends
    // only through the other exits.
    double deadline = wait > 0 ? now() + wait : 0;
    int stream_rounds = 0;
    while (true) {
      // Checked between reads only, so a read begun just before the deadline can still run for its
      // own time-out.
      if (deadline > 0 && now() >= deadline) break;
      Ref source;
      Ref data = read_datagram(udp, recvfrom, size, source);
      if (!data) break;
      const Py_ssize_t n = PyBytes_GET_SIZE(data.get());
      const auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.get()));
      // a datagram too short for the two tests ends the phase, as a read error does
      if (n < 3 || (n == 3 && b[2] == 2)) break;
      if (b[2] == 2 && b[3] == kEvent) {
        if (!phase_step([&] { route_event(self, data, source); })) break;
        continue;
      }
      if (b[2] == 2 && b[3] == kStream) {
        Ref next;
        if (!phase_step([&] { next = pyrt::call_method(self, PYRT_ID(_processStream), source.get(), data.get()); }))
          break;
        Ref d = pyrt::check(PySequence_GetItem(next, 0));
        Ref s = pyrt::check(PySequence_GetItem(next, 1));
        if (d.get() == Py_None) {
          // The fifth stream telegram in a round that yields no follow-up datagram ends the phase.
          if (++stream_rounds < 5) continue;
          break;
        }
        // From here on data is a different datagram, while b and n still describe the earlier one
        // and must not be used below.
        data = d;
        source = s;
        if (!PyBytes_Check(data.get())) data = pyrt::check(PyBytes_FromObject(data));
        // an event that ended the drain is still an event, not an answer
        if (is_code(data, kEvent)) {
          if (!phase_step([&] { route_event(self, data, source); })) break;
          continue;
        }
      }

      Answer ans;
      if (!decode_answer(data, ans)) continue;
      if (any_address) {
        // asked by address: only the masters asked (or those on an interface asked) count
        bool wanted = false;
        // Retired targets count too, so a repeated answer from a master that was asked is not
        // reported as unasked.
        for (const Target& t : targets)
          if (matches(cls, t, source)) {
            wanted = true;
            break;
          }
        if (!wanted) {
          log_with(lg, PYRT_ID(debug), "RUZ-IP %s: discovery answer ignored, not asked", source.get());
          continue;
        }
      }
      Ref vid = pyrt::integer(ans.vid), did = pyrt::integer(ans.did);
      Ref vendor = pyrt::call_method(self, PYRT_ID(_vidToStr), vid.get(), unknown.get());
      Ref pair = pyrt::call_method(self, PYRT_ID(_didToNameCode), vid.get(), did.get());
      Ref pname = pyrt::check(PySequence_GetItem(pair, 0));
      Ref pcode = pyrt::check(PySequence_GetItem(pair, 1));
      Ref vendor_s = printable(vendor), pname_s = printable(pname), pcode_s = printable(pcode),
          fw_s = printable(ans.fw);
      if (PySet_Contains(reported, source) == 1) {
        log_with(lg, PYRT_ID(debug), "RUZ-IP discover again: %s, %s %s (%s), fw %s (ignoring it)", source.get(),
                 vendor_s.get(), pname_s.get(), pcode_s.get(), fw_s.get());
      } else {
        // PySet_Contains gives -1 on failure, which also lands in this branch; the error is raised
        // here before a bridge is made.
        if (PyErr_Occurred()) throw pyrt::Error();
        Ref bridge = pyrt::call_method(self, PYRT_ID(_genMasterBridge), source.get(), ans.mac.get(), vid.get(),
                                       did.get(), ans.name.get(), vendor.get(), pname.get(), pcode.get(),
                                       ans.fw.get(), unknown.get(), Py_None, Py_None);
        log_with(lg, PYRT_ID(debug), "RUZ-IP discover: %s, %s %s (%s), fw %s", source.get(), vendor_s.get(),
                 pname_s.get(), pcode_s.get(), fw_s.get());
        pyrt::append(results, bridge);
        pyrt::check(PySet_Add(reported, source));
      }
      // Repeated answers are counted as well. The round number starts at 0, so an answer in the
      // first round adds 0 repeats.
      Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), source.get());
      Ref dt = pyrt::floating(now() - t0);
      Ref rr = pyrt::integer(r);
      add_stat(stat, addr_flag ? PYRT_ID(discoveryAddrDuration) : PYRT_ID(discoveryAllDuration), dt);
      add_stat(stat, addr_flag ? PYRT_ID(discoveryAddrRepeats) : PYRT_ID(discoveryAllRepeats), rr);

      // Only the first pending match is retired. For an interface this stops further broadcasts,
      // but other masters there can still be collected while the phase is open.
      Target* hit = nullptr;
      for (Target& t : targets) {
        if (!t.pending) continue;
        addr_flag = t.is_address;
        if (matches(cls, t, source)) {
          hit = &t;
          break;
        }
      }
      if (hit) hit->pending = false;
      // A single address can expect no other master, so the phase ends at once; a single interface
      // keeps listening.
      if (targets.size() == 1 && addr_flag && !targets[0].pending) break;
      if (wait > 0) deadline = now() + wait;
    }
  }
  pyrt::call_method(self, PYRT_ID(_checkAndStopStreaming), Py_None);
  if (targets.size() == 1 && PyList_GET_SIZE(results.get()) == 1 && !broadcast)
    return Ref::borrow(PyList_GET_ITEM(results.get(), 0));
  return results;
}

// Resolves the target to an address and sends the blink telegram with raiseErr set to False. The
// reply is dropped, so the caller gets no sign of whether it worked.
Ref discovery_blink(Args& a) {
  PyObject* self = a.self();
  Ref base = glob("DoriDeruRivido");
  Ref address = pyrt::call_method(base, PYRT_ID(_targetToAddress), a[1]);
  Ref minus_one = pyrt::integer(-1);
  Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), address.get(), minus_one.get());
  Ref telegram = pyrt::str("0500029800");
  Ref fn = pyrt::getattr(self, PYRT_ID(_processRUZ));
  Ref kw = pyrt::tuple(PYRT_ID(raiseErr));
  // The names in kw belong to the last values of the list, so Py_False is passed as raiseErr and
  // the first three stay positional.
  pyrt::call_kw(fn, {address.get(), telegram.get(), stat.get(), Py_False}, kw);
  return {};
}

// Sends the same telegram that _checkUpdateEvents uses as its poll, but here the reply is awaited
// through _processRUZ and its first item is handed to _getMasterInfo.
Ref get_master_info(Args& a) {
  PyObject* self = a.self();
  PyObject* address = a[1];
  Ref telegram = pyrt::str("0500026700");
  Ref fn = pyrt::getattr(self, PYRT_ID(_processRUZ));
  Ref kw = pyrt::tuple(PYRT_ID(raiseErr));
  Ref res = pyrt::call_kw(fn, {address, telegram.get(), a[2], Py_False}, kw);
  Ref payload = pyrt::check(PySequence_GetItem(res, 0));
  // another answer than master information: no master information
  if (payload.get() == Py_None) return pyrt::none();
  Ref cls = glob("RuzIpBaseDriver");
  return pyrt::call_method(cls, PYRT_ID(_getMasterInfo), payload, address);
}

KESTRINE_BODIES = {
    {"RuzIpBaseDriver.discover", discover},
    {"RuzIpBaseDriver.discoveryBlink", discovery_blink},
    {"RuzIpBaseDriver.getMasterInfo", get_master_info},
};

}  // namespace
}  // namespace kestrine
