// The recording path shared by the utility module and the driver module.
//
// `Stat` keeps its figures in C++ fields (below). The driver module adds values from C++ through
// `hot::stat_add` without a Python call: both modules compile this header, so the code is inline
// and the layout is one. The driver module learns the `Stat` class once with `hot::bind(module)`
// (it is a plain attribute of the utility module); objects of any other class, subclasses of
// `Stat` included, get a Python call of their `add` instead.
//
// Each figure is a small tagged number, so a value keeps its Python type: an int stays an int, a
// float a float, and anything else (bool, big ints, other number types) is kept as the object.
// Ints are kept unboxed only while their magnitude is at most 2**53, where the conversion to
// double is exact and mixed comparisons agree with Python's.
//
// Everything here runs with the GIL held (the fast path relies on it instead of a lock) and never
// throws a C++ exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pyrt/compat.hpp"

#include <cstddef>
#include <cstdint>

namespace marrowby::hot {

enum NumKind : uint8_t { NUM_INT = 0, NUM_FLOAT = 1, NUM_OBJ = 2 };

struct Num {
  union {
    int64_t i;
    double d;
    PyObject* o;  // owned
  };
  NumKind kind;
};

inline constexpr int64_t kExactInt = int64_t{1} << 53;

inline bool small_int(int64_t v) { return v <= kExactInt && v >= -kExactInt; }

inline Num num_int(int64_t v) {
  Num n;
  n.i = v;
  n.kind = NUM_INT;
  return n;
}
inline Num num_float(double v) {
  Num n;
  n.d = v;
  n.kind = NUM_FLOAT;
  return n;
}

// Releases what a Num owns and leaves it as int 0.
inline void num_release(Num& n) {
  if (n.kind == NUM_OBJ) {
    PyObject* o = n.o;
    n = num_int(0);
    Py_DECREF(o);
  }
}

// The Num of an object (a new reference is kept for NUM_OBJ). Never fails.
inline Num num_from(PyObject* v) {
  if (PyFloat_CheckExact(v)) return num_float(PyFloat_AS_DOUBLE(v));
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow && small_int(x)) return num_int(x);
    if (x == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  Num n;
  n.o = Py_NewRef(v);
  n.kind = NUM_OBJ;
  return n;
}

// A new reference to the number as a Python object, or nullptr with an error set.
inline PyObject* num_object(const Num& n) {
  switch (n.kind) {
    case NUM_INT:
      return PyLong_FromLongLong(n.i);
    case NUM_FLOAT:
      return PyFloat_FromDouble(n.d);
    default:
      return Py_NewRef(n.o);
  }
}

// Replace the content of a Num; the old object is released last.
inline void num_assign(Num& dst, Num src) {
  Num old = dst;
  dst = src;
  num_release(old);
}

// Bounded first-in-first-out history, oldest first. Capacity grows up to maxlen, so a large
// history size costs memory only as values arrive. Memory comes from PyMem (traced by tracemalloc).
struct Ring {
  Num* buf;
  Py_ssize_t maxlen;  // -1: no history
  Py_ssize_t len;
  Py_ssize_t head;  // index of the oldest value
  Py_ssize_t cap;

  Num& at(Py_ssize_t k) { return buf[(head + k) % cap]; }
};

// Appends a value (taking over what it owns). Returns -1 with MemoryError set when it cannot grow;
// the value is then released and the ring is unchanged.
inline int ring_push(Ring& r, Num v) {
  if (r.maxlen < 0) {
    num_release(v);
    return 0;
  }
  if (r.maxlen == 0) {  // a deque of maxlen 0 keeps nothing
    num_release(v);
    return 0;
  }
  if (r.len == r.maxlen) {
    Num old = r.buf[r.head];
    r.buf[r.head] = v;
    r.head = (r.head + 1) % r.cap;
    num_release(old);
    return 0;
  }
  if (r.len == r.cap) {
    // Not yet full, so it has never wrapped: head is 0 and the values are in order.
    Py_ssize_t ncap = r.cap ? r.cap * 2 : (r.maxlen < 16 ? r.maxlen : 16);
    if (ncap > r.maxlen) ncap = r.maxlen;
    void* nb = PyMem_Realloc(r.buf, static_cast<size_t>(ncap) * sizeof(Num));
    if (!nb) {
      num_release(v);
      PyErr_NoMemory();
      return -1;
    }
    r.buf = static_cast<Num*>(nb);
    r.cap = ncap;
  }
  r.buf[(r.head + r.len) % r.cap] = v;
  ++r.len;
  return 0;
}

inline void ring_clear(Ring& r) {
  while (r.len > 0) {
    Num old = r.buf[r.head];
    r.buf[r.head] = num_int(0);
    r.head = (r.head + 1) % r.cap;
    --r.len;
    num_release(old);
  }
  r.head = 0;
}

struct StatObject {
  PyObject_HEAD
  Num count;
  Num min;
  Num max;
  Num sum;
  PyObject* scale;   // owned
  PyObject* format;  // owned
  Ring hist;
  PyObject* dict;  // instance __dict__ (lazy)
  PyObject* weakrefs;
};

// The `Stat` class: set by the utility module when it makes the class, by the driver module
// through bind(). Lives as long as the process.
inline PyTypeObject* g_stat_type = nullptr;
inline PyObject* g_stat_add = nullptr;  // Stat.add as the class was made

// Driver module side: take the Stat class from the utility module. 0, or -1 with an error set.
// The fast path reads the object's memory as a StatObject, so a class only counts when it has
// exactly that layout and derives from object alone (a subclass of Stat, or anything bound to the
// name in its place, is not it); otherwise every object gets the Python call of its add.
inline int bind(PyObject* marrowby_module) {
  PyObject* t = PyObject_GetAttrString(marrowby_module, "Stat");
  if (!t) return -1;
  if (!PyType_Check(t)) {
    Py_DECREF(t);
    PyErr_SetString(PyExc_TypeError, "Marrowby.Stat is not a class");
    return -1;
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(t);
  bool native = tp->tp_basicsize == static_cast<Py_ssize_t>(sizeof(StatObject)) && tp->tp_itemsize == 0 &&
                tp->tp_dictoffset == static_cast<Py_ssize_t>(offsetof(StatObject, dict)) &&
                tp->tp_base == &PyBaseObject_Type && PyType_HasFeature(tp, Py_TPFLAGS_HAVE_GC);
  if (!native) {
    Py_DECREF(t);
    return 0;
  }
  PyObject* name = PyUnicode_InternFromString("add");
  if (!name) {
    Py_DECREF(t);
    return -1;
  }
  g_stat_type = tp;  // kept for the life of the process
  // held for the life of the process, so that no other object can come to have its address
  g_stat_add = Py_XNewRef(pyrt::compat::type_lookup(tp, name));
  Py_DECREF(name);
  return 0;
}

inline bool is_stat(PyObject* o) { return g_stat_type && Py_TYPE(o) == g_stat_type; }

// Whether `stat.add(v)` would run Stat's own add: an exact Stat, its class's `add` still the one
// it was made with, nothing in its instance dict (which could shadow `add`). Then the fast path
// records what that call would, without the call.
inline bool own_add(PyObject* stat) {
  if (!is_stat(stat) || !g_stat_add) return false;
  PyObject* d = reinterpret_cast<StatObject*>(stat)->dict;
  if (d && PyDict_GET_SIZE(d) != 0) return false;
  static PyObject* name = nullptr;
  if (!name && !(name = PyUnicode_InternFromString("add"))) {
    PyErr_Clear();
    return false;
  }
  return pyrt::compat::type_lookup(Py_TYPE(stat), name) == g_stat_add;
}

// value < bound for two unboxed numbers (ints are within 2**53, so doubles compare exactly).
inline bool lt_plain(double v, const Num& bound) {
  return bound.kind == NUM_FLOAT ? v < bound.d : v < static_cast<double>(bound.i);
}
inline bool gt_plain(double v, const Num& bound) {
  return bound.kind == NUM_FLOAT ? v > bound.d : v > static_cast<double>(bound.i);
}

// Adds a float to a Stat whose figures are all unboxed. Returns 1 when done, 0 when the caller
// must take the general road (nothing changed then), -1 on error (nothing changed).
inline int stat_add_float_fast(StatObject* s, double v) {
  if ((s->count.kind | s->sum.kind | s->min.kind | s->max.kind) & NUM_OBJ) return 0;
  if (s->count.kind != NUM_INT || s->count.i >= kExactInt) return 0;
  if (ring_push(s->hist, num_float(v)) < 0) return -1;  // only growing can fail; the rest cannot
  s->count.i += 1;
  s->sum = num_float((s->sum.kind == NUM_FLOAT ? s->sum.d : static_cast<double>(s->sum.i)) + v);
  if (lt_plain(v, s->min)) s->min = num_float(v);
  if (gt_plain(v, s->max)) s->max = num_float(v);
  return 1;
}

// Adds a whole number to a Stat whose figures are all unboxed; returns as stat_add_float_fast.
inline int stat_add_int_fast(StatObject* s, int64_t v) {
  if (!small_int(v)) return 0;
  if ((s->count.kind | s->sum.kind | s->min.kind | s->max.kind) & NUM_OBJ) return 0;
  if (s->count.kind != NUM_INT || s->count.i >= kExactInt) return 0;
  bool sum_int = s->sum.kind == NUM_INT;
  int64_t ns = 0;
  if (sum_int) {
    ns = s->sum.i + v;  // both within 2**53: no overflow
    if (!small_int(ns)) return 0;
  }
  if (ring_push(s->hist, num_int(v)) < 0) return -1;
  s->count.i += 1;
  s->sum = sum_int ? num_int(ns) : num_float(s->sum.d + static_cast<double>(v));
  double dv = static_cast<double>(v);
  if (s->min.kind == NUM_INT ? v < s->min.i : dv < s->min.d) s->min = num_int(v);
  if (s->max.kind == NUM_INT ? v > s->max.i : dv > s->max.d) s->max = num_int(v);
  return 1;
}

inline int call_add(PyObject* stat, PyObject* value) {
  if (!value) return -1;
  PyObject* res = PyObject_CallMethod(stat, "add", "O", value);
  Py_DECREF(value);
  if (!res) return -1;
  Py_DECREF(res);
  return 0;
}

// Records one value from C++. For an exact Stat with unboxed figures this touches only C++ fields;
// anything else is a Python call of stat.add(value). 0, or -1 with a Python error set.
inline int stat_add(PyObject* stat, double v) {
  if (is_stat(stat)) {
    int r = stat_add_float_fast(reinterpret_cast<StatObject*>(stat), v);
    if (r != 0) return r < 0 ? -1 : 0;
  }
  return call_add(stat, PyFloat_FromDouble(v));
}

// The same for a whole number (repeats), kept as a Python int.
inline int stat_add_int(PyObject* stat, long long v) {
  if (is_stat(stat)) {
    int r = stat_add_int_fast(reinterpret_cast<StatObject*>(stat), v);
    if (r != 0) return r < 0 ? -1 : 0;
  }
  return call_add(stat, PyLong_FromLongLong(v));
}

// Whether a logger prints lines of `level`: as the logger decides it, when `_logLevel < level` is
// false, with `_logLevel` read at each call (the host and the error handler set it). 1, 0, or -1
// with a Python error set.
inline int log_enabled(PyObject* logger, long level) {
  static PyObject* name = nullptr;
  if (!name) {
    name = PyUnicode_InternFromString("_logLevel");
    if (!name) return -1;
  }
  PyObject* lv = nullptr;  // borrowed from the instance dict, or owned when fetched generically
  bool owned = false;
  PyTypeObject* tp = Py_TYPE(logger);
  if (tp->tp_getattro == PyObject_GenericGetAttr && !pyrt::compat::type_lookup(tp, name)) {
    PyObject* dict = pyrt::compat::instance_dict(logger);
    if (!dict && PyErr_Occurred()) return -1;
    if (dict) {
      Py_DECREF(dict);  // the instance keeps it
      lv = PyDict_GetItemWithError(dict, name);
      if (!lv && PyErr_Occurred()) return -1;
    }
  }
  if (!lv) {
    lv = PyObject_GetAttr(logger, name);
    if (!lv) return -1;
    owned = true;
  }
  int r;
  if (PyLong_CheckExact(lv)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(lv, &overflow);
    r = overflow ? overflow > 0 : !(x < level);
  } else {
    if (!owned) {  // the comparison may run Python code that drops the dict's reference
      Py_INCREF(lv);
      owned = true;
    }
    PyObject* lo = PyLong_FromLong(level);
    int lt = lo ? PyObject_RichCompareBool(lv, lo, Py_LT) : -1;
    Py_XDECREF(lo);
    r = lt < 0 ? -1 : !lt;
  }
  if (owned) Py_DECREF(lv);
  return r;
}

}  // namespace marrowby::hot
