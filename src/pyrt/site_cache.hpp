// Per-call-site memos of what a type holds under a name, for hot paths that look the same name up
// on `self` at every call (overridable methods, instance state in the __dict__).
//
// A memo keeps the type, its version tag and what the ordinary lookup found on the type and its
// bases. The interpreter changes a type's version tag whenever the type, one of its bases or its
// method resolution order changes, so while the tag is the one kept, the type answers the same:
// a method patched on the class or a base, a subclass override (another type) or a replaced base
// all miss the memo and are looked up afresh. The instance __dict__ is read at every use, so a
// test patch on the instance still wins. What is found is borrowed from the type's dicts, which
// keep it while the tag holds.
//
// Memos live in function-local statics (plain data, written under the GIL).
#pragma once

#include "pyrt/compat.hpp"
#include "pyrt/pyrt.hpp"

namespace pyrt::site {

struct TypeMemo {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  PyObject* found = nullptr;  // borrowed, null when the type has no such attribute
};

// What `tp` and its bases hold under `name` (borrowed, or null), as the attribute lookup sees it.
inline PyObject* type_attr(TypeMemo& m, PyTypeObject* tp, PyObject* name) {
  if (m.type == tp && m.tag != 0 && compat::type_version(tp) == m.tag) return m.found;
  PyObject* found = compat::type_lookup(tp, name);  // gives the type a version tag when it can have one
  const unsigned int tag = compat::type_version(tp);
  m.type = tag ? tp : nullptr;
  m.tag = tag;
  m.found = found;
  return found;
}

// The entry `name` of the instance __dict__ of `o` as a new reference; null with no error set when
// there is none (or no dict); null with an error set on failure.
inline PyObject* instance_entry(PyObject* o, PyObject* name) {
  PyObject* dict = compat::instance_dict(o);
  if (!dict) return nullptr;
  PyObject* v = PyDict_GetItemWithError(dict, name);
  Py_XINCREF(v);
  Py_DECREF(dict);
  return v;
}

// getattr(o, name) for an attribute that lives in the instance __dict__: read from the dict
// directly when the type defines nothing under that name and looks attributes up the ordinary
// way; everything else (and a missing entry, for its error) through the full lookup.
inline Ref instance_attr(TypeMemo& m, PyObject* o, PyObject* name) {
  PyTypeObject* tp = Py_TYPE(o);
  if (tp->tp_getattro == PyObject_GenericGetAttr && !type_attr(m, tp, name)) {
    if (PyObject* v = instance_entry(o, name)) return Ref::steal(v);
    if (PyErr_Occurred()) throw Error();
  }
  return check(PyObject_GetAttr(o, name));
}

// The same, with an empty Ref instead of AttributeError when there is no such attribute.
inline Ref instance_attr_opt(TypeMemo& m, PyObject* o, PyObject* name) {
  PyTypeObject* tp = Py_TYPE(o);
  if (tp->tp_getattro == PyObject_GenericGetAttr && !type_attr(m, tp, name)) {
    if (PyObject* v = instance_entry(o, name)) return Ref::steal(v);
    if (PyErr_Occurred()) throw Error();
  }
  PyObject* v = nullptr;
  if (compat::get_optional_attr(o, name, &v) < 0) throw Error();
  return Ref::steal(v);
}

// obj.name(*args) where args[0] is obj and args[-1] is writable (PY_VECTORCALL_ARGUMENTS_OFFSET
// is passed on): a method found on the type (a function or method descriptor that the instance
// does not shadow) is called with obj prepended, without a bound method; anything else goes
// through PyObject_VectorcallMethod. A new reference, or null with an error set.
inline PyObject* vectorcall_method(TypeMemo& m, PyObject* name, PyObject* const* args, size_t nargsf) {
  PyObject* self = args[0];
  PyTypeObject* tp = Py_TYPE(self);
  if (tp->tp_getattro == PyObject_GenericGetAttr) {
    PyObject* f = type_attr(m, tp, name);
    if (f && PyType_HasFeature(Py_TYPE(f), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
      PyObject* shadow = instance_entry(self, name);
      if (!shadow && !PyErr_Occurred()) {
        Ref keep = Ref::borrow(f);  // the call may change the type and drop it from its dict
        return PyObject_Vectorcall(f, args, nargsf, nullptr);
      }
      Py_XDECREF(shadow);
      if (PyErr_Occurred()) return nullptr;
    }
  }
  return PyObject_VectorcallMethod(name, args, nargsf, nullptr);
}

// self.name(*a) with the method looked up through a memo; raises on error.
template <class... A>
Ref call_method(TypeMemo& m, PyObject* self, PyObject* name, const A&... a) {
  PyObject* args[] = {self, static_cast<PyObject*>(a)...};
  return check(vectorcall_method(m, name, args, sizeof...(A) + 1));
}

}  // namespace pyrt::site

// A memo for this call site.
#define PYRT_SITE()                      \
  ([]() -> ::pyrt::site::TypeMemo& {     \
    static ::pyrt::site::TypeMemo _memo; \
    return _memo;                        \
  }())
