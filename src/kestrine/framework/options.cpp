// The host's driver options: a dictionary, or a list of them, each with a "general" section and
// one section per driver name (also in lower case). Merging applies, dictionary by dictionary,
// "general" and then the driver's own sections, so later values win key by key.
#include "kestrine/framework/base_helpers.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;

// dict.update(src) on our own result dictionary: a mapping, or a sequence of key-value pairs.
void update_from(PyObject* result, PyObject* src) {
  if (PyDict_CheckExact(src)) {
    pyrt::check(PyDict_Merge(result, src, 1));
    return;
  }
  if (Ref keys = pyrt::getattr_opt(src, PYRT_ID(keys))) {
    pyrt::check(PyDict_Merge(result, src, 1));
    return;
  }
  pyrt::check(PyDict_MergeFromSeq2(result, src, 1));
}

// entry.get(key, {}): the host may hand in any mapping with a `get`.
Ref section(PyObject* entry, PyObject* key) {
  if (PyDict_CheckExact(entry)) {
    if (Ref v = pyrt::dict_get(entry, key)) return v;
    return pyrt::dict();
  }
  Ref empty = pyrt::dict();
  return pyrt::call_method(entry, PYRT_ID(get), key, empty.get());
}

// A driver selector is a name, or a driver class or object that tells its name.
Ref selector_name(PyObject* drv) {
  if (PyUnicode_Check(drv)) return Ref::borrow(drv);
  return pyrt::call_method(drv, PYRT_ID(driverName));
}

// A list is taken item by item (a copy, so the caller's list may change meanwhile); anything
// else, a tuple too, is one item.
Ref as_items(PyObject* o) {
  if (PyList_Check(o)) return pyrt::check(PySequence_List(o));
  Ref one = pyrt::list();
  pyrt::append(one.get(), o);
  return one;
}

Ref get_driver_options(Args& a) {
  Ref entries = as_items(a[0]);
  Ref selectors = as_items(a[1]);
  Ref result = pyrt::dict();
  Ref general = pyrt::str("general");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
    if (!pyrt::truthy(entry.get())) continue;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(selectors.get()); ++j) {
      Ref drv = Ref::borrow(PyList_GET_ITEM(selectors.get(), j));
      Ref name = selector_name(drv.get());
      Ref lower = pyrt::call_method(name.get(), PYRT_ID(lower));
      for (PyObject* key : {general.get(), name.get(), lower.get()}) {
        Ref values = section(entry.get(), key);
        update_from(result.get(), values.get());
      }
    }
  }
  return result;
}

Ref get_options(Args& a) {
  Ref name = pyrt::call_method(a[0], PYRT_ID(driverName));
  Ref names = pyrt::list();
  pyrt::append(names.get(), name.get());
  Ref base = global("DoriDeruRivido");
  return pyrt::call_method(base.get(), PYRT_ID(getDriverOptions), a[1], names.get());
}

bool contains(PyObject* container, PyObject* key) {
  int r = PySequence_Contains(container, key);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

Ref update_driver_options(Args& a) {
  PyObject *options = a[0], *newoptions = a[2];
  Ref name = selector_name(a[1]);
  Ref lower = pyrt::call_method(name.get(), PYRT_ID(lower));
  Ref sect;
  if (contains(options, name.get())) {
    sect = pyrt::getitem(options, name.get());
  } else if (contains(options, lower.get())) {
    sect = pyrt::getitem(options, lower.get());
  } else {
    // a new section takes the name as spelled
    sect = pyrt::dict();
    pyrt::setitem(options, name.get(), sect.get());
  }
  pyrt::call_method(sect.get(), PYRT_ID(update), newoptions);
  return {};
}

KESTRINE_BODIES = {
    {"DoriDeruRivido.getOptions", get_options},
    {"DoriDeruRivido.getDriverOptions", get_driver_options},
    {"DoriDeruRivido.updateDriverOptions", update_driver_options},
};

}  // namespace
}  // namespace kestrine
