// References, errors, conversions, calls, imports and the lock guard.
#include "pyrt/internal.hpp"
#include "pyrt/parking.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace pyrt {


void raise_with(Borrowed type, Borrowed value) {
  // PyErr_SetObject would unpack a tuple value into several arguments: build the instance here.
  PyObject* exc = PyObject_CallOneArg(type, value);
  if (!exc) throw Error();
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
  throw Error();
}

void raise_object(Borrowed exc) {
  if (PyExceptionInstance_Check(exc.p)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  } else if (PyExceptionClass_Check(exc.p)) {
    PyErr_SetNone(exc);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw Error();
}

PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) {
    // Only at start-up and out of memory: nothing sensible to do but fail loudly.
    Py_FatalError("pyrt: cannot intern a name");
  }
  return o;
}

Ref getattr_opt(Borrowed o, Borrowed name) {
  no_error_pending("pyrt::getattr_opt");
  PyObject* v = nullptr;
  if (compat::get_optional_attr(o, name, &v) < 0) throw Error();
  return Ref::steal(v);
}

std::string_view utf8(Borrowed s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw Error();
  return std::string_view(p, static_cast<size_t>(n));
}

long long to_long(Borrowed o) {
  no_error_pending("pyrt::to_long");
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) throw Error();
  return v;
}

PYRT_HOT double to_double(Borrowed o) {
  no_error_pending("pyrt::to_double");
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw Error();
  return v;
}

Ref call_kw(Borrowed callable, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  no_error_pending("pyrt::call_kw");
  std::vector<PyObject*> v(args.size() + 1);
  std::copy(args.begin(), args.end(), v.begin() + 1);
  v[0] = callable;
  check_args(v.data(), v.size());
  if (kwnames && (!PyTuple_Check(kwnames) || static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) > args.size()))
    raise(PyExc_SystemError, "pyrt: bad keyword names");
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  size_t npos = args.size() - static_cast<size_t>(nkw);
  return check(PyObject_Vectorcall(callable, v.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

Ref import(const char* name, PyObject* globals) {
  no_error_pending("pyrt::import");
  Ref n = str(name);
  return check(PyImport_ImportModuleLevelObject(n, globals, nullptr, nullptr, 0));
}

Ref import_from(const char* module, const char* name, PyObject* globals) {
  no_error_pending("pyrt::import_from");
  Ref m = str(module);
  Ref n = str(name);
  Ref fromlist = tuple(n.get());
  Ref mod = check(PyImport_ImportModuleLevelObject(m, globals, nullptr, fromlist, 0));
  Ref v = getattr_opt(mod, n);
  if (!v) {
    Ref file = getattr_opt(mod, PYRT_ID(__file__));
    if (file && file.get() != Py_None)
      raise(PyExc_ImportError, "cannot import name %R from %R (%S)", n.get(), m.get(), file.get());
    raise(PyExc_ImportError, "cannot import name %R from %R (unknown location)", n.get(), m.get());
  }
  return v;
}

#ifdef PYRT_CHECKED
// only the checked build calls it: a release build carries none of it
void error_pending_on_entry(const char* fn) noexcept {
  std::string text = std::string(fn) + " called with a Python error pending";
  std::fprintf(stderr, "pyrt: %s: ", text.c_str());
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v) PyObject_Print(v, stderr, 0);
  std::fputc('\n', stderr);
  PyErr_Clear();
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_print_stack_trace();
#endif
  // the fatal error prints the pending error with its traceback, and the Python stack
  PyErr_Restore(t, v, tb);
  Py_FatalError(text.c_str());
}
#endif

[[noreturn]] void null_argument() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "pyrt: null argument");
  throw Error();
}

namespace {

void set_os_error(const std::error_code& code, const std::filesystem::path* f1,
                  const std::filesystem::path* f2) {
  // OSError(errno, text, file1, None, file2) picks the errno subclass (FileNotFoundError, ...).
  Ref err = integer(code.value());
  Ref text = str(code.message());
  Ref n1 = f1 && !f1->empty() ? fs_name(*f1) : none();
  Ref n2 = f2 && !f2->empty() ? fs_name(*f2) : none();
  Ref exc = f2 && !f2->empty() ? call(PyExc_OSError, err, text, n1, Py_None, n2)
                               : (f1 && !f1->empty() ? call(PyExc_OSError, err, text, n1)
                                                     : call(PyExc_OSError, err, text));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc);
}

}  // namespace

std::filesystem::path fs_path(Borrowed o) {
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(o, &bytes)) throw Error();
  Ref b = Ref::steal(bytes);
  return std::filesystem::path(std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes))));
}

Ref fs_name(const std::filesystem::path& p) {
  const std::string& s = p.native();
  return check(PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

void raise_os_error(const std::error_code& code, const std::filesystem::path* file1,
                    const std::filesystem::path* file2) {
  set_os_error(code, file1, file2);
  throw Error();
}

void translate_exception() noexcept {
  try {
    try {
      throw;
    } catch (Error&) {
      // the Python error is already set
    } catch (std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (std::filesystem::filesystem_error& e) {
      set_os_error(e.code(), &e.path1(), &e.path2());
    } catch (std::system_error& e) {
      set_os_error(e.code(), nullptr, nullptr);
    } catch (std::invalid_argument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::domain_error& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::length_error& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::out_of_range& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::overflow_error& e) {
      PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::exception& e) {
      PyErr_SetString(PyExc_SystemError, e.what());
    }
  } catch (Error&) {
    // making the OSError failed: its own error is set
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}


Ref take_error() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && tb) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  return Ref::steal(v);
}

namespace {

// The key under which a thread's state dict keeps the last exception that a look for signals of
// ours returned: a handler's exception for sure. The dict goes with the thread's state. The mark
// lives only until it is decided on or the next look finds no signal: a stale one would take a
// later error that merely has it as context for the handler's, and keeps its frames alive.
PyObject* signal_key() { return PYRT_ID(_orvelle_signal_error); }

// Whether this thread may hold a mark: spares the dict look-up on every quiet look for signals
// and on every error classified. Per OS thread as the state dict is per thread state: only
// mark_signal_error() and drop_mark() on this thread touch it.
thread_local bool marked_here = false;

void drop_mark() {
  marked_here = false;
  PyObject* dict = PyThreadState_GetDict();
  if (!dict) return;
  // an error pending now stays pending
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (PyDict_Contains(dict, signal_key()) == 1 && PyDict_DelItem(dict, signal_key()) < 0) PyErr_Clear();
  if (PyErr_Occurred()) PyErr_Clear();
  PyErr_Restore(t, v, tb);
}

// A function a signal handler runs as it is called: its code, and what a frame of that code must
// hold to be this handler's run. The innermost function (after functools.partial, decorators'
// __wrapped__, bound methods and callable objects) is told by its code alone, as the handler's own.
// A decorator's wrapper that calls it shares its code with every function that decorator wraps:
// its frame is the handler's only when its free variables hold this wrapper's very closure (the
// function it wraps among them), or, for a decorator object, when its class's __call__ runs with
// this object as `self`. A wrapper function with no closure cannot be told apart: not listed.
struct HandlerCode {
  Ref code;
  std::vector<std::pair<Ref, Ref>> locals;  // name, the very object the frame holds under it
};

Ref cached_attr(Cache& cache, const char* module, PyObject* name) {
  return Ref::borrow(cache.get([&] { return getattr(import(module), name); }));
}

// Each closed-over name of a wrapper function with the object its cell holds; empty when it has
// none (or only empty cells).
std::vector<std::pair<Ref, Ref>> closure_of(PyObject* fn) {
  std::vector<std::pair<Ref, Ref>> out;
  PyObject* closure = PyFunction_GET_CLOSURE(fn);
  if (!closure || !PyTuple_Check(closure)) return out;
  Ref code = Ref::borrow(PyFunction_GET_CODE(fn));
  Ref names = getattr(code, PYRT_ID(co_freevars));
  if (!PyTuple_Check(names.get()) || PyTuple_GET_SIZE(names.get()) != PyTuple_GET_SIZE(closure)) return out;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
    PyObject* cell = PyTuple_GET_ITEM(closure, i);
    if (!PyCell_Check(cell)) continue;
    PyObject* value = PyCell_GET(cell);
    if (value) out.emplace_back(Ref::borrow(PyTuple_GET_ITEM(names.get(), i)), Ref::borrow(value));
  }
  return out;
}

// The functions a handler runs as it is called, outermost first, into `out`. Nothing for SIG_DFL,
// SIG_IGN or a builtin (the default Ctrl-C handler), which run no Python frame of their own.
void handler_codes(PyObject* handler, std::vector<HandlerCode>& out) {
  if (!handler || handler == Py_None || PyLong_Check(handler) || PyCFunction_Check(handler)) return;
  static Cache partial_type;
  Ref target = Ref::borrow(handler);
  for (int depth = 0; depth < 32; ++depth) {
    if (PyMethod_Check(target.get())) {
      target = Ref::borrow(PyMethod_GET_FUNCTION(target.get()));
      continue;
    }
    if (PyCFunction_Check(target.get()) || PyType_Check(target.get())) return;
    if (Ref wrapped = getattr_opt(target, PYRT_ID(__wrapped__)); wrapped && wrapped.get() != target.get()) {
      if (PyFunction_Check(target.get())) {
        if (auto locals = closure_of(target.get()); !locals.empty())
          out.push_back({Ref::borrow(PyFunction_GET_CODE(target.get())), std::move(locals)});
      } else if (Ref call = getattr_opt(reinterpret_cast<PyObject*>(Py_TYPE(target.get())), PYRT_ID(__call__));
                 call && PyFunction_Check(call.get())) {
        // a decorator object: its class's __call__ runs this handler when its `self` is this one
        Ref code = Ref::borrow(PyFunction_GET_CODE(call.get()));
        Ref names = getattr(code, PYRT_ID(co_varnames));
        if (to_long(getattr(code, PYRT_ID(co_argcount))) > 0 && PyTuple_Check(names.get()) &&
            PyTuple_GET_SIZE(names.get()) > 0)
          out.push_back({code, {{Ref::borrow(PyTuple_GET_ITEM(names.get(), 0)), target}}});
      }
      target = std::move(wrapped);
      continue;
    }
    if (PyFunction_Check(target.get())) {
      out.push_back({Ref::borrow(PyFunction_GET_CODE(target.get())), {}});
      return;
    }
    Ref partial = cached_attr(partial_type, "functools", PYRT_ID(partial));
    int is_partial = PyObject_IsInstance(target, partial);
    if (is_partial < 0) throw Error();
    if (is_partial) {
      target = getattr(target, PYRT_ID(func));
      continue;
    }
    Ref call = getattr_opt(reinterpret_cast<PyObject*>(Py_TYPE(target.get())), PYRT_ID(__call__));
    if (!call || !PyFunction_Check(call.get())) return;
    target = std::move(call);
  }
}

// The functions of every installed handler. Asked of the interpreter's own getsignal (the signal
// module's one makes an enum of every number, which cost 2 us a signal), for the numbers it knows
// (fixed for the process): some 60 calls that return a stored object each.
std::vector<HandlerCode> installed_handler_codes() {
  static Cache getsignal_fn, numbers_list;
  Ref getsignal = cached_attr(getsignal_fn, "_signal", PYRT_ID(getsignal));
  PyObject* numbers = numbers_list.get([] {
    Ref valid = call_method(import("_signal"), PYRT_ID(valid_signals));
    Ref sorted = check(PySequence_List(valid));
    check(PyList_Sort(sorted));
    return check(PySequence_Tuple(sorted));
  });
  // a METH_O builtin is called as the interpreter would, without building a call each time
  PyCFunction direct = PyCFunction_Check(getsignal.get()) && PyCFunction_GetFlags(getsignal) == METH_O
                           ? PyCFunction_GetFunction(getsignal) : nullptr;
  PyObject* module = direct ? PyCFunction_GetSelf(getsignal) : nullptr;
  std::vector<HandlerCode> codes;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(numbers); ++i) {
    PyObject* number = PyTuple_GET_ITEM(numbers, i);
    Ref handler = direct ? check(direct(module, number)) : call(getsignal, number);
    handler_codes(handler, codes);
  }
  return codes;
}

// Whether `frame` holds each of `locals` under its name.
bool frame_holds(PyObject* frame, const std::vector<std::pair<Ref, Ref>>& locals) {
  Ref values = getattr(frame, PYRT_ID(f_locals));
  for (const auto& [name, value] : locals) {
    PyObject* v = PyObject_GetItem(values, name);
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw Error();
      PyErr_Clear();
      return false;
    }
    Py_DECREF(v);  // only its identity is compared
    if (v != value.get()) return false;
  }
  return true;
}

// The entries of `exc`'s own traceback that run a function of an installed handler, outermost
// first, each with its frame.
std::vector<std::pair<Ref, Ref>> handler_entries(PyObject* exc, const std::vector<HandlerCode>& codes) {
  std::vector<std::pair<Ref, Ref>> out;
  Ref tb = Ref::steal(PyException_GetTraceback(exc));
  for (Ref t = tb; t && t.get() != Py_None; t = getattr(t, PYRT_ID(tb_next))) {
    Ref frame = getattr(t, PYRT_ID(tb_frame));
    Ref code = getattr(frame, PYRT_ID(f_code));
    for (const HandlerCode& c : codes)
      if (c.code.get() == code.get() && (c.locals.empty() || frame_holds(frame, c.locals))) {
        out.emplace_back(t, std::move(frame));
        break;
      }
  }
  return out;
}

// The exception of `exc`'s chain (itself, then what it was raised from or during: a library that
// wraps the handler's error) that a signal handler raised, or null. The chain ends at the
// exception the thread was handling when the call began (the host's `except` or `finally` block,
// a `with` block's exit): every error raised inside the call has that one as its context, and it,
// a handler's error or not, is no error of this call's steps. Cheap where it can be: the mark is
// looked up only on a thread that set one, and the handlers are listed only on their thread and
// for a chain with a traceback (an error raised by a C call of ours and passed through no Python
// frame has none: no handler's frame can be in it).
Ref find_handler_error(PyObject* exc) {
  Ref handled = Ref::steal(PyErr_GetHandledException());
  PyObject* marked = nullptr;
  if (marked_here) {
    PyObject* dict = PyThreadState_GetDict();
    marked = dict ? PyDict_GetItemWithError(dict, signal_key()) : nullptr;
    if (!marked && PyErr_Occurred()) throw Error();
  }
  std::vector<PyObject*> chain;
  bool frames = false;
  for (PyObject* e = exc; e && e != Py_None && PyExceptionInstance_Check(e) && chain.size() < 16;) {
    if (e == handled.get()) break;
    if (std::find(chain.begin(), chain.end(), e) != chain.end()) break;
    if (e == marked) {
      Ref found = Ref::borrow(e);
      drop_mark();  // decided on: kept no longer
      return found;
    }
    chain.push_back(e);
    Ref tb = Ref::steal(PyException_GetTraceback(e));
    if (tb && tb.get() != Py_None) frames = true;
    Ref next = Ref::steal(PyException_GetCause(e));
    if (!next || next.get() == Py_None) next = Ref::steal(PyException_GetContext(e));
    e = next.get();  // kept alive by the exception before it
  }
  // A handler that ran inside Python code the call made (a host's log line, a port's read):
  // its frames are in the traceback. The deepest such error is the first run's; in that run, the
  // handler's error is the one it raised last (one it handled meanwhile, which the error is raised
  // from or during, holds a frame of the same run). A wrapper re-raised with the error's traceback
  // (the client's reraise) shares its very entries: it is no error of the handler's.
  if (!frames || !handles_signals()) return {};
  std::vector<HandlerCode> codes = installed_handler_codes();
  if (codes.empty()) return {};
  PyObject* found = nullptr;
  std::vector<std::pair<Ref, Ref>> run;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto entries = handler_entries(*it, codes);
    if (entries.empty() || (found && entries.back().first.get() == run.back().first.get())) continue;
    bool same_run = !found;
    for (const auto& e : entries)
      for (const auto& r : run) same_run = same_run || e.second.get() == r.second.get();
    if (!same_run) continue;  // a later run's: the first run's error stays the caller's
    found = *it;
    run = std::move(entries);
  }
  return found ? Ref::borrow(found) : Ref();
}

}  // namespace

void mark_signal_error() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && tb) PyException_SetTraceback(v, tb);
  if (PyObject* dict = PyThreadState_GetDict(); dict && v) {
    if (PyDict_SetItem(dict, signal_key(), v) < 0)
      PyErr_Clear();
    else
      marked_here = true;
  }
  PyErr_Restore(t, v, tb);
}

PYRT_HOT void signals_quiet() {
  // a look that finds no signal: whatever an earlier one marked is no longer being decided on
  if (marked_here) drop_mark();
}

void check_signals_failed() {
  mark_signal_error();
  throw Error();
}

Ref handler_error(Borrowed exc) {
  if (!exc || !PyExceptionInstance_Check(exc.p)) return {};
  // an error pending now stays pending
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  Ref found;
  try {
    found = find_handler_error(exc);
  } catch (Error&) {
    // The look-up runs Python code, where a signal's handler may run and raise (Ctrl-C): that
    // error is the caller's now, never dropped.
    found = take_error();
  }
  PyErr_Restore(t, v, tb);
  return found;
}

bool raised_by_signal_handler(Borrowed exc) { return bool(handler_error(exc)); }

bool is_ordinary_error(Borrowed exc, Borrowed cls) {
  return exc && cls && PyErr_GivenExceptionMatches(exc, cls) && !raised_by_signal_handler(exc);
}

bool is_ordinary_error(Borrowed exc) { return is_ordinary_error(exc, PyExc_Exception); }

namespace {

bool in_chain(PyObject* exc, PyObject* wanted) {
  std::vector<PyObject*> seen;
  for (PyObject* e = exc; e && e != Py_None && PyExceptionInstance_Check(e) && seen.size() < 16;) {
    if (e == wanted) return true;
    if (std::find(seen.begin(), seen.end(), e) != seen.end()) break;
    seen.push_back(e);
    Ref next = Ref::steal(PyException_GetCause(e));
    if (!next || next.get() == Py_None) next = Ref::steal(PyException_GetContext(e));
    e = next.get();
  }
  return false;
}

}  // namespace

bool ordinary_error_pending() { return ordinary_error_pending(PyExc_Exception); }

bool clear_ordinary_error(Borrowed cls) {
  if (!ordinary_error_pending(cls)) return false;
  PyErr_Clear();
  return true;
}

bool clear_ordinary_error() { return clear_ordinary_error(PyExc_Exception); }

bool unwrap_handler_error() {
  if (!PyErr_Occurred()) return false;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && tb) PyException_SetTraceback(v, tb);
  Ref found = handler_error(v);
  if (!found || found.get() == v) {
    PyErr_Restore(t, v, tb);
    return false;
  }
  // the handler's error as itself (or the look-up's own error, a Ctrl-C meanwhile)
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  PyObject* value = found.release();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
  return true;
}

bool ordinary_error_pending(Borrowed cls) {
  if (!cls || !PyErr_ExceptionMatches(cls)) return false;
  // only asks: the pending error stays the one pending (a stale look-up must not swap in another)
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && tb) PyException_SetTraceback(v, tb);
  Ref found = handler_error(v);
  if (found && !in_chain(v, found.get())) {
    // the look-up's own error (a Ctrl-C meanwhile) is the caller's now, never dropped
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    PyObject* value = found.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
    return false;
  }
  PyErr_Restore(t, v, tb);
  return !found;
}

LockGuard::LockGuard(Borrowed lock) : lock_(Ref::borrow(lock)) {
  no_error_pending("pyrt::LockGuard");
  if (!lock) null_argument();
  call_method(lock, PYRT_ID(acquire));
}

LockGuard::~LockGuard() noexcept(false) {
  if (ended_at_exit()) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* r = PyObject_CallMethodNoArgs(lock_.get(), PYRT_ID(release));
  if (!r)
    PyErr_WriteUnraisable(lock_.get());
  else
    Py_DECREF(r);
  PyErr_Restore(t, v, tb);
}

// The C++ runtime's per-thread record of exceptions: the stack of those being handled first. The
// same layout in libstdc++ and libc++abi.
struct EhGlobals {
  void* caught;
  unsigned int uncaught;
};

void CatchAllScope::hide() noexcept {
  if (hidden_) return;
  auto* g = reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals());
  if (!g->caught) return;
  saved_ = g->caught;
  g->caught = nullptr;
  hidden_ = true;
}

void CatchAllScope::show() noexcept {
  reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals())->caught = saved_;
  hidden_ = false;
}

#if defined(__SANITIZE_ADDRESS__)
void forced_unwind_passes() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  // The whole stack: the thread is ending, and its frames still to be unwound lose only their
  // checks, whereas the exact end of the popped ones is not known here.
  if (rc == 0) ASAN_UNPOISON_MEMORY_REGION(low, size);
}
#endif

}  // namespace pyrt
