// Reading an HTTP reply from a master's web server with a bound on its size and on the time it may
// take as a whole. The client's time-out bounds each socket read only: a reply that trickles in a
// byte at a time, or never ends, would hold the caller (and a connection of the pool) for hours.
#pragma once

#include <cstddef>

#include "pyrt/pyrt.hpp"

namespace kestrine::httpbody {

// How long a whole request may take: a few times the client's time-out of one read.
inline constexpr double kDeadlineFactor = 3.0;

enum class Outcome { Whole, TooLarge, Late };

struct Body {
  pyrt::Ref bytes;  // what was read (all of it when Whole)
  Outcome outcome = Outcome::Whole;
};

// Gives the pool its connection back whatever happens to the reply: the pool blocks when all of
// its connections are out. A reply not read to its end also closes its connection.
struct Release {
  PyObject* response;
  bool close = true;
  ~Release() {
    if (pyrt::ended_at_exit()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (close) {
      if (PyObject* r = PyObject_CallMethodNoArgs(response, PYRT_ID(close))) Py_DECREF(r);
      PyErr_Clear();
    }
    if (PyObject* r = PyObject_CallMethodNoArgs(response, PYRT_ID(release_conn))) Py_DECREF(r);
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
};

// The body of `response` (made with preload_content=False), at most `cap` bytes, read by
// `deadline` (seconds of the monotonic clock): every read waits at most until the deadline. A read
// error after the deadline counts as Late; before it, it goes on to the caller. `decode` undoes a
// content encoding. The response is left open: the caller closes or releases it.
Body read(PyObject* response, std::size_t cap, double deadline, double read_timeout, bool decode);

// Seconds of the monotonic clock.
double now();

// A number of seconds as a message shows it ("0.6", "30").
pyrt::Ref seconds_text(double seconds);

// pool.request(method, url, body=..., headers=..., redirect=...) bounded as above, with the reply
// made again as a plain urllib3 response holding the body that was read (status, reason, headers
// and data as the client gives them). A reply above `cap` bytes or later than its deadline raises
// DriverException naming the page (method and URL). `headers` and `redirect` may be null (the
// client's defaults).
pyrt::Ref request(PyObject* pool, const char* method, PyObject* url, PyObject* body, PyObject* headers,
                  PyObject* redirect, std::size_t cap, double read_timeout);

}  // namespace kestrine::httpbody
