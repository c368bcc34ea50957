// pyrt: a thin C++20 layer over the CPython C API. Rules for body authors: README.md beside it.
//
// What it gives:
//  - Ref: an owned reference (RAII); Borrowed: the borrowed-handle parameter of layer functions.
//  - Error: a C++ exception meaning "a Python error is set". Bodies throw it; the function
//    trampoline turns it back into `return nullptr`. No C++ exception crosses into the interpreter.
//  - call()/call_method(): vectorcall helpers; without_gil(); Cache for objects made once.
//  - Methods whose defaults all have a literal text are real method descriptors (the interpreter's
//    fast call path) with a __text_signature__; the others, and module functions, static methods,
//    class methods and property accessors, use Function below.
//  - Function: our own callable type for methods and module functions. Each one is registered
//    from its signature text, e.g. "setPortConfig(self, port, pinCQ=None)"; the text is parsed once
//    into names and default objects (defaults are Python expressions evaluated once, when the class
//    is made). Calls bind positional and keyword arguments with Python's TypeError texts. It is a
//    method descriptor (binds like a Python function, fast LOAD_METHOD path), and offers
//    __name__, __qualname__, __module__, __doc__, __defaults__, __text_signature__ and __signature__
//    (an inspect.Signature holding the very default objects); it pickles by qualified name.
//  - ClassBuilder: makes a class the way a class statement does (metaclass.__prepare__, body in
//    order, metaclass call), so Python bases, mixins and enum metaclasses just work. Optionally with
//    a native instance layout (C++ fields) through PyType_FromModuleAndSpec.
//  - ModuleDef: PEP 489 create/exec steps: the main interpreter only, one module object.
//  - LockGuard: holds a threading.Lock through its acquire/release methods.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyrt/compat.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Marks a function on the path that every request to a master takes (the RUZ Ethernet exchange and
// the master operations above it, with the layer they use). The compiler puts such functions in
// the .text.hot section, which the linker lays out in one piece: a request that meets cold caches
// and TLBs after a pause then touches a few pages of this code, not one page per function spread
// over the whole module (a RUZ Ethernet master read after a pause spent about 3 % more CPU time so).
#define PYRT_HOT [[gnu::hot]]

namespace pyrt {

class Ref;

// A borrowed handle: the parameter type of the layer's functions. Built from a PyObject* or from
// any Ref, a temporary one included (it lives until the end of the full expression).
struct Borrowed {
  PyObject* p;
  Borrowed(PyObject* o) noexcept : p(o) {}
  Borrowed(const Ref& r) noexcept;
  operator PyObject*() const noexcept { return p; }
  PyObject* get() const noexcept { return p; }
};

// ---------------------------------------------------------------------------------------------
// Errors

// The sanitizer build checks the layer's contracts that a release build only enforces.
#ifdef PYRT_CHECKED
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

// No call into the interpreter starts with a Python error pending: it may run code that clears
// the error (an attribute look-up that misses the type cache does) or replaces it, and the error
// is lost. A catch site sets the error aside first (take_error, a keeper) and restores it after.
// The layer's calls, look-ups and conversions check it in the checked build, which stops at the
// first one that breaks it, naming it (with the C++ stack where the sanitizer runtime can give
// it); a release build checks nothing.
[[noreturn]] void error_pending_on_entry(const char* fn) noexcept;
inline void no_error_pending([[maybe_unused]] const char* fn) noexcept {
  if constexpr (kChecked) {
    if (PyErr_Occurred()) [[unlikely]]
      error_pending_on_entry(fn);
  }
}

// Thrown when a Python error is set. Catch it only to translate or to clean up.
struct Error : std::exception {
  const char* what() const noexcept override { return "Python error set"; }
};

// Set a Python error with a printf-style message (PyUnicode_FromFormat codes) and throw.
template <class... A>
[[noreturn]] void raise(Borrowed type, const char* fmt, A... args) {
  PyErr_Format(type, fmt, args...);
  throw Error();
}
// Raise exception `type` with the single argument `value` (any object, a tuple included).
[[noreturn]] void raise_with(Borrowed type, Borrowed value);
// Raise an exception object (instance) or class as `raise obj` does.
[[noreturn]] void raise_object(Borrowed exc);

inline void check(int rc) {
  if (rc < 0) throw Error();
}

// Runs the handlers of signals that came since the interpreter last looked (main thread only;
// elsewhere it does nothing) and throws what they raise. Call it before each wait of a loop of
// waits: a signal that came between two waits, or to another thread, interrupts none of them,
// and the interpreter only looks between bytecodes.
// What the handlers raise is marked as theirs (see handler_error()).
[[noreturn]] void check_signals_failed();
void signals_quiet();
inline void check_signals() {
  if (PyErr_CheckSignals() < 0) check_signals_failed();
  signals_quiet();
}

// At exit the interpreter ends other threads by unwinding them (pthread_exit) through our frames.
// That unwind must go on: make this the first statement of every `catch (...)`. Outside the
// layer's boundaries catch `std::exception&` instead (pyrt::Error is one), which that unwind
// passes by (see CatchAllScope for why a `catch (...)` that sees it is a hazard). It is told apart
// as the foreign exception it is (no C++ exception object behind it) rather than caught as
// abi::__forced_unwind&: that handler binds its reference to the null object pointer the runtime
// hands over for foreign exceptions, which the sanitizer build reports at every thread ended so.
#define PYRT_RETHROW_FORCED_UNWIND   \
  if (!std::current_exception()) { \
    ::pyrt::forced_unwind_passes(); \
    throw;                          \
  }

// Called as a forced unwind passes through our frames. The AddressSanitizer runtime does not see
// such an unwind: the frames it has popped keep their redzones, and its own clean-up before the
// next landing pad resumes (__asan_handle_no_return) writes onto them and reports that write as
// an overflow of ours. The sanitizer build clears the thread's stack first; elsewhere it does
// nothing.
#if defined(__SANITIZE_ADDRESS__)
void forced_unwind_passes() noexcept;
#else
inline void forced_unwind_passes() noexcept {}
#endif

// True when this thread may not touch Python objects: the interpreter has stopped its other
// threads and this is one of them, being ended; or finalization is over, on any thread.
// Destructors skip their Python work then. It asks the interpreter nothing but a static flag: a
// thread ended that late may find the runtime's thread states and keys already gone (where
// PyGILState_Check answers 1), and its common path is one load, as a Ref destructor calls it.
namespace exit_state {
enum : int { running = 0, exiting = 1, finalized = 2 };
// Set by the module's atexit callback (exiting; its thread is the finalizing one) and by its
// Py_AtExit callback (finalized), which runs when Py_FinalizeEx is done with the interpreter.
extern std::atomic<int> stage;
bool ended_slow() noexcept;
}  // namespace exit_state
inline bool ended_at_exit() noexcept {
  if (exit_state::stage.load(std::memory_order_acquire) == exit_state::running) [[likely]]
    return false;
  return exit_state::ended_slow();
}

// Where Python calls into C++ and a catch (...) turns every C++ exception into a Python error (a
// body's boundary, a C callback), C++ frames further out on the thread may be inside a catch
// block of their own: clean-up code that called into Python while it handled an error. Should the
// thread be ended at exit below, the runtime would have to catch that unwind while the outer
// exception is handled, which it cannot do (std::terminate). That exception is no business of
// this call: a CatchAllScope before the try block and its Inner as the try block's first
// statement hide it from the handler, and show it again once the handler is left. At exit only:
// until then it costs one load.
class CatchAllScope {
 public:
  CatchAllScope() noexcept = default;
  ~CatchAllScope() {
    if (hidden_) show();
  }
  CatchAllScope(const CatchAllScope&) = delete;
  CatchAllScope& operator=(const CatchAllScope&) = delete;

  class Inner {
   public:
    explicit Inner(CatchAllScope& s) noexcept : s_(s) {}
    // Runs before the handler is entered, whether the block is left by an exception or not.
    ~Inner() {
      if (exit_state::stage.load(std::memory_order_acquire) != exit_state::running) [[unlikely]]
        s_.hide();
    }
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

   private:
    CatchAllScope& s_;
  };

 private:
  void hide() noexcept;
  void show() noexcept;
  void* saved_ = nullptr;
  bool hidden_ = false;
};

// The type name that error messages give for an object (as Python's own messages do): format it
// with "%.200s".
inline const char* type_name(PyObject* o) noexcept { return Py_TYPE(o)->tp_name; }

// ---------------------------------------------------------------------------------------------
// References

class Ref {
 public:
  Ref() noexcept = default;
  // Steals a new reference (may be null: then the Ref is empty).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(const Ref& o) noexcept {
    Py_XINCREF(o.p_);
    reset(o.p_);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* p = o.p_;
      o.p_ = nullptr;
      reset(p);
    }
    return *this;
  }
  ~Ref() {
    if (p_ && !ended_at_exit()) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  // Gives up ownership: returns the new reference to the caller.
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Only a named Ref converts: the pointer of a temporary would dangle.
  operator PyObject*() const& noexcept { return p_; }
  operator PyObject*() const&& = delete;

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  void reset(PyObject* p) noexcept {
    PyObject* old = p_;
    p_ = p;
    Py_XDECREF(old);
  }
  PyObject* p_ = nullptr;
};


inline Borrowed::Borrowed(const Ref& r) noexcept : p(r.get()) {}

// A new reference that must not be null: steals it, or throws when the call failed.
inline Ref check(PyObject* p) {
  if (!p) throw Error();
  return Ref::steal(p);
}
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
inline Ref floating(double v) { return check(PyFloat_FromDouble(v)); }
inline Ref str(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
// A process-lifetime interned string. The pointer is cached by the caller (see PYRT_ID).
PyObject* intern(const char* s);
#define PYRT_ID(name)                                    \
  ([]() -> PyObject* {                                   \
    static PyObject* const _id = ::pyrt::intern(#name);  \
    return _id;                                          \
  }())
// The same for a text that is no identifier (a log format): made once, kept for the process.
#define PYRT_TEXT(s)                                     \
  ([]() -> PyObject* {                                   \
    static PyObject* const _text = ::pyrt::intern(s);    \
    return _text;                                        \
  }())

// The pointer of a call argument: PyObject* (borrowed) or Ref.
inline PyObject* ptr(PyObject* p) noexcept { return p; }
inline PyObject* ptr(const Ref& r) noexcept { return r.get(); }
inline PyObject* ptr(Borrowed b) noexcept { return b.p; }

// A null argument means an error was not checked: raise (SystemError unless one is already set).
[[noreturn]] void null_argument();
inline void check_args(PyObject* const* v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!v[i]) null_argument();
}

// Tuples and lists from PyObject* (borrowed) or Ref arguments.
template <class... A>
Ref tuple(const A&... items) {
  PyObject* arr[] = {ptr(items)..., nullptr};
  check_args(arr, sizeof...(A));
  Ref t = check(PyTuple_New(sizeof...(A)));
  for (size_t i = 0; i < sizeof...(A); ++i) {
    Py_INCREF(arr[i]);
    PyTuple_SET_ITEM(t.get(), i, arr[i]);
  }
  return t;
}
inline Ref list() { return check(PyList_New(0)); }
inline Ref dict() { return check(PyDict_New()); }

// Attribute and item access. Names are interned strings (PYRT_ID) or any str object.
inline Ref getattr(Borrowed o, Borrowed name) {
  no_error_pending("pyrt::getattr");
  return check(PyObject_GetAttr(o, name));
}
inline Ref getattr(Borrowed o, const char* name) {
  no_error_pending("pyrt::getattr");
  return check(PyObject_GetAttrString(o, name));
}
// Empty Ref when the attribute is missing (AttributeError cleared); other errors throw.
Ref getattr_opt(Borrowed o, Borrowed name);
inline void setattr(Borrowed o, Borrowed name, Borrowed v) {
  no_error_pending("pyrt::setattr");
  check(PyObject_SetAttr(o, name, v));
}
inline void setattr(Borrowed o, const char* name, Borrowed v) {
  no_error_pending("pyrt::setattr");
  check(PyObject_SetAttrString(o, name, v));
}
inline void setitem(Borrowed d, Borrowed k, Borrowed v) {
  no_error_pending("pyrt::setitem");
  check(PyObject_SetItem(d, k, v));
}
inline void setitem(Borrowed d, const char* k, Borrowed v) {
  no_error_pending("pyrt::setitem");
  Ref key = str(k);
  check(PyObject_SetItem(d, key.get(), v));
}
inline Ref getitem(Borrowed o, Borrowed k) {
  no_error_pending("pyrt::getitem");
  return check(PyObject_GetItem(o, k));
}
// Lookup in a dict (exact or subclass: the caller checked) without raising for a missing key
// (empty Ref); throws on other errors. Owned: the dict may change in any later call.
inline Ref dict_get(Borrowed d, Borrowed k) {
  no_error_pending("pyrt::dict_get");
  PyObject* v = PyDict_GetItemWithError(d, k);
  if (!v && PyErr_Occurred()) throw Error();
  return Ref::borrow(v);
}
inline void append(Borrowed list, Borrowed v) { check(PyList_Append(list, v)); }
inline bool truthy(Borrowed o) {
  no_error_pending("pyrt::truthy");
  int r = PyObject_IsTrue(o);
  if (r < 0) throw Error();
  return r != 0;
}
inline bool is_instance(Borrowed o, Borrowed cls) {
  no_error_pending("pyrt::is_instance");
  int r = PyObject_IsInstance(o, cls);
  if (r < 0) throw Error();
  return r != 0;
}
inline bool equal(Borrowed a, Borrowed b) {
  no_error_pending("pyrt::equal");
  int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) throw Error();
  return r != 0;
}
inline Ref to_str(Borrowed o) {
  no_error_pending("pyrt::to_str");
  return check(PyObject_Str(o));
}
inline Ref to_repr(Borrowed o) {
  no_error_pending("pyrt::to_repr");
  return check(PyObject_Repr(o));
}
// UTF-8 view of a str object, valid while the object lives: never of a temporary.
std::string_view utf8(Borrowed s);
std::string_view utf8(const Ref&& s) = delete;
long long to_long(Borrowed o);
double to_double(Borrowed o);

// File names: any str, bytes or os.PathLike in the file-system encoding (surrogate-escaped
// names included), and back.
std::filesystem::path fs_path(Borrowed o);
Ref fs_name(const std::filesystem::path& p);
// Raises OSError (the errno subclass) for `code`, with up to two file names.
[[noreturn]] void raise_os_error(const std::error_code& code, const std::filesystem::path* file1 = nullptr,
                                 const std::filesystem::path* file2 = nullptr);

// The pending error as an exception instance (its traceback attached), cleared; an empty Ref
// when none is pending.
Ref take_error();

// An exception that a Python signal handler raised belongs to the caller whose wait the signal
// met, as a Ctrl-C does: never a peer's failure. Recognised: what our own look for signals
// (check_signals(), or mark_signal_error() after an interrupted wait of a lock) returned, and,
// for a handler that ran inside Python code a call made, an exception whose traceback runs the
// innermost function of a handler installed now (partial, __wrapped__, bound methods and callable
// objects unwrapped), or the wrapper of a decorator that wraps it when that frame holds the very
// closure (or `self`) of the installed one (another function the decorator wraps runs the same
// code). Both are looked for along the chain of what an exception was raised from or during (a
// library that wraps the handler's error; of what one handler run raised, the last, not one it
// handled meanwhile), up to the exception the thread was handling when the call began (an
// `except` or `finally` block of the host's): every error of the call has that one as its
// context, and it is no error of the call. handler_error(): that exception, or null;
// an error the look-up meets itself (a Ctrl-C that came meanwhile) is returned instead, never dropped.
// A mark is dropped once decided on, and by a look for signals that finds none.
//
// The one classifier: every catch site that sorts a Python error into "a failure of this step"
// (logged, dropped, retried, taken for "not found" or None) or "the caller's" asks it, none
// decides on its own. "A failure of this step of class X" is an error of class X (a class or a
// tuple of classes, as PyErr_GivenExceptionMatches takes; Exception when none is given) that no
// signal handler raised: an alarm's TimeoutError is never a socket's or port's time-out, a
// handler's KeyError never a missing key.
//  - ordinary_error_pending([cls]): asks it of the pending error, which stays pending whatever
//    the answer (when the look-up itself meets an error, a Ctrl-C meanwhile, that one is pending
//    instead and the answer is false).
//  - clear_ordinary_error([cls]): the same, and clears the error when the answer is true: the
//    form `if (!pyrt::clear_ordinary_error(cls)) throw pyrt::Error();`.
//  - is_ordinary_error(exc[, cls]): asks it of an exception already taken.
//  - unwrap_handler_error(): where a dependency (an HTTP client, a port library) has wrapped a
//    handler's error in one of its own, makes the handler's error the pending one, as itself
//    (true); otherwise the pending error stays (false). Call it where the dependency's call failed.
// Cost: no Python call when the error is not of the class. Otherwise the mark is looked up only
// on a thread that set one, and the installed handlers are listed only on the handlers' thread
// for an error with a traceback: a background thread's or a bare C call's error costs a few
// pointer looks, the listing about 0.5 us (bench/bench_classifier.py).
void mark_signal_error();
Ref handler_error(Borrowed exc);
bool raised_by_signal_handler(Borrowed exc);
bool is_ordinary_error(Borrowed exc);
bool is_ordinary_error(Borrowed exc, Borrowed cls);
bool ordinary_error_pending();
bool ordinary_error_pending(Borrowed cls);
bool clear_ordinary_error();
bool clear_ordinary_error(Borrowed cls);
bool unwrap_handler_error();

// ---------------------------------------------------------------------------------------------
// Calls. Arguments are PyObject* (borrowed) or Ref; a null one raises instead of crashing.

template <class... A>
Ref call(Borrowed callable, const A&... args) {
  no_error_pending("pyrt::call");
  PyObject* arr[] = {callable.p, ptr(args)...};
  check_args(arr, 1 + sizeof...(A));
  return check(PyObject_Vectorcall(callable, arr + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr));
}
// obj.name(*args), looked up on the object at call time (subclasses and patches win).
template <class... A>
Ref call_method(Borrowed obj, Borrowed name, const A&... args) {
  no_error_pending("pyrt::call_method");
  PyObject* arr[] = {obj.p, ptr(args)..., name.p};
  check_args(arr, 2 + sizeof...(A));
  return check(PyObject_VectorcallMethod(name, arr, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}
// callable(*args, **kw) with keyword names given as a tuple of str (kwnames) and their values
// last in `args` (vectorcall convention).
Ref call_kw(Borrowed callable, std::initializer_list<PyObject*> args, PyObject* kwnames);
// callable(*tuple, **dict)
inline Ref call_args(Borrowed callable, Borrowed args_tuple, PyObject* kwargs = nullptr) {
  no_error_pending("pyrt::call_args");
  PyObject* arr[] = {callable.p, args_tuple.p};
  check_args(arr, 2);
  return check(PyObject_Call(callable, args_tuple, kwargs));
}

// Held across a call that may take the GIL back (a system call's end, any call into Python): at
// exit the interpreter ends a thread that waits for the GIL there with a forced unwind, and the
// sanitizer build must clear the stack's redzones before the first clean-up code that unwind runs
// (see forced_unwind_passes), which may be in a frame that holds no Ref. Elsewhere it is empty.
struct ForcedUnwindWatch {
#if defined(__SANITIZE_ADDRESS__)
  bool returned = false;
  void done() noexcept { returned = true; }
  // a C++ exception counts itself; a forced unwind does not
  ~ForcedUnwindWatch() {
    if (!returned && std::uncaught_exceptions() == 0) forced_unwind_passes();
  }
#else
  void done() noexcept {}
#endif
};

// Takes the GIL back after a `PyEval_SaveThread`.
inline void restore_thread(PyThreadState* ts) {
  ForcedUnwindWatch watch;
  PyEval_RestoreThread(ts);
  watch.done();
}

// Runs `f` (pure C++ work or a system call: no Python object may be touched) with the GIL
// released, and takes it back before returning or rethrowing.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  using R = decltype(f());
  std::exception_ptr failure;
  PyThreadState* ts = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    try {
      f();
    }
    catch (...) {
      PYRT_RETHROW_FORCED_UNWIND
      failure = std::current_exception();
    }
    restore_thread(ts);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> r;
    try {
      r.emplace(f());
    }
    catch (...) {
      PYRT_RETHROW_FORCED_UNWIND
      failure = std::current_exception();
    }
    restore_thread(ts);
    if (failure) std::rethrow_exception(failure);
    return std::move(*r);
  }
}

// A value made once under the GIL and kept for the process. Unlike a function-local static, whose
// guard would be held while `make` runs Python code and gives up the GIL (a deadlock), two threads
// may both make it: the first to publish wins. Use it for constants only (imported types, built
// tuples); names that Python code may rebind are read at every use.
class Cache {
 public:
  template <class F>
  PyObject* get(F&& make) {
    if (v_) return v_;
    Ref r = make();
    if (!v_) v_ = r.release();
    return v_;
  }

 private:
  PyObject* v_ = nullptr;
};

// Import a module by absolute name (level 0), with `globals` as the importing namespace.
Ref import(const char* name, PyObject* globals = nullptr);
// `from <module> import <name>`: raises ImportError "cannot import name ..." like the interpreter.
Ref import_from(const char* module, const char* name, PyObject* globals = nullptr);

// ---------------------------------------------------------------------------------------------
// Functions and argument binding

struct FunctionObject;

// The bound arguments of one call. v[i] is the value of parameter i (borrowed; self is v[0] for
// methods). varargs/varkw are the *args tuple and **kwargs dict (empty ones when the signature has
// them and nothing was passed; nullptr when the signature has none).
struct Args {
  FunctionObject* fn;
  PyObject* const* v;        // bound parameters, borrowed
  size_t n;                  // number of named parameters
  PyObject* const* extra;    // surplus positional arguments (the *args part), borrowed
  size_t nextra;
  PyObject* varkw;           // **kwargs dict (borrowed), or nullptr when the signature has none
  PyObject* operator[](size_t i) const { return v[i]; }
  PyObject* self() const { return v[0]; }
  // The *args tuple, made on first use (no allocation for bodies that never ask).
  PyObject* varargs();
  Ref varargs_cache{};  // filled by varargs()
};

// A body returns a new reference; an empty Ref means None. It throws Error when a Python error is
// set (other C++ exceptions become SystemError/MemoryError at the boundary).
using Body = Ref (*)(Args&);

struct Signature {
  std::string name;                 // the function's name as written in the text
  std::vector<PyObject*> names;     // interned parameter names (owned)
  std::vector<PyObject*> defaults;  // per parameter: default object (owned) or nullptr
  size_t nrequired = 0;             // parameters without default (leading)
  size_t nposonly = 0;              // leading positional-only parameters (before "/")
  PyObject* varargs_name = nullptr; // owned, or nullptr
  PyObject* varkw_name = nullptr;   // owned, or nullptr
  std::string params_text;          // "(self, a, b=None)" as written
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Body body;
  Signature* sig;
  PyObject* name;       // str
  PyObject* qualname;   // str
  PyObject* module;     // str or None
  PyObject* doc;        // str or None
  PyObject* dict;       // __dict__ (lazy)
  PyObject* signature;  // cached inspect.Signature (lazy)
  void* data;           // free slot for the body's own use (not owned)
  PyObject* owner;      // the class whose body defined it (owned; set when the class is built),
                        // e.g. for super(owner, self); nullptr for module functions
  PyTypeObject* self_type;  // set for methods and property accessors of a native-layout class:
                            // `self` must be an instance (borrowed from `owner`)
  PyObject* weakrefs;       // weak reference list
};

// The function type of the running module (made by Module init). Exact-type check helper.
PyTypeObject* function_type();
bool is_function(PyObject* o);

// eval(text, globals, locals) for an expression: constants, names, attributes, calls, tuples, lists
// and dicts are read without the compiler; anything else is compiled.
Ref eval_text(std::string_view text, PyObject* globals, PyObject* locals = nullptr);

// Make a function from its signature text. Defaults are evaluated with eval(expr, globals, locals).
// qualname_prefix: "Class." for methods, "" for module functions.
Ref make_function(const char* sigtext, Body body, PyObject* globals, PyObject* locals,
                  const char* qualname_prefix, PyObject* module_name, const char* doc);

// ---------------------------------------------------------------------------------------------
// Modules

class Module {
 public:
  Module(PyObject* module, const char* fullname);
  PyObject* obj() const { return module_; }
  PyObject* dict() const { return dict_; }
  PyObject* name() const { return name_; }  // the full dotted name, as a str
  // Bind name = value in the module namespace.
  void add(const char* name, Borrowed value);
  // Module global lookup, owned (Python code may rebind the name during any later call); raises
  // NameError when missing.
  Ref global(const char* name) const;
  Ref global(Borrowed name) const;
  // `import X` / `from X import Y` binding the name in the module.
  void import_module(const char* name, const char* bind_as = nullptr);
  void import_name(const char* module, const char* name);
  // A module function from its signature text, bound under its name.
  void def(const char* sigtext, Body body, const char* doc = nullptr);

 private:
  PyObject* module_;
  PyObject* dict_;
  PyObject* name_;
};

// One module per process: the PEP 489 definition with create and exec steps.
//   exec_body(Module&) runs the module body; it throws Error on failure. The Module it gets lives
//   as long as the process.
struct ModuleSpec {
  const char* short_name;   // "Marrowby"
  const char* full_name;    // "orvelle.base.Marrowby"
  const char* doc;
  const char* source_file;  // file name shown in the traceback entry of a failed import
  void (*exec_body)(Module&);
  // Process-wide records kept by the module implementation (set by pyrt).
  PyObject* executed = nullptr;
  Module* module = nullptr;  // the Module given to exec_body (kept for the life of the process)
  int64_t interp_id = -1;
  int line = 0;
};
// Returns the module definition for PyInit_<name> (PyModuleDef_Init of it).
PyObject* module_init(PyModuleDef* def, ModuleSpec* spec);
// Call from within exec_body to mark the "line" of the current statement for the traceback entry.
void set_statement_line(int line);
#define PYRT_STATEMENT() ::pyrt::set_statement_line(__LINE__)

// ---------------------------------------------------------------------------------------------
// Classes

struct NativeLayout {
  int basicsize = 0;          // sizeof your struct (must start with PyObject_HEAD)
  Py_ssize_t dictoffset = 0;  // offsetof the PyObject* __dict__ field of your struct, 0 for none
  PyType_Slot* slots = nullptr;  // extra slots (tp_new, tp_dealloc, tp_traverse, ...), 0-terminated
  unsigned int flags = 0;        // extra flags (GC is added when tp_traverse is given)
  Py_ssize_t weaklistoffset = 0; // offsetof the PyObject* weak reference list, 0 for none (the
                                 // type's tp_dealloc then calls PyObject_ClearWeakRefs)
};

class ClassBuilder {
 public:
  // bases: a tuple (or nullptr for a class statement without bases). qualname_prefix: "Outer." for
  // nested classes. metaclass: as `metaclass=` of a class statement; nullptr for none (then, as
  // for a given class, the most derived metaclass of it and the bases' is used).
  ClassBuilder(Module& m, const char* name, PyObject* bases = nullptr, const char* doc = nullptr,
               const char* qualname_prefix = "", PyObject* metaclass = nullptr);
  ClassBuilder(Module& m, const char* name, const Ref& bases, const char* doc = nullptr,
               const char* qualname_prefix = "", PyObject* metaclass = nullptr)
      : ClassBuilder(m, name, bases.get(), doc, qualname_prefix, metaclass) {}
  // A class attribute (set in body order).
  ClassBuilder& attr(const char* name, Borrowed value);
  // A method from its signature text ("name(self, ...)").
  ClassBuilder& def(const char* sigtext, Body body, const char* doc = nullptr);
  ClassBuilder& staticdef(const char* sigtext, Body body, const char* doc = nullptr);
  ClassBuilder& classdef(const char* sigtext, Body body, const char* doc = nullptr);
  // A property: getter "name(self)", optional setter "name(self, value)".
  ClassBuilder& prop(const char* name, Body getter, Body setter = nullptr, const char* doc = nullptr);
  // Native layout: the class gets C++ fields (see NativeLayout); only for classes whose bases add
  // no layout of their own.
  ClassBuilder& native(const NativeLayout& layout);
  // The namespace being filled (for defaults that read earlier names of the body).
  PyObject* ns() const { return ns_; }
  std::string qualname() const { return qualname_; }
  // Creates the class. Does not bind it anywhere.
  Ref build();
  // Creates the class and binds it in the module under its name.
  Ref build_into_module();

 private:
  void bind_owner(PyObject* cls);
  // A function of this class's body, kept for `owner` (and for the `self` check when it takes one).
  Ref member(const char* sigtext, Body body, const char* doc, bool takes_self);
  Module& m_;
  std::string name_;
  std::string qualname_;
  Ref bases_;
  Ref meta_;
  Ref ns_;
  const char* doc_;
  bool native_ = false;
  NativeLayout layout_;
  std::vector<Ref> descriptors_;  // fast method descriptors, bound to the class once it exists
  std::vector<Ref> functions_;    // every function made by this builder (gets `owner`)
  std::vector<Ref> self_checked_; // methods and property accessors (check `self` when native)
};

// Lock guard over a threading.Lock (or any object with acquire()/release()). Its release is
// skipped on a thread that the interpreter ends at exit.
class LockGuard {
 public:
  explicit LockGuard(Borrowed lock);
  // Not noexcept: the release calls into Python, and a thread ended at exit unwinds through it.
  ~LockGuard() noexcept(false);
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Ref lock_;
};

// Catch-all for method boundaries: translate the C++ exception being handled into a Python error.
// Call it inside `catch (...)`, after PYRT_RETHROW_FORCED_UNWIND.
void translate_exception() noexcept;

}  // namespace pyrt
