// Reading an HTTP reply from a master's web server with a bound on its size and on the time it may
// take as a whole, headers included. The client's time-out bounds each socket read only: a reply
// that trickles in a byte at a time, or never ends, would hold the caller (and a connection of the
// pool) for hours.
#pragma once

#include <cstddef>
#include <exception>

#include "pyrt/pyrt.hpp"

namespace kestrine::httpbody {

// How long a whole request may take: a few times the client's time-out of one read.
inline constexpr double kDeadlineFactor = 3.0;

enum class Outcome { Whole, TooLarge, Late };

struct Body {
  pyrt::Ref bytes;  // what was read (all of it when Whole)
  Outcome outcome = Outcome::Whole;
  pyrt::Ref status, reason, headers;  // of the reply, kept by request() before it lets it go
};

// Sets the error `handler` (its reference taken), the error (t, v, tb) fetched before it going on as
// its context; with no handler, that error is restored. Whether the handler was set.
bool raise_over(PyObject* handler, PyObject* t, PyObject* v, PyObject* tb);

// Gives the pool its connection back whatever happens to the reply: the pool blocks when all of
// its connections are out. A reply not read to its end also closes its connection.
//
// It calls into Python, where a thread may be ended at exit: on an error path call now() in the
// handler, so that the destructor, which cannot pass that unwind while another one goes on, has
// nothing left to do.
struct Release {
  PyObject* response;
  bool close = true;
  bool done = false;
  bool raised = false;  // a signal handler's error met in the close or release is pending
  ~Release() noexcept(false) {
    now();
    if (raised && std::uncaught_exceptions() == 0) throw pyrt::Error();
  }
  void now() {
    if (done || pyrt::ended_at_exit()) return;
    done = true;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // the client's own failures here are dropped; a signal handler's error is the caller's
    PyObject* handler = nullptr;
    auto step = [&](PyObject* name) {
      if (PyObject* r = PyObject_CallMethodNoArgs(response, name)) {
        Py_DECREF(r);
        return;
      }
      if (!handler && !pyrt::ordinary_error_pending()) handler = pyrt::take_error().release();
      PyErr_Clear();
    };
    if (close) step(PYRT_ID(close));
    step(PYRT_ID(release_conn));
    raised = raise_over(handler, t, v, tb);
  }
};

// The body of `response` (made with preload_content=False), at most `cap` bytes, read by
// `deadline` (seconds of the monotonic clock): every read waits at most until the deadline. A read
// error after the deadline counts as Late; before it, it goes on to the caller. The client decodes
// nothing (its decoders take a whole read at once); `decode` undoes a gzip or deflate content
// encoding here, the body above `cap` (as it came or decoded) TooLarge. The response is left open:
// the caller closes or releases it.
Body read(PyObject* response, std::size_t cap, double deadline, double read_timeout, bool decode);

// Seconds of the monotonic clock.
double now();

// While it lives, every read of this thread on a socket of a pool that bound_reads() set up waits
// at most until `deadline` (and at most `read_timeout`), and fails with the socket's time-out error
// once the deadline has passed. So the status line and headers of a reply, which the HTTP client
// reads with its own time-out per read, share the deadline of the whole request: a peer that drips
// them a byte at a time cannot hold the caller for the time-out of every byte. A connect waits no
// longer than the deadline either, and a wait for a pooled connection (all of them out) no longer
// than `read_timeout` nor past the deadline (a retry's too); that wait ends early, with the
// client's error, when `owner` (the driver whose pool it is, or null) is closed meanwhile.
class Deadline {
 public:
  Deadline(double deadline, double read_timeout, PyObject* owner = nullptr) noexcept;
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Whether the request has reached its peer so far: a connect of it succeeded, or it read.
  bool reached() const noexcept;
  // Whether its wait for a pooled connection was ended by the close of `owner`.
  bool closed_while_waiting() const noexcept;
  // After the client's request failed (an error pending): when an error of its own ended the wait
  // for a pooled connection (a Ctrl-C), raises that error in place of the client's. With an
  // `owner` only, the first thing a failed request does: the client then reports that wait as
  // one that found the pool empty, which leaves the pool's count of connections as it was.
  void raise_wait_error() const;
  // As the request ends with an error pending: the slots of the connections the pool handed it
  // that are still out come back, the connections closed (a host that keeps the error keeps its
  // frames, and so the reply that holds a connection). The pending error stays; a signal
  // handler's error met meanwhile is raised in its place, with it as context.
  void give_back() const;

 private:
  double saved_deadline_, saved_timeout_;
  PyObject* saved_owner_;
  bool saved_reached_, saved_closed_wait_;
  PyObject* saved_wait_error_;
  PyObject* saved_connect_error_;
  PyObject* saved_handed_;
};

// Raises DriverException(text) in place of the pending error of the client (which becomes its
// context).
[[noreturn]] void raise_late_error(pyrt::Ref text);

// After the client's request under `bounded` failed with an error pending: when the deadline has
// passed and the peer had been reached, the failure is the deadline's (a reply whose head came too
// slowly), raised as DriverException with the text `late()` gives; otherwise the client's error
// goes on (for a peer never reached within the deadline, its error for connects that failed), as
// does an error of a signal handler's, which is the caller's.
template <class F>
[[noreturn]] void raise_if_late(double deadline, const Deadline& bounded, F&& late) {
  if (now() >= deadline && bounded.reached() && pyrt::ordinary_error_pending()) raise_late_error(late());
  throw pyrt::Error();
}

// The text of the error for a request whose wait for a pooled connection ended because the driver
// was closed: `what` names the request.
pyrt::Ref closed_while_waiting_text(PyObject* what);

// Makes `manager` (a urllib3 PoolManager) open its HTTP and HTTPS connections on sockets that keep
// the Deadline of the thread that reads them (pools it made before keep theirs). A thread without
// a Deadline reads from them as from the client's own.
void bound_reads(PyObject* manager);

// Makes `manager` (a urllib3 PoolManager) keep every pool that a request holds usable: a pool
// it pushes out (more masters than it keeps) or lets go is not closed (before urllib3 1.26.16, a
// request that waited for a connection of such a pool failed with the client's ClosedPoolError),
// and keeps no idle connection from then on (those it holds close at once, one put back closes).
void keep_pools_in_use(PyObject* manager);
// The pools that `manager` pushed out or let go and that are still alive (a request or a host's
// kept error holds them): its driver's close closes them with those it holds.
pyrt::Ref pools_let_go(PyObject* manager);

// A driver's pool, just made: in a child made while it lives, request() on it is refused with
// DriverException (the pool and its connections are the parent's).
void track_pool(PyObject* manager);
// Raises that refusal for the pool of `driver` (its `_http`): for a call that would otherwise take
// any failure of its requests for an answer.
void refuse_inherited_pool(PyObject* driver);

// A number of seconds as a message shows it ("0.6", "30").
pyrt::Ref seconds_text(double seconds);

// The client's retry setting of every request of the library: urllib3's default retries of a
// connect that failed and of a read error (the latter only for a method it may send again: a GET,
// never a POST), none of other errors, no redirect, no wait for a reply's Retry-After. No retry is
// made for an error a signal handler raised (the caller's) or once the request's deadline (the
// Deadline of its thread) has passed. Taken as the request begins.
pyrt::Ref retries();

// After a request under `bounded` on the pool of `owner` failed (an error pending): whether it
// failed because the driver was closed (its wait for a pooled connection ended by the close, or
// the pool closed before it).
bool closed_under(const Deadline& bounded, PyObject* owner);

// pool.request(method, url, body=..., headers=...) bounded as above, with the reply
// made again as a plain urllib3 response holding the body that was read (status, reason, headers
// and data as the client gives them). A pool a child inherited is refused before anything is
// sent. A reply above `cap` bytes (as it came or decoded) or later than its deadline raises
// DriverException naming the page (method and URL). `headers` may be null. No redirect is
// followed, and the client's retries are those of retries(); a content encoding is undone here,
// under the cap.
// `owner` is the driver whose pool it is: its close ends a wait for a pooled connection with
// DriverException.
pyrt::Ref request(PyObject* pool, const char* method, PyObject* url, PyObject* body, PyObject* headers,
                  std::size_t cap, double read_timeout, PyObject* owner);

}  // namespace kestrine::httpbody
