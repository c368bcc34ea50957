// Helpers shared by the process data stream bodies: names of the utility module and the host's
// logger read at the moment of use, raising the exception tree, try/finally around Python calls,
// and the row count of a stream table.
#pragma once

#include <utility>

#include "kestrine/support.hpp"

namespace kestrine::streams {

using pyrt::Args;
using pyrt::Borrowed;
using pyrt::Ref;

// A module global, read now (Python code may rebind it); `name` an interned text (PYRT_ID).
inline Ref module_global(PyObject* name) { return g_module->global(name); }

// util(name): Marrowby.<name>, read now; raise_util(exc_name, text): raise Marrowby.<exc_name>(text)
// with the code -1; host_logger(): CommonDriverManager.zoru._logger, read now.
using support::host_logger;
using support::raise_util;
using support::util;

// logger.<head>(fmt, *args); `fmt` a PYRT_TEXT.
template <class... A>
void log(Borrowed logger, PyObject* head, PyObject* fmt, const A&... args) {
  pyrt::call_method(logger, head, fmt, args...);
}

// The pending Python error as an exception object (traceback attached), an empty Ref when there
// is none; the error is cleared.
inline Ref fetch_exception() { return support::take_error(); }

// Sets `exc` (an exception object) as the pending error again and throws.
[[noreturn]] inline void rethrow(const Ref& exc) {
  if (!exc) pyrt::null_argument();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  PyObject* v = Ref(exc).release();
  PyErr_Restore(type, v, PyException_GetTraceback(v));
  throw pyrt::Error();
}

// Inside a catch block: the exception being handled (a C++ one translated) as a Python exception
// object; the error indicator is left clear.
inline Ref caught() {
  pyrt::translate_exception();
  return fetch_exception();
}

// A new error raised while `earlier` was being dealt with gets it as __context__, as a raise in
// an except or finally clause does.
[[noreturn]] inline void rethrow_chained(const Ref& earlier) {
  Ref later = fetch_exception();
  if (!later) rethrow(earlier);
  if (later.get() != earlier.get()) {
    PyObject* ctx = PyException_GetContext(later.get());
    if (ctx)
      Py_DECREF(ctx);
    else
      PyException_SetContext(later.get(), Ref(earlier).release());
  }
  rethrow(later);
}

// try: body() finally: cleanup(). An error of the clean-up replaces the body's error (which
// becomes its __context__).
template <class B, class C>
void try_finally(B&& body, C&& cleanup) {
  try {
    body();
  }
  catch (std::exception&) {
    Ref exc = caught();
    try {
      cleanup();
    }
    catch (std::exception&) {
      pyrt::translate_exception();
      rethrow_chained(exc);
    }
    rethrow(exc);
  }
  cleanup();
}

// What a log line shows of a caught exception: its first argument, or, for one raised without
// arguments (an abstract operation raises the bare class), the name of its class.
using support::describe;

// The same, except that an OSError shows its whole text ("[Errno 28] No space left on device"):
// its first argument is the bare error number.
inline Ref error_text(PyObject* exc) {
  if (PyErr_GivenExceptionMatches(exc, PyExc_OSError)) return pyrt::check(PyObject_Str(exc));
  return describe(exc);
}

// The number of rows of a stream table without copying them: prettytable keeps its rows in the
// list `_rows` (its `rows` property returns a copy); any other table is asked for `rows`.
inline Py_ssize_t row_count(PyObject* table) {
  Ref rows = pyrt::getattr_opt(table, PYRT_ID(_rows));
  if (!rows || !PyList_Check(rows.get())) rows = pyrt::getattr(table, PYRT_ID(rows));
  Py_ssize_t n = PyObject_Size(rows);
  if (n < 0) throw pyrt::Error();
  return n;
}

// Attribute access on the master: its state lives in its __dict__.
using support::get;
inline void set(PyObject* self, PyObject* name, Borrowed value) { pyrt::setattr(self, name, value); }
inline bool is_none(const Ref& r) { return r.get() == Py_None; }

// Python's `a <op> b` as a truth value (op: Py_LT, Py_EQ, ...).
using support::compare;

// --- a start or stop under way (streams_control.cpp) ----------------------------------------------

// Marks a start or a stop of the stream of `master` as under way for its scope; a tick reads nothing
// meanwhile. A start finishes its file (truncation, header) after its timer runs; a stop's final
// read takes what is waiting. A tick that reads while samples keep coming (a host decoder slower
// than the stream) would otherwise hold the lock a stop waits for as long as the stream runs: the
// tick looks for a stop between samples. Kept here, not on the master: nothing outside reads it.
class StreamChange {
 public:
  explicit StreamChange(PyObject* master);
  ~StreamChange();
  StreamChange(const StreamChange&) = delete;
  StreamChange& operator=(const StreamChange&) = delete;

 private:
  PyObject* master_;
};

// Whether a start or stop of the stream of `master` is under way (on any thread).
bool stream_changing(PyObject* master) noexcept;

// A sample of the stream of `master` left out of file and table (a telegram the master kind could
// not read, or one the host's decoder refused): one more in its `_pdDropped`, which the stop's info
// line shows, and a warning "<address>: PD stream sample dropped: <what>". A log line never fails
// the read it reports; an interrupt goes up.
void sample_dropped(PyObject* master, const Ref& what);

// --- the stream file (streams_acquire.cpp) ---------------------------------------------------------

// A warning about the stream file `file` of the master `self`; `fmt` takes the master's address,
// the file's name, then `args`. A log line never fails the stop it reports; an interrupt goes up.
template <class... A>
void warn_about_file(PyObject* self, PyObject* file, PyObject* fmt, const A&... args) {
  try {
    Ref name = pyrt::getattr_opt(file, PYRT_ID(name));
    if (!name) name = Ref::borrow(file);
    Ref logger = host_logger();
    Ref address = get(self, PYRT_ID(address));
    log(logger, PYRT_ID(warning), fmt, address, name, args...);
  }
  catch (std::exception&) {
    Ref lost = caught();
    if (!pyrt::is_ordinary_error(lost.get())) rethrow(lost);
  }
}

// Refuses a file name that is not str, bytes or os.PathLike with TypeError: open() would take an int
// (or True) for a file descriptor and write into, then close, whatever that descriptor is. A false
// name (no file) passes.
void check_stream_file_name(PyObject* filename);

// file.close(), whatever it raises: the caller's own error is the one to report.
inline void close_quietly(const Ref& file) {
  try {
    pyrt::call_method(file, PYRT_ID(close));
  }
  catch (std::exception&) {
    caught();
  }
}

// Opens the stream file `filename` (mode "a" or "w") when it exists, as it is: an empty Ref when
// there is none. The open may wait for ever (a FIFO without a reader): it runs before the start
// takes any lock that others need, and an interrupt ends it.
Ref open_existing_stream_file(PyObject* filename, bool append);

// Sets `_pdFile` and `_pdWriter` of `self` over `existing` (from open_existing_stream_file), or over
// a file it makes when that is empty. Nothing is set when it fails. A file it made gets its header at
// once and holds nothing to keep; for an existing file true tells that commit_stream_file() finishes
// it, once nothing can fail the start any more, so that a failed start leaves it as it was.
bool open_stream_file(PyObject* self, PyObject* filename, bool append, const Ref& existing);

// Finishes an existing stream file: one opened for overwriting is emptied (a regular one; a device or
// pipe is written as it is) and gets the header of `_pdTable`; one appended to whose last line was
// cut short gets that line's end. What can fail comes before the change; once the file has changed,
// an interrupt is returned for the caller to raise when its start is complete.
Ref commit_stream_file(PyObject* self, PyObject* filename, bool append);

// `first, second = obj`, with the interpreter's messages for a wrong number of items.
inline std::pair<Ref, Ref> unpack2(PyObject* obj) {
  auto items = support::unpack<2>(obj);
  return {std::move(items[0]), std::move(items[1])};
}

}  // namespace kestrine::streams
