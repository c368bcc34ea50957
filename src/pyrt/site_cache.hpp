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

// The ordinary lookup of state kept in the instance __dict__ or as a plain class attribute: when
// the type looks attributes up the ordinary way and holds no descriptor under the name, the
// instance dict and then the type's value answer (true, in `out`); everything else (descriptors,
// a missing name) is left to the full lookup (false).
PYRT_HOT inline bool plain_attr(TypeMemo& m, PyObject* o, PyObject* name, Ref& out) {
  PyTypeObject* tp = Py_TYPE(o);
  if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject* f = type_attr(m, tp, name);
  if (f && Py_TYPE(f)->tp_descr_get) return false;
  Ref found = f ? Ref::borrow(f) : Ref();  // the dict lookup may run Python code
  if (PyObject* v = instance_entry(o, name)) {
    out = Ref::steal(v);
    return true;
  }
  if (PyErr_Occurred()) throw Error();
  if (!found) return false;
  out = std::move(found);
  return true;
}

// getattr(o, name), through the memo where the lookup is the ordinary one.
PYRT_HOT inline Ref instance_attr(TypeMemo& m, PyObject* o, PyObject* name) {
  no_error_pending("pyrt::site::instance_attr");
  Ref out;
  if (plain_attr(m, o, name, out)) return out;
  return check(PyObject_GetAttr(o, name));
}

// The same, with an empty Ref instead of AttributeError when there is no such attribute.
PYRT_HOT inline Ref instance_attr_opt(TypeMemo& m, PyObject* o, PyObject* name) {
  no_error_pending("pyrt::site::instance_attr_opt");
  Ref out;
  if (plain_attr(m, o, name, out)) return out;
  PyObject* v = nullptr;
  if (compat::get_optional_attr(o, name, &v) < 0) throw Error();
  return Ref::steal(v);
}

// setattr(o, name, value) for state kept in the instance __dict__: straight into the dict when the
// type looks attributes up the ordinary way and holds nothing under the name that takes the
// assignment; everything else through the full assignment.
PYRT_HOT inline void set_instance_attr(TypeMemo& m, PyObject* o, PyObject* name, PyObject* value) {
  no_error_pending("pyrt::site::set_instance_attr");
  PyTypeObject* tp = Py_TYPE(o);
  if (tp->tp_setattro == PyObject_GenericSetAttr && tp->tp_getattro == PyObject_GenericGetAttr) {
    PyObject* f = type_attr(m, tp, name);
    if (!f || !Py_TYPE(f)->tp_descr_set) {
      if (PyObject* dict = compat::instance_dict(o)) {
        const int r = PyDict_SetItem(dict, name, value);
        Py_DECREF(dict);
        if (r < 0) throw Error();
        return;
      }
      if (PyErr_Occurred()) throw Error();
    }
  }
  if (PyObject_SetAttr(o, name, value) < 0) throw Error();
}

// getattr(module, name) for a module object: its dict answers when it holds the name and the
// module type defines nothing under it.
PYRT_HOT inline Ref module_attr(PyObject* mod, PyObject* name) {
  no_error_pending("pyrt::site::module_attr");
  if (PyModule_CheckExact(mod) && !compat::type_lookup(&PyModule_Type, name)) {
    PyObject* dict = PyModule_GetDict(mod);  // borrowed
    if (PyObject* v = PyDict_GetItemWithError(dict, name)) return Ref::borrow(v);
    if (PyErr_Occurred()) throw Error();
  }
  return check(PyObject_GetAttr(mod, name));
}

// getattr(cls, name) as type.__getattribute__ answers it for an attribute of the class or its bases
// (a descriptor's __get__ called with no instance, a plain value as it is): found through the memo
// when the metaclass looks attributes up the ordinary way and defines nothing under that name;
// everything else through the full lookup. `mt` is the metaclass's memo.
PYRT_HOT inline Ref class_attr(TypeMemo& mt, TypeMemo& m, PyObject* cls, PyObject* name) {
  no_error_pending("pyrt::site::class_attr");
  PyTypeObject* meta = Py_TYPE(cls);
  if (PyType_Check(cls) && meta->tp_getattro == PyType_Type.tp_getattro && !type_attr(mt, meta, name)) {
    if (PyObject* v = type_attr(m, reinterpret_cast<PyTypeObject*>(cls), name)) {
      descrgetfunc get = Py_TYPE(v)->tp_descr_get;
      if (!get) return Ref::borrow(v);
      Ref keep = Ref::borrow(v);
      return check(get(v, nullptr, cls));
    }
  }
  return check(PyObject_GetAttr(cls, name));
}

// obj.name(*args) where args[0] is obj and args[-1] is writable (PY_VECTORCALL_ARGUMENTS_OFFSET
// is passed on): a method found on the type (a function or method descriptor that the instance
// does not shadow) is called with obj prepended, without a bound method; anything else goes
// through PyObject_VectorcallMethod. A new reference, or null with an error set.
PYRT_HOT inline PyObject* vectorcall_method(TypeMemo& m, PyObject* name, PyObject* const* args, size_t nargsf) {
  no_error_pending("pyrt::site::vectorcall_method");
  PyObject* self = args[0];
  PyTypeObject* tp = Py_TYPE(self);
  if (tp->tp_getattro == PyObject_GenericGetAttr) {
    PyObject* f = type_attr(m, tp, name);
    if (f && PyType_HasFeature(Py_TYPE(f), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
      Ref keep = Ref::borrow(f);  // the dict lookup and the call may change the type
      PyObject* shadow = instance_entry(self, name);
      if (!shadow && !PyErr_Occurred()) return PyObject_Vectorcall(f, args, nargsf, nullptr);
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
