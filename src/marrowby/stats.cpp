// Communication statistics: the moving statistic `Stat` (C++ fields, see hotpath.hpp), its merge,
// the process-wide `Statistics` tables and the per-master and per-device views over them.
//
// The tables are plain dicts in the instances' __dict__, so the host and the views share the very
// same `Stat` objects. Entries are made with dict.setdefault: when two threads make the entry of
// one selector at once, both end up with the one that was stored first, and no figure recorded
// into it is lost.
#include <cstddef>

#include "marrowby/common.hpp"
#include "marrowby/hotpath.hpp"
#include "marrowby/steps.hpp"

namespace marrowby {
namespace {

using hot::Num;
using hot::StatObject;
using pyrt::Args;
using pyrt::check;
using pyrt::Ref;

// Classes of this file, for the life of the process.
PyObject* g_statmerge = nullptr;
// The class globals are filled by add_statistics as it builds the classes. They hold owned
// references that are never dropped, so the methods here may use them without taking one of their
// own.
PyObject* g_master_stats = nullptr;
PyObject* g_dev_stats = nullptr;
// Both constants must exist before the first Stat is made, because stat_new takes a reference to
// each as the starting format and scale.
PyObject* g_default_format = nullptr;  // "%s"
PyObject* g_one = nullptr;             // 1

// Starting bounds of an empty figure, set the wrong way round on purpose of the comparison: a
// first value of 0.02 is below 1000000.0 and above -1000000.0, so it becomes both min and max.
constexpr double kMinSentinel = 1000000.0;
constexpr double kMaxSentinel = -1000000.0;
// Used by stat_new, and so by objects made through `__new__` alone. The `histSize=10` in the
// `__init__` signature in add_statistics is a separate copy, so change both together.
constexpr Py_ssize_t kDefaultHist = 10;

// Returns a borrowed reference. It covers a scale or format emptied by stat_clear_refs as well as
// the null Ref with which report_of and merged_report say that there is nothing to report.
PyObject* or_none(PyObject* o) { return o ? o : Py_None; }

// ---------------------------------------------------------------------------------------------
// Stat

StatObject* as_stat(PyObject* self, const char* method) {
  // Subclasses pass this check too, so the native methods also serve a StatMerge. The cast below
  // relies on this check, since a subclass instance begins with the same StatObject layout.
  if (!PyObject_TypeCheck(self, hot::g_stat_type))
    pyrt::raise(PyExc_TypeError, "descriptor '%s' requires a 'Stat' object but received a '%s'", method,
                pyrt::type_name(self));
  return reinterpret_cast<StatObject*>(self);
}

// A native count or float is turned into a Python object here, so the result is for reading or
// computing. Changing a figure needs num_assign on the field itself.
Ref num_ref(const Num& n) { return check(hot::num_object(n)); }

// The starting sum is left to the caller: `__init__` begins with the integer 0, whereas clear
// begins with 0.0, so `_sum` reads as a float right after a clear.
void reset_figures(StatObject* s, Num sum) {
  hot::num_assign(s->count, hot::num_int(0));
  hot::num_assign(s->min, hot::num_float(kMinSentinel));
  hot::num_assign(s->max, hot::num_float(kMaxSentinel));
  hot::num_assign(s->sum, sum);
}

// The values are released while the buffer is still there, then the buffer goes. Resetting buf and
// cap leaves an empty ring that can be freed again; a caller that wants another bound stores
// maxlen afterwards.
void ring_free(hot::Ring& r) {
  hot::ring_clear(r);
  PyMem_Free(r.buf);
  r.buf = nullptr;
  r.cap = 0;
}

// Leaves a complete, usable figure even if `__init__` never runs, which is how a copy or an
// unpickled Stat starts before `__setstate__` fills it. All traversed fields hold a value or null
// before the dict is made, should a collection look at the object meanwhile.
PyObject* stat_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* s = reinterpret_cast<StatObject*>(o);
  s->count = hot::num_int(0);
  s->min = hot::num_float(kMinSentinel);
  s->max = hot::num_float(kMaxSentinel);
  s->sum = hot::num_int(0);
  s->scale = Py_NewRef(g_one);
  s->format = Py_NewRef(g_default_format);
  s->hist = hot::Ring{nullptr, kDefaultHist, 0, 0, 0};
  // Made up front: with the dict in place the interpreter can specialise method calls on a Stat.
  s->dict = PyDict_New();
  // Dropping the only reference runs stat_dealloc, which releases the fields set so far and copes
  // with the null dict.
  if (!s->dict) {
    Py_DECREF(o);
    return nullptr;
  }
  return o;
}

// Only a NUM_OBJ holds a Python reference; the other kinds have nothing for the collector.
// Py_VISIT returns from this function when the visitor gives a nonzero result, so callers must
// pass that result on.
int visit_num(const Num& n, visitproc visit, void* arg) {
  if (n.kind == hot::NUM_OBJ) Py_VISIT(n.o);
  return 0;
}

// Must report the references that the object owns, or the collector could miss a cycle through it.
// A new field holding a Python object belongs here and in stat_clear_refs.
int stat_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* s = reinterpret_cast<StatObject*>(self);
  for (const Num* n : {&s->count, &s->min, &s->max, &s->sum})
    if (int r = visit_num(*n, visit, arg)) return r;
  for (Py_ssize_t k = 0; k < s->hist.len; ++k)
    if (int r = visit_num(s->hist.at(k), visit, arg)) return r;
  Py_VISIT(s->scale);
  Py_VISIT(s->format);
  Py_VISIT(s->dict);
  // An instance of a heap type owns a reference to its type. It is visited here and given back by
  // the last line of stat_dealloc.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Serves both the collector and stat_dealloc. After a collector call the object can still be
// reached for a while with null scale, format and dict, which is why readers use or_none and test
// the dict. The ring's buffer stays until deallocation.
int stat_clear_refs(PyObject* self) {
  auto* s = reinterpret_cast<StatObject*>(self);
  for (Num* n : {&s->count, &s->min, &s->max, &s->sum}) hot::num_release(*n);
  hot::ring_clear(s->hist);
  Py_CLEAR(s->scale);
  Py_CLEAR(s->format);
  Py_CLEAR(s->dict);
  return 0;
}

// The order matters: untrack first, so that the collector never meets a half-released object, then
// weak references, then the fields, then the ring buffer whose values are gone by now. The type is
// read at the start because self no longer exists when its reference is dropped.
void stat_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<StatObject*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
  stat_clear_refs(self);
  PyMem_Free(reinterpret_cast<StatObject*>(self)->hist.buf);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The maxlen a deque would take from histSize; -1 for no history (a false histSize).
Py_ssize_t hist_size(PyObject* v) {
  // So 10 gives 10, True gives 1, and 0, None or False give -1. An argument of -3 is true and an
  // integer, so it gets as far as the ValueError.
  if (!pyrt::truthy(v)) return -1;
  if (!PyLong_Check(v)) pyrt::raise(PyExc_TypeError, "an integer is required");
  Py_ssize_t n = PyLong_AsSsize_t(v);
  // -1 is both the error result and a possible value, so the error flag decides. A real -1 goes on
  // to the range check below.
  if (n == -1 && PyErr_Occurred()) throw pyrt::Error();
  if (n < 0) pyrt::raise(PyExc_ValueError, "maxlen must be non-negative");
  return n;
}

// The history size is checked before any field changes, so a bad histSize leaves an existing Stat
// as it was. Calling `__init__` again starts the figures and the history afresh but leaves the
// instance dict alone.
Ref Stat_init(Args& a) {
  StatObject* s = as_stat(a.self(), "__init__");
  Py_ssize_t maxlen = hist_size(a[3]);
  Py_XSETREF(s->scale, Py_NewRef(a[1]));
  Py_XSETREF(s->format, Py_NewRef(a[2]));
  reset_figures(s, hot::num_int(0));
  ring_free(s->hist);
  s->hist.maxlen = maxlen;
  return {};
}

// value < bound (op Py_LT) or value > bound (Py_GT), as Python compares.
bool beyond(PyObject* value, const Num& bound, int op) {
  // The comparison may run the value's own operators, so it can fail, and the error is thrown
  // before add_general has stored anything. A NaN is neither below nor above, so it moves no
  // bound.
  Ref b = num_ref(bound);
  int r = PyObject_RichCompareBool(value, b, op);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

// The general road of add: every step that can fail runs before anything is changed, so a value
// that cannot be added leaves the figure as it was.
void add_general(StatObject* s, PyObject* value) {
  // With count 2, sum 5, min 1 and max 4, adding Fraction(9, 2) gives count 3 and sum Fraction(19,
  // 2). It is not below 1 but is above 4, so only max is replaced.
  Ref count = num_ref(s->count);
  Ref new_count = check(PyNumber_InPlaceAdd(count, g_one));
  Ref sum = num_ref(s->sum);
  Ref new_sum = check(PyNumber_InPlaceAdd(sum, value));
  bool lower = beyond(value, s->min, Py_LT);
  bool higher = beyond(value, s->max, Py_GT);
  // The push is the last step that can fail. It therefore comes after the arithmetic and the
  // comparisons and before the first assignment.
  if (hot::ring_push(s->hist, hot::num_from(value)) < 0) throw pyrt::Error();
  hot::num_assign(s->count, hot::num_from(new_count));
  hot::num_assign(s->sum, hot::num_from(new_sum));
  if (lower) hot::num_assign(s->min, hot::num_from(value));
  if (higher) hot::num_assign(s->max, hot::num_from(value));
}

// The fast roads answer with a negative number for a Python error and 0 when the value has to take
// the general road. Only exact floats and ints try them, so bools and subclasses go through
// add_general and their own operators count.
Ref Stat_add(Args& a) {
  StatObject* s = as_stat(a.self(), "add");
  PyObject* v = a[1];
  int r = 0;
  if (PyFloat_CheckExact(v)) {
    r = hot::stat_add_float_fast(s, PyFloat_AS_DOUBLE(v));
  } else if (PyLong_CheckExact(v)) {
    int overflow = 0;
    // -1 is a valid value, so the error flag is asked as well. An integer too large for a long
    // long, such as 2**63, sets overflow without an error; r stays 0 and add_general continues
    // with Python integers.
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) throw pyrt::Error();
    if (!overflow) r = hot::stat_add_int_fast(s, x);
  }
  if (r < 0) throw pyrt::Error();
  if (r == 0) add_general(s, v);
  return {};
}

// format % (value * scale)
Ref scaled(StatObject* s, PyObject* value) {
  // The figures are stored raw and scaled only for display. With scale 1000 and format "%.3f ms",
  // a stored 0.0123 becomes 12.3 and then "12.300 ms".
  Ref product = check(PyNumber_Multiply(value, or_none(s->scale)));
  return check(PyNumber_Remainder(or_none(s->format), product));
}
Ref scaled(StatObject* s, const Num& n) {
  Ref v = num_ref(n);
  return scaled(s, v.get());
}

// The native kinds are compared directly. A count held as a Python object, for example one set
// through the property, is compared by Python equality, which can throw.
bool is_zero(const Num& n) {
  if (n.kind == hot::NUM_INT) return n.i == 0;
  if (n.kind == hot::NUM_FLOAT) return n.d == 0.0;
  Ref zero = pyrt::integer(0);
  return pyrt::equal(n.o, zero);
}

// Returns texts for min, max, mean and history, but the count as a plain number. A Stat without
// values gives no report, which also keeps the starting bounds 1000000.0 and -1000000.0 out of it.
Ref Stat_getStat(Args& a) {
  StatObject* s = as_stat(a.self(), "getStat");
  if (is_zero(s->count)) return {};
  Ref d = pyrt::dict();
  Ref count = num_ref(s->count);
  pyrt::setitem(d, "count", count);
  pyrt::setitem(d, "min", scaled(s, s->min));
  pyrt::setitem(d, "max", scaled(s, s->max));
  Ref mn = num_ref(s->min);
  Ref mx = num_ref(s->max);
  // When the values are all alike, min already says everything, so mean and hist are left out.
  // Values 3 and 3 give count, min and max only; 2 and 4 with the default scale also give mean
  // "3.0" and the history.
  int differ = PyObject_RichCompareBool(mn, mx, Py_NE);
  if (differ < 0) throw pyrt::Error();
  if (differ) {
    Ref sum = num_ref(s->sum);
    Ref mean = check(PyNumber_TrueDivide(sum, count));
    pyrt::setitem(d, "mean", scaled(s, mean.get()));
    if (s->hist.maxlen >= 0 && s->hist.len > 0) {
      Ref hist = check(PyList_New(0));
      // The length is read again in each round, because formatting can run Python code that
      // changes the history.
      for (Py_ssize_t k = 0; k < s->hist.len; ++k) pyrt::append(hist, scaled(s, s->hist.at(k)));
      pyrt::setitem(d, "hist", hist);
    }
  }
  return d;
}

Ref Stat_clear(Args& a) {
  StatObject* s = as_stat(a.self(), "clear");
  // Only the figures and the recorded values go. Scale, format and instance dict stay, so the
  // cleared Stat keeps reporting in the same unit.
  reset_figures(s, hot::num_float(0.0));
  hot::ring_clear(s->hist);
  return {};
}

Ref Stat_repr(Args& a) {
  // Asks for the report by a method call, so a subclass with its own getStat is shown by that
  // report.
  Ref report = pyrt::call_method(a.self(), PYRT_ID(getStat));
  return json_text(report);
}

// The raw mean, without the scale and format that getStat applies. With a count of 0 the division
// raises ZeroDivisionError.
Ref Stat_mean(Args& a) {
  StatObject* s = as_stat(a.self(), "mean");
  Ref sum = num_ref(s->sum);
  Ref count = num_ref(s->count);
  return check(PyNumber_TrueDivide(sum, count));
}

// The field is a template argument, so each property gets a plain function of its own and no
// lookup by name happens at run time.
template <Num StatObject::*F>
Ref get_num(Args& a) {
  return num_ref(as_stat(a.self(), "property")->*F);
}
template <Num StatObject::*F>
Ref set_num(Args& a) {
  StatObject* s = as_stat(a.self(), "property");
  hot::num_assign(s->*F, hot::num_from(a[1]));
  return {};
}
// For the fields held as Python objects. A null left by stat_clear_refs reads as None.
template <PyObject* StatObject::*F>
Ref get_obj(Args& a) {
  return Ref::borrow(or_none(as_stat(a.self(), "property")->*F));
}
template <PyObject* StatObject::*F>
Ref set_obj(Args& a) {
  StatObject* s = as_stat(a.self(), "property");
  // The new value is in place before the old one is released, because releasing it can run code
  // that reads this very field.
  Py_XSETREF(s->*F, Py_NewRef(a[1]));
  return {};
}

// The history as a deque of its own (oldest first, same maxlen); None without a history.
Ref Stat_get_hist(Args& a) {
  // The deque is built anew on each read, so appending to it does not change the Stat. To change
  // the history, assign a deque to the property, which goes through set_hist.
  StatObject* s = as_stat(a.self(), "hist");
  if (s->hist.maxlen < 0) return pyrt::none();
  Ref items = check(PyList_New(s->hist.len));
  // PyList_SET_ITEM takes over the reference, hence the release. If making one item fails, the
  // list is dropped with its unfilled slots still null, which a list allows.
  for (Py_ssize_t k = 0; k < s->hist.len; ++k) PyList_SET_ITEM(items.get(), k, check(hot::num_object(s->hist.at(k))).release());
  Ref maxlen = check(PyLong_FromSsize_t(s->hist.maxlen));
  return pyrt::call(g_module->global("deque"), items.get(), maxlen.get());
}

// Takes None (no history) or a bounded deque, whose values and maxlen become the history.
void set_hist(StatObject* s, PyObject* v) {
  if (v == Py_None) {
    ring_free(s->hist);
    s->hist.maxlen = -1;
    return;
  }
  Ref maxlen_obj = pyrt::getattr_opt(v, PYRT_ID(maxlen));
  // A deque made without a bound has None as its maxlen, so it ends here too.
  if (!maxlen_obj || !PyLong_Check(maxlen_obj.get()))
    pyrt::raise(PyExc_TypeError, "hist must be None or a deque with a maxlen");
  Py_ssize_t maxlen = hist_size(maxlen_obj);
  Ref items = check(PySequence_List(v));
  // hist_size turns a maxlen of 0 into -1, which would mean no history. Mapping it back to 0 keeps
  // the difference: a deque with maxlen 0 reads back as an empty deque, not as None.
  hot::Ring ring{nullptr, maxlen < 0 ? 0 : maxlen, 0, 0, 0};
  Py_ssize_t n = PyList_GET_SIZE(items.get());
  // The new ring is filled on the side and the old one is given up only when all the values are
  // in. A failed push frees the partial ring by hand and leaves the Stat's history untouched.
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (hot::ring_push(ring, hot::num_from(PyList_GET_ITEM(items.get(), k))) < 0) {
      ring_free(ring);
      throw pyrt::Error();
    }
  }
  ring_free(s->hist);
  // The struct copy hands the buffer to the Stat, so the local ring must not be freed after this.
  s->hist = ring;
}

Ref Stat_set_hist(Args& a) {
  set_hist(as_stat(a.self(), "hist"), a[1]);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Copy and pickle. The state is what the instance dict of a Python class with these fields would
// hold: the seven fields (the history as a deque of its own, or None), then the entries of the
// instance dict (`_inited` of a StatMerge, anything a caller added). The copy is made with
// cls.__new__(cls), so subclasses whose constructor takes other arguments copy too.

struct Field {
  // The key in the state dict, which is also the Python property name. It can differ from the C++
  // field: `sum` is known as `_sum`.
  const char* name;
  Num StatObject::*num;      // a figure, or
  PyObject* StatObject::*obj;  // scale or format; neither: the history
};
// One table drives both directions, so a field added here is saved and restored together. At most
// one of the two member pointers is set; with neither, the entry is the history.
const Field kFields[] = {
    {"count", &StatObject::count, nullptr}, {"min", &StatObject::min, nullptr},
    {"max", &StatObject::max, nullptr},     {"_sum", &StatObject::sum, nullptr},
    {"scale", nullptr, &StatObject::scale}, {"format", nullptr, &StatObject::format},
    {"hist", nullptr, nullptr},
};

Ref Stat_getstate(Args& a) {
  StatObject* s = as_stat(a.self(), "__getstate__");
  Ref state = pyrt::dict();
  for (const Field& f : kFields) {
    // The same Args can be passed on because Stat_get_hist reads nothing but self from it.
    Ref v = f.num ? num_ref(s->*f.num) : f.obj ? Ref::borrow(or_none(s->*f.obj)) : Stat_get_hist(a);
    pyrt::setitem(state, f.name, v);
  }
  if (s->dict) {
    Ref own = Ref::borrow(s->dict);  // hashing a key may run code that replaces the instance dict
    // The last argument 0 means that existing keys are kept, so an instance dict entry that has
    // the name of a field cannot replace the field's value.
    pyrt::check(PyDict_Merge(state, own, 0));
  }
  return state;
}

// Entries are applied one by one: {"count": 2, "_inited": True} sets the native count and puts
// `_inited` in the instance dict. Fields that the state lacks keep their present values, and an
// error part way leaves the earlier entries applied.
Ref Stat_setstate(Args& a) {
  StatObject* s = as_stat(a.self(), "__setstate__");
  PyObject* state = a[1];
  if (state == Py_None) return {};
  Ref items = check(PyMapping_Items(state));
  Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref kv = Ref::borrow(PyList_GET_ITEM(items.get(), i));
    Ref key = check(PySequence_GetItem(kv, 0));
    Ref value = check(PySequence_GetItem(kv, 1));
    const Field* field = nullptr;
    // Only text keys can name a field; a key of another type goes straight to the instance dict.
    if (PyUnicode_Check(key.get()))
      for (const Field& f : kFields)
        if (PyUnicode_CompareWithASCIIString(key, f.name) == 0) field = &f;
    if (!field) {
      if (!s->dict) s->dict = check(PyDict_New()).release();
      // Holds the dict during the store, as in Stat_getstate, because hashing the key may run code
      // that replaces it.
      Ref dict = Ref::borrow(s->dict);
      pyrt::setitem(dict, key, value);
    } else if (field->num) {
      hot::num_assign(s->*field->num, hot::num_from(value));
    } else if (field->obj) {
      Py_XSETREF(s->*field->obj, Py_NewRef(value.get()));
    } else {
      set_hist(s, value);
    }
  }
  return {};
}

// The result tells copy and pickle to call `cls.__new__(cls)` and then pass the state to
// `__setstate__`. The class is the object's actual type, so a StatMerge comes back as a StatMerge,
// and the state is fetched by a method call so that a subclass can extend it.
Ref Stat_reduce(Args& a) {
  as_stat(a.self(), "__reduce__");
  Ref newobj = pyrt::getattr(pyrt::import("copyreg"), "__newobj__");
  Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(a.self())));
  Ref args = pyrt::tuple(cls.get());
  Ref state = pyrt::call_method(a.self(), PYRT_ID(__getstate__));
  return pyrt::tuple(newobj.get(), args.get(), state.get());
}

// ---------------------------------------------------------------------------------------------
// StatMerge

Ref StatMerge_init(Args& a) {
  PyObject* self = a.self();
  // The equivalent of super(StatMerge, self), so the base `__init__` is found along the object's
  // own method resolution order.
  Ref sup = pyrt::call(reinterpret_cast<PyObject*>(&PySuper_Type), g_statmerge, self);
  Ref zero = pyrt::integer(0);
  Ref empty = pyrt::str("");
  // A history size of 0 means no history, so a merged report has no "hist". Scale and format are
  // placeholders until the first Stat is merged.
  pyrt::call_method(sup, PYRT_ID(__init__), g_one, empty.get(), zero.get());
  // Must be set before the loop, because `_addStat` reads it to recognise the first Stat.
  pyrt::setattr(self, PYRT_ID(_inited), Py_False);
  Ref it = check(PyObject_GetIter(a[1]));
  while (Ref item = Ref::steal(PyIter_Next(it))) {
    // Dicts are opened one level deep, so [s1, {1: s2, 2: s3}] merges three figures. This is what
    // lets merged_report take a table of Stats as well as a table of port dicts.
    if (PyDict_Check(item.get())) {
      Ref values = pyrt::call_method(item, PYRT_ID(values));
      Ref vit = check(PyObject_GetIter(values));
      while (Ref v = Ref::steal(PyIter_Next(vit))) pyrt::call_method(self, PYRT_ID(_addStat), v.get());
      if (PyErr_Occurred()) throw pyrt::Error();
    } else {
      pyrt::call_method(self, PYRT_ID(_addStat), item.get());
    }
  }
  // PyIter_Next returns null both at the end and on an error, so the error flag has to be asked
  // after the loop. The other iterator loops here follow the same rule.
  if (PyErr_Occurred()) throw pyrt::Error();
  return {};
}

// self.<name> += other.<name>
void add_attr(PyObject* self, PyObject* other, PyObject* name) {
  // Works through Python attributes instead of the native fields, so the merge accepts other
  // objects that offer the same names.
  Ref mine = pyrt::getattr(self, name);
  Ref theirs = pyrt::getattr(other, name);
  Ref total = check(PyNumber_InPlaceAdd(mine, theirs));
  pyrt::setattr(self, name, total);
}

// if other.<name> <op> self.<name>: self.<name> = other.<name>
void take_if(PyObject* self, PyObject* other, PyObject* name, int op) {
  // Merging an empty Stat changes neither bound: its min of 1000000.0 is not below the present
  // one, and its max of -1000000.0 is not above.
  Ref theirs = pyrt::getattr(other, name);
  Ref mine = pyrt::getattr(self, name);
  int r = PyObject_RichCompareBool(theirs, mine, op);
  if (r < 0) throw pyrt::Error();
  if (r) pyrt::setattr(self, name, theirs);
}

// Count 2, sum 6, min 1, max 5 merged with count 1, sum 9, min 9, max 9 gives count 3, sum 15, min
// 1, max 9. The history is not merged.
Ref StatMerge_addStat(Args& a) {
  PyObject* self = a.self();
  PyObject* stat = a[1];
  Ref inited = pyrt::getattr(self, PYRT_ID(_inited));
  // The first Stat decides how the result is shown, even when it holds no values. The sums are
  // raw, so the Stats merged together should share one scale and format.
  if (!pyrt::truthy(inited)) {
    Ref scale = pyrt::getattr(stat, PYRT_ID(scale));
    pyrt::setattr(self, PYRT_ID(scale), scale);
    Ref format = pyrt::getattr(stat, PYRT_ID(format));
    pyrt::setattr(self, PYRT_ID(format), format);
    pyrt::setattr(self, PYRT_ID(_inited), Py_True);
  }
  add_attr(self, stat, PYRT_ID(count));
  add_attr(self, stat, PYRT_ID(_sum));
  take_if(self, stat, PYRT_ID(min), Py_LT);
  take_if(self, stat, PYRT_ID(max), Py_GT);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Shared pieces of the statistics classes

const char* const kMasterLevel[] = {"discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                                    "discoveryAddrRepeats", "masterConnectDuration"};
// These tables hold a dict from port to Stat for each master, whereas those in kMasterLevel hold
// one Stat for each. The names serve as attribute names and as report keys, and their order is the
// order of the keys in the reports.
const char* const kPerPort[] = {"drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                                "sendReceiveDuration"};

// Plain is for counts, shown as they are; Ms and Sec take scale and format from the `_durMs` and
// `_durSec` attributes.
enum class Unit { Plain, Ms, Sec };

// A new Stat of the unit's kind: Stat(*Statistics._durMs) and so on, with the default history.
Ref new_stat(PyObject* self, Unit unit) {
  PyObject* type = reinterpret_cast<PyObject*>(hot::g_stat_type);
  if (unit == Unit::Plain) return pyrt::call(type);
  // Read through the instance, so a subclass can show durations differently. For Ms the pair
  // (1000, "%.3f ms") becomes the call Stat(1000, "%.3f ms").
  Ref pair = pyrt::getattr(self, unit == Unit::Ms ? PYRT_ID(_durMs) : PYRT_ID(_durSec));
  Ref args = check(PySequence_Tuple(pair));
  return pyrt::call_args(type, args);
}

// table.setdefault(key, make()) without making the value when the key is there already.
template <class Make>
Ref ensure(pyrt::Borrowed table, pyrt::Borrowed key, Make make) {
  // Making the value can run Python code and let another thread store the key first.
  // PyDict_SetDefault then returns the stored object and the fresh one is dropped, so callers must
  // use the result and not what they made. Other mapping types have their own setdefault called,
  // with the value made beforehand.
  if (PyDict_CheckExact(table)) {
    if (Ref v = pyrt::dict_get(table, key)) return v;
    Ref fresh = make();
    PyObject* v = PyDict_SetDefault(table, key, fresh);
    if (!v) throw pyrt::Error();
    return Ref::borrow(v);
  }
  Ref fresh = make();
  return pyrt::call_method(table, PYRT_ID(setdefault), key, fresh.get());
}

// Compares as Python's `in` does, identity first and then equality, and turns a failed comparison
// into an exception.
bool contains(PyObject* container, PyObject* item) {
  int r = PySequence_Contains(container, item);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

// mapping.get(key), None when missing.
Ref lookup(pyrt::Borrowed mapping, pyrt::Borrowed key) {
  // Reports use this instead of ensure, so that asking about an unknown master or port creates no
  // entries.
  if (PyDict_CheckExact(mapping)) {
    Ref v = pyrt::dict_get(mapping, key);
    return v ? v : pyrt::none();
  }
  return pyrt::call_method(mapping, PYRT_ID(get), key);
}

bool is_nonempty_text(PyObject* o) { return PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) > 0; }

// A non-empty text becomes a one-item list; anything else stays.
Ref one_or_many(PyObject* o) {
  // Without the list, iterating over "COM1" would give its single characters. An empty text is not
  // wrapped: it stays false and so counts as not given.
  if (is_nonempty_text(o)) {
    Ref l = check(PyList_New(1));
    PyList_SET_ITEM(l.get(), 0, Py_NewRef(o));
    return l;
  }
  return Ref::borrow(o);
}

// The figure names a clear works on: the given ones, or all of the object's.
Ref value_names(PyObject* self, PyObject* values) {
  // None and an empty list both mean all figures, here the `_statNames` gathered by base_init.
  Ref names = one_or_many(values);
  if (!pyrt::truthy(names)) return pyrt::getattr(self, PYRT_ID(_statNames));
  return names;
}

[[noreturn]] void key_error(const char* fmt, PyObject* value) {
  Ref f = pyrt::str(fmt);
  // The value is wrapped in a tuple so that a value which is itself a tuple fills the single %s
  // instead of being spread over several.
  Ref args = pyrt::tuple(value);
  Ref text = check(PyUnicode_Format(f, args));
  pyrt::raise_with(PyExc_KeyError, text);
}

// Returns null for None, which callers turn back with or_none. A Stat without values is still true
// as an object, so it is asked, and its getStat returns nothing.
Ref report_of(pyrt::Borrowed stat) {
  if (!pyrt::truthy(stat)) return {};
  return pyrt::call_method(stat, PYRT_ID(getStat));
}

Ref merged_report(pyrt::Borrowed stats) {
  if (stats == Py_None || !pyrt::truthy(stats)) return {};
  Ref values = pyrt::call_method(stats, PYRT_ID(values));
  // The list is a snapshot, so entries added to the table while the merge runs Python code do not
  // disturb the iteration.
  Ref list = check(PySequence_List(values));
  Ref merge = pyrt::call(g_statmerge, list.get());
  return pyrt::call_method(merge, PYRT_ID(getStat));
}

// Walks down through dicts until it meets something with a clear method, so it takes a whole
// table, the ports of one master or a single Stat. The dicts keep their keys and the Stat objects
// stay, so views bound to them remain valid.
void clear_stat(PyObject* astat) {
  if (PyDict_Check(astat)) {
    // A dict that holds itself (or is nested too deep) ends in RecursionError, not a crash.
    if (Py_EnterRecursiveCall(" while clearing statistics")) throw pyrt::Error();
    // The recursion counter must go down on the error path as well, or later calls would hit the
    // limit too early.
    try {
      Ref values = check(PySequence_List(Ref(pyrt::call_method(astat, PYRT_ID(values))).get()));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) clear_stat(PyList_GET_ITEM(values.get(), i));
    }
    catch (std::exception&) {
      Py_LeaveRecursiveCall();
      throw;
    }
    Py_LeaveRecursiveCall();
    return;
  }
  pyrt::call_method(astat, PYRT_ID(clear));
}

// ---------------------------------------------------------------------------------------------
// BaseStatistics

void base_init(PyObject* self) {
  // Takes the public attributes that hold a dict or a Stat at this moment. Constructors therefore
  // call it last; a figure attached later would be missed by a clear without names.
  Ref names = pyrt::list();
  Ref listing = check(PyObject_Dir(self));
  Ref stat_type = Ref::borrow(reinterpret_cast<PyObject*>(hot::g_stat_type));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(listing.get(), i);
    // Skipping the underscore keeps internal dicts such as `_cache` and `_addrPorts` out of the
    // names, so a clear never reaches into them.
    if (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_')
      continue;
    Ref value = pyrt::getattr(self, name);
    if (PyDict_Check(value.get()) || pyrt::is_instance(value, stat_type)) pyrt::append(names, name);
  }
  pyrt::setattr(self, PYRT_ID(_statNames), names);
}

Ref BaseStatistics_init(Args& a) {
  base_init(a.self());
  return {};
}

// Looks the name up as an attribute, so the same method returns a table on Statistics and the
// bound entry on a view. A missing name becomes a KeyError instead of an AttributeError.
Ref BaseStatistics_getStatistic(Args& a) {
  Ref v = pyrt::getattr_opt(a.self(), a[1]);
  if (!v) key_error("Statistic not found: %s", a[1]);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Statistics: selectors

bool is_sim(PyObject* name) {
  static PyObject* sim = pyrt::intern("Sim");
  return pyrt::equal(name, sim);
}

// Builds the key (driver name, address) of the master tables. A simulated driver gets one fixed
// key whatever the address; an address that is given goes with the driver's own name; otherwise
// the name comes from baseDrv and the address from the driver.
Ref master_sel(PyObject* drv, PyObject* addr) {
  Ref n = pyrt::call_method(drv, PYRT_ID(driverName));
  if (is_sim(n)) return pyrt::tuple(n.get(), PYRT_ID(sim));
  if (addr != Py_None && pyrt::truthy(addr)) return pyrt::tuple(n.get(), addr);
  Ref base = pyrt::getattr(drv, PYRT_ID(baseDrv));
  Ref bn = pyrt::call_method(base, PYRT_ID(driverName));
  Ref address = pyrt::getattr(drv, PYRT_ID(address));
  return pyrt::tuple(bn.get(), address.get());
}

// Builds (driver name, address, port), whose first two parts form the key of the master tables.
// Without a port, drv must have a master and a port of its own; with a port but no address, its
// own address is used. Only None counts as missing, so port 0 is valid.
Ref device_sel(PyObject* drv, PyObject* port, PyObject* address) {
  Ref n = pyrt::call_method(drv, PYRT_ID(driverName));
  if (is_sim(n)) {
    Ref zero = pyrt::integer(0);
    return pyrt::tuple(n.get(), PYRT_ID(sim), zero.get());
  }
  if (port == Py_None) {
    Ref base = pyrt::getattr(drv, PYRT_ID(baseDrv));
    Ref bn = pyrt::call_method(base, PYRT_ID(driverName));
    Ref master = pyrt::getattr(drv, PYRT_ID(master));
    Ref maddr = pyrt::getattr(master, PYRT_ID(address));
    Ref p = pyrt::getattr(drv, PYRT_ID(port));
    return pyrt::tuple(bn.get(), maddr.get(), p.get());
  }
  if (address == Py_None) {
    Ref base = pyrt::getattr(drv, PYRT_ID(baseDrv));
    Ref bn = pyrt::call_method(base, PYRT_ID(driverName));
    Ref maddr = pyrt::getattr(drv, PYRT_ID(address));
    return pyrt::tuple(bn.get(), maddr.get(), port);
  }
  return pyrt::tuple(n.get(), address, port);
}

// These are registered as static methods, so their arguments start at a[0]; in the instance
// methods a[1] is the first one after self.
Ref Statistics_getMasterSel(Args& a) { return master_sel(a[0], a[1]); }
Ref Statistics_getDeviceSel(Args& a) { return device_sel(a[0], a[1], a[2]); }
Ref Statistics_clearStat(Args& a) {
  clear_stat(a[0]);
  return {};
}
Ref Statistics_stat(Args& a) { return report_of(a[0]); }
Ref Statistics_mergestat(Args& a) { return merged_report(a[0]); }

// ---------------------------------------------------------------------------------------------
// Statistics: tables

struct TableKind {
  // Pairs a table with the unit of the Stats created in it, for check_master and checkDev.
  const char* name;
  Unit unit;
};
// Needs the same names as kMasterLevel, because MasterStatistics expects an entry in each of those
// tables once checkMaster has run.
const TableKind kMasterTables[] = {{"discoveryAllDuration", Unit::Ms},
                                   {"discoveryAddrDuration", Unit::Ms},
                                   {"discoveryAllRepeats", Unit::Plain},
                                   {"discoveryAddrRepeats", Unit::Plain},
                                   {"masterConnectDuration", Unit::Sec}};
// Needs the same names as kPerPort, for the same reason; only the order may differ.
const TableKind kPortTables[] = {{"receiveRepeats", Unit::Plain},
                                 {"sendRepeats", Unit::Plain},
                                 {"receiveDuration", Unit::Ms},
                                 {"sendReceiveDuration", Unit::Ms},
                                 {"drvConnectDuration", Unit::Sec}};

Ref Statistics_init(Args& a) {
  PyObject* self = a.self();
  pyrt::setattr(self, PYRT_ID(active), Py_True);
  const char* const tables[] = {"discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                                "discoveryAddrRepeats", "masterConnectDuration", "receiveRepeats",
                                "sendRepeats",          "receiveDuration",      "sendReceiveDuration",
                                "drvConnectDuration",   "devConnectDuration"};
  // The tables come first, because `_driverStats` below collects these same dict objects and
  // base_init looks for them. Replacing a table attribute later would leave the old dict in that
  // list.
  for (const char* t : tables) pyrt::setattr(self, t, pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_cache), pyrt::dict());
  Ref addr_ports = pyrt::dict();
  // Makes the simulated address known from the start, so a clear for it passes the address check
  // even before a view exists.
  pyrt::setitem(addr_ports, PYRT_ID(sim), pyrt::list());
  pyrt::setattr(self, PYRT_ID(_addrPorts), addr_ports);
  Ref driver_stats = pyrt::list();
  for (const char* t : kMasterLevel) pyrt::append(driver_stats, pyrt::getattr(self, t));
  for (const char* t : kPerPort) pyrt::append(driver_stats, pyrt::getattr(self, t));
  pyrt::setattr(self, PYRT_ID(_driverStats), driver_stats);
  Ref addr_stats = pyrt::list();
  pyrt::append(addr_stats, pyrt::getattr(self, "devConnectDuration"));
  pyrt::setattr(self, PYRT_ID(_addrStats), addr_stats);
  Ref names = pyrt::list();
  Ref it = check(PyObject_GetIter(a[1]));
  while (Ref d = Ref::steal(PyIter_Next(it))) pyrt::append(names, pyrt::call_method(d, PYRT_ID(driverName)));
  if (PyErr_Occurred()) throw pyrt::Error();
  pyrt::setattr(self, PYRT_ID(_driverNames), names);
  // Last, so that the tables are found and become the default names of a clear.
  base_init(self);
  return {};
}

// Can be called again for a known selector: existing entries stay as they are. In the port tables
// it makes only the empty dict; the Stat for each port is added by checkDev.
void check_master(PyObject* self, PyObject* sel) {
  for (const TableKind& t : kMasterTables) {
    Ref table = pyrt::getattr(self, t.name);
    ensure(table, sel, [&] { return new_stat(self, t.unit); });
  }
  for (const TableKind& t : kPortTables) {
    Ref table = pyrt::getattr(self, t.name);
    ensure(table, sel, [] { return pyrt::dict(); });
  }
}

Ref Statistics_checkMaster(Args& a) {
  check_master(a.self(), a[1]);
  return {};
}

Ref Statistics_checkDev(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[3];
  Ref sel = pyrt::tuple(a[1], a[2]);
  // Must come first, because the loop below reads the port dict of this selector and would raise
  // KeyError without it.
  pyrt::call_method(self, PYRT_ID(checkMaster), sel.get());
  for (const TableKind& t : kPortTables) {
    Ref table = pyrt::getattr(self, t.name);
    Ref ports = pyrt::getitem(table, sel);
    ensure(ports, port, [&] { return new_stat(self, t.unit); });
  }
  Ref dev = pyrt::getattr(self, "devConnectDuration");
  // The key has no driver name, so drivers that reach the same address and port share this one
  // Stat.
  Ref key = pyrt::tuple(a[2], port);
  ensure(dev, key, [&] { return new_stat(self, Unit::Sec); });
  return {};
}

Ref Statistics_clear(Args& a) {
  PyObject* self = a.self();
  Ref addr = one_or_many(a[1]);
  Ref driver = one_or_many(a[3]);
  bool by_driver = pyrt::truthy(driver);
  bool by_addr = pyrt::truthy(addr);
  // Drivers and addresses are all checked before anything is cleared, so an unknown one raises
  // KeyError with the figures still intact.
  if (by_driver) {
    Ref known = pyrt::getattr(self, PYRT_ID(_driverNames));
    Ref it = check(PyObject_GetIter(driver));
    while (Ref d = Ref::steal(PyIter_Next(it)))
      if (!contains(known, d)) key_error("Driver not found: %s", d);
    if (PyErr_Occurred()) throw pyrt::Error();
  }
  if (by_addr) {
    Ref known = pyrt::getattr(self, PYRT_ID(_addrPorts));
    Ref it = check(PyObject_GetIter(addr));
    while (Ref ad = Ref::steal(PyIter_Next(it)))
      if (!contains(known, ad)) key_error("Address not found: %s", ad);
    if (PyErr_Occurred()) throw pyrt::Error();
  }
  Ref names = value_names(self, a[2]);
  Ref driver_stats = pyrt::getattr(self, PYRT_ID(_driverStats));
  Ref it = check(PyObject_GetIter(names));
  while (Ref name = Ref::steal(PyIter_Next(it))) {
    Ref table = pyrt::call_method(self, PYRT_ID(getStatistic), name.get());
    if (!by_driver && !by_addr) {
      clear_stat(table);
      continue;
    }
    if (!contains(driver_stats, table)) {
      clear_stat(table);
      continue;
    }
    // Works on a copy of the entries, since clearing runs Python code. Each key is (driver,
    // address): with only addr given, entries of every driver at that address are cleared; with
    // both given, both have to match.
    Ref items = check(PySequence_List(Ref(pyrt::call_method(table, PYRT_ID(items))).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* kv = PyList_GET_ITEM(items.get(), i);
      Ref sel = check(PySequence_GetItem(kv, 0));
      Ref entry = check(PySequence_GetItem(kv, 1));
      Ref sel_driver = check(PySequence_GetItem(sel, 0));
      Ref sel_addr = check(PySequence_GetItem(sel, 1));
      if (by_driver && !contains(driver, sel_driver)) continue;
      if (by_addr && !contains(addr, sel_addr)) continue;
      clear_stat(entry);
    }
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return {};
}

// The result has all the per-port names as keys. A master or port that is missing from a table
// gives None there instead of an error.
Ref port_report(PyObject* self, PyObject* sel, PyObject* port) {
  Ref d = pyrt::dict();
  for (const char* t : kPerPort) {
    Ref table = pyrt::getattr(self, t);
    Ref ports = lookup(table, sel);
    Ref s = ports.get() == Py_None ? pyrt::none() : lookup(ports, port);
    Ref r = report_of(s);
    pyrt::setitem(d, t, or_none(r.get()));
  }
  return d;
}

Ref Statistics_getStat(Args& a) {
  PyObject* self = a.self();
  bool with_ports = pyrt::truthy(a[1]);
  Ref d = pyrt::dict();
  const char* const order[] = {"discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                               "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
                               "devConnectDuration",   "receiveRepeats",       "sendRepeats",
                               "receiveDuration",      "sendReceiveDuration"};
  // The totals over all masters. For port tables the values are dicts of ports, which StatMerge
  // opens, so every port counts in the sum.
  for (const char* t : order) {
    Ref table = pyrt::getattr(self, t);
    Ref r = merged_report(table);
    pyrt::setitem(d, t, or_none(r.get()));
  }
  Ref masters = pyrt::dict();
  Ref receive = pyrt::getattr(self, "receiveRepeats");
  // check_master gives each selector an entry in this table, so its keys serve as the list of
  // known masters. The copy allows other threads to add masters while the report is built.
  Ref sels = check(PySequence_List(receive));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sels.get()); ++i) {
    PyObject* sel = PyList_GET_ITEM(sels.get(), i);
    Ref report = pyrt::dict();
    Ref drv_name = check(PySequence_GetItem(sel, 0));
    pyrt::setitem(report, "driver", drv_name);
    for (const char* t : kMasterLevel) {
      Ref table = pyrt::getattr(self, t);
      Ref r = report_of(Ref(lookup(table, sel)));
      pyrt::setitem(report, t, or_none(r.get()));
    }
    for (const char* t : kPerPort) {
      Ref table = pyrt::getattr(self, t);
      // One figure over all ports of this master; the split by port follows below when it is asked
      // for.
      Ref r = merged_report(Ref(lookup(table, sel)));
      pyrt::setitem(report, t, or_none(r.get()));
    }
    if (with_ports) {
      Ref ports = lookup(receive, sel);
      if (pyrt::truthy(ports)) {
        Ref by_port = pyrt::dict();
        Ref plist = check(PySequence_List(ports));
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(plist.get()); ++k) {
          PyObject* port = PyList_GET_ITEM(plist.get(), k);
          pyrt::setitem(by_port, port, port_report(self, sel, port));
        }
        pyrt::setitem(report, "ports", by_port);
      }
    }
    Ref addr = check(PySequence_GetItem(sel, 1));
    pyrt::setitem(masters, addr, report);
  }
  pyrt::setitem(d, "masters", masters);
  return d;
}

// Calls getStat without arguments, so the text shows the default report, which for Statistics
// leaves out the ports.
Ref one_key_text(PyObject* self, const char* key) {
  Ref report = pyrt::call_method(self, PYRT_ID(getStat));
  Ref d = pyrt::dict();
  pyrt::setitem(d, key, report);
  return json_text(d);
}

Ref Statistics_repr(Args& a) { return one_key_text(a.self(), "GlobalStatistics"); }

// Views are made once per selector; the cache keeps the first one stored.
Ref Statistics_getMasterStatistics(Args& a) {
  PyObject* self = a.self();
  PyObject* drv = a[1];
  PyObject* addr = a[2];
  Ref sel = master_sel(drv, addr);
  Ref cache = pyrt::getattr(self, PYRT_ID(_cache));
  // A known view returns at once, without touching the address list. Master keys have two parts
  // and device keys three, so both kinds of view can share the cache.
  if (PyDict_CheckExact(cache.get()))
    if (Ref v = pyrt::dict_get(cache, sel)) return v;
  Ref addr_ports = pyrt::getattr(self, PYRT_ID(_addrPorts));
  ensure(addr_ports, addr, [] { return pyrt::list(); });
  // The constructor works out the same selector from drv and addr and calls checkMaster on the
  // host, so the table entries exist before the view is stored.
  return ensure(cache, sel, [&] { return pyrt::call(g_master_stats, self, drv, addr); });
}

Ref Statistics_getDevStatistics(Args& a) {
  PyObject* self = a.self();
  PyObject* drv = a[1];
  Ref sel = device_sel(drv, a[2], a[3]);
  Ref cache = pyrt::getattr(self, PYRT_ID(_cache));
  if (PyDict_CheckExact(cache.get()))
    if (Ref v = pyrt::dict_get(cache, sel)) return v;
  // The address and port come from the selector and not from the arguments, which may be None, so
  // the list records what was resolved.
  Ref addr = check(PySequence_GetItem(sel, 1));
  Ref port = check(PySequence_GetItem(sel, 2));
  Ref addr_ports = pyrt::getattr(self, PYRT_ID(_addrPorts));
  Ref ports = ensure(addr_ports, addr, [] { return pyrt::list(); });
  // Keeps each port once in the list of its address.
  if (!contains(ports, port)) append_to(ports, port);
  return ensure(cache, sel, [&] { return pyrt::call(g_dev_stats, self, drv, a[2], a[3]); });
}

// ---------------------------------------------------------------------------------------------
// MasterStatistics

Ref MasterStatistics_init(Args& a) {
  PyObject* self = a.self();
  PyObject* stat = a[1];
  Ref sel = master_sel(a[2], a[3]);
  // Creates missing entries first, so that the lookups below find them.
  pyrt::call_method(stat, PYRT_ID(checkMaster), sel.get());
  pyrt::setattr(self, PYRT_ID(_drvName), PyTuple_GET_ITEM(sel.get(), 0));
  pyrt::setattr(self, PYRT_ID(_addr), PyTuple_GET_ITEM(sel.get(), 1));
  Ref addr_stats = pyrt::list();
  for (const char* t : kMasterLevel) {
    // Binds the host's own Stat object, so a value added through the view appears in the global
    // report, and a clear on either side is seen by both.
    Ref entry = pyrt::getitem(Ref(pyrt::getattr(stat, t)), sel);
    pyrt::setattr(self, t, entry);
    pyrt::append(addr_stats, entry);
  }
  // These attributes are the live port dicts of the host, so a port added later by checkDev shows
  // up here without a new view.
  for (const char* t : kPerPort) pyrt::setattr(self, t, pyrt::getitem(Ref(pyrt::getattr(stat, t)), sel));
  // In this class the list holds the Stats that have no ports; clear uses it to tell them from the
  // port dicts.
  pyrt::setattr(self, PYRT_ID(_addrStats), addr_stats);
  base_init(self);
  return {};
}

Ref MasterStatistics_clear(Args& a) {
  PyObject* self = a.self();
  Ref ports = Ref::borrow(a[1]);
  // A single port becomes a list before its truth is tested, so port 0 means that port and not all
  // ports.
  if (PyLong_Check(ports.get())) {
    Ref l = check(PyList_New(1));
    PyList_SET_ITEM(l.get(), 0, Py_NewRef(ports.get()));
    ports = l;
  }
  Ref names = value_names(self, a[2]);
  Ref master_level = pyrt::getattr(self, PYRT_ID(_addrStats));
  Ref it = check(PyObject_GetIter(names));
  while (Ref name = Ref::steal(PyIter_Next(it))) {
    Ref fig = pyrt::call_method(self, PYRT_ID(getStatistic), name.get());
    // A figure of the master level has no ports to choose from, so it is cleared as a whole.
    if (contains(master_level, fig)) {
      clear_stat(fig);
      continue;
    }
    // Without ports, the list of the figure's keys stands for all of them. A requested port that
    // the figure does not know is skipped below, not reported as an error.
    Ref plist = pyrt::truthy(ports) ? Ref(ports) : check(PySequence_List(fig));
    Ref pit = check(PyObject_GetIter(plist));
    while (Ref p = Ref::steal(PyIter_Next(pit))) {
      if (!contains(fig, p)) continue;
      pyrt::call_method(Ref(pyrt::getitem(fig, p)), PYRT_ID(clear));
    }
    if (PyErr_Occurred()) throw pyrt::Error();
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return {};
}

// An unknown port gives a report with None for each name, since lookup creates nothing and
// report_of accepts None.
Ref MasterStatistics_getPortStat(Args& a) {
  PyObject* self = a.self();
  Ref d = pyrt::dict();
  for (const char* t : kPerPort) {
    Ref r = report_of(Ref(lookup(Ref(pyrt::getattr(self, t)), a[1])));
    pyrt::setitem(d, t, or_none(r.get()));
  }
  return d;
}

Ref MasterStatistics_getStat(Args& a) {
  PyObject* self = a.self();
  // Compared with None and not by truth, so port 0 gets its own report.
  if (a[1] != Py_None) return pyrt::call_method(self, PYRT_ID(getPortStat), a[1]);
  Ref d = pyrt::dict();
  pyrt::setitem(d, "driver", pyrt::getattr(self, PYRT_ID(_drvName)));
  pyrt::setitem(d, "address", pyrt::getattr(self, PYRT_ID(_addr)));
  const char* const level[] = {"discoveryAllDuration", "discoveryAllRepeats", "discoveryAddrDuration",
                               "discoveryAddrRepeats", "masterConnectDuration"};
  for (const char* t : level) {
    Ref r = report_of(Ref(pyrt::getattr(self, t)));
    pyrt::setitem(d, t, or_none(r.get()));
  }
  for (const char* t : kPerPort) {
    Ref r = merged_report(Ref(pyrt::getattr(self, t)));
    pyrt::setitem(d, t, or_none(r.get()));
  }
  Ref by_port = pyrt::dict();
  // checkDev enters a port in all five port tables, so the keys of one of them are enough to list
  // the ports.
  Ref plist = check(PySequence_List(Ref(pyrt::getattr(self, "receiveRepeats")).get()));
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(plist.get()); ++k) {
    PyObject* port = PyList_GET_ITEM(plist.get(), k);
    pyrt::setitem(by_port, port, pyrt::call_method(self, PYRT_ID(getPortStat), port));
  }
  pyrt::setitem(d, "ports", by_port);
  return d;
}

Ref MasterStatistics_repr(Args& a) { return one_key_text(a.self(), "MasterStatistics"); }

// ---------------------------------------------------------------------------------------------
// DevStatistics

Ref DevStatistics_init(Args& a) {
  PyObject* self = a.self();
  PyObject* stat = a[1];
  Ref sel = device_sel(a[2], a[3], a[4]);
  PyObject* drv_name = PyTuple_GET_ITEM(sel.get(), 0);
  PyObject* addr = PyTuple_GET_ITEM(sel.get(), 1);
  PyObject* port = PyTuple_GET_ITEM(sel.get(), 2);
  // Creates the master entries and the Stats of this port, so none of the lookups below can miss
  // on a fresh host.
  pyrt::call_method(stat, PYRT_ID(checkDev), drv_name, addr, port);
  pyrt::setattr(self, PYRT_ID(_drvName), drv_name);
  pyrt::setattr(self, PYRT_ID(_addr), addr);
  pyrt::setattr(self, PYRT_ID(_port), port);
  Ref msel = pyrt::tuple(drv_name, addr);
  const char* const bound[] = {"receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration",
                               "drvConnectDuration"};
  for (const char* t : bound) {
    // Two lookups lead from the table through the master's port dict to a single Stat. The view
    // keeps that shared Stat, so its figures and the host's are the same objects.
    Ref ports = pyrt::getitem(Ref(pyrt::getattr(stat, t)), msel);
    pyrt::setattr(self, t, pyrt::getitem(ports, port));
  }
  Ref key = pyrt::tuple(addr, port);
  // This table is keyed by address and port alone, matching the key that checkDev stores.
  pyrt::setattr(self, "devConnectDuration", pyrt::getitem(Ref(pyrt::getattr(stat, "devConnectDuration")), key));
  base_init(self);
  return {};
}

// Every figure bound here is a single Stat, so its clear is called directly, without the walk
// through dicts that the other classes need.
Ref DevStatistics_clear(Args& a) {
  PyObject* self = a.self();
  Ref names = value_names(self, a[1]);
  Ref it = check(PyObject_GetIter(names));
  while (Ref name = Ref::steal(PyIter_Next(it))) {
    Ref fig = pyrt::call_method(self, PYRT_ID(getStatistic), name.get());
    pyrt::call_method(fig, PYRT_ID(clear));
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return {};
}

// Each figure without recorded values appears as None, so the keys are the same for every device.
Ref DevStatistics_getStat(Args& a) {
  PyObject* self = a.self();
  Ref d = pyrt::dict();
  pyrt::setitem(d, "driver", pyrt::getattr(self, PYRT_ID(_drvName)));
  pyrt::setitem(d, "address", pyrt::getattr(self, PYRT_ID(_addr)));
  pyrt::setitem(d, "port", pyrt::getattr(self, PYRT_ID(_port)));
  const char* const order[] = {"drvConnectDuration", "devConnectDuration", "sendRepeats",
                               "receiveRepeats",     "receiveDuration",    "sendReceiveDuration"};
  for (const char* t : order) {
    Ref r = report_of(Ref(pyrt::getattr(self, t)));
    pyrt::setitem(d, t, or_none(r.get()));
  }
  return d;
}

Ref DevStatistics_repr(Args& a) { return one_key_text(a.self(), "DeviceStatistics"); }

// Only what needs the C++ layout is given as slots: creation, release and the two collector hooks.
// The Python-level methods are added through the ClassBuilder, and the zero entry ends the table.
PyType_Slot g_stat_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stat_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stat_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(stat_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stat_clear_refs)},
    {0, nullptr},
};

}  // namespace

// The order of the blocks matters: StatMerge needs Stat as its base, and the three statistics
// classes need BaseStatistics.
void add_statistics(pyrt::Module& m) {
  if (!g_one) {
    g_one = pyrt::integer(1).release();
    g_default_format = pyrt::intern("%s");
  }

  {
    pyrt::ClassBuilder c(m, "Stat");
    // Gives the interpreter the instance size and where the dict and weak reference pointers lie
    // in StatObject, so the offsets follow if the struct changes.
    c.native(pyrt::NativeLayout{static_cast<int>(sizeof(StatObject)),
                                static_cast<Py_ssize_t>(offsetof(StatObject, dict)), g_stat_slots, 0,
                                static_cast<Py_ssize_t>(offsetof(StatObject, weakrefs))});
    c.def("__init__(self, scale=1, strformat=\"%s\", histSize=10)", &Stat_init);
    c.def("add(self, value)", &Stat_add);
    c.def("getStat(self)", &Stat_getStat);
    c.def("clear(self)", &Stat_clear);
    c.def("__repr__(self)", &Stat_repr);
    c.prop("count", &get_num<&StatObject::count>, &set_num<&StatObject::count>);
    c.prop("min", &get_num<&StatObject::min>, &set_num<&StatObject::min>);
    c.prop("max", &get_num<&StatObject::max>, &set_num<&StatObject::max>);
    c.prop("_sum", &get_num<&StatObject::sum>, &set_num<&StatObject::sum>);
    c.prop("scale", &get_obj<&StatObject::scale>, &set_obj<&StatObject::scale>);
    c.prop("format", &get_obj<&StatObject::format>, &set_obj<&StatObject::format>);
    c.prop("hist", &Stat_get_hist, &Stat_set_hist);
    c.prop("mean", &Stat_mean);
    c.def("__getstate__(self)", &Stat_getstate);
    c.def("__setstate__(self, state)", &Stat_setstate);
    c.def("__reduce__(self)", &Stat_reduce);
    Ref cls = c.build_into_module();
    // Must be set before any method runs, because as_stat checks against this type and new_stat
    // creates instances from it.
    hot::g_stat_type = reinterpret_cast<PyTypeObject*>(cls.release());  // lives as long as the process
  }
  {
    Ref bases = pyrt::tuple(reinterpret_cast<PyObject*>(hot::g_stat_type));
    pyrt::ClassBuilder c(m, "StatMerge", bases);
    c.def("__init__(self, stats)", &StatMerge_init);
    c.def("_addStat(self, stat)", &StatMerge_addStat);
    g_statmerge = c.build_into_module().release();
  }
  Ref base_cls;
  {
    pyrt::ClassBuilder c(m, "BaseStatistics");
    c.def("__init__(self)", &BaseStatistics_init);
    c.def("getStatistic(self, name)", &BaseStatistics_getStatistic);
    base_cls = c.build_into_module();
  }
  Ref bases = pyrt::tuple(base_cls.get());
  {
    pyrt::ClassBuilder c(m, "Statistics", bases);
    // Durations are recorded in seconds: 1.5 is shown as "1.500 s" with scale 1 and as "1500.000
    // ms" with scale 1000.
    Ref sec_scale = pyrt::integer(1);
    Ref sec_fmt = pyrt::str("%.3f s");
    Ref ms_scale = pyrt::integer(1000);
    Ref ms_fmt = pyrt::str("%.3f ms");
    c.attr("_durSec", pyrt::tuple(sec_scale.get(), sec_fmt.get()));
    c.attr("_durMs", pyrt::tuple(ms_scale.get(), ms_fmt.get()));
    c.def("__init__(self, drivers)", &Statistics_init);
    c.def("checkMaster(self, sel)", &Statistics_checkMaster);
    c.def("checkDev(self, drvName, addr, port)", &Statistics_checkDev);
    c.def("clear(self, addr=None, values=None, driver=None)", &Statistics_clear);
    c.def("getStat(self, getPorts=False)", &Statistics_getStat);
    c.def("__repr__(self)", &Statistics_repr);
    c.def("getMasterStatistics(self, drv, addr=None)", &Statistics_getMasterStatistics);
    c.def("getDevStatistics(self, drv, port=None, address=None)", &Statistics_getDevStatistics);
    c.staticdef("getMasterSel(drv, addr=None)", &Statistics_getMasterSel);
    c.staticdef("getDeviceSel(drv, port=None, address=None)", &Statistics_getDeviceSel);
    c.staticdef("_clearStat(astat)", &Statistics_clearStat);
    c.staticdef("stat(stat)", &Statistics_stat);
    c.staticdef("mergestat(stats)", &Statistics_mergestat);
    // This class is not kept in a global, since nothing here creates an instance of it; the two
    // view classes below are kept for the getMasterStatistics and getDevStatistics calls.
    c.build_into_module();
  }
  {
    pyrt::ClassBuilder c(m, "MasterStatistics", bases);
    c.def("__init__(self, stat, drv, addr=None)", &MasterStatistics_init);
    c.def("clear(self, ports=None, values=None)", &MasterStatistics_clear);
    c.def("getPortStat(self, port)", &MasterStatistics_getPortStat);
    c.def("getStat(self, port=None)", &MasterStatistics_getStat);
    c.def("__repr__(self)", &MasterStatistics_repr);
    g_master_stats = c.build_into_module().release();
  }
  {
    pyrt::ClassBuilder c(m, "DevStatistics", bases);
    c.def("__init__(self, stat, drv, port=None, address=None)", &DevStatistics_init);
    c.def("clear(self, values=None)", &DevStatistics_clear);
    c.def("getStat(self)", &DevStatistics_getStat);
    c.def("__repr__(self)", &DevStatistics_repr);
    g_dev_stats = c.build_into_module().release();
  }
}

}  // namespace marrowby
