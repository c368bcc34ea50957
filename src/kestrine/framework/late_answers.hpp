// Answers that come after their request ended: what the links whose answers carry too little of
// their request to be told from the next request's own share (RUZ USB and RUZ Ethernet, whose
// answers name a code and a port but no ISDU index, and ifm USB, whose replies name nothing).
//
// A request that did not end with its answer (a time-out, Ctrl-C, an error) may still be
// answered, and a master may send an answer twice. Such an answer must not be taken for a later
// request's. Each link keeps a mark of its state (`_linkOutOfStep` of a USB master, one entry per
// master address in the RUZ Ethernet base driver's `_linkMarks`):
//
//   False     in step: nothing is owed;
//   a float   an answer is owed: the monotonic time (now()) at which the request whose answer has
//             not come was written (set as a request is written, cleared as its answer is taken);
//   True      in doubt: nothing is known to be owed, but what the link saw (a broken telegram, a
//             check that failed) says an answer may still be on its way.
//
// Before each request what waits is routed (events and stream samples to their queues) and answers
// are dropped, whatever the mark says: an answer that waited when a request was written is never
// that request's. With an answer owed, the request first waits for it, as long as a request waits
// for its own, and drops the first answer that waits or comes (owed_wait_end). After that wait, or
// with the link in doubt, the request is in doubt: when its answer is followed at once (within
// kFollowWindow) by a second answer that fits it, the first is dropped and the later one taken
// (a slow master answers in order, so a late answer comes just ahead of the next one's own).
//
// What remains: an answer later than the owed wait that is not followed at once by the later
// request's own answer (README, "What it does not do").
#pragma once

#include <algorithm>
#include <optional>

#include "pyrt/pyrt.hpp"

namespace kestrine::late {

// A second answer that comes this soon after the first counts as following it at once.
inline constexpr double kFollowWindow = 0.25;
// At most this many answers are passed over for one that follows them at once (a master that
// keeps sending copies ends the look there).
inline constexpr int kMostFollowing = 16;
// The step of the waits that look for what arrives at a USB port.
inline constexpr double kPollStep = 0.005;

// The monotonic clock of the marks, in seconds.
double now();

// Sleeps `seconds` with the GIL released. Ctrl-C (or another signal handler that raises) ends it
// early: what the handler raises is thrown.
void nap(double seconds);

// What a mark says.
struct Mark {
  std::optional<double> owed;  // since when an answer is owed
  bool doubt = false;          // in doubt (owed or not)
};
Mark read_mark(PyObject* mark);
// The mark of an answer owed since `since`.
pyrt::Ref owed_mark(double since);

// When the wait for an owed answer ends: a request waits for it as long as it waits for its own
// (`bound`), and never later than twice that bound after the request it belongs to was written.
inline double owed_wait_end(double since, double now, double bound) { return std::min(now + bound, since + 2 * bound); }

// --- the exchange running on this thread -----------------------------------------------------------

// The doubt of one exchange (a request and its receive), kept on its thread while it runs: the
// wait before the request finds it, the receive that takes the answer uses it. `link` is the
// object that owns the mark, `address` the master's address on a shared link (nullptr otherwise).
// Receives outside such an exchange (a data storage read's chunks, a stream's final read) never
// look for a following answer: more than one answer of theirs is their own.
class Exchange {
 public:
  Exchange(PyObject* link, PyObject* address = nullptr);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

 private:
  PyObject* link_;
  PyObject* address_;
  bool doubt_;
};

// The request of the exchange of `link` (and `address`) running on this thread is in doubt; no
// effect outside one.
void set_doubt(PyObject* link, PyObject* address = nullptr);
// Whether this thread runs an exchange of `link` (and `address`) that is in doubt.
bool in_doubt(PyObject* link, PyObject* address = nullptr);

// --- links closed while an answer was owed -------------------------------------------------------

// A link is closed (a USB port, the RUZ Ethernet socket) while an answer owed on it may still come
// through the next link to the same master (a connect after an interrupted one): the time its
// request was written is kept per master address (text; anything else is not kept), and taken by
// the next link of that address. Guarded by the GIL.
void keep_owed(PyObject* address, double since);
std::optional<double> take_owed(PyObject* address);

// --- USB ports -----------------------------------------------------------------------------------

// A USB master's port is closed, and opened anew (a connect, a reconnect): the mark of the closed
// port is kept (keep_owed), and the new port starts with the later of it and the master's own mark
// (nothing held, no doubt).
void port_closed(PyObject* self, PyObject* address);
void port_opened(PyObject* self, PyObject* address);

// How long a request of a USB master waits for its answer: `_recvRetries` reads of the port's
// read time-out (the master's `_timeout` when the port has none).
double usb_bound(PyObject* self, PyObject* handle);

// How many bytes wait at the master's port (`in_waiting`), looked at every kPollStep until some
// do or `until` (now()) has passed: 0 then.
long long await_input(PyObject* self, PyObject* handle, double until);

}  // namespace kestrine::late
