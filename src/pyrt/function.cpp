// The function type: our callable for methods with computed defaults, module functions, static and
// class methods and property accessors.
#include "pyrt/internal.hpp"

#include <structmember.h>

#include <memory>
#include <unordered_map>

namespace pyrt {

namespace {


// Reports the references that can take part in a cycle. The parameter names in the signature are
// left out, being strings that refer to nothing. Required parameters have a null default, which
// Py_VISIT skips. The type is visited because each instance of a heap type owns a reference to it.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->sig)
    for (PyObject* d : f->sig->defaults) Py_VISIT(d);
  Py_VISIT(f->dict);
  Py_VISIT(f->signature);
  Py_VISIT(f->doc);
  Py_VISIT(f->module);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->owner);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // The entries become null but the vector keeps its length, so its indexes still match those of
  // the names.
  if (f->sig)
    for (PyObject*& d : f->sig->defaults) Py_CLEAR(d);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->doc);
  // The name and qualified name stay as well: repr and their getters use them without a null
  // check.
  Py_CLEAR(f->module);
  // `owner` stays until dealloc: bodies rely on it, and clearing the class breaks the cycle.
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  // Untracked first, so that a collection started by the releases below does not traverse a
  // half-cleared object. The call also accepts an object that was never tracked, as when
  // make_function fails midway.
  PyObject_GC_UnTrack(self);
  // Weak references are cleared while the fields are still intact, since their callbacks can run
  // Python code.
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->owner);
  if (f->sig) {
    // The Signature holds raw pointers, so the names are released by hand before it is deleted;
    // fn_clear has already released the defaults.
    for (PyObject* n : f->sig->names) Py_XDECREF(n);
    Py_XDECREF(f->sig->varargs_name);
    Py_XDECREF(f->sig->varkw_name);
    delete f->sig;
    f->sig = nullptr;
  }
  // The type is released last, because tp_free is read from it and this instance may hold its
  // final reference.
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Reached through the class there is no instance, and the function itself is returned; with an
  // instance the result is a bound method.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* fn_get_name(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name);
}
PyObject* fn_get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
int set_str_field(PyObject** field, PyObject* value, const char* what) {
  // A null value means the attribute is being deleted, which is refused, so the field always keeps
  // a string.
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  // The new reference is taken before the old one is dropped, so setting the value already held is
  // harmless.
  Py_INCREF(value);
  Py_SETREF(*field, value);
  return 0;
}
int fn_set_name(PyObject* self, PyObject* v, void*) {
  return set_str_field(&reinterpret_cast<FunctionObject*>(self)->name, v, "__name__");
}
int fn_set_qualname(PyObject* self, PyObject* v, void*) {
  return set_str_field(&reinterpret_cast<FunctionObject*>(self)->qualname, v, "__qualname__");
}
PyObject* fn_get_doc(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return Py_NewRef(f->doc ? f->doc : Py_None);
}
int fn_set_doc(PyObject* self, PyObject* v, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Deletion arrives as null and is stored as such; the getter then gives None.
  Py_XINCREF(v);
  Py_XSETREF(f->doc, v);
  return 0;
}
PyObject* fn_get_module(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return Py_NewRef(f->module ? f->module : Py_None);
}
int fn_set_module(PyObject* self, PyObject* v, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_XINCREF(v);
  Py_XSETREF(f->module, v);
  return 0;
}
PyObject* fn_get_defaults(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  const Signature& s = *f->sig;
  // Parameters with defaults come last, an order make_function enforces, so they are the tail of
  // the vector. For "(a, b=1, c=2)" nrequired is 1, n is 2 and the result is (1, 2).
  size_t first = s.nrequired;
  size_t n = s.names.size() - first;
  if (n == 0) Py_RETURN_NONE;
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n));
  if (!t) return nullptr;
  for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(s.defaults[first + i]));
  return t;
}
PyObject* fn_get_text_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // The parameter list as it was written, parentheses included but without the function's name.
  const std::string& t = f->sig->params_text;
  return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
}
PyObject* fn_get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Built on first request and then kept, so the import of inspect is paid only when someone asks
  // for a signature.
  if (f->signature) return Py_NewRef(f->signature);
  try {
    const Signature& s = *f->sig;
    Ref inspect = import("inspect");
    Ref param_cls = getattr(inspect, "Parameter");
    Ref sig_cls = getattr(inspect, "Signature");
    Ref pos_kw = getattr(param_cls, "POSITIONAL_OR_KEYWORD");
    Ref pos_only = getattr(param_cls, "POSITIONAL_ONLY");
    Ref params = list();
    // Names the last value of the call below: the name and kind go by position, the default value
    // as `default=`.
    Ref kw_default = tuple(PYRT_ID(default));
    for (size_t i = 0; i < s.names.size(); ++i) {
      // The first nposonly names are those written before '/'.
      PyObject* kind = i < s.nposonly ? pos_only.get() : pos_kw.get();
      // A null default marks a required parameter, so Parameter is called without one and keeps
      // its own "empty" marker.
      Ref p = s.defaults[i] ? call_kw(param_cls, {s.names[i], kind, s.defaults[i]}, kw_default)
                            : call(param_cls, s.names[i], kind);
      append(params, p);
    }
    // *args and then **kwargs are added after the named parameters, because inspect.Signature
    // rejects parameters whose kinds are out of order.
    if (s.varargs_name) {
      Ref kind = getattr(param_cls, "VAR_POSITIONAL");
      append(params, call(param_cls, s.varargs_name, kind.get()));
    }
    if (s.varkw_name) {
      Ref kind = getattr(param_cls, "VAR_KEYWORD");
      append(params, call(param_cls, s.varkw_name, kind.get()));
    }
    Ref sig = call(sig_cls, params.get());
    // The import and calls above may switch threads: another one may have cached it meanwhile.
    if (!f->signature) f->signature = sig.release();
    return Py_NewRef(f->signature);
  }
  catch (...) {
    PYRT_RETHROW_FORCED_UNWIND
    translate_exception();
    return nullptr;
  }
}

// Pickled by reference to its qualified name in its module, as Python functions are; copy and
// deepcopy give the function itself.
PyObject* fn_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Entries without a setter are read-only from Python: the defaults, the text and the signature
// object all derive from the Signature made at creation.
PyGetSetDef fn_getset[] = {
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__doc__", fn_get_doc, fn_set_doc, nullptr, nullptr},
    {"__module__", fn_get_module, fn_set_module, nullptr, nullptr},
    {"__defaults__", fn_get_defaults, nullptr, nullptr, nullptr},
    {"__text_signature__", fn_get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises these three names and takes the offsets for the type from them. The
// vectorcall flag in fn_spec depends on the first, and the attribute dict and weak references on
// the other two.
PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// An ordinary tp_call goes through PyVectorcall_Call, which forwards to the object's own
// vectorcall field, so both ways of calling reach the same entry.
PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_getset, fn_getset},
    {Py_tp_members, fn_members},
    {Py_tp_methods, fn_methods},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter pass the instance as first argument instead of
// making the bound method of fn_descr_get. Instances cannot be created from Python, so the other
// functions may rely on `sig` being set by make_function. Without the base type flag there are no
// subclasses either.
PyType_Spec fn_spec = {
    "orvelle.base.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    fn_slots,
};

PyTypeObject* g_function_type = nullptr;

// The result is a view into the same text, and empty if there is nothing but blanks.
std::string_view trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\n");
  return s.substr(b, e - b + 1);
}

// Split "a, b=f(1, 2), *args" at top-level commas.
std::vector<std::string_view> split_params(std::string_view text) {
  std::vector<std::string_view> out;
  // A comma splits only at depth 0: in "a, b=f(1, 2), *args" the one between 1 and 2 is at depth
  // 1, which leaves the three pieces "a", "b=f(1, 2)" and "*args".
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Inside a string literal, brackets and commas are plain text. A backslash skips the next
    // character, so an escaped quote does not close the literal.
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(trimmed(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trimmed(text.substr(start)));
  // An empty parameter list still gives one empty piece, which would otherwise be taken for a
  // parameter without a name.
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

// An interned name, as intern() gives it (a new reference). The same parameter and method names
// come back in hundreds of signatures: each is made once.
PyObject* name_object(std::string_view s) {
  // The map owns one reference to each name and the caller gets another. It is never destroyed, so
  // no name is released after the interpreter has gone.
  static auto* names = new std::unordered_map<std::string_view, PyObject*>();  // lives for the process
  auto it = names->find(s);
  if (it != names->end()) return Py_NewRef(it->second);
  std::string text(s);
  PyObject* o = intern(text.c_str());
  Py_ssize_t n;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &n);
  // the key's text is the name's own, which lives as long as the entry's reference
  if (!utf8) throw Error();
  names->emplace(std::string_view(utf8, static_cast<size_t>(n)), Py_NewRef(o));
  return o;
}

}  // namespace

PyTypeObject* function_type() {
  // If creation fails the pointer stays null, and the next call tries again.
  if (!g_function_type) {
    PyObject* t = PyType_FromSpec(&fn_spec);
    if (!t) throw Error();
    g_function_type = reinterpret_cast<PyTypeObject*>(t);  // lives for the process
  }
  return g_function_type;
}

// An exact type test is enough, as the type cannot be subclassed. Before the type exists no object
// can be a function, hence false.
bool is_function(PyObject* o) { return g_function_type && Py_IS_TYPE(o, g_function_type); }

// Parses the signature text into a Signature, evaluating each default once, from left to right,
// then hands it to a new function object. From "run(a, /, b=(1, 2))" come the name "run", names a
// and b, nposonly 1, nrequired 1 and the defaults null and (1, 2).
Ref make_function(const char* sigtext, Body body, PyObject* globals, PyObject* locals,
                  const char* qualname_prefix, PyObject* module_name, const char* doc) {
  std::string_view text(sigtext);
  size_t open = text.find('(');
  // The last ')' closes the list, since defaults may contain parentheses of their own.
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    raise(PyExc_SystemError, "pyrt: bad signature text %s", sigtext);
  auto sig = std::make_unique<Signature>();
  sig->name = std::string(text.substr(0, open));
  sig->params_text = std::string(text.substr(open, close - open + 1));
  bool seen_default = false;
  // On any failure below, release what the Signature owns so far.
  struct Cleanup {
    Signature* s;
    ~Cleanup() {
      // Being declared after `sig`, this guard is destroyed first, while the Signature it reads
      // still exists.
      if (!s) return;
      for (PyObject* n : s->names) Py_XDECREF(n);
      for (PyObject* d : s->defaults) Py_XDECREF(d);
      Py_XDECREF(s->varargs_name);
      Py_XDECREF(s->varkw_name);
    }
  } cleanup{sig.get()};
  const std::vector<std::string_view> params = split_params(text.substr(open + 1, close - open - 1));
  // With room reserved, the push_backs below do not reallocate, so they cannot throw while a raw
  // reference is still without an owner.
  sig->names.reserve(params.size());
  sig->defaults.reserve(params.size());
  for (std::string_view p : params) {
    if (p == "/") {
      if (sig->nposonly || sig->varargs_name || sig->varkw_name)
        raise(PyExc_SystemError, "pyrt: misplaced '/': %s", sigtext);
      sig->nposonly = sig->names.size();
      continue;
    }
    // Tested before the single star, which "**kw" would match too.
    if (p.starts_with("**")) {
      sig->varkw_name = name_object(p.substr(2));
      continue;
    }
    if (p.starts_with("*")) {
      sig->varargs_name = name_object(p.substr(1));
      continue;
    }
    if (sig->varargs_name || sig->varkw_name)
      raise(PyExc_SystemError, "pyrt: keyword-only parameters are not supported: %s", sigtext);
    // The first '=' ends the name; later ones belong to the default, as in "b='x=y'".
    size_t eq = p.find('=');
    std::string_view pname = trimmed(p.substr(0, eq));
    PyObject* def = nullptr;
    if (eq != std::string_view::npos) {
      def = eval_text(trimmed(p.substr(eq + 1)), globals, locals).release();
      seen_default = true;
    } else if (seen_default) {
      // Keeps required parameters in front, which nrequired as a starting index for the defaults
      // depends on.
      raise(PyExc_SystemError, "pyrt: non-default parameter follows default parameter: %s", sigtext);
    } else {
      sig->nrequired++;
    }
    // The default is stored before name_object runs, because that may throw and the guard releases
    // only what is in the vectors.
    sig->defaults.push_back(def);
    sig->names.push_back(name_object(pname));
  }
  // Creating the type can throw, so it happens while the guard still owns the references.
  PyTypeObject* tp = function_type();
  auto* f = PyObject_GC_New(FunctionObject, tp);
  if (!f) throw Error();
  // PyObject_GC_New leaves the fields uninitialised. Each must be set before `result` takes the
  // object, as a failure after that runs fn_dealloc over them.
  f->vectorcall = fn_vectorcall;
  f->body = body;
  f->sig = sig.release();
  // The function object now owns the Signature, so the guard must let go or the references would
  // be released twice.
  cleanup.s = nullptr;
  f->name = nullptr;
  f->qualname = nullptr;
  f->module = Py_XNewRef(module_name);
  f->doc = nullptr;
  f->dict = nullptr;
  f->signature = nullptr;
  f->data = nullptr;
  f->owner = nullptr;
  f->self_type = nullptr;
  f->weakrefs = nullptr;
  Ref result = Ref::steal(reinterpret_cast<PyObject*>(f));
  // Interned, as the compiler interns a def's name: the class dict then holds the key that
  // attribute lookups compare by identity.
  f->name = name_object(f->sig->name);
  // The prefix brings its own dot: "Foo." and "run" give "Foo.run".
  std::string qualname = std::string(qualname_prefix ? qualname_prefix : "") + f->sig->name;
  f->qualname = PyUnicode_FromStringAndSize(qualname.data(), static_cast<Py_ssize_t>(qualname.size()));
  if (!f->qualname) throw Error();
  if (doc) {
    f->doc = PyUnicode_FromString(doc);
    if (!f->doc) throw Error();
  }
  // Tracked last, so the collector does not see the object before its fields are complete.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return result;
}


}  // namespace pyrt
