#include "kestrine/http_body.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <utility>
#include <vector>

#include <unistd.h>

#include "kestrine/framework/base_helpers.hpp"
#include "kestrine/framework/life.hpp"
#include "kestrine/links.hpp"
#include "kestrine/pool_queue.hpp"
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
  if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
  PyErr_Clear();
}

// --- the deadline of the reads of this thread ------------------------------------------------------

// The request that runs on this thread (Deadline), for the hooks urllib3 calls on our pools'
// objects (a socket's read, a connection's connect, a pool's wait), which have no way to be handed
// it. Only those hooks read or write it, and only the requests of this library use those pools:
// each one sets its own Deadline for its span (a request that a signal handler, a finaliser or a
// host's logger makes inside another one's wait too, wholly nested in it) and gives the outer its
// state back, untouched, when it ends. So no other call meets what a request set here.
thread_local double t_deadline = 0.0;  // 0: no deadline
thread_local double t_read_timeout = 0.0;
thread_local PyObject* t_owner = nullptr;  // the driver whose pool serves the request (borrowed)
thread_local bool t_reached = false;       // a connect of the request succeeded, or it read
thread_local bool t_closed_wait = false;   // its wait for a pooled connection ended by a close
thread_local PyObject* t_wait_error = nullptr;  // owned: what else ended that wait (a Ctrl-C)
thread_local PyObject* t_connect_error = nullptr;  // owned: the client's last connect time-out
// owned list, or null: (pool, connection) of each connection the pool's waits handed the request,
// whose slots the request gives back as it ends (Deadline::give_back): an error that a host keeps
// holds the frames, and so the reply and connection, of the request it ended. Met only by the
// waits (get_conn_method), the put-back (put_conn: a connection back in its pool is no longer
// the request's) and the give-back of the request whose Deadline set it.
thread_local PyObject* t_handed = nullptr;

// What the classes below call: the socket class's own methods. Looked up once; they live as long
// as the process, as the classes do.
PyObject* g_recv_into = nullptr;
PyObject* g_recv = nullptr;
PyObject* g_settimeout = nullptr;
PyObject* g_socket_cls = nullptr;  // our socket class
PyObject* g_pool_cls = nullptr;    // our pool class
// urllib3's own: a pool's wait for a connection and its put-back, a connection's close, and the
// wait's errors for a pool that is empty or closed.
PyObject* g_get_conn = nullptr;
PyObject* g_put_conn = nullptr;
PyObject* g_conn_close = nullptr;
PyObject* g_https_conn_close = nullptr;
PyObject* g_socket_close = nullptr;  // socket.socket's, which the TLS socket class has too
PyObject* g_empty_pool_error = nullptr;
PyObject* g_connect_timeout_error = nullptr;  // a connect that ran out of its time-out
PyObject* g_closed_pool_error = nullptr;
// The same for HTTPS: the TLS socket's own reads, urllib3's own connect, the TLS socket class
// and ours, and our pool class.
PyObject* g_ssl_recv_into = nullptr;
PyObject* g_ssl_recv = nullptr;
PyObject* g_https_connect = nullptr;
PyObject* g_ssl_socket_cls = nullptr;
PyObject* g_bounded_ssl_cls = nullptr;
PyObject* g_https_pool_cls = nullptr;

// Before a read under a deadline: the socket waits no longer than what is left of it.
bool prepare_read(PyObject* sock) {
  if (t_deadline <= 0) return true;
  t_reached = true;
  const double left = t_deadline - now();
  if (left <= 0) {
    PyErr_SetString(PyExc_TimeoutError, "timed out");
    return false;
  }
  PyObject* t = PyFloat_FromDouble(t_read_timeout > 0 ? std::min(left, t_read_timeout) : left);
  if (!t) return false;
  PyObject* r = PyObject_CallFunctionObjArgs(g_settimeout, sock, t, nullptr);
  Py_DECREF(t);
  if (!r) return false;
  Py_DECREF(r);
  return true;
}

// recv_into(self, buffer, nbytes=0, flags=0) and recv(self, bufsize, flags=0) of the socket class:
// the socket's own, after prepare_read. Called through an instance method: args[0] is the socket.
template <PyObject** Method>
PyObject* bounded_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "socket read needs the socket");
    return nullptr;
  }
  if (!prepare_read(args[0])) return nullptr;
  return PyObject_Vectorcall(*Method, args, static_cast<size_t>(nargs), kwnames);
}

[[noreturn]] void raise_timed_out() {
  PyErr_SetString(PyExc_TimeoutError, "timed out");
  throw pyrt::Error();
}

// The seconds of a time-out as the client keeps it; infinity for none (None, or its default marker).
double timeout_seconds(PyObject* t) {
  if (!PyFloat_Check(t) && !PyLong_Check(t)) return HUGE_VAL;
  const double v = PyFloat_AsDouble(t);
  if (v == -1.0 && PyErr_Occurred()) throw pyrt::Error();
  return v;
}

// A child's copy of a connection's socket: closed, nothing sent (closing a copy of a descriptor
// leaves the connection to the parent's copy). Taken out of the socket object first, so that no
// finaliser closes the number again.
void release_socket(PyObject* sock) {
  const long fd = pyrt::to_long(pyrt::call_method(sock, PYRT_ID(fileno)));
  if (fd < 0) return;
  pyrt::call_method(sock, PYRT_ID(detach));
  ::close(static_cast<int>(fd));
}

Ref urllib3_attr(const char* module, const char* name) {
  Ref m = pyrt::check(PyImport_ImportModule(module));
  return pyrt::getattr(m, name);
}

// After a connect failed (its error pending): a connect time-out of the client's is kept for the
// request, whose later connects the deadline ends before they start (raise_connect_too_late).
void keep_connect_timeout() {
  if (t_deadline <= 0 || !g_connect_timeout_error || !PyErr_ExceptionMatches(g_connect_timeout_error)) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb) PyException_SetTraceback(v, tb);
  PyObject* was = t_connect_error;
  t_connect_error = Py_NewRef(v);
  Py_XDECREF(was);
  PyErr_Restore(t, v, tb);
}

// urllib3's connect of `conn` (its _new_conn, with its errors, texts and causes) made here, so that
// its socket is ours from its making: the name is looked up first (a socket that the host's
// resolver makes meanwhile is the host's), then each address gets a socket of the socket module's
// class, followed as a link before a fork can copy it, with the client's options, time-out and
// source address, and is connected. A socket that fails goes, as a close under way.
Ref own_new_conn(PyObject* conn) {
  Ref socket_mod = pyrt::import("socket");
  Ref util = pyrt::check(PyImport_ImportModule("urllib3.util.connection"));
  Ref exceptions = pyrt::check(PyImport_ImportModule("urllib3.exceptions"));
  Ref timeout = pyrt::getattr(conn, PYRT_ID(timeout));
  Ref failed;  // the error of the last address tried
  try {
    Ref host = pyrt::getattr(conn, PYRT_ID(_dns_host));
    Ref port = pyrt::getattr(conn, PYRT_ID(port));
    Ref source = pyrt::getattr(conn, PYRT_ID(source_address));
    Ref options = pyrt::getattr(conn, PYRT_ID(socket_options));
    Ref bare = pyrt::call_method(host, PYRT_ID(strip), pyrt::str("[]"));  // an IPv6 address in brackets
    // a name the resolver cannot take: the client's own error for it, as its connect raises it
    if (PyObject* encoded = PyObject_CallMethod(bare.get(), "encode", "s", "idna")) {
      Py_DECREF(encoded);
    } else {
      if (!pyrt::clear_ordinary_error(PyExc_UnicodeError)) throw pyrt::Error();
      Ref text = pyrt::check(PyUnicode_FromFormat("'%U', label empty or too long", bare.get()));
      pyrt::raise_object(pyrt::call(pyrt::getattr(exceptions, "LocationParseError"), text));
    }
    Ref family = pyrt::call(pyrt::getattr(util, PYRT_ID(allowed_gai_family)));
    Ref stream = pyrt::getattr(socket_mod, PYRT_ID(SOCK_STREAM));
    Ref found = pyrt::call(pyrt::getattr(socket_mod, PYRT_ID(getaddrinfo)), bare, port, family, stream);
    Ref addresses = pyrt::check(PySequence_List(found.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(addresses.get()); ++i) {
      Ref address = Ref::borrow(PyList_GET_ITEM(addresses.get(), i));
      Ref sock;
      {
        links::OpenUnderWay making;  // its descriptor exists before the object is followed
        sock = pyrt::call(pyrt::getattr(socket_mod, PYRT_ID(socket)), pyrt::getitem(address, pyrt::integer(0)),
                          pyrt::getitem(address, pyrt::integer(1)), pyrt::getitem(address, pyrt::integer(2)));
        links::track(sock, release_socket);
      }
      try {
        pyrt::call(pyrt::getattr(util, PYRT_ID(_set_socket_options)), sock, options);
        if (timeout.get() == Py_None || PyFloat_Check(timeout.get()) || PyLong_Check(timeout.get()))
          pyrt::call_method(sock, PYRT_ID(settimeout), timeout);  // else the client's default marker
        if (pyrt::truthy(source)) pyrt::call_method(sock, PYRT_ID(bind), source);
        pyrt::call_method(sock, PYRT_ID(connect), pyrt::getitem(address, pyrt::integer(4)));
        t_reached = true;
        if (PySys_Audit("http.client.connect", "OOO", conn, pyrt::getattr(conn, PYRT_ID(host)).get(),
                        port.get()) < 0)
          throw pyrt::Error();
        return sock;
      } catch (pyrt::Error&) {
        if (PyFrameObject* frame = PyEval_GetFrame()) PyTraceBack_Here(frame);  // the socket's error has none
        Ref error = pyrt::take_error();
        PyErr_Clear();
        try {
          links::close(sock);
        } catch (pyrt::Error&) {
          // a signal handler's error in the close is the caller's, the connect's as its context;
          // the socket's own error goes and the connect's goes on
          if (!pyrt::ordinary_error_pending()) {
            Ref own = pyrt::take_error();
            PyException_SetContext(own.get(), error.release());
            pyrt::raise_object(own);
          }
          PyErr_Clear();
        }
        if (!pyrt::is_ordinary_error(error, PyExc_OSError)) pyrt::raise_object(error);
        failed = std::move(error);
      }
    }
    if (!failed) pyrt::raise(PyExc_OSError, "getaddrinfo returns an empty list");
    pyrt::raise_object(failed);
  } catch (pyrt::Error&) {
    if (PyFrameObject* frame = PyEval_GetFrame()) PyTraceBack_Here(frame);  // a resolver's error may have none
    if (!pyrt::ordinary_error_pending(PyExc_OSError)) throw;
    Ref error = pyrt::take_error();
    Ref wrapped;
    Ref name_error = pyrt::getattr_opt(exceptions, PYRT_ID(NameResolutionError));
    Ref conn_host = pyrt::getattr(conn, PYRT_ID(host));
    if (name_error && pyrt::is_instance(error, pyrt::getattr(socket_mod, PYRT_ID(gaierror)))) {
      wrapped = pyrt::call(name_error, conn_host, conn, error);
    } else if (pyrt::is_instance(error, pyrt::getattr(socket_mod, PYRT_ID(timeout)))) {
      Ref text = pyrt::check(PyUnicode_FromFormat("Connection to %S timed out. (connect timeout=%S)", conn_host.get(),
                                                  timeout.get()));
      wrapped = pyrt::call(pyrt::getattr(exceptions, PYRT_ID(ConnectTimeoutError)), conn, text);
    } else {
      Ref text = pyrt::check(PyUnicode_FromFormat("Failed to establish a new connection: %S", error.get()));
      wrapped = pyrt::call(pyrt::getattr(exceptions, PYRT_ID(NewConnectionError)), conn, text);
    }
    PyException_SetCause(wrapped.get(), Py_NewRef(error.get()));
    PyException_SetContext(wrapped.get(), error.release());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(wrapped.get())), wrapped.get());
    keep_connect_timeout();
    throw pyrt::Error();
  }
}

// The client's error for a connect that the request's deadline ends before it starts: a connect
// time-out, which the client counts against its connect retries as it counts its own.
[[noreturn]] void raise_connect_too_late(PyObject* conn) {
  if (t_connect_error) {
    // an earlier connect of the request ran out of its time-out: the client's own error again
    PyObject* error = t_connect_error;
    Py_INCREF(error);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), error, PyException_GetTraceback(error));
    throw pyrt::Error();
  }
  Ref host = pyrt::getattr(conn, PYRT_ID(host));
  Ref seconds = seconds_text(kDeadlineFactor * t_read_timeout);
  Ref text = pyrt::check(
      PyUnicode_FromFormat("Connection to %S timed out. (the request's %S s are over)", host.get(), seconds.get()));
  pyrt::raise_object(pyrt::call(urllib3_attr("urllib3.exceptions", "ConnectTimeoutError"), conn, text));
}

// The connect of `conn` (own_new_conn) under the deadline of this thread: the connection
// waits no longer than what is left of it, and the socket keeps what is then left as its time-out,
// so that a TLS handshake over it (which takes the socket's time-out for the whole handshake) ends
// by the deadline too. The client's retries of a connect find the deadline passed and end at once.
Ref connect_by_deadline(PyObject* conn) {
  if (t_deadline <= 0) return own_new_conn(conn);
  double left = t_deadline - now();
  if (left <= 0) raise_connect_too_late(conn);
  Ref saved = pyrt::getattr(conn, PYRT_ID(timeout));
  const double own = timeout_seconds(saved);
  Ref sock;
  if (left < own) {
    // in milliseconds: the client's error shows it
    Ref bounded = pyrt::floating(std::max(0.001, std::round(left * 1000.0) / 1000.0));
    pyrt::setattr(conn, PYRT_ID(timeout), bounded);
    PyObject* made = nullptr;
    try {
      made = own_new_conn(conn).release();
    } catch (pyrt::Error&) {
    }
    // the connection's own time-out again, whatever the connect did: the next request sets it anew
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    const int r = PyObject_SetAttr(conn, PYRT_ID(timeout), saved.get());
    if (t) {
      if (r < 0) PyErr_Clear();
      PyErr_Restore(t, v, tb);
    }
    sock = Ref::steal(made);
    if (!made || r < 0) throw pyrt::Error();
  } else {
    sock = own_new_conn(conn);
  }
  left = t_deadline - now();
  if (left <= 0 || left < own) {
    Ref seconds = pyrt::floating(left > 0 ? left : 0.0);
    PyObject* r = left > 0 ? PyObject_CallMethodOneArg(sock, PYRT_ID(settimeout), seconds.get()) : nullptr;
    if (r) {
      Py_DECREF(r);
    } else {
      if (left > 0 && !pyrt::ordinary_error_pending()) throw pyrt::Error();
      PyErr_Clear();
      // no time left for what follows: the socket goes, not to the pool
      if (PyObject* c = PyObject_CallMethodNoArgs(sock, PYRT_ID(close))) Py_DECREF(c);
      PyErr_Clear();
      raise_timed_out();
    }
  }
  return sock;
}

// A child's copy of a pool: its connections' sockets are links of their own; the pool is only
// refused.
void release_pool(PyObject*) {}

// A method of ours that takes self only: `Body(self)` with the method's argument check, a C++
// error turned back into the Python error it stands for.
template <Ref (*Body)(PyObject*), const char* Refusal>
PyObject* self_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, Refusal);
    return nullptr;
  }
  try {
    return Body(args[0]).release();
  } catch (std::exception&) {
    pyrt::translate_exception();
    return nullptr;
  }
}

// A fast-call function in the slot of a PyMethodDef.
PyCFunction as_cfunction(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// How often a wait for a pooled connection looks whether its driver has closed.
constexpr double kPoolWaitSlice = 0.05;

// Whether `owner` (a driver) has been closed: its `_active` is false. An error pending stays.
bool owner_closed(PyObject* owner) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  bool closed = false;
  if (PyObject* active = PyObject_GetAttr(owner, PYRT_ID(_active))) {
    closed = PyObject_IsTrue(active) == 0;
    Py_DECREF(active);
  }
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
  return closed;
}

// --- the slots of a pool ------------------------------------------------------------------------

// A pool hands a slot out with each connection its wait gives a request; the client gives it back
// with the connection (_put_conn), or with None once it has closed the connection on an error. A
// Ctrl-C between the reply's head and the end of the client's request drops the reply that holds
// the connection and gives nothing back: the slot would be gone for good. So a slot comes back by
// its connection, once: put back itself; after its close, with the None the client puts in its
// place; or, when it dies while out, with a None that the pool's next wait puts back. A None the
// client puts back for no closed connection of the pool gives nothing: its wait failed, and a wait
// that took a slot and failed has given it back itself.
//
// The state, `_pool_slots` of the pool and of each connection it handed out, is (out, lost): `out`
// maps a weak reference of each connection out (its callback: the death) to 0, or to the order of
// its close while out; `lost` holds a None for each that died out. Met only by the pool's wait and
// put-back, its connections' close and that callback, all with the GIL, each change in one step
// between calls into Python.

// The callback of a connection's weak reference: one that dies while out leaves its slot to the
// next wait. self: the pool's slots.
PyObject* conn_died(PyObject* slots, PyObject* weak) {
  PyObject* out = PyTuple_GET_ITEM(slots, 0);
  const int was_out = PyDict_Contains(out, weak);  // dead: found by identity, its hash kept
  if (was_out < 0) return nullptr;
  if (was_out && (PyDict_DelItem(out, weak) < 0 || PyList_Append(PyTuple_GET_ITEM(slots, 1), Py_None) < 0))
    return nullptr;
  Py_RETURN_NONE;
}
PyMethodDef kConnDied = {"_conn_died", conn_died, METH_O, nullptr};

// The slots of `owner` (a pool or a connection), as made by the pool; empty when it has none.
Ref slots_of(PyObject* owner) {
  Ref s = pyrt::getattr_opt(owner, PYRT_ID(_pool_slots));
  if (!s || !PyTuple_CheckExact(s.get()) || PyTuple_GET_SIZE(s.get()) != 2 ||
      !PyDict_CheckExact(PyTuple_GET_ITEM(s.get(), 0)) || !PyList_CheckExact(PyTuple_GET_ITEM(s.get(), 1)))
    return {};
  return s;
}

// A weak reference of `conn` to look it up with; empty for an object that takes none.
Ref weak_key(PyObject* conn) {
  PyObject* w = PyWeakref_NewRef(conn, nullptr);
  if (!w && !pyrt::clear_ordinary_error(PyExc_TypeError)) throw pyrt::Error();
  return Ref::steal(w);
}

// Puts None into the pool's queue without waiting (a full one takes nothing: a slot given back
// twice goes); whether it went in. Into the library's queue in one step, which nothing can cut.
bool put_none(PyObject* pool) {
  Ref queue = pyrt::getattr(pool, PYRT_ID(pool));
  if (queue.get() == Py_None) return false;  // closed
  const int put = poolqueue::put_nowait(queue, Py_None);
  if (put >= 0) return put == 1;
  // a queue the host put there: its own put, whose error other than Full goes on
  Ref full = urllib3_attr("queue", "Full");
  PyObject* r = PyObject_CallMethod(queue.get(), "put", "OO", Py_None, Py_False);
  if (r) {
    Py_DECREF(r);
    return true;
  }
  if (pyrt::clear_ordinary_error(full)) return false;
  throw pyrt::Error();
}

// The slot of a wait that took one and then failed (its error pending), given back here: the
// client's None for it gives nothing. An error of the put goes on in its place, the wait's as
// its context.
[[noreturn]] void give_back_slot(PyObject* pool) {
  Ref error = pyrt::take_error();
  try {
    put_none(pool);
  } catch (pyrt::Error&) {
    Ref own = pyrt::take_error();
    PyException_SetContext(own.get(), error.release());
    pyrt::raise_object(own);
  }
  pyrt::raise_object(error);
}

// The slots the connections that died out left, back in the pool before its wait.
void put_back_lost(PyObject* pool) {
  Ref slots = slots_of(pool);
  if (!slots) return;
  PyObject* lost = PyTuple_GET_ITEM(slots.get(), 1);
  while (PyList_GET_SIZE(lost) > 0) {
    if (PyList_SetSlice(lost, 0, 1, nullptr) < 0) throw pyrt::Error();
    try {
      put_none(pool);
    } catch (pyrt::Error&) {
      Ref error = pyrt::take_error();
      if (PyList_Append(lost, Py_None) < 0) PyErr_Clear();  // the next wait puts it back
      pyrt::raise_object(error);
    }
  }
}

// `conn`, which the pool's wait gives a request, is out from now on.
void hand_out(PyObject* pool, PyObject* conn) {
  Ref key = weak_key(conn);
  if (!key) return;  // cannot be followed: the client's own accounting
  Ref slots = slots_of(pool);
  if (!slots) {
    slots = pyrt::tuple(pyrt::dict(), pyrt::list());
    pyrt::setattr(pool, PYRT_ID(_pool_slots), slots);
  }
  PyObject* out = PyTuple_GET_ITEM(slots.get(), 0);
  Ref zero = pyrt::integer(0);
  const int known = PyDict_Contains(out, key.get());
  if (known < 0) throw pyrt::Error();
  if (known) {
    pyrt::setitem(out, key, zero);  // out again, open
  } else {
    Ref died = pyrt::check(PyCFunction_New(&kConnDied, slots.get()));
    Ref weak = pyrt::check(PyWeakref_NewRef(conn, died.get()));
    pyrt::setitem(out, weak, zero);
  }
  pyrt::setattr(conn, PYRT_ID(_pool_slots), slots);
}

// close(self) of the connection classes: a connection out is noted as closed (the last one closed
// is the one whose slot the client's None gives back), then the client's own close.
template <PyObject** Close>
PyObject* conn_close(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 1 || kwnames) {
    PyErr_SetString(PyExc_TypeError, "close() takes no arguments");
    return nullptr;
  }
  try {
    if (Ref slots = slots_of(args[0])) {
      PyObject* out = PyTuple_GET_ITEM(slots.get(), 0);
      Ref key = weak_key(args[0]);
      const int known = key ? PyDict_Contains(out, key.get()) : 0;
      if (known < 0) throw pyrt::Error();
      if (known) {
        long long last = 0;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(out, &pos, &k, &v)) last = std::max(last, pyrt::to_long(v));
        pyrt::setitem(out, key, pyrt::integer(last + 1));
      }
    }
  } catch (std::exception&) {
    pyrt::translate_exception();
    return nullptr;
  }
  return PyObject_Vectorcall(*Close, args, 1, nullptr);
}

// `conn`, put back into its pool, leaves the connections whose slots the request of this thread
// gives back as it ends (t_handed). No call into Python: an error may be pending.
void forget_handed(PyObject* conn) {
  if (!t_handed) return;
  for (Py_ssize_t i = PyList_GET_SIZE(t_handed); i-- > 0;)
    if (PyTuple_GET_ITEM(PyList_GET_ITEM(t_handed, i), 1) == conn) PyList_SetSlice(t_handed, i, i + 1, nullptr);
}

bool handed_here(PyObject* conn) {
  if (!t_handed) return false;
  for (Py_ssize_t i = PyList_GET_SIZE(t_handed); i-- > 0;)
    if (PyTuple_GET_ITEM(PyList_GET_ITEM(t_handed, i), 1) == conn) return true;
  return false;
}

// _put_conn(self, conn) of the pool class: the slot comes back once, by its connection (above).
Ref put_conn(PyObject* pool, PyObject* conn) {
  Ref slots = slots_of(pool);
  if (!slots) return conn == Py_None ? pyrt::none() : pyrt::call(g_put_conn, pool, conn);  // nothing handed out yet
  PyObject* out = PyTuple_GET_ITEM(slots.get(), 0);
  if (conn == Py_None) {
    // the client's None for the connection it closed: the last one closed while out
    Ref key, order;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    long long last = 0;
    while (PyDict_Next(out, &pos, &k, &v)) {
      const long long n = pyrt::to_long(v);
      if (n > last) last = n, key = Ref::borrow(k), order = Ref::borrow(v);
    }
    if (!key) return pyrt::none();  // its wait failed: given back there, or never taken
    pyrt::check(PyDict_DelItem(out, key.get()));
    try {
      put_none(pool);  // a full or closed pool takes none: nothing is owed there
    } catch (pyrt::Error&) {
      // a host's queue that failed: the slot stays its connection's, or, dead meanwhile, the next wait's
      PyObject *t, *e, *tb;
      PyErr_Fetch(&t, &e, &tb);
      Ref alive = Ref::steal(pyrt::compat::weakref_get(key.get()));
      PyErr_Clear();
      const int r2 = alive ? PyDict_SetItem(out, key.get(), order.get())
                           : PyList_Append(PyTuple_GET_ITEM(slots.get(), 1), Py_None);
      if (r2 < 0) PyErr_Clear();
      PyErr_Restore(t, e, tb);
      throw;
    }
    return pyrt::none();
  }
  Ref key = weak_key(conn);
  const int known = key ? PyDict_Contains(out, key.get()) : 0;
  if (known < 0) throw pyrt::Error();
  if (!known) {
    if (!slots_of(conn)) return pyrt::call(g_put_conn, pool, conn);  // not handed out by the wait
    // its slot came back already (with a None after its close): the connection goes
    pyrt::call_method(conn, PYRT_ID(close));
    return pyrt::none();
  }
  // No longer out once it is in the queue, in one step that nothing can cut: another thread may
  // take it from there at once.
  pyrt::check(PyDict_DelItem(out, key.get()));
  if (t_owner && handed_here(conn) && !life::is_open(t_owner)) {
    // this request's driver was closed meanwhile (its close may have let the pools go before the
    // connection came back, or this pool is newer): an ended driver keeps no connection
    forget_handed(conn);
    put_none(pool);
    pyrt::call_method(conn, PYRT_ID(close));
    return pyrt::none();
  }
  Ref queue = pyrt::getattr(pool, PYRT_ID(pool));
  const int put = queue.get() != Py_None ? poolqueue::put_nowait(queue, conn) : -1;
  if (put == 1 || put == 2) {
    forget_handed(conn);  // its slot is back: another request may hold it next
    // a pool let go keeps no idle connection: its slot went back in its place
    if (put == 2) pyrt::call_method(conn, PYRT_ID(close));
    return pyrt::none();
  }
  // a closed or full pool (which owes it no slot), or a host's queue: the client's own put-back,
  // which closes a connection that finds no room
  return pyrt::call(g_put_conn, pool, conn);
}

PyObject* put_conn_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 2 || kwnames) {
    PyErr_SetString(PyExc_TypeError, "_put_conn() takes one argument (conn)");
    return nullptr;
  }
  try {
    return put_conn(args[0], args[1]).release();
  } catch (std::exception&) {
    pyrt::translate_exception();
    return nullptr;
  }
}

// close(self) of the socket classes: a close under way for a fork, which waits for it (the socket
// forgets its number before it closes it without the GIL: a child copied then would keep it).
template <PyObject** Close>
PyObject* socket_close(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    links::CloseUnderWay closing;
    return PyObject_Vectorcall(*Close, args, static_cast<size_t>(nargs), kwnames);
  } catch (std::exception&) {
    pyrt::translate_exception();
    return nullptr;
  }
}

// A wait for a pooled connection that an error of its own ends (a Ctrl-C) took no connection, but
// the client gives the pool one back all the same, as for every request that fails once its wait
// has begun; a pool with one too many then fails a later request as it hands its connection back
// (FullPoolError). So such a wait ends as one that found the pool empty, for which the client gives
// nothing back, and the request's caller raises the error in its place (Deadline::raise_wait_error:
// callers that name the pool's owner). An error after the wait took a slot (the check of a
// kept-alive connection, the new connection's log line or connect) goes on as it is: the client
// gives that slot back.
[[noreturn]] void end_wait_as_empty(PyObject* pool) {
  Ref error = pyrt::take_error();
  Py_XDECREF(t_wait_error);
  t_wait_error = error.release();
  Ref text = pyrt::str("the wait for a connection of the pool was interrupted");
  pyrt::raise_object(pyrt::call(g_empty_pool_error, pool, text));
}

// _get_conn(self, timeout=None) of the pool class: urllib3's own, under the request of this
// thread. A pool that blocks (all of its connections out) would wait for one for good: the wait
// ends after the request's own time-out with the client's error for an empty pool, and when the
// driver whose pool it is closes meanwhile (its close clears the pool, whose returned connections
// then never come back), with that error too, the close noted for the caller. In slices, so that
// the close is seen; each slice, as the client's own wait, takes a Ctrl-C (end_wait_as_empty).
Ref get_conn(PyObject* pool, PyObject* timeout) {
  const double given = timeout_seconds(timeout);
  if (t_deadline <= 0) {
    Ref ticket = poolqueue::ticket(given);
    PyObject* r = PyObject_CallFunctionObjArgs(g_get_conn, pool, ticket.get(), nullptr);
    if (!r && poolqueue::took(ticket)) give_back_slot(pool);
    if (!r) throw pyrt::Error();
    return Ref::steal(r);
  }
  // a retry's wait counts against the request's one deadline too
  const double until = std::min(t_deadline, now() + std::min(given, t_read_timeout > 0 ? t_read_timeout : given));
  PyObject* const owner = t_owner;
  const bool watch = owner && !owner_closed(owner);
  for (;;) {
    const double left = until - now();
    // a connection that died out meanwhile (another thread's reply dropped) frees its slot for this wait
    try {
      put_back_lost(pool);
    } catch (pyrt::Error&) {
      if (owner) end_wait_as_empty(pool);
      throw;
    }
    Ref ticket = poolqueue::ticket(std::clamp(left, 0.0, kPoolWaitSlice));
    PyObject* r = PyObject_CallFunctionObjArgs(g_get_conn, pool, ticket.get(), nullptr);
    if (r) return Ref::steal(r);
    const bool took = poolqueue::took(ticket);
    const bool closed_pool = PyErr_ExceptionMatches(g_closed_pool_error);
    if (!closed_pool && !PyErr_ExceptionMatches(g_empty_pool_error)) {
      if (took) give_back_slot(pool);
      if (owner) end_wait_as_empty(pool);
      throw pyrt::Error();
    }
    if (watch && owner_closed(owner)) {
      t_closed_wait = true;
      throw pyrt::Error();
    }
    if (closed_pool || now() >= until) throw pyrt::Error();
    PyErr_Clear();
    if (PyErr_CheckSignals() < 0) {
      if (owner) end_wait_as_empty(pool);
      throw pyrt::Error();
    }
  }
}

PyObject* get_conn_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs < 1 || nargs + nkw > 2) {
    PyErr_SetString(PyExc_TypeError, "_get_conn() takes at most one argument (timeout)");
    return nullptr;
  }
  PyObject* timeout = nargs == 2 ? args[1] : Py_None;
  if (nkw == 1) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, 0);
    if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "timeout") != 0) {
      PyErr_Format(PyExc_TypeError, "_get_conn() got an unexpected keyword argument %R", name);
      return nullptr;
    }
    timeout = args[nargs];
  }
  try {
    put_back_lost(args[0]);
    Ref conn = get_conn(args[0], timeout);
    hand_out(args[0], conn);
    if (t_deadline > 0) {
      if (!t_handed) t_handed = pyrt::list().release();
      pyrt::append(Ref::borrow(t_handed), pyrt::tuple(args[0], conn));
    }
    // a signal handler's error before the request holds the connection: the slot is given back
    // here, as for a wait that failed (the client's None for it gives nothing)
    if (PyErr_CheckSignals() < 0) {
      Ref error = pyrt::take_error();
      if (Ref slots = slots_of(args[0])) {
        if (Ref key = weak_key(conn.get()))
          if (PyDict_DelItem(PyTuple_GET_ITEM(slots.get(), 0), key.get()) < 0) PyErr_Clear();
      }
      if (PyObject* r = PyObject_CallMethodNoArgs(conn.get(), PYRT_ID(close))) Py_DECREF(r);
      PyErr_Clear();
      try {
        pyrt::raise_object(error);
      } catch (pyrt::Error&) {
        give_back_slot(args[0]);
      }
    }
    return conn.release();
  } catch (std::exception&) {
    pyrt::translate_exception();
    return nullptr;
  }
}

constexpr char kNewConnRefusal[] = "_new_conn() takes no arguments";
constexpr char kConnectRefusal[] = "connect() takes no arguments";

// _new_conn(self) of the connection class: the connect bounded as above, its socket then one of
// our socket class (a host's socket class of another layout: taken over, the same descriptor,
// options and time-out).
Ref new_conn(PyObject* conn) {
  // a child made while the request was under way (a handler's fork) goes on with it: its connect
  // (the client's retry) would reach the parent's master
  if (t_owner) refuse_inherited_pool(t_owner);
  Ref sock = connect_by_deadline(conn);
  // and one made while it connected: refused before anything is sent, the child's copy closed
  if (t_owner) {
    try {
      refuse_inherited_pool(t_owner);
    } catch (pyrt::Error&) {
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      if (PyObject* r = PyObject_CallMethodNoArgs(sock.get(), PYRT_ID(close))) Py_DECREF(r);
      PyErr_Clear();
      PyErr_Restore(t, v, tb);
      throw;
    }
  }
  // the socket itself becomes one of our class where its layout allows: no descriptor changes
  // hands, so no Python code runs between an object that took it and its owner
  if (PyObject_SetAttr(sock.get(), PYRT_ID(__class__), g_socket_cls) == 0) return sock;
  if (!pyrt::clear_ordinary_error(PyExc_TypeError)) throw pyrt::Error();
  Ref family = pyrt::getattr(sock, PYRT_ID(family));
  Ref type = pyrt::getattr(sock, PYRT_ID(type));
  Ref proto = pyrt::getattr(sock, PYRT_ID(proto));
  Ref timeout = pyrt::call_method(sock, PYRT_ID(gettimeout));
  // from the detach until the new object is followed no link holds the descriptor: a fork waits
  links::OpenUnderWay handing_over;
  Ref fd = pyrt::call_method(sock, PYRT_ID(detach));
  PyObject* made = PyObject_CallFunctionObjArgs(g_socket_cls, family.get(), type.get(), proto.get(), fd.get(),
                                                nullptr);
  if (!made) {
    // the descriptor is ours now: it must not be left open
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Ref socket_mod = pyrt::import("socket");
    PyObject* r = PyObject_CallMethodOneArg(socket_mod.get(), PYRT_ID(close), fd.get());
    Py_XDECREF(r);
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
    throw pyrt::Error();
  }
  Ref bounded = Ref::steal(made);
  links::track(bounded, release_socket);
  pyrt::call_method(bounded, PYRT_ID(settimeout), timeout.get());
  return bounded;
}

// connect(self) of the HTTPS connection class: urllib3's own, its TLS socket then made one of our
// TLS socket class (the same object: its reads go through the methods above). A socket of any
// other kind (a tunnel through a proxy) is left as it is.
Ref https_connect(PyObject* conn) {
  pyrt::call(g_https_connect, conn);
  Ref sock = pyrt::getattr(conn, PYRT_ID(sock));
  if (reinterpret_cast<PyObject*>(Py_TYPE(sock.get())) == g_ssl_socket_cls)
    pyrt::setattr(sock, PYRT_ID(__class__), g_bounded_ssl_cls);
  links::track(sock, release_socket);
  return pyrt::none();
}

PyMethodDef kRecvInto = {"recv_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                          &bounded_read<&g_recv_into>)),
                         METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kRecv = {"recv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bounded_read<&g_recv>)),
                     METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kNewConn = {"_new_conn", as_cfunction(&self_only<&new_conn, kNewConnRefusal>),
                        METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kSslRecvInto = {"recv_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                             &bounded_read<&g_ssl_recv_into>)),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kSslRecv = {"recv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                    &bounded_read<&g_ssl_recv>)),
                        METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kHttpsNewConn = {"_new_conn", as_cfunction(&self_only<&connect_by_deadline, kNewConnRefusal>),
                             METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kHttpsConnect = {"connect", as_cfunction(&self_only<&https_connect, kConnectRefusal>),
                             METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kGetConn = {"_get_conn", as_cfunction(&get_conn_method), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kPutConn = {"_put_conn", as_cfunction(&put_conn_method), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kConnClose = {"close", as_cfunction(&conn_close<&g_conn_close>), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kHttpsConnClose = {"close", as_cfunction(&conn_close<&g_https_conn_close>), METH_FASTCALL | METH_KEYWORDS,
                               nullptr};
PyMethodDef kSocketClose = {"close", as_cfunction(&socket_close<&g_socket_close>), METH_FASTCALL | METH_KEYWORDS,
                            nullptr};

// A C function as a method: bound to the instance it is looked up on, as a def in a class body.
Ref method(PyMethodDef* def) {
  Ref fn = pyrt::check(PyCFunction_New(def, nullptr));
  return pyrt::check(PyInstanceMethod_New(fn.get()));
}

// type(name, (base,), namespace) under the base's own names: the client's messages, which name the
// class of a pool or connection, read as they do without us.
Ref make_class(PyObject* base, PyObject* ns) {
  Ref module = pyrt::getattr(base, PYRT_ID(__module__));
  Ref name = pyrt::getattr(base, PYRT_ID(__name__));
  Ref qualname = pyrt::getattr(base, PYRT_ID(__qualname__));
  pyrt::setitem(ns, "__module__", module);
  pyrt::setitem(ns, "__qualname__", qualname);
  Ref bases = pyrt::tuple(base);
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  return pyrt::call(type, name, bases, ns);
}

// The three classes of a bounded pool: a socket class whose reads are bounded (`recv_into`,
// `recv`), a connection class with its methods replaced (`conn_defs`, up to a null), and the pool
// class that makes those connections. Returns the socket and pool classes.
std::pair<Ref, Ref> bounded_classes(PyObject* sock_base, PyMethodDef* recv_into_def, PyMethodDef* recv_def,
                                    PyObject* conn_base, PyMethodDef* const* conn_defs, PyObject* pool_base) {
  Ref sock_ns = pyrt::dict();
  pyrt::setitem(sock_ns, "__slots__", pyrt::tuple());  // the layout of its base: __class__ may be set
  pyrt::setitem(sock_ns, "recv_into", method(recv_into_def));
  pyrt::setitem(sock_ns, "recv", method(recv_def));
  pyrt::setitem(sock_ns, "close", method(&kSocketClose));
  Ref sock_cls = make_class(sock_base, sock_ns);
  Ref conn_ns = pyrt::dict();
  for (PyMethodDef* const* def = conn_defs; *def; ++def) pyrt::setitem(conn_ns, (*def)->ml_name, method(*def));
  Ref conn_cls = make_class(conn_base, conn_ns);
  Ref pool_ns = pyrt::dict();
  pyrt::setitem(pool_ns, "ConnectionCls", conn_cls);
  pyrt::setitem(pool_ns, "_get_conn", method(&kGetConn));
  pyrt::setitem(pool_ns, "_put_conn", method(&kPutConn));
  pyrt::setitem(pool_ns, "QueueCls", poolqueue::queue_class());
  return {std::move(sock_cls), make_class(pool_base, pool_ns)};
}

// The pool class whose connections use our socket class, made at first use.
PyObject* pool_class() {
  if (g_pool_cls) return g_pool_cls;
  Ref socket_mod = pyrt::import("socket");
  Ref socket_cls = pyrt::getattr(socket_mod, PYRT_ID(socket));
  Ref recv_into = pyrt::getattr(socket_cls, PYRT_ID(recv_into));
  Ref recv = pyrt::getattr(socket_cls, PYRT_ID(recv));
  Ref settimeout = pyrt::getattr(socket_cls, PYRT_ID(settimeout));
  Ref conn_mod = pyrt::check(PyImport_ImportModule("urllib3.connection"));
  Ref conn_base = pyrt::getattr(conn_mod, PYRT_ID(HTTPConnection));
  Ref pool_mod = pyrt::check(PyImport_ImportModule("urllib3.connectionpool"));
  Ref pool_base = pyrt::getattr(pool_mod, PYRT_ID(HTTPConnectionPool));
  Ref get_conn = pyrt::getattr(pool_base, "_get_conn");
  Ref put_conn = pyrt::getattr(pool_base, "_put_conn");
  Ref conn_close = pyrt::getattr(conn_base, PYRT_ID(close));
  Ref socket_close = pyrt::getattr(socket_cls, PYRT_ID(close));
  Ref empty = urllib3_attr("urllib3.exceptions", "EmptyPoolError");
  Ref closed = urllib3_attr("urllib3.exceptions", "ClosedPoolError");
  Ref connect_timeout = urllib3_attr("urllib3.exceptions", "ConnectTimeoutError");

  PyMethodDef* const conn_defs[] = {&kNewConn, &kConnClose, nullptr};
  auto [sock_cls, pool_cls] = bounded_classes(socket_cls, &kRecvInto, &kRecv, conn_base, conn_defs, pool_base);

  g_get_conn = get_conn.release();
  g_put_conn = put_conn.release();
  g_conn_close = conn_close.release();
  g_socket_close = socket_close.release();
  g_empty_pool_error = empty.release();
  g_closed_pool_error = closed.release();
  g_connect_timeout_error = connect_timeout.release();
  g_recv_into = recv_into.release();
  g_recv = recv.release();
  g_settimeout = settimeout.release();
  g_socket_cls = sock_cls.release();
  g_pool_cls = pool_cls.release();
  return g_pool_cls;
}

// The HTTPS pool class whose connections read through our TLS socket class, made at first use.
PyObject* https_pool_class() {
  if (g_https_pool_cls) return g_https_pool_cls;
  pool_class();  // the socket methods the reads share
  Ref ssl_mod = pyrt::import("ssl");
  Ref ssl_cls = pyrt::getattr(ssl_mod, PYRT_ID(SSLSocket));
  Ref recv_into = pyrt::getattr(ssl_cls, PYRT_ID(recv_into));
  Ref recv = pyrt::getattr(ssl_cls, PYRT_ID(recv));
  Ref conn_mod = pyrt::check(PyImport_ImportModule("urllib3.connection"));
  Ref conn_base = pyrt::getattr(conn_mod, PYRT_ID(HTTPSConnection));
  Ref connect = pyrt::getattr(conn_base, PYRT_ID(connect));
  Ref pool_mod = pyrt::check(PyImport_ImportModule("urllib3.connectionpool"));
  Ref pool_base = pyrt::getattr(pool_mod, PYRT_ID(HTTPSConnectionPool));

  Ref conn_close = pyrt::getattr(conn_base, PYRT_ID(close));
  PyMethodDef* const conn_defs[] = {&kHttpsConnect, &kHttpsNewConn, &kHttpsConnClose, nullptr};
  auto [sock_cls, pool_cls] = bounded_classes(ssl_cls, &kSslRecvInto, &kSslRecv, conn_base, conn_defs, pool_base);

  g_ssl_recv_into = recv_into.release();
  g_ssl_recv = recv.release();
  g_https_connect = connect.release();
  g_https_conn_close = conn_close.release();
  g_ssl_socket_cls = ssl_cls.release();
  g_bounded_ssl_cls = sock_cls.release();
  g_https_pool_cls = pool_cls.release();
  return g_https_pool_cls;
}

}  // namespace

Deadline::Deadline(double deadline, double read_timeout, PyObject* owner) noexcept
    : saved_deadline_(t_deadline),
      saved_timeout_(t_read_timeout),
      saved_owner_(t_owner),
      saved_reached_(t_reached),
      saved_closed_wait_(t_closed_wait),
      saved_wait_error_(t_wait_error),
      saved_connect_error_(t_connect_error),
      saved_handed_(t_handed) {
  t_deadline = deadline;
  t_read_timeout = read_timeout;
  t_owner = owner;
  t_reached = false;
  t_closed_wait = false;
  t_wait_error = nullptr;
  t_connect_error = nullptr;
  t_handed = nullptr;
}

Deadline::~Deadline() {
  // one left untaken (the request ended otherwise): dropped, unless the interpreter has gone
  if (!pyrt::ended_at_exit()) {
    Py_XDECREF(t_wait_error);
    Py_XDECREF(t_connect_error);
    Py_XDECREF(t_handed);
  }
  t_wait_error = saved_wait_error_;
  t_connect_error = saved_connect_error_;
  t_handed = saved_handed_;
  t_deadline = saved_deadline_;
  t_read_timeout = saved_timeout_;
  t_owner = saved_owner_;
  t_reached = saved_reached_;
  t_closed_wait = saved_closed_wait_;
}

bool Deadline::reached() const noexcept { return t_reached; }

bool Deadline::closed_while_waiting() const noexcept { return t_closed_wait; }

namespace {

// The slot of `conn`, handed out by `pool` to a request that has ended, if it is still out: its
// reply was dropped by an interrupt, or is held only by the frames of the error that ended the
// request. The connection closes and its slot is back in the pool.
void give_back_one(PyObject* pool, PyObject* conn) {
  Ref slots = slots_of(pool);
  Ref key = slots ? weak_key(conn) : Ref();
  if (!key) return;
  PyObject* out = PyTuple_GET_ITEM(slots.get(), 0);
  Ref order = pyrt::dict_get(out, key);
  if (!order) return;  // back already
  pyrt::check(PyDict_DelItem(out, key.get()));
  try {
    put_none(pool);
  } catch (pyrt::Error&) {
    // not put (a Ctrl-C inside the put): the slot stays its connection's
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (PyDict_SetItem(out, key.get(), order.get()) < 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
    throw;
  }
  pyrt::call_method(conn, PYRT_ID(close));
}

}  // namespace

void Deadline::give_back() const {
  if (!t_handed || pyrt::ended_at_exit()) return;
  Ref handed = Ref::steal(t_handed);
  t_handed = nullptr;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // the client's own failures here are dropped; a signal handler's error is the caller's
  PyObject* handler = nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handed.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(handed.get(), i);
    try {
      give_back_one(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1));
    } catch (pyrt::Error&) {
      if (!handler && !pyrt::ordinary_error_pending()) handler = pyrt::take_error().release();
      PyErr_Clear();
    }
  }
  if (!handler) {
    PyErr_Restore(t, v, tb);
    return;
  }
  // the error that was on its way goes on as the handler's context
  if (t) {
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    if (v) PyException_SetContext(handler, v);
    Py_XDECREF(t);
    Py_XDECREF(tb);
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(handler)), handler);
  Py_DECREF(handler);
  throw pyrt::Error();
}

void Deadline::raise_wait_error() const {
  if (!t_wait_error) return;
  PyObject* error = t_wait_error;
  t_wait_error = nullptr;
  PyErr_Clear();  // the client's error in its place
  PyObject* tb = PyException_GetTraceback(error);
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), error, tb);
  throw pyrt::Error();
}

void raise_late_error(pyrt::Ref text) {
  // the client's own error (a read time-out, retries exhausted) stays as the context
  Ref cause = support::take_error();
  try {
    support::raise_driver(text);
  } catch (pyrt::Error&) {
    Ref exc = support::take_error();
    if (cause) PyException_SetContext(exc.get(), cause.release());
    pyrt::raise_object(exc);
  }
}

Ref closed_while_waiting_text(PyObject* what) {
  return pyrt::check(
      PyUnicode_FromFormat("%U: the driver was closed while the request waited for a connection of its pool", what));
}

void track_pool(PyObject* manager) { links::track(manager, release_pool); }

void refuse_inherited_pool(PyObject* driver) {
  if (Ref pool = pyrt::getattr_opt(driver, PYRT_ID(_http))) links::refuse_inherited(pool);
}

namespace {

// The connections a pool that was pushed out keeps in its queue, closed once the pool is gone
// (weakref.finalize's callback; self: the pool's queue).
PyObject* close_kept_connections(PyObject*, PyObject* queue) {
  try {
    Ref empty = urllib3_attr("queue", "Empty");
    for (;;) {
      PyObject* conn = PyObject_CallMethod(queue, "get", "O", Py_False);
      if (!conn) {
        if (pyrt::clear_ordinary_error(empty)) break;
        throw pyrt::Error();
      }
      Ref held = Ref::steal(conn);
      if (pyrt::truthy(held)) pyrt::call_method(held, PYRT_ID(close));
    }
    return pyrt::none().release();
  } catch (std::exception&) {
    pyrt::translate_exception();
    return nullptr;
  }
}
PyMethodDef kCloseKept = {"_close_pool_connections", close_kept_connections, METH_O, nullptr};

// The manager's disposal of a pool it pushes out (a master more than it keeps) or lets go (its
// clear): not a close, which a request that holds the pool (its wait for a connection, a
// connection out) would meet as the client's ClosedPoolError. The pool keeps no idle connection
// from now on (a host's kept error may hold it for long): those in its queue close at once, their
// slots staying for the requests that still wait on it, and one put back closes. It is noted
// (self: the manager's list of weak references) for the driver's close, which closes it too.
PyObject* let_go(PyObject* noted, PyObject* pool) {
  try {
    Ref queue = pyrt::getattr(pool, PYRT_ID(pool));
    if (queue.get() == Py_None) return pyrt::none().release();  // closed already
    // the dead ones leave the list first: a driver pushes pools out for as long as it lives
    for (Py_ssize_t i = PyList_GET_SIZE(noted); i-- > 0;) {
      Ref alive = Ref::steal(pyrt::compat::weakref_get(PyList_GET_ITEM(noted, i)));
      if (!alive && PyList_SetSlice(noted, i, i + 1, nullptr) < 0) throw pyrt::Error();
    }
    pyrt::append(Ref::borrow(noted), pyrt::check(PyWeakref_NewRef(pool, nullptr)));
    Ref taken = poolqueue::let_go(queue);
    if (!taken) {
      // a host's queue: its connections close once the pool is gone
      Ref close = pyrt::check(PyCFunction_New(&kCloseKept, nullptr));
      pyrt::call(pyrt::getattr(pyrt::import("weakref"), PYRT_ID(finalize)), pool, close, queue);
      return pyrt::none().release();
    }
    Ref first;  // the first error (an interrupt): raised once every connection is closed
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(taken.get()); ++i) {
      try {
        pyrt::call_method(PyList_GET_ITEM(taken.get(), i), PYRT_ID(close));
      } catch (pyrt::Error&) {
        Ref e = pyrt::take_error();
        if (!first) first = e;
      }
    }
    // The client's own finaliser of the pool (1.26.16 on) has nothing left to close, and would run
    // where the pool dies: in the call that drops it last, or in the collector inside any call,
    // where a Ctrl-C is printed and dropped. Detached here, where an error reaches this call.
    try {
      basedrv::finalizers(pool, false);
    } catch (pyrt::Error&) {
      Ref e = pyrt::take_error();
      if (!first) first = e;
    }
    if (first) pyrt::raise_object(first);
    return pyrt::none().release();
  } catch (std::exception&) {
    pyrt::translate_exception();
    return nullptr;
  }
}
PyMethodDef kLetGo = {"_let_go", let_go, METH_O, nullptr};

}  // namespace

void keep_pools_in_use(PyObject* manager) {
  Ref container = pyrt::getattr(manager, PYRT_ID(pools));
  // the client's own disposal: a close (before 1.26.16) or none (its pools' finalisers)
  if (!pyrt::getattr_opt(container, PYRT_ID(dispose_func))) return;
  Ref noted = pyrt::list();
  pyrt::setattr(manager, PYRT_ID(_pools_let_go), noted);
  pyrt::setattr(container, PYRT_ID(dispose_func), pyrt::check(PyCFunction_New(&kLetGo, noted.get())));
}

Ref pools_let_go(PyObject* manager) {
  Ref pools = pyrt::list();
  Ref noted = pyrt::getattr_opt(manager, PYRT_ID(_pools_let_go));
  if (!noted || !PyList_CheckExact(noted.get())) return pools;
  Ref seq = pyrt::check(PyList_GetSlice(noted.get(), 0, PyList_GET_SIZE(noted.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
    PyObject* ref = PyList_GET_ITEM(seq.get(), i);
    if (!PyWeakref_Check(ref)) continue;
    if (Ref alive = Ref::steal(pyrt::compat::weakref_get(ref))) pyrt::append(pools, alive);
  }
  return pools;
}

void bound_reads(PyObject* manager) {
  Ref by_scheme = pyrt::getattr(manager, PYRT_ID(pool_classes_by_scheme));
  PyObject* http = pool_class();
  PyObject* https = nullptr;
  try {
    https = https_pool_class();
  } catch (pyrt::Error&) {
    // an interpreter without TLS: plain HTTP only
    if (!pyrt::clear_ordinary_error(PyExc_ImportError) && !pyrt::clear_ordinary_error(PyExc_AttributeError)) throw;
  }
  Ref http_key = pyrt::str("http"), https_key = pyrt::str("https");
  if (PyDict_Check(by_scheme.get())) {
    Ref now_http = pyrt::dict_get(by_scheme, http_key), now_https = pyrt::dict_get(by_scheme, https_key);
    if (now_http.get() == http && (!https || now_https.get() == https)) return;  // bound already
  }
  // a copy: the client's own table is shared by every pool manager of the process
  Ref mine = pyrt::check(PyDict_New());
  pyrt::check(PyDict_Merge(mine.get(), by_scheme.get(), 1));
  pyrt::setitem(mine, http_key, http);
  if (https) pyrt::setitem(mine, https_key, https);
  pyrt::setattr(manager, PYRT_ID(pool_classes_by_scheme), mine);
}

namespace {

// --- content encodings, undone under the cap ------------------------------------------------------

// The client's decoders take a whole read at once (a few kB of a "gzip, gzip" reply become
// gigabytes): the body is read as it came and undone here, each layer in pieces of at most
// kPiece bytes handed on at once, so that nothing holds more than the cap and a piece per layer.
constexpr Py_ssize_t kPiece = 65536;
// As the client's newer versions: a longer chain is refused (each layer holds a window).
constexpr std::size_t kMaxLayers = 5;

[[noreturn]] void raise_decode_error(PyObject* encoding) {
  Ref cause = pyrt::take_error();
  Ref text = pyrt::check(PyUnicode_FromFormat(
      "Received response with content-encoding: %U, but failed to decode it.", encoding));
  Ref error = pyrt::call(urllib3_attr("urllib3.exceptions", "DecodeError"), text, cause ? cause.get() : Py_None);
  if (cause) PyException_SetContext(error.get(), cause.release());
  pyrt::raise_object(error);
}

// One layer: gzip (members one after another; what follows a later member that does not decode
// is dropped, as other clients do) or deflate (with its zlib header, or raw).
struct Layer {
  bool gzip;
  Ref obj;
  bool later_member = false;
  bool swallow = false;
  bool first_try = true;  // deflate: no output yet, so the raw form may still be the one
  std::vector<char> seen;  // deflate: what came while first_try (bounded by the raw cap)
  bool fed = false;        // something came to it
};

// zlib's, looked up with the first decompressor (no error pending) and kept for the process.
PyObject* g_decompressobj = nullptr;
PyObject* g_zlib_error = nullptr;

Ref decompressor(int wbits) {
  if (!g_zlib_error) {
    Ref make = pyrt::import_from("zlib", "decompressobj");
    g_zlib_error = pyrt::import_from("zlib", "error").release();
    g_decompressobj = make.release();
  }
  return pyrt::call(g_decompressobj, pyrt::integer(wbits));
}

struct Decoder {
  std::vector<Layer> layers;  // in the order they are undone (the header's last first)
  Ref encoding;               // the header, for the client's error text
  std::vector<char>* out;
  std::size_t cap;
  // A few bytes may hold endless work that yields nothing (empty gzip members under another
  // layer): the work is bounded by the read's deadline, and a signal handler's error ends it.
  double deadline = 0;
  bool late = false;

  // Hands `data` to layer `i` (past the last: the body). False once the body went past the cap,
  // or the deadline passed (`late`).
  bool push(std::size_t i, const char* data, Py_ssize_t n) {
    if (i == layers.size()) {
      out->insert(out->end(), data, data + n);
      return out->size() <= cap;
    }
    Layer& l = layers[i];
    if (l.swallow || n == 0) return true;
    l.fed = true;
    if (!l.gzip && l.first_try) l.seen.insert(l.seen.end(), data, data + n);
    Ref input = pyrt::check(PyBytes_FromStringAndSize(data, n));
    Ref piece_max = pyrt::integer(kPiece);
    for (;;) {
      if (now() >= deadline) {
        late = true;
        return false;
      }
      if (PyErr_CheckSignals() < 0) throw pyrt::Error();
      if (pyrt::truthy(pyrt::getattr(l.obj, PYRT_ID(eof)))) {
        if (!l.gzip) return true;  // what follows a deflate stream is no part of it
        if (PyBytes_GET_SIZE(input.get()) == 0) return true;  // no next member (yet)
        l.obj = decompressor(16 + 15);
        l.later_member = true;
      }
      PyObject* r = PyObject_CallMethodObjArgs(l.obj.get(), PYRT_ID(decompress), input.get(), piece_max.get(), nullptr);
      if (!r) {
        // a signal handler's error is the caller's
        if (!pyrt::ordinary_error_pending(g_zlib_error)) throw pyrt::Error();
        if (!l.gzip && l.first_try) {
          PyErr_Clear();
          l.first_try = false;
          l.obj = decompressor(-15);
          std::vector<char> again;
          again.swap(l.seen);
          return push(i, again.data(), static_cast<Py_ssize_t>(again.size()));
        }
        if (l.gzip && l.later_member) {
          PyErr_Clear();
          l.swallow = true;
          return true;
        }
        raise_decode_error(encoding.get());
      }
      Ref piece = Ref::steal(r);
      const Py_ssize_t got = PyBytes_GET_SIZE(piece.get());
      if (got > 0 && l.first_try) {
        l.first_try = false;
        std::vector<char>().swap(l.seen);
      }
      Ref tail = pyrt::getattr(l.obj, PYRT_ID(unconsumed_tail));
      if (PyBytes_GET_SIZE(tail.get()) == 0 && pyrt::truthy(pyrt::getattr(l.obj, PYRT_ID(eof))))
        tail = pyrt::getattr(l.obj, PYRT_ID(unused_data));  // the next member, for gzip
      if (got > 0 && !push(i + 1, PyBytes_AS_STRING(piece.get()), got)) return false;
      // a full piece may leave more output inside the decompressor, with no input left
      if (PyBytes_GET_SIZE(tail.get()) == 0 && got < kPiece) return true;
      input = std::move(tail);
    }
  }

  // After the whole body: a layer whose stream began and did not end was cut short, and what it
  // gave is no answer.
  void finish() {
    for (Layer& l : layers) {
      if (!l.fed || l.swallow || pyrt::truthy(pyrt::getattr(l.obj, PYRT_ID(eof)))) continue;
      PyErr_SetString(g_zlib_error, "Error -5 while decompressing data: incomplete or truncated stream");
      raise_decode_error(encoding.get());
    }
  }
};

// The layers for the reply's Content-Encoding, none when it names none (or one the client has no
// decoder of its own for either: the body is then given as it came).
Decoder decoder_for(PyObject* response, std::vector<char>* out, std::size_t cap) {
  Decoder d{{}, {}, out, cap};
  Ref headers = pyrt::getattr(response, PYRT_ID(headers));
  Ref none_given = pyrt::str("");
  Ref value = pyrt::call_method(headers, PYRT_ID(get), pyrt::str("content-encoding"), none_given);
  if (!PyUnicode_Check(value.get())) return d;
  d.encoding = pyrt::call_method(value, PYRT_ID(lower));
  Ref parts = pyrt::call_method(d.encoding, PYRT_ID(split), pyrt::str(","));
  std::vector<bool> kinds;  // gzip?
  for (Py_ssize_t k = PyList_GET_SIZE(parts.get()); k-- > 0;) {
    Ref part = pyrt::call_method(PyList_GET_ITEM(parts.get(), k), PYRT_ID(strip));
    const std::string_view name = pyrt::utf8(part);
    if (name.empty() || name == "identity") continue;
    if (name == "gzip" || name == "x-gzip")
      kinds.push_back(true);
    else if (name == "deflate")
      kinds.push_back(false);
    else
      return d;
  }
  if (kinds.size() > kMaxLayers) {
    Ref text = pyrt::check(PyUnicode_FromFormat("Too many content encodings in the chain: %zu > %zu", kinds.size(),
                                                kMaxLayers));
    pyrt::raise_object(pyrt::call(urllib3_attr("urllib3.exceptions", "DecodeError"), text));
  }
  for (bool gzip : kinds) d.layers.push_back(Layer{gzip, decompressor(gzip ? 16 + 15 : 15)});
  return d;
}

}  // namespace

Body read(PyObject* response, std::size_t cap, double deadline, double read_timeout, bool decode) {
  Ref sock = socket_of(response);
  Ref read1 = pyrt::getattr_opt(response, PYRT_ID(read1));
  Ref reader = read1 ? read1 : pyrt::getattr(response, PYRT_ID(read));
  // always as it came: the client's own decoding is not bounded
  Ref kw = pyrt::tuple(PYRT_ID(decode_content));
  std::vector<char> got;
  Decoder decoder = decode ? decoder_for(response, &got, cap) : Decoder{{}, {}, &got, cap};
  decoder.deadline = deadline;
  const bool layered = !decoder.layers.empty();
  std::size_t raw = 0;  // what came, before decoding
  Body out;
  for (;;) {
    const double left = deadline - now();
    if (left <= 0) {
      out.outcome = Outcome::Late;
      break;
    }
    if (sock) set_timeout(sock, std::min(left, read_timeout));
    // one more byte than the cap tells a reply that is too long
    const std::size_t want = std::min<std::size_t>(65536, cap + 1 - raw);
    Ref amt = pyrt::integer(static_cast<long long>(want));
    PyObject* args[] = {nullptr, amt.get(), Py_False};
    PyObject* r = PyObject_Vectorcall(reader, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get());
    if (!r) {
      // a signal handler's error is the caller's, whenever it comes
      if (now() >= deadline && pyrt::ordinary_error_pending()) {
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
    if (n == 0) {
      if (layered) decoder.finish();
      break;
    }
    raw += static_cast<std::size_t>(n);
    const char* p = PyBytes_AS_STRING(chunk.get());
    // a body larger than the cap as it came is too large as well (what decodes to nothing counts)
    if (layered ? !decoder.push(0, p, n) || raw > cap : (got.insert(got.end(), p, p + n), got.size() > cap)) {
      out.outcome = decoder.late ? Outcome::Late : Outcome::TooLarge;
      break;
    }
  }
  out.bytes = pyrt::check(PyBytes_FromStringAndSize(got.data(), static_cast<Py_ssize_t>(got.size())));
  return out;
}

namespace {

// The client's retry setting that makes no retry: a failure is its retry error at once (or, for
// a read error of a POST, the error itself), no redirect, no wait for a reply's Retry-After.
PyObject* no_retries() {
  static PyObject* retry = nullptr;
  if (retry) return retry;
  Ref cls = urllib3_attr("urllib3.util.retry", "Retry");
  Ref kw = pyrt::tuple(PYRT_ID(total), PYRT_ID(redirect), PYRT_ID(respect_retry_after_header));
  Ref zero = pyrt::integer(0);
  retry = pyrt::call_kw(cls, {zero.get(), Py_False, Py_False}, kw.get()).release();  // kept for the process
  return retry;
}

PyObject* g_retry_increment = nullptr;  // urllib3's own Retry.increment

// Whether `exc` is raised from or during `target` (its cause, else its context, and so on).
bool comes_from(PyObject* exc, PyObject* target) {
  PyObject* e = exc;
  for (int i = 0; i < 16 && e && e != Py_None && PyExceptionInstance_Check(e); ++i) {
    if (e == target) return true;
    Ref next = Ref::steal(PyException_GetCause(e));
    if (!next || next.get() == Py_None) next = Ref::steal(PyException_GetContext(e));
    e = next.get();  // kept alive by the exception before it
  }
  return false;
}

// What `exc` (an error urllib3 caught, or its wrapper of it) holds of a signal handler's: nothing
// (false: a failure of the request's own), or the handler's error, the caller's, never a reason to
// send again: true when `exc` is the client's own error raised from it (no retry: the caller
// unwraps it from the client's retry error, which keeps it as cause); raised here as itself
// otherwise: the client wraps any other error by argument only (a handler's OSError, or one that
// came while the handler's error was on its way: a second signal in a clean-up's close), and its
// retry error would no longer lead to the handler's. urllib3 asks from inside its `except` block,
// whose exception is the one asked about: the classifier is asked with `outer` handled instead,
// the exception the caller was handling when the request began (or none), which no error of the
// request is. The look-up's own error (a Ctrl-C meanwhile) is raised.
bool callers_error(PyObject* exc, PyObject* outer) {
  PyObject* handled = PyErr_GetHandledException();
  PyErr_SetHandledException(outer);
  Ref found = pyrt::handler_error(exc);
  PyErr_SetHandledException(handled);
  Py_XDECREF(handled);
  if (!found) return false;
  static pyrt::Cache own;
  PyObject* own_error = own.get([] { return urllib3_attr("urllib3.exceptions", "HTTPError"); });
  if (found.get() != exc && comes_from(exc, found.get()) && PyObject_IsInstance(exc, own_error) == 1) return true;
  if (PyErr_Occurred()) throw pyrt::Error();
  PyObject* value = found.release();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
  throw pyrt::Error();
}

// increment(self, method=None, url=None, response=None, error=None, _pool=None, _stacktrace=None)
// of the library's Retry class: urllib3's own, as the setting that makes no retry when the error
// is a signal handler's or the request's deadline has passed. The setting it gives back keeps
// `_handled` (retries()).
PyObject* retry_increment(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "increment() needs the retry setting");
    return nullptr;
  }
  PyObject* error = nargs > 4 ? args[4] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw && !error; ++i)
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "error") == 0) error = args[nargs + i];
  try {
    Ref outer = pyrt::getattr_opt(args[0], PYRT_ID(_handled));
    PyObject* handled_then = outer && outer.get() != Py_None ? outer.get() : nullptr;
    bool retry = true;
    if (error && error != Py_None && PyExceptionInstance_Check(error)) {
      if (t_deadline > 0 && now() >= t_deadline) {
        retry = false;
      } else {
        Ref caught = Ref::steal(PyErr_GetHandledException());
        if (caught && caught.get() != Py_None && caught.get() != error && callers_error(caught, handled_then))
          retry = false;
        if (retry && callers_error(error, handled_then)) retry = false;
      }
    }
    if (!retry) {
      std::vector<PyObject*> again(args, args + nargs + nkw);
      again[0] = no_retries();
      return PyObject_Vectorcall(g_retry_increment, again.data(), static_cast<size_t>(nargs), kwnames);
    }
    Ref next = pyrt::check(PyObject_Vectorcall(g_retry_increment, args, static_cast<size_t>(nargs), kwnames));
    if (handled_then) pyrt::setattr(next, PYRT_ID(_handled), handled_then);
    return next.release();
  } catch (std::exception&) {
    pyrt::translate_exception();
    return nullptr;
  }
}
PyMethodDef kRetryIncrement = {"increment", as_cfunction(&retry_increment), METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

Ref retries() {
  static PyObject* shared = nullptr;
  if (!shared) {
    Ref base = urllib3_attr("urllib3.util.retry", "Retry");
    Ref increment = pyrt::getattr(base, PYRT_ID(increment));
    Ref ns = pyrt::dict();
    pyrt::setitem(ns, "increment", method(&kRetryIncrement));
    Ref cls = make_class(base, ns);
    no_retries();
    // urllib3's default count (3); errors other than a connect's or a read's are not retried: a
    // POST is sent again only when it never reached the peer
    Ref kw = pyrt::tuple(PYRT_ID(total), PYRT_ID(other), PYRT_ID(redirect), PYRT_ID(respect_retry_after_header));
    Ref made = pyrt::call_kw(cls, {pyrt::integer(3).get(), pyrt::integer(0).get(), Py_False, Py_False}, kw.get());
    g_retry_increment = increment.release();
    shared = made.release();  // kept for the process
  }
  // `_handled`: the exception the caller was handling as the request began, which no error of the
  // request is (retry_increment asks the classifier with it). Set here on a setting of the
  // request's own, and on each one its increment gives; met only by that increment.
  Ref handled = Ref::steal(PyErr_GetHandledException());
  if (!handled || handled.get() == Py_None) return Ref::borrow(shared);
  Ref own = pyrt::call_method(shared, PYRT_ID(new));
  pyrt::setattr(own, PYRT_ID(_handled), handled);
  return own;
}

bool closed_under(const Deadline& bounded, PyObject* owner) {
  if (bounded.closed_while_waiting()) return true;
  // the pool was closed before its wait began: the client says so with an error of its own
  return owner && g_closed_pool_error && PyErr_ExceptionMatches(g_closed_pool_error) && owner_closed(owner);
}

Ref request(PyObject* pool, const char* method, PyObject* url, PyObject* body, PyObject* headers, std::size_t cap,
            double read_timeout, PyObject* owner) {
  links::refuse_inherited(pool);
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
  // No redirect followed, no wait a reply asks for, the client's retries of a connect or a read
  // only within the deadline (retries()), and the body read here under the cap, undecoded by the
  // client.
  add(Py_False, PYRT_ID(redirect));
  Ref retry = retries();
  add(retry.get(), PYRT_ID(retries));
  add(Py_False, PYRT_ID(preload_content));
  add(Py_False, PYRT_ID(decode_content));
  // a reply whose connection closes before its Content-Length is the client's error, as 2.x has
  // it by default (1.26 gave what came as the whole body)
  add(Py_True, PYRT_ID(enforce_content_length));
  Ref kw = pyrt::check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    Py_INCREF(names[i]);
    PyTuple_SET_ITEM(kw.get(), static_cast<Py_ssize_t>(i), names[i]);
  }
  Ref fn = pyrt::getattr(pool, PYRT_ID(request));
  auto late = [&] {
    Ref seconds = seconds_text(kDeadlineFactor * read_timeout);
    return pyrt::check(PyUnicode_FromFormat("%s %U: no complete reply within %S s", method, url, seconds.get()));
  };
  // One exchange under the request's deadline: the reply's body read, and the reply let go.
  auto exchange = [&](const Deadline& bounded) {
    Body got;
    PyObject* r = PyObject_Vectorcall(fn, args.data() + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get());
    if (!r) {
      bounded.raise_wait_error();
      if (closed_under(bounded, owner)) {
        Ref what = pyrt::check(PyUnicode_FromFormat("%s %U", method, url));
        raise_late_error(closed_while_waiting_text(what));
      }
      raise_if_late(deadline, bounded, late);
    }
    Ref response = Ref::steal(r);
    Release release{response.get()};
    try {
      got = read(response, cap, deadline, read_timeout, true);
    } catch (std::exception&) {
      release.now();
      throw;
    }
    if (got.outcome == Outcome::Whole) release.close = false;
    if (got.outcome == Outcome::Whole) {
      got.status = pyrt::getattr(response, PYRT_ID(status));
      got.reason = pyrt::getattr(response, PYRT_ID(reason));
      got.headers = pyrt::getattr(response, PYRT_ID(headers));
    }
    return got;
  };
  Body got;
  {
    Deadline bounded(deadline, read_timeout, owner);
    try {
      got = exchange(bounded);
    } catch (std::exception&) {
      bounded.give_back();
      throw;
    }
  }
  if (got.outcome == Outcome::TooLarge) {
    Ref text = pyrt::check(PyUnicode_FromFormat("%s %U: reply larger than %zu bytes", method, url, cap));
    support::raise_driver(text);
  }
  if (got.outcome == Outcome::Late) {
    Ref text = late();
    support::raise_driver(text);
  }
  // the same reply, holding what was read: its data is the body, as the client's own reply has it
  // (decoded already: the headers may still name the content encoding)
  Ref urllib3 = pyrt::check(PyImport_ImportModule("urllib3"));
  Ref cls = pyrt::getattr(urllib3, PYRT_ID(HTTPResponse));
  Ref io = pyrt::check(PyImport_ImportModule("io"));
  Ref stream = pyrt::call_method(io, PYRT_ID(BytesIO), got.bytes.get());
  Ref status = got.status, reason = got.reason, hdrs = got.headers;
  Ref rkw = pyrt::tuple(PYRT_ID(body), PYRT_ID(headers), PYRT_ID(status), PYRT_ID(reason), PYRT_ID(preload_content),
                        PYRT_ID(decode_content));
  return pyrt::call_kw(cls, {stream.get(), hdrs.get(), status.get(), reason.get(), Py_True, Py_False}, rkw.get());
}

}  // namespace kestrine::httpbody
