#include "kestrine/http_body.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "kestrine/support.hpp"

namespace kestrine::httpbody {

using pyrt::Ref;

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

pyrt::Ref seconds_text(double seconds) {
  char* text = PyOS_double_to_string(seconds, 'g', 6, 0, nullptr);
  if (!text) throw pyrt::Error();
  Ref out = pyrt::str(text);
  PyMem_Free(text);
  return out;
}

namespace {

// The socket under the reply, when the client shows it (urllib3 keeps it on the connection).
Ref socket_of(PyObject* response) {
  Ref conn = pyrt::getattr_opt(response, PYRT_ID(connection));
  if (!conn || conn.get() == Py_None) return {};
  Ref sock = pyrt::getattr_opt(conn, PYRT_ID(sock));
  if (!sock || sock.get() == Py_None) return {};
  return sock;
}

void set_timeout(PyObject* sock, double seconds) {
  Ref t = pyrt::floating(seconds);
  PyObject* r = PyObject_CallMethodOneArg(sock, PYRT_ID(settimeout), t.get());
  if (r) {
    Py_DECREF(r);
    return;
  }
  // a socket that is closed already: the read says so
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pyrt::Error();
  PyErr_Clear();
}

}  // namespace

Body read(PyObject* response, std::size_t cap, double deadline, double read_timeout, bool decode) {
  Ref sock = socket_of(response);
  Ref read1 = pyrt::getattr_opt(response, PYRT_ID(read1));
  Ref reader = read1 ? read1 : pyrt::getattr(response, PYRT_ID(read));
  Ref kw = pyrt::tuple(PYRT_ID(decode_content));
  PyObject* decode_arg = decode ? Py_True : Py_False;
  std::vector<char> got;
  Body out;
  for (;;) {
    const double left = deadline - now();
    if (left <= 0) {
      out.outcome = Outcome::Late;
      break;
    }
    if (sock) set_timeout(sock, std::min(left, read_timeout));
    // one more byte than the cap tells a reply that is too long
    const std::size_t want = std::min<std::size_t>(65536, cap + 1 - got.size());
    Ref amt = pyrt::integer(static_cast<long long>(want));
    PyObject* args[] = {nullptr, amt.get(), decode_arg};
    PyObject* r = PyObject_Vectorcall(reader, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get());
    if (!r) {
      if (now() >= deadline && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        out.outcome = Outcome::Late;
        break;
      }
      throw pyrt::Error();
    }
    Ref chunk = Ref::steal(r);
    if (!PyBytes_Check(chunk.get()))
      pyrt::raise(PyExc_TypeError, "reply body must be bytes, not %.200s", pyrt::type_name(chunk.get()));
    const Py_ssize_t n = PyBytes_GET_SIZE(chunk.get());
    if (n == 0) break;
    const char* p = PyBytes_AS_STRING(chunk.get());
    got.insert(got.end(), p, p + n);
    if (got.size() > cap) {
      out.outcome = Outcome::TooLarge;
      break;
    }
  }
  out.bytes = pyrt::check(PyBytes_FromStringAndSize(got.data(), static_cast<Py_ssize_t>(got.size())));
  return out;
}

Ref request(PyObject* pool, const char* method, PyObject* url, PyObject* body, PyObject* headers,
            PyObject* redirect, std::size_t cap, double read_timeout) {
  const double deadline = now() + kDeadlineFactor * read_timeout;
  Ref m = pyrt::str(method);
  std::vector<PyObject*> args{nullptr, m.get(), url};
  std::vector<PyObject*> names;
  auto add = [&](PyObject* value, PyObject* name) {
    if (!value) return;
    args.push_back(value);
    names.push_back(name);
  };
  add(body, PYRT_ID(body));
  add(headers, PYRT_ID(headers));
  add(redirect, PYRT_ID(redirect));
  add(Py_False, PYRT_ID(preload_content));
  Ref kw = pyrt::check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    Py_INCREF(names[i]);
    PyTuple_SET_ITEM(kw.get(), static_cast<Py_ssize_t>(i), names[i]);
  }
  Ref fn = pyrt::getattr(pool, PYRT_ID(request));
  Ref response = pyrt::check(PyObject_Vectorcall(fn, args.data() + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get()));
  Body got;
  {
    Release release{response.get()};
    got = read(response, cap, deadline, read_timeout, true);
    if (got.outcome == Outcome::Whole) release.close = false;
  }
  if (got.outcome == Outcome::TooLarge) {
    Ref text = pyrt::check(PyUnicode_FromFormat("%s %U: reply larger than %zu bytes", method, url, cap));
    support::raise_driver(text);
  }
  if (got.outcome == Outcome::Late) {
    Ref seconds = seconds_text(kDeadlineFactor * read_timeout);
    Ref text = pyrt::check(PyUnicode_FromFormat("%s %U: no complete reply within %S s", method, url, seconds.get()));
    support::raise_driver(text);
  }
  // the same reply, holding what was read: its data is the body, as the client's own reply has it
  // (decoded already: the headers may still name the content encoding)
  Ref urllib3 = pyrt::check(PyImport_ImportModule("urllib3"));
  Ref cls = pyrt::getattr(urllib3, PYRT_ID(HTTPResponse));
  Ref io = pyrt::check(PyImport_ImportModule("io"));
  Ref stream = pyrt::call_method(io, PYRT_ID(BytesIO), got.bytes.get());
  Ref status = pyrt::getattr(response, PYRT_ID(status));
  Ref reason = pyrt::getattr(response, PYRT_ID(reason));
  Ref hdrs = pyrt::getattr(response, PYRT_ID(headers));
  Ref rkw = pyrt::tuple(PYRT_ID(body), PYRT_ID(headers), PYRT_ID(status), PYRT_ID(reason), PYRT_ID(preload_content),
                        PYRT_ID(decode_content));
  return pyrt::call_kw(cls, {stream.get(), hdrs.get(), status.get(), reason.get(), Py_True, Py_False}, rkw.get());
}

}  // namespace kestrine::httpbody
