// Classes made the way a class statement makes them, optionally with a native instance layout.
#include "pyrt/internal.hpp"

#include <structmember.h>

#include <cstring>

namespace pyrt {


ClassBuilder::ClassBuilder(Module& m, const char* name, PyObject* bases, const char* doc,
                           const char* qualname_prefix, PyObject* metaclass)
    : m_(m), name_(name), qualname_(std::string(qualname_prefix ? qualname_prefix : "") + name), doc_(doc) {
  bases_ = bases ? Ref::borrow(bases) : check(PyTuple_New(0));
  if (metaclass && !PyType_Check(metaclass)) {
    meta_ = Ref::borrow(metaclass);
  } else {
    // As a class statement: the most derived of the given metaclass and those of the bases.
    PyTypeObject* winner = metaclass ? reinterpret_cast<PyTypeObject*>(metaclass) : &PyType_Type;
    Py_ssize_t n = PyTuple_GET_SIZE(bases_.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases_.get(), i));
      if (PyType_IsSubtype(winner, t)) continue;
      if (PyType_IsSubtype(t, winner)) {
        winner = t;
        continue;
      }
      raise(PyExc_TypeError,
            "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
            "metaclasses of all its bases");
    }
    meta_ = Ref::borrow(reinterpret_cast<PyObject*>(winner));
  }
  Ref pyname = str(name_);
  Ref prepare = getattr_opt(meta_, PYRT_ID(__prepare__));
  ns_ = prepare ? call(prepare, pyname.get(), bases_.get()) : dict();
  setitem(ns_, PYRT_ID(__module__), m_.name());
  Ref qn = str(qualname_);
  setitem(ns_, PYRT_ID(__qualname__), qn);
  if (doc_) {
    Ref d = str(doc_);
    setitem(ns_, PYRT_ID(__doc__), d);
  }
}

ClassBuilder& ClassBuilder::attr(const char* name, Borrowed value) {
  setitem(ns_, name, value);
  return *this;
}

Ref ClassBuilder::member(const char* sigtext, Body body, const char* doc, bool takes_self) {
  std::string prefix = qualname_ + ".";
  Ref f = make_function(sigtext, body, m_.dict(), ns_, prefix.c_str(), m_.name(), doc);
  functions_.push_back(f);
  if (takes_self) self_checked_.push_back(f);
  return f;
}

ClassBuilder& ClassBuilder::def(const char* sigtext, Body body, const char* doc) {
  Ref f = member(sigtext, body, doc, true);
  Ref n = getattr(f, PYRT_ID(__name__));
  Ref d = make_method_descriptor(reinterpret_cast<FunctionObject*>(f.get()));
  if (d) descriptors_.push_back(d);
  setitem(ns_, n, d ? d : f);
  return *this;
}

ClassBuilder& ClassBuilder::classdef(const char* sigtext, Body body, const char* doc) {
  Ref f = member(sigtext, body, doc, false);
  Ref n = getattr(f, PYRT_ID(__name__));
  setitem(ns_, n, check(PyClassMethod_New(f)));
  return *this;
}

ClassBuilder& ClassBuilder::staticdef(const char* sigtext, Body body, const char* doc) {
  Ref f = member(sigtext, body, doc, false);
  Ref n = getattr(f, PYRT_ID(__name__));
  setitem(ns_, n, check(PyStaticMethod_New(f)));
  return *this;
}

ClassBuilder& ClassBuilder::prop(const char* name, Body getter, Body setter, const char* doc) {
  std::string gs = std::string(name) + "(self)";
  Ref g = member(gs.c_str(), getter, doc, true);
  Ref p = call(reinterpret_cast<PyObject*>(&PyProperty_Type), g);
  if (setter) {
    std::string ss = std::string(name) + "(self, value)";
    Ref s = member(ss.c_str(), setter, nullptr, true);
    p = call_method(p, PYRT_ID(setter), s);
  }
  setitem(ns_, name, p);
  return *this;
}

ClassBuilder& ClassBuilder::native(const NativeLayout& layout) {
  native_ = true;
  layout_ = layout;
  return *this;
}

Ref ClassBuilder::build() {
  if (!native_) {
    Ref pyname = str(name_);
    Ref cls = call(meta_, pyname.get(), bases_.get(), ns_.get());
    bind_owner(cls);
    return cls;
  }
  // Native layout: the type comes from a spec; the body's namespace is then set on it in order.
  std::vector<PyType_Slot> slots;
  // The type is made as `type` makes it: another metaclass would be silently dropped.
  if (meta_.get() != reinterpret_cast<PyObject*>(&PyType_Type))
    raise(PyExc_SystemError, "pyrt: class %s with a native layout needs the metaclass type", qualname_.c_str());
  // Member and getset tables live as long as the type (the type refers to its getsets).
  auto* members = new std::vector<PyMemberDef>;
  auto* getsets = new std::vector<PyGetSetDef>;
  bool gc = false;
  for (PyType_Slot* s = layout_.slots; s && s->slot; ++s) {
    if (s->slot == Py_tp_traverse) gc = true;
    // One table of each: the layout's own entries join those of the instance __dict__.
    if (s->slot == Py_tp_members) {
      for (auto* md = static_cast<PyMemberDef*>(s->pfunc); md->name; ++md) members->push_back(*md);
      continue;
    }
    if (s->slot == Py_tp_getset) {
      for (auto* gd = static_cast<PyGetSetDef*>(s->pfunc); gd->name; ++gd) getsets->push_back(*gd);
      continue;
    }
    slots.push_back(*s);
  }
  if (layout_.dictoffset) {
    members->push_back({"__dictoffset__", T_PYSSIZET, layout_.dictoffset, READONLY, nullptr});
    // obj.__dict__ and vars(obj), as instances of a class statement have them.
    getsets->push_back({"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
  }
  if (layout_.weaklistoffset)
    members->push_back({"__weaklistoffset__", T_PYSSIZET, layout_.weaklistoffset, READONLY, nullptr});
  if (!members->empty()) {
    members->push_back({nullptr, 0, 0, 0, nullptr});
    slots.push_back({Py_tp_members, members->data()});
  }
  if (!getsets->empty()) {
    getsets->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, getsets->data()});
  }
  slots.push_back({0, nullptr});
  std::string full = utf8(m_.name()).data() + std::string(".") + name_;
  char* spec_name = strdup(full.c_str());  // a type's spec name lives as long as the type
  PyType_Spec spec{spec_name, layout_.basicsize, 0,
                   static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | (gc ? Py_TPFLAGS_HAVE_GC : 0u) | layout_.flags),
                   slots.data()};
  Ref cls = check(PyType_FromModuleAndSpec(m_.obj(), &spec, PyTuple_GET_SIZE(bases_.get()) ? bases_.get() : nullptr));
  Ref items = check(PyMapping_Items(ns_));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* kv = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(kv, 0);
    PyObject* value = PyTuple_GET_ITEM(kv, 1);
    if (PyUnicode_CompareWithASCIIString(key, "__module__") == 0) continue;
    setattr(cls, key, value);
  }
  bind_owner(cls);
  return cls;
}

void ClassBuilder::bind_owner(PyObject* cls) {
  for (auto& d : descriptors_) patch_descriptor(d, cls);
  // Owned: a function taken out of its class may be called after the class is gone otherwise.
  for (auto& f : functions_) {
    auto* fo = reinterpret_cast<FunctionObject*>(f.get());
    Py_INCREF(cls);
    Py_XSETREF(fo->owner, cls);
  }
  // Bodies of a native layout cast `self` to their struct: a foreign object must not get there.
  // __init__ is never a method descriptor (see make_method_descriptor): it keeps the descriptor's
  // check of `self` on every class, whose bodies may rely on the base's layout (an exception's).
  for (auto& f : self_checked_) {
    auto* fo = reinterpret_cast<FunctionObject*>(f.get());
    if (native_ || fo->sig->name == "__init__") fo->self_type = reinterpret_cast<PyTypeObject*>(cls);
  }
}

Ref ClassBuilder::build_into_module() {
  Ref cls = build();
  m_.add(name_.c_str(), cls);
  return cls;
}

}  // namespace pyrt
