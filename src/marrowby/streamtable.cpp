// ProcessDataStreamTable: the samples of one port's process data stream, a prettytable table
// whose header names the process data items ("Temp (FloatT)") and whose first column is the time.
#include "marrowby/common.hpp"
#include "marrowby/steps.hpp"

namespace marrowby {

using pyrt::Args;
using pyrt::Ref;

namespace {

// The rows as the base table holds them right now, in a list nobody else holds: the loops below
// index it while calling out (str(), time()), which must not be able to shrink it.
Ref rows_of(PyObject* self) {
  Ref rows = pyrt::getattr(self, PYRT_ID(rows));
  if (PyList_CheckExact(rows.get()) && Py_REFCNT(rows.get()) == 1) return rows;  // the base's copy
  return pyrt::check(PySequence_List(rows));
}

Ref first_column(PyObject* row) { return pyrt::check(PySequence_GetItem(row, 0)); }

// The first group of re.match(pattern, header); a header that does not match fails as
// None.group(1) does.
Ref header_part(PyObject* re, PyObject* pattern, PyObject* header) {
  Ref m = pyrt::call_method(re, PYRT_ID(match), pattern, header);
  Ref one = pyrt::integer(1);
  return pyrt::call_method(m, PYRT_ID(group), one.get());
}

Ref Table_init(Args& a) {
  PyObject* self = a[0];
  PyObject* fieldNames = a[1];
  auto* cls = a.fn->owner;
  Ref sup = pyrt::call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self);
  pyrt::call_method(sup, PYRT_ID(__init__), fieldNames);

  Ref re = g_module->global("re");
  Ref headers = pyrt::check(PySequence_GetSlice(fieldNames, 1, PY_SSIZE_T_MAX));
  Ref type_pattern = pyrt::str(".*\\((.*)\\)");
  Ref name_pattern = pyrt::str("(.*) \\(.*\\)");
  Ref types = pyrt::list();
  Ref names = pyrt::list();
  Ref fast = pyrt::check(PySequence_Fast(headers, "field names must be a sequence"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i)
    pyrt::append(types, header_part(re, type_pattern, PySequence_Fast_GET_ITEM(fast.get(), i)));
  for (Py_ssize_t i = 0; i < n; ++i)
    pyrt::append(names, header_part(re, name_pattern, PySequence_Fast_GET_ITEM(fast.get(), i)));
  pyrt::setattr(self, PYRT_ID(_types), types);
  pyrt::setattr(self, PYRT_ID(_names), names);
  return {};
}

Ref Table_types(Args& a) { return pyrt::getattr(a[0], PYRT_ID(_types)); }
Ref Table_names(Args& a) { return pyrt::getattr(a[0], PYRT_ID(_names)); }

bool is_dict(PyObject* self) {
  Ref names = pyrt::getattr(self, PYRT_ID(_names));
  Py_ssize_t n = PyObject_Size(names);
  if (n < 0) throw pyrt::Error();
  return n > 1;
}

Ref Table_isDict(Args& a) { return pyrt::boolean(is_dict(a[0])); }

Ref Table_isRaw(Args& a) {
  if (is_dict(a[0])) return pyrt::boolean(false);
  Ref types = pyrt::getattr(a[0], PYRT_ID(_types));
  Ref zero = pyrt::integer(0);
  Ref first = pyrt::getitem(types, zero);
  Ref hex = pyrt::str("hex");
  return pyrt::boolean(pyrt::equal(first, hex));
}

Ref Table_headerNames(Args& a) { return pyrt::getattr(a[0], PYRT_ID(field_names)); }

Ref Table_datetimes(Args& a) {
  Ref rows = rows_of(a[0]);
  Py_ssize_t n = PyList_GET_SIZE(rows.get());
  Ref out = pyrt::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    PyList_SET_ITEM(out.get(), i, first_column(PyList_GET_ITEM(rows.get(), i)).release());
  return out;
}

Ref Table_times(Args& a) {
  Ref rows = rows_of(a[0]);
  Ref dt_class = pyrt::getattr(g_module->global("datetime"), PYRT_ID(datetime));
  Py_ssize_t n = PyList_GET_SIZE(rows.get());
  Ref out = pyrt::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref t = first_column(PyList_GET_ITEM(rows.get(), i));
    if (pyrt::is_instance(t, dt_class)) t = pyrt::call_method(t, PYRT_ID(time));
    PyList_SET_ITEM(out.get(), i, t.release());
  }
  return out;
}

Ref Table_timesStr(Args& a) {
  Ref rows = rows_of(a[0]);
  Py_ssize_t n = PyList_GET_SIZE(rows.get());
  Ref out = pyrt::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref t = first_column(PyList_GET_ITEM(rows.get(), i));
    PyList_SET_ITEM(out.get(), i, pyrt::to_str(t).release());
  }
  return out;
}

Ref Table_count(Args& a) {
  Ref rows = rows_of(a[0]);
  return pyrt::integer(PyList_GET_SIZE(rows.get()));
}

Ref Table_values(Args& a) {
  PyObject* self = a[0];
  bool as_dict = is_dict(self);
  Ref rows = rows_of(self);
  Py_ssize_t n = PyList_GET_SIZE(rows.get());
  Ref out = pyrt::check(PyList_New(n));
  if (!as_dict) {
    for (Py_ssize_t i = 0; i < n; ++i)
      PyList_SET_ITEM(out.get(), i, pyrt::check(PySequence_GetItem(PyList_GET_ITEM(rows.get(), i), 1)).release());
    return out;
  }
  Ref names = pyrt::getattr(self, PYRT_ID(_names));
  Ref fnames = pyrt::check(PySequence_Fast(names, "_names must be a sequence"));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Values pair up with the names column by column; the shorter of the two ends it.
    Ref row = pyrt::check(PySequence_Fast(PyList_GET_ITEM(rows.get(), i), "a row must be a sequence"));
    Ref d = pyrt::dict();
    // Sizes are read at each step: hashing a name may run code that changes a list in place.
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fnames.get()) &&
                           k + 1 < PySequence_Fast_GET_SIZE(row.get());
         ++k)
      pyrt::check(PyDict_SetItem(d, PySequence_Fast_GET_ITEM(fnames.get(), k),
                                 PySequence_Fast_GET_ITEM(row.get(), k + 1)));
    PyList_SET_ITEM(out.get(), i, d.release());
  }
  return out;
}

}  // namespace

void add_stream_table(pyrt::Module& m) {
  Ref bases = pyrt::tuple(m.global("PrettyTable"));
  pyrt::ClassBuilder cb(m, "ProcessDataStreamTable", bases, "Process data stream table.");
  cb.def("__init__(self, fieldNames)", Table_init,
         "Constructor.\n\nArgs:\n    fieldNames (list): header: \"time\", then \"name (type)\" per "
         "process data item, or \"PD (hex)\".");
  cb.prop("types", Table_types, nullptr, "Types of the process data items.");
  cb.prop("names", Table_names, nullptr, "Names of the process data items.");
  cb.prop("isDict", Table_isDict, nullptr, "True when the table has more than one value column.");
  cb.prop("isRaw", Table_isRaw, nullptr, "True when the table holds raw process data.");
  cb.prop("headerNames", Table_headerNames, nullptr, "All headers, \"time\" included.");
  cb.prop("datetimes", Table_datetimes, nullptr, "Time stamps as stored.");
  cb.prop("times", Table_times, nullptr, "Time stamps as time of day.");
  cb.prop("timesStr", Table_timesStr, nullptr, "Time stamps as text.");
  cb.prop("count", Table_count, nullptr, "Number of rows.");
  cb.prop("values", Table_values, nullptr,
          "Values per row: a dict name -> value when isDict, else the single value.");
  cb.build_into_module();
}

}  // namespace marrowby
