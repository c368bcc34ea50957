// Logger (levelled console logger) and ErrorHandler (errors as exceptions or as last-error state).
//
// Logger state lives in the instance __dict__ under its documented names, because hosts, the
// error handler and the drivers read and set `_logLevel` (and friends) directly. Every line reads
// that state afresh.
//
// The level operations are the hot path: drivers call `debug`/`debugSendRecv` for every telegram
// and timer tick, nearly always on a logger whose level drops them. They are defined to call
// `self.log(...)`, so an override of `log` (in a subclass, on the class, or on the instance) gets
// every message. When `log` resolves to our own function we skip that call and test the level in
// place: no allocation, no formatting, no clock read.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "marrowby/common.hpp"
#include "marrowby/hotpath.hpp"
#include "marrowby/steps.hpp"

namespace marrowby {
namespace {

using pyrt::Args;
using pyrt::Ref;

// Process-lifetime objects, made once by add_logger (never released).
PyObject* g_log_fn = nullptr;         // Logger.log as made here
PyObject* g_datetime_mod = nullptr;   // the `datetime` module the module body imported
PyObject* g_mode_codes = nullptr;     // {"raise": 1, "lastError": 2}
PyObject* g_mode_names = nullptr;     // {1: "raise", 2: "lastError"}
PyObject* g_empty = nullptr;          // ""
PyObject* g_pct_s = nullptr;          // "%s"
PyObject* g_fmt_04X = nullptr;        // "04X"
PyObject* g_hms = nullptr;            // "%H:%M:%S"

struct LevelOp {
  const char* sig;
  int level;
  const char* head;
};

constexpr LevelOp kOps[] = {
    {"deprecated(self, msg, *args)", 0, "DEPRECATED: "},
    {"error(self, msg, *args)", 1, "ERROR: "},
    {"warning(self, msg, *args)", 2, "WARNING: "},
    {"info(self, msg, *args)", 3, "INFO: "},
    {"rw(self, msg, *args)", 4, "R/W: "},
    {"rwr(self, msg, *args)", 5, "R/W Result: "},
    {"rwd(self, msg, *args)", 6, "R/W Data: "},
    {"debug(self, msg, *args)", 9, "DEBUG: "},
    {"debugExecute(self, methodCall, *args)", 9, "DEBUG: calling "},
    {"debugPeriodic(self, msg, *args)", 10, "DEBUG: "},
    {"debugSendRecv(self, msg, *args)", 11, "DEBUG: "},
};
constexpr size_t kNumOps = sizeof(kOps) / sizeof(kOps[0]);
PyObject* g_heads[kNumOps];

// ---------------------------------------------------------------------------------------------
// Logger

// Whether self.log is our own log: found on the type as the function made here, with the
// ordinary attribute lookup, and not shadowed by an instance attribute. -1 on error.
int log_is_own(PyObject* self, PyObject** dict_out) {
  PyTypeObject* tp = Py_TYPE(self);
  *dict_out = nullptr;
  if (tp->tp_getattro != PyObject_GenericGetAttr) return 0;
  if (pyrt::compat::type_lookup(tp, PYRT_ID(log)) != g_log_fn) return 0;
  PyObject* dict = pyrt::compat::instance_dict(self);
  if (!dict) return PyErr_Occurred() ? -1 : 1;
  // Borrowed from here on: the instance keeps its dict.
  Py_DECREF(dict);
  PyObject* v = PyDict_GetItemWithError(dict, PYRT_ID(log));
  if (v) return 0;
  if (PyErr_Occurred()) return -1;
  *dict_out = dict;
  return 1;
}

// `self._logLevel < level` is false: the line is printed. Shared with the driver module's hot path;
// allocates nothing for int levels.
bool level_enabled(PyObject* self, long level) {
  int r = hot::log_enabled(self, level);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

[[noreturn]] void concat_error(PyObject* o) {
  pyrt::raise(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
              pyrt::type_name(o));
}

// "[" + stamp + prefix + "] " + head + text + "\n" in one allocation.
Ref build_line(PyObject* stamp, PyObject* prefix, PyObject* head, PyObject* text) {
  PyObject* parts[] = {stamp, prefix, head, text};
  Py_ssize_t len = 4;  // "[", "] ", "\n"
  Py_UCS4 maxchar = 127;
  for (PyObject* p : parts) {
    if (!PyUnicode_Check(p)) concat_error(p);
    len += PyUnicode_GET_LENGTH(p);
    Py_UCS4 mc = PyUnicode_MAX_CHAR_VALUE(p);
    if (mc > maxchar) maxchar = mc;
  }
  Ref line = pyrt::check(PyUnicode_New(len, maxchar));
  int kind = PyUnicode_KIND(line.get());
  void* data = PyUnicode_DATA(line.get());
  Py_ssize_t pos = 0;
  auto put = [&](Py_UCS4 c) { PyUnicode_WRITE(kind, data, pos++, c); };
  auto copy = [&](PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n && PyUnicode_CopyCharacters(line, pos, s, 0, n) < 0) throw pyrt::Error();
    pos += n;
  };
  put('[');
  copy(stamp);
  copy(prefix);
  put(']');
  put(' ');
  copy(head);
  copy(text);
  put('\n');
  return line;
}

// One write of the whole line on the current sys.stdout; nothing when there is none.
void write_line(PyObject* line) {
  PyObject* out = PySys_GetObject("stdout");  // borrowed; no error when missing
  if (!out || out == Py_None) return;
  Ref keep = Ref::borrow(out);  // write() may replace sys.stdout
  pyrt::call_method(out, PYRT_ID(write), line);
}

// Local time of day from the module's `datetime` (replaceable, e.g. by tests) or, when it is the
// real module, straight from the system clock (what datetime.now() reads).
struct Now {
  long hour, minute, second, micro;
  Ref obj;  // the datetime object when it came from datetime.now()
};

long long_attr(PyObject* o, PyObject* name) {
  Ref v = pyrt::getattr(o, name);
  long x = PyLong_AsLong(v);
  if (x == -1 && PyErr_Occurred()) throw pyrt::Error();
  return x;
}

Ref datetime_now(PyObject* dtmod) {
  Ref cls = pyrt::getattr(dtmod, PYRT_ID(datetime));
  return pyrt::call_method(cls, PYRT_ID(now));
}

Now read_clock() {
  Ref dtmod = pyrt::dict_get(g_module->dict(), PYRT_ID(datetime));
  if (!dtmod) pyrt::raise(PyExc_NameError, "name 'datetime' is not defined");
  Now n;
  if (dtmod.get() == g_datetime_mod) {
    struct timespec ts;
    struct tm tm;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    if (!localtime_r(&secs, &tm)) pyrt::raise(PyExc_OSError, "cannot read the local time");
    n.hour = tm.tm_hour;
    n.minute = tm.tm_min;
    n.second = tm.tm_sec;
    n.micro = ts.tv_nsec / 1000;
    return n;
  }
  n.obj = datetime_now(dtmod);
  n.hour = long_attr(n.obj, PYRT_ID(hour));
  n.minute = long_attr(n.obj, PYRT_ID(minute));
  n.second = long_attr(n.obj, PYRT_ID(second));
  n.micro = long_attr(n.obj, PYRT_ID(microsecond));
  return n;
}

// The decimal count N of the format this logger makes ("%.2d:%.2d:%.2d.%.Nd"), or -1.
int standard_decimals(PyObject* fmt) {
  static const char prefix[] = "%.2d:%.2d:%.2d.%.";
  constexpr size_t plen = sizeof(prefix) - 1;
  if (!PyUnicode_CheckExact(fmt) || !PyUnicode_IS_ASCII(fmt)) return -1;
  Py_ssize_t len = PyUnicode_GET_LENGTH(fmt);
  const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(fmt));
  if (len < static_cast<Py_ssize_t>(plen) + 2 || len > static_cast<Py_ssize_t>(plen) + 3) return -1;
  if (std::memcmp(s, prefix, plen) != 0 || s[len - 1] != 'd') return -1;
  int n = 0;
  for (Py_ssize_t i = plen; i < len - 1; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

Ref make_stamp(PyObject* self) {
  Ref print_date = pyrt::getattr(self, PYRT_ID(_printDate));
  if (!pyrt::truthy(print_date)) return Ref::borrow(g_empty);
  Ref decimals = pyrt::getattr(self, PYRT_ID(_printSecDecimals));
  bool with_decimals = pyrt::truthy(decimals);
  Ref fmt = pyrt::getattr(self, PYRT_ID(_dateformat));
  Now now = read_clock();
  char buf[160];
  if (!with_decimals) {
    if (PyUnicode_CheckExact(fmt) && PyUnicode_Compare(fmt, g_hms) == 0) {
      int n = std::snprintf(buf, sizeof buf, "%.2ld:%.2ld:%.2ld", now.hour, now.minute, now.second);
      return pyrt::check(PyUnicode_FromStringAndSize(buf, n));
    }
    if (PyErr_Occurred()) throw pyrt::Error();
    if (!now.obj) now.obj = datetime_now(g_datetime_mod);
    return pyrt::call_method(now.obj, PYRT_ID(strftime), fmt.get());
  }
  // The fraction: int(microsecond / _decimalsscale), i.e. divided as reals and cut toward zero.
  Ref scale = pyrt::getattr(self, PYRT_ID(_decimalsscale));
  bool have_frac = false;
  long long frac = 0;
  double divisor = 0.0;
  bool plain = false;
  if (PyLong_CheckExact(scale)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(scale, &overflow);
    if (!overflow && v != 0 && v <= (1LL << 53) && v >= -(1LL << 53)) {
      divisor = static_cast<double>(v);
      plain = true;
    }
  } else if (PyFloat_CheckExact(scale.get()) && PyFloat_AS_DOUBLE(scale.get()) != 0.0) {
    divisor = PyFloat_AS_DOUBLE(scale.get());
    plain = true;
  }
  if (plain) {
    double q = static_cast<double>(now.micro) / divisor;
    if (q < 9.0e18 && q > -9.0e18) {
      frac = static_cast<long long>(q);  // truncates toward zero
      have_frac = true;
    }
  }
  int n_dec = standard_decimals(fmt);
  if (have_frac && n_dec >= 0 && n_dec <= 100) {
    int n = std::snprintf(buf, sizeof buf, "%.2ld:%.2ld:%.2ld.%.*lld", now.hour, now.minute,
                          now.second, n_dec, frac);
    if (n > 0 && n < static_cast<int>(sizeof buf))
      return pyrt::check(PyUnicode_FromStringAndSize(buf, n));
  }
  // Anything else: Python's own arithmetic and % formatting.
  Ref frac_obj;
  if (have_frac) {
    frac_obj = pyrt::check(PyLong_FromLongLong(frac));
  } else {
    Ref micro = pyrt::check(PyLong_FromLong(now.micro));
    Ref q = pyrt::check(PyNumber_TrueDivide(micro, scale));
    frac_obj = pyrt::check(PyNumber_Long(q));
  }
  Ref h = pyrt::integer(now.hour), mi = pyrt::integer(now.minute), s = pyrt::integer(now.second);
  Ref values = pyrt::tuple(h.get(), mi.get(), s.get(), frac_obj.get());
  return pyrt::check(PyNumber_Remainder(fmt, values));
}

// The printing half of log(): stamp, message, line, write.
void emit(PyObject* self, PyObject* head, PyObject* msg, PyObject* const* extra, size_t nextra) {
  Ref stamp = make_stamp(self);
  Ref args = pyrt::check(PyTuple_New(static_cast<Py_ssize_t>(nextra)));
  for (size_t i = 0; i < nextra; ++i) PyTuple_SET_ITEM(args.get(), i, Py_NewRef(extra[i]));
  Ref text = pyrt::check(PyNumber_Remainder(msg, args));
  Ref prefix = pyrt::getattr(self, PYRT_ID(_prefix));
  Ref line = build_line(stamp, prefix, head, text);
  write_line(line);
}

// log(self, level, head, msg, *args)
Ref Logger_log(Args& a) {
  PyObject* self = a.self();
  PyObject* level = a[1];
  // `self._logLevel < level`, compared as Python compares
  Ref lv = pyrt::getattr(self, PYRT_ID(_logLevel));
  int lt = PyObject_RichCompareBool(lv, level, Py_LT);
  if (lt < 0) throw pyrt::Error();
  if (lt) return {};
  emit(self, a[2], a[3], a.extra, a.nextra);
  return {};
}

// What a logger type answers for `log` and `_logLevel`, kept while its version tag holds (any change
// of the type, a base or the method resolution order gives it a new tag).
struct TypeMemo {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  bool own_log = false;        // `log` on the type is the function made here
  bool level_on_type = false;  // the type holds something under `_logLevel` (a property, a default)
};
TypeMemo g_type_memo;

const TypeMemo& type_memo(PyTypeObject* tp) {
  TypeMemo& m = g_type_memo;
  const unsigned int tag = pyrt::compat::type_version(tp);
  if (m.type == tp && tag != 0 && m.tag == tag) return m;
  const bool own = pyrt::compat::type_lookup(tp, PYRT_ID(log)) == g_log_fn;
  const bool on_type = pyrt::compat::type_lookup(tp, PYRT_ID(_logLevel)) != nullptr;
  const unsigned int now = pyrt::compat::type_version(tp);
  m = TypeMemo{now ? tp : nullptr, now, own, on_type};
  return m;
}

// The common case of a level operation, decided with one read of the instance dict: our own `log`,
// not shadowed on the instance, and an int `_logLevel` in the instance dict. 1: printed, 0: dropped,
// -1: anything else (the general road decides).
int quick_level(PyObject* self, long level) {
  PyTypeObject* tp = Py_TYPE(self);
  if (tp->tp_getattro != PyObject_GenericGetAttr) return -1;
  const TypeMemo& m = type_memo(tp);
  if (!m.own_log || m.level_on_type) return -1;
  PyObject* dict = pyrt::compat::instance_dict(self);
  if (!dict) {
    if (PyErr_Occurred()) throw pyrt::Error();
    return -1;
  }
  Py_DECREF(dict);  // the instance keeps it
  if (PyDict_GetItemWithError(dict, PYRT_ID(log))) return -1;
  if (PyErr_Occurred()) throw pyrt::Error();
  PyObject* lv = PyDict_GetItemWithError(dict, PYRT_ID(_logLevel));
  if (!lv) {
    if (PyErr_Occurred()) throw pyrt::Error();
    return -1;
  }
  if (!PyLong_CheckExact(lv)) return -1;
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(lv, &overflow);
  if (overflow) return overflow > 0;
  return x < level ? 0 : 1;
}

Ref level_call(Args& a, size_t op) {
  PyObject* self = a.self();
  const int quick = quick_level(self, kOps[op].level);
  if (quick == 0) return {};
  if (quick == 1) {
    emit(self, g_heads[op], a[1], a.extra, a.nextra);
    return {};
  }
  PyObject* dict = nullptr;
  int own = log_is_own(self, &dict);
  if (own < 0) throw pyrt::Error();
  if (own) {
    if (level_enabled(self, kOps[op].level)) emit(self, g_heads[op], a[1], a.extra, a.nextra);
    return {};
  }
  // self.log(level, head, msg, *args), whatever `log` is now
  PyObject* small[16];
  std::vector<PyObject*> big;
  size_t n = 4 + a.nextra;
  PyObject** arr = small;
  if (n > 16) {
    big.resize(n);
    arr = big.data();
  }
  Ref level = pyrt::integer(kOps[op].level);
  arr[0] = self;
  arr[1] = level;
  arr[2] = g_heads[op];
  arr[3] = a[1];
  for (size_t i = 0; i < a.nextra; ++i) arr[4 + i] = a.extra[i];
  pyrt::check(PyObject_VectorcallMethod(PYRT_ID(log), arr, n, nullptr));
  return {};
}

template <size_t Op>
Ref Logger_level(Args& a) {
  return level_call(a, Op);
}

template <size_t... I>
void def_level_ops(pyrt::ClassBuilder& cls, std::index_sequence<I...>) {
  (cls.def(kOps[I].sig, &Logger_level<I>), ...);
}

// __init__(self, logLevel, prefix='')
Ref Logger_init(Args& a) {
  PyObject* self = a.self();
  pyrt::setattr(self, PYRT_ID(_logLevel), a[1]);
  pyrt::setattr(self, PYRT_ID(_printDate), Py_True);
  pyrt::setattr(self, PYRT_ID(_prefix), a[2]);
  Ref one = pyrt::integer(1);
  pyrt::call_method(self, PYRT_ID(setSecondsDecimals), one.get());
  return {};
}

// setPrefix(self, label): one blank, then the label
Ref Logger_setPrefix(Args& a) {
  Ref blank = pyrt::str(" ");
  Ref prefix = pyrt::check(PyNumber_Add(blank, a[1]));
  pyrt::setattr(a.self(), PYRT_ID(_prefix), prefix);
  return {};
}

// setSecondsDecimals(self, decimals)
Ref Logger_setSecondsDecimals(Args& a) {
  PyObject* self = a.self();
  PyObject* decimals = a[1];
  // Any false value (0, None) means whole seconds. Otherwise the count is a whole number; a
  // negative one would make every line's format invalid.
  bool with_decimals = pyrt::truthy(decimals);
  Ref count;
  if (with_decimals) {
    count = pyrt::check(PyNumber_Index(decimals));
    Ref zero = pyrt::integer(0);
    int neg = PyObject_RichCompareBool(count, zero, Py_LT);
    if (neg < 0) throw pyrt::Error();
    if (neg)
      pyrt::raise(PyExc_ValueError, "number of seconds decimals must not be negative: %S",
                  count.get());
  }
  pyrt::setattr(self, PYRT_ID(_printSecDecimals), decimals);
  if (with_decimals) {
    Ref fmt = pyrt::check(PyUnicode_FromFormat("%%.2d:%%.2d:%%.2d.%%.%Sd", count.get()));
    Ref ten = pyrt::integer(10);
    Ref six = pyrt::integer(6);
    Ref exp = pyrt::check(PyNumber_Subtract(six, count));
    Ref scale = pyrt::check(PyNumber_Power(ten, exp, Py_None));
    pyrt::setattr(self, PYRT_ID(_dateformat), fmt);
    pyrt::setattr(self, PYRT_ID(_decimalsscale), scale);
  } else {
    pyrt::setattr(self, PYRT_ID(_dateformat), g_hms);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// ErrorHandler

// The current Python error as an exception object (with its traceback); clears it.
Ref take_error() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  return Ref::steal(v);
}

void hand_over(PyObject* self, PyObject* error) {
  pyrt::call_method(self, PYRT_ID(handleError), error);
}

Ref new_exception(PyObject* text) { return pyrt::call(PyExc_Exception, text); }

// __init__(self, mode='raise', logger=Logger(0))
Ref ErrorHandler_init(Args& a) {
  PyObject* self = a.self();
  Ref one = pyrt::integer(1);
  Ref hundred = pyrt::integer(100);
  pyrt::setattr(self, PYRT_ID(_mode), one);
  pyrt::setattr(self, PYRT_ID(maxStackLength), hundred);
  pyrt::setattr(self, PYRT_ID(_logger), a[2]);
  Ref stack = pyrt::list();
  pyrt::setattr(self, PYRT_ID(_errorStack), stack);
  pyrt::setattr(self, PYRT_ID(mode), a[1]);
  Ref zero = pyrt::integer(0);
  pyrt::setattr(self, PYRT_ID(_lastErrorCode), zero);
  pyrt::setattr(self, PYRT_ID(_lastError), g_empty);
  pyrt::call_method(self, PYRT_ID(clearLastError));
  return {};
}

Ref ErrorHandler_mode_get(Args& a) {
  Ref code = pyrt::getattr(a.self(), PYRT_ID(_mode));
  Ref name = pyrt::dict_get(g_mode_names, code);
  return name ? Ref::borrow(name) : Ref();
}

Ref ErrorHandler_mode_set(Args& a) {
  PyObject* self = a.self();
  PyObject* value = a[1];
  Ref error;
  try {
    Ref code = pyrt::dict_get(g_mode_codes, value);
    if (code) {
      pyrt::setattr(self, PYRT_ID(_mode), code);
      return {};
    }
    Ref text = pyrt::check(PyUnicode_FromFormat("invalid mode: %S", value));
    error = new_exception(text);
  } catch (pyrt::Error&) {
    error = take_error();
  }
  hand_over(self, error);
  return {};
}

Ref ErrorHandler_logLevel_get(Args& a) {
  Ref logger = pyrt::getattr(a.self(), PYRT_ID(_logger));
  return pyrt::getattr(logger, PYRT_ID(_logLevel));
}

Ref ErrorHandler_logLevel_set(Args& a) {
  PyObject* self = a.self();
  PyObject* value = a[1];
  Ref error;
  if (PyLong_Check(value)) {
    try {
      Ref logger = pyrt::getattr(self, PYRT_ID(_logger));
      pyrt::setattr(logger, PYRT_ID(_logLevel), value);
      return {};
    } catch (pyrt::Error&) {
      error = take_error();
    }
  } else {
    Ref text = pyrt::str("logLevel must be integer");
    error = new_exception(text);
  }
  hand_over(self, error);
  return {};
}

// The text and last error of an error object (see handleError).
Ref error_text(PyObject* self, PyObject* error) {
  Ref message = pyrt::getattr_opt(error, PYRT_ID(message));
  if (message) {
    pyrt::setattr(self, PYRT_ID(_lastError), message);
    Ref code = pyrt::getattr_opt(error, PYRT_ID(code));
    if (code) {
      Ref minus1 = pyrt::integer(-1);
      int ne = PyObject_RichCompareBool(code, minus1, Py_NE);
      if (ne < 0) throw pyrt::Error();
      if (ne) {
        pyrt::setattr(self, PYRT_ID(_lastErrorCode), code);
        return pyrt::check(PyUnicode_FromFormat("%S (error code %S)", message.get(), code.get()));
      }
    }
    return message;
  }
  Ref args = pyrt::getattr_opt(error, PYRT_ID(args));
  if (!args) {
    Ref text = pyrt::str("DANGEROUS");
    pyrt::setattr(self, PYRT_ID(_lastError), text);
    return text;
  }
  Py_ssize_t n = PyObject_Size(args);
  if (n < 0) throw pyrt::Error();
  if (n == 2) {
    Ref first = pyrt::check(PySequence_GetItem(args, 0));
    Ref second = pyrt::check(PySequence_GetItem(args, 1));
    pyrt::setattr(self, PYRT_ID(_lastError), second);
    if (PyTuple_Check(second.get()) && PyTuple_GET_SIZE(second.get()) == 4) {
      // the position form of a syntax error: message, file, line, column, source line
      static PyObject* const fmt =
          pyrt::intern("%s: File \"%s\", line %s, col %s: %s");
      Ref values = pyrt::tuple(first.get(), PyTuple_GET_ITEM(second.get(), 0),
                               PyTuple_GET_ITEM(second.get(), 1), PyTuple_GET_ITEM(second.get(), 2),
                               PyTuple_GET_ITEM(second.get(), 3));
      return pyrt::check(PyUnicode_Format(fmt, values));
    }
    // the form of an operating-system error: text, then the number in parentheses
    return pyrt::check(PyUnicode_FromFormat("%S (%S)", second.get(), first.get()));
  }
  // every element's text followed by one blank, trailing white space removed
  Ref parts = pyrt::list();
  Ref it = pyrt::check(PyObject_GetIter(args));
  while (PyObject* item = PyIter_Next(it)) {
    Ref keep = Ref::steal(item);
    Ref s = pyrt::to_str(item);
    pyrt::append(parts, s);
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  Ref blank = pyrt::str(" ");
  Ref joined = pyrt::check(PyUnicode_Join(blank, parts));
  Ref text = pyrt::call_method(joined, PYRT_ID(rstrip));
  pyrt::setattr(self, PYRT_ID(_lastError), text);
  return text;
}

// handleError(self, error, mode=None)
Ref ErrorHandler_handleError(Args& a) {
  PyObject* self = a.self();
  PyObject* error = a[1];
  Ref minus1 = pyrt::integer(-1);
  pyrt::setattr(self, PYRT_ID(_lastErrorCode), minus1);
  Ref mode = a[2] == Py_None ? pyrt::getattr(self, PYRT_ID(_mode)) : Ref::borrow(a[2]);
  Ref text = error_text(self, error);
  // The text is an argument, never the format: a percent sign in it prints as it is.
  Ref logger = pyrt::getattr(self, PYRT_ID(_logger));
  pyrt::call_method(logger, PYRT_ID(error), g_pct_s, text.get());
  Ref stack = pyrt::getattr(self, PYRT_ID(_errorStack));
  pyrt::call_method(stack, PYRT_ID(append), text.get());
  Py_ssize_t len = PyObject_Size(stack);
  if (len < 0) throw pyrt::Error();
  Ref max_len = pyrt::getattr(self, PYRT_ID(maxStackLength));
  Ref len_obj = pyrt::integer(len);
  int over = PyObject_RichCompareBool(len_obj, max_len, Py_GT);
  if (over < 0) throw pyrt::Error();
  if (over) {
    Ref zero = pyrt::integer(0);
    pyrt::call_method(stack, PYRT_ID(pop), zero.get());
  }
  Ref one = pyrt::integer(1);
  if (pyrt::equal(mode, one)) pyrt::raise_object(error);
  return {};
}

Ref ErrorHandler_clearLastError(Args& a) {
  Ref zero = pyrt::integer(0);
  pyrt::setattr(a.self(), PYRT_ID(_lastErrorCode), zero);
  pyrt::setattr(a.self(), PYRT_ID(_lastError), g_empty);
  return {};
}

Ref ErrorHandler_getErrorList(Args& a) { return pyrt::getattr(a.self(), PYRT_ID(_errorStack)); }
Ref ErrorHandler_getLastError(Args& a) { return pyrt::getattr(a.self(), PYRT_ID(_lastError)); }
Ref ErrorHandler_getLastErrorCode(Args& a) {
  return pyrt::getattr(a.self(), PYRT_ID(_lastErrorCode));
}

// getErrorMsg(errCode), static
Ref ErrorHandler_getErrorMsg(Args& a) {
  Ref hex = pyrt::check(PyObject_Format(a[0], g_fmt_04X));
  return pyrt::check(PyUnicode_FromFormat("IO-Link error code 0x%U", hex.get()));
}

void make_constants() {
  if (g_empty) return;
  g_empty = pyrt::intern("");
  g_pct_s = pyrt::intern("%s");
  g_fmt_04X = pyrt::intern("04X");
  g_hms = pyrt::intern("%H:%M:%S");
  for (size_t i = 0; i < kNumOps; ++i) g_heads[i] = pyrt::intern(kOps[i].head);
  Ref codes = pyrt::dict();
  Ref names = pyrt::dict();
  Ref one = pyrt::integer(1), two = pyrt::integer(2);
  Ref raise = pyrt::str("raise"), last = pyrt::str("lastError");
  pyrt::setitem(codes, raise, one);
  pyrt::setitem(codes, last, two);
  pyrt::setitem(names, one, raise);
  pyrt::setitem(names, two, last);
  g_mode_codes = codes.release();
  g_mode_names = names.release();
}

}  // namespace

void add_logger(pyrt::Module& m) {
  make_constants();
  // Made once per process: the module body runs once.
  Py_XSETREF(g_datetime_mod, m.global("datetime").release());

  Ref object_base = pyrt::tuple(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  {
    pyrt::ClassBuilder cls(m, "Logger", object_base);
    cls.def("__init__(self, logLevel, prefix='')", Logger_init);
    cls.def("setPrefix(self, label)", Logger_setPrefix);
    cls.def("setSecondsDecimals(self, decimals)", Logger_setSecondsDecimals);
    def_level_ops(cls, std::make_index_sequence<kNumOps>{});
    cls.def("log(self, level, head, msg, *args)", Logger_log);
    Ref log_fn = pyrt::dict_get(cls.ns(), PYRT_ID(log));
    Py_XSETREF(g_log_fn, Py_XNewRef(log_fn));
    cls.build_into_module();
  }
  {
    // The constructor's default logger is made here, once: Logger(0) from the module global.
    pyrt::ClassBuilder cls(m, "ErrorHandler", object_base);
    cls.def("__init__(self, mode='raise', logger=Logger(0))", ErrorHandler_init);
    cls.prop("mode", ErrorHandler_mode_get, ErrorHandler_mode_set);
    cls.prop("logLevel", ErrorHandler_logLevel_get, ErrorHandler_logLevel_set);
    cls.def("handleError(self, error, mode=None)", ErrorHandler_handleError);
    cls.def("clearLastError(self)", ErrorHandler_clearLastError);
    cls.def("getErrorList(self)", ErrorHandler_getErrorList);
    cls.def("getLastError(self)", ErrorHandler_getLastError);
    cls.def("getLastErrorCode(self)", ErrorHandler_getLastErrorCode);
    cls.staticdef("getErrorMsg(errCode)", ErrorHandler_getErrorMsg);
    cls.build_into_module();
  }
}

}  // namespace marrowby
