// Helpers of the ifm driver bodies: the host logger, wall-clock time, data point paths, the hex
// text of values, and keyword calls.
#pragma once

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "kestrine/framework/base_helpers.hpp"
#include "kestrine/framework/master_support.hpp"

namespace kestrine::ifm {

using pyrt::Ref;
using mcore::describe;
using mcore::fetch_exception;
using mcore::glob;
using mcore::raise_util;
using mcore::registry;
using mcore::util;

// Wall-clock seconds, as durations and time stamps of the statistics are taken.
inline double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

using support::get;

// CommonDriverManager.zoru._logger, read at every use (the host sets it and may replace it).
inline Ref host() { return pyrt::getattr(util(PYRT_ID(CommonDriverManager)), PYRT_ID(zoru)); }
using support::host_logger;

// logger.<level>(fmt, *args): the logger formats, and only when the line is printed.
template <class... A>
void log(pyrt::Borrowed logger, PyObject* level, const char* fmt, const A&... args) {
  Ref text = pyrt::str(fmt);
  pyrt::call_method(logger, level, text, args...);
}

// obj.name(*args, **kw): the last len(kwnames) arguments by keyword.
inline Ref call_kw(pyrt::Borrowed obj, PyObject* name, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  return basedrv::call_method_kw(obj, name, args, kwnames);
}

// Raise Marrowby.DriverException with a text made by PyUnicode_FromFormat.
template <class... A>
[[noreturn]] void raise_driver(const char* fmt, A... args) {
  Ref text = pyrt::check(PyUnicode_FromFormat(fmt, args...));
  raise_util(PYRT_ID(DriverException), text);
}

// Raise Marrowby.<name>() without arguments (the exception's own text).
[[noreturn]] inline void raise_plain(PyObject* name) {
  Ref cls = util(name);
  Ref exc = pyrt::call(cls);
  pyrt::raise_object(exc);
}

// Whether the pending error is an instance of Marrowby.<name>. The error stays pending; the
// lookup runs with it set aside (no Python code may run while an error is set).
inline bool pending_is_util(PyObject* name) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
  bool match = false;
  {
    Ref cls = util(name);
    match = type && PyErr_GivenExceptionMatches(type.get(), cls.get());
  }
  PyErr_Restore(type.release(), value.release(), trace.release());
  return match;
}

// A reply that does not have the shape its request asks for (a garbled or cut one, or one that is
// not this request's, or one nested deeper than any master's) makes a parser fail with ValueError,
// KeyError, TypeError or IndexError (RecursionError where the host's recursion limit is lower
// than the nesting a reply may have). It becomes DriverException
// "Unexpected reply from <address>: <what>", the parser's error as its cause; other errors pass
// unchanged.
inline bool pending_is_parse_error() {
  return pyrt::ordinary_error_pending(PyExc_ValueError) || pyrt::ordinary_error_pending(PyExc_LookupError) ||
         pyrt::ordinary_error_pending(PyExc_TypeError) || pyrt::ordinary_error_pending(PyExc_RecursionError);
}

[[noreturn]] void raise_unexpected_reply(pyrt::Borrowed address, pyrt::Borrowed cause);

template <class F>
Ref parse_reply(pyrt::Borrowed address, F&& parse) {
  try {
    return parse();
  } catch (pyrt::Error&) {
    if (!pending_is_parse_error()) throw;
    Ref cause = fetch_exception();
    raise_unexpected_reply(address, cause);
  }
}

// The same, named by the master's own address.
template <class F>
Ref parse_reply_of(PyObject* master, F&& parse) {
  try {
    return parse();
  } catch (pyrt::Error&) {
    if (!pending_is_parse_error()) throw;
    Ref cause = fetch_exception();
    Ref address = pyrt::getattr(master, PYRT_ID(address));
    raise_unexpected_reply(address, cause);
  }
}

// Whether the pending error is one raise_unexpected_reply made (the error stays pending).
bool pending_is_unexpected_reply();

// "/iolinkmaster/port[<port + 1>]/": the master counts its ports from 1.
Ref port_path(PyObject* port);
// The port path followed by "iolinkdevice/".
Ref device_path(PyObject* port);
// head + tail, both str.
Ref join(pyrt::Borrowed head, const char* tail);

// The bytes a reply value spells in hex (two digits per byte, either case). A value that is not
// such a text raises the conversion error (TypeError or ValueError).
Ref bytes_from_hex(PyObject* value);
// The lower-case hex text of a bytes-like object (TypeError for anything else).
std::string hex_of(PyObject* data);
// The decimal text of an integer taken through __index__ (TypeError for anything else): numbers
// in a request fragment are exactly that.
std::string decimal(PyObject* number);

}  // namespace kestrine::ifm
