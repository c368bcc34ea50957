/*
 * Lets C++ function bodies appear to Python as functions, methods, classes and modules.
 * make_function parses a signature text into a FunctionObject; a call reaches fn_vectorcall, which
 * binds the arguments into an Args, directly or through bind_slow, and invoke runs the body and
 * turns C++ exceptions into Python errors. ClassBuilder gathers such functions in a namespace,
 * shows those that qualify as method descriptors backed by a fixed pool of trampolines, and hands
 * them their class once it exists. module_init registers a definition, which module_create and
 * module_exec later look up to make the module and run its body. The function type, the trampoline
 * pool and the list of definitions are shared by the whole process.
 */
#include "pyrt/pyrt.hpp"

#include <structmember.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace pyrt {

Ref make_method_descriptor(FunctionObject* f);
void patch_descriptor(PyObject* descr, PyObject* cls);

// ---------------------------------------------------------------------------------------------
// Errors and small helpers

void raise_with(PyObject* type, PyObject* value) {
  // PyErr_SetObject would unpack a tuple value into several arguments: build the instance here.
  PyObject* exc = PyObject_CallOneArg(type, value);
  // If the exception's constructor fails, its own error stays set and is the one that propagates.
  if (!exc) throw Error();
  PyErr_SetObject(type, exc);
  // PyErr_SetObject took its own reference, so ours is dropped before the throw.
  Py_DECREF(exc);
  throw Error();
}

// Follows the raise statement: an instance is raised under its own type, a class without a value,
// and anything else becomes a TypeError. It leaves by throwing Error on each path.
void raise_object(PyObject* exc) {
  if (PyExceptionInstance_Check(exc)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  } else if (PyExceptionClass_Check(exc)) {
    PyErr_SetNone(exc);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw Error();
}

// Returns a new reference that the caller owns. Equal names yield the same object, which is what
// lets bind_slow try a pointer comparison first.
PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) {
    // Only at start-up and out of memory: nothing sensible to do but fail loudly.
    Py_FatalError("pyrt: cannot intern a name");
  }
  return o;
}

Ref getattr_opt(PyObject* o, PyObject* name) {
  PyObject* v = nullptr;
  // Only an AttributeError is swallowed here: the result is then 0 with a null value, so the
  // caller gets an empty Ref. Other errors raised by the lookup are thrown.
  if (_PyObject_LookupAttr(o, name, &v) < 0) throw Error();
  return Ref::steal(v);
}

// The view points into the UTF-8 form cached inside the string object, so it is valid only while
// `s` is alive. A string with lone surrogates has no UTF-8 form and throws.
std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw Error();
  return std::string_view(p, static_cast<size_t>(n));
}

long long to_long(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  // -1 is also a legitimate result, so only the error indicator tells a failure (not an integer,
  // or out of range) from the value.
  if (v == -1 && PyErr_Occurred()) throw Error();
  return v;
}

double to_double(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw Error();
  return v;
}

// `args` holds the positional arguments followed by the keyword values, in the order of `kwnames`.
// With {name, kind, default} and the names ("default",), nkw is 1 and npos is 2.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  // The spare slot in front is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee may
  // overwrite it for the call, for instance to put a bound self there without copying the array.
  std::vector<PyObject*> v(args.size() + 1);
  std::copy(args.begin(), args.end(), v.begin() + 1);
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  size_t npos = args.size() - static_cast<size_t>(nkw);
  return check(PyObject_Vectorcall(callable, v.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// An absolute import without a from-list, so a dotted name returns the top package: import("a.b")
// loads a.b but returns a. Module::import_module builds on this.
Ref import(const char* name, PyObject* globals) {
  Ref n = str(name);
  return check(PyImport_ImportModuleLevelObject(n, globals, nullptr, nullptr, 0));
}

Ref import_from(const char* module, const char* name, PyObject* globals) {
  Ref m = str(module);
  Ref n = str(name);
  Ref fromlist = tuple(n.get());
  // The non-empty from-list makes the import return the named module itself instead of its top
  // package, and load `name` as a submodule if a package does not have it yet.
  Ref mod = check(PyImport_ImportModuleLevelObject(m, globals, nullptr, fromlist, 0));
  Ref v = getattr_opt(mod, n);
  if (!v) {
    Ref file = getattr_opt(mod, PYRT_ID(__file__));
    if (file && file.get() != Py_None)
      raise(PyExc_ImportError, "cannot import name %R from %R (%S)", n.get(), m.get(), file.get());
    raise(PyExc_ImportError, "cannot import name %R from %R (unknown location)", n.get(), m.get());
  }
  return v;
}

// Must run inside a catch block: the bare throw rethrows the exception being handled and would end
// the process if there were none. std::bad_alloc is caught before std::exception, its base, so
// that it becomes a MemoryError.
void translate_exception() noexcept {
  try {
    throw;
  } catch (Error&) {
    // the Python error is already set
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

// ---------------------------------------------------------------------------------------------
// Argument binding

PyObject* Args::varargs() {
  // The tuple is made at the first request, so a body that does not ask for it costs no
  // allocation. The result is borrowed from the cache and lives as long as this Args; without
  // surplus arguments it is an empty tuple.
  if (!varargs_cache) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(nextra));
    if (!t) throw Error();
    for (size_t i = 0; i < nextra; ++i) {
      // PyTuple_SET_ITEM steals a reference, while `extra` only borrows from the caller's array.
      Py_INCREF(extra[i]);
      PyTuple_SET_ITEM(t, i, extra[i]);
    }
    varargs_cache = Ref::steal(t);
  }
  return varargs_cache.get();
}

namespace {

// The border between C++ and the interpreter's C calling convention: no exception may cross it, so
// whatever the body throws becomes a set Python error and a null result.
[[gnu::always_inline]] inline PyObject* invoke(FunctionObject* f, Args& a) {
  try {
    Ref r = f->body(a);
    if (r) return r.release();
    // Bodies report errors by throwing; an empty result is None.
    Py_RETURN_NONE;
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of missing names.
PyObject* name_list(const std::vector<PyObject*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(names[i], &n);
    // Null means that a Python error is already set; bind_slow passes it on.
    if (!p) return nullptr;
    out.append(p, static_cast<size_t>(n));
    out += "'";
  }
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Returns null with the error set, so a caller can return the result directly. With 1 required of
// 3 parameters it says "from 1 to 3 positional arguments"; the singular is used only for exactly
// one required parameter, so a single optional one reads "from 0 to 1 positional arguments".
PyObject* too_many_positional(FunctionObject* f, size_t given) {
  const Signature& s = *f->sig;
  size_t np = s.names.size();
  std::string takes;
  if (s.nrequired < np)
    takes = "from " + std::to_string(s.nrequired) + " to " + std::to_string(np);
  else
    takes = std::to_string(np);
  PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd %s given", f->qualname,
               takes.c_str(), np == 1 && s.nrequired == np ? "" : "s", static_cast<Py_ssize_t>(given),
               given == 1 ? "was" : "were");
  return nullptr;
}

// The interpreter names every positional-only parameter passed by keyword (in parameter order),
// not only the keyword that failed to bind. Returns true when it set that error (or another one).
bool posonly_passed_as_keyword(FunctionObject* f, PyObject* kwnames) {
  const Signature& s = *f->sig;
  Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  std::string found;
  for (size_t i = 0; i < s.nposonly; ++i)
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int eq = key == s.names[i] ? 1 : PyObject_RichCompareBool(s.names[i], key, Py_EQ);
      // A failed comparison has set its own error, which counts as reported.
      if (eq < 0) return true;
      if (eq) {
        if (!found.empty()) found += ", ";
        found += utf8(key);
      }
    }
  if (found.empty()) return false;
  PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%s'",
               f->qualname, found.c_str());
  return true;
}

// Binds as the interpreter does for a Python function: positional arguments, then keywords in
// order (unknown or repeated names fail first), then too many positional, then missing ones.
[[gnu::noinline]] PyObject* bind_slow(FunctionObject* f, PyObject* const* args, size_t nargs,
                                     PyObject* kwnames) noexcept {
  try {
    const Signature& s = *f->sig;
    const size_t np = s.names.size();
    // Up to 16 parameters are bound on the stack; only longer signatures allocate.
    PyObject* small[16];
    std::vector<PyObject*> big;
    PyObject** buf = small;
    if (np > 16) {
      big.resize(np);
      buf = big.data();
    }
    // Null marks a parameter that has no value yet. Both the "multiple values" check and the
    // search for missing arguments rely on it.
    for (size_t i = 0; i < np; ++i) buf[i] = nullptr;

    size_t npos = nargs < np ? nargs : np;
    for (size_t i = 0; i < npos; ++i) buf[i] = args[i];
    PyObject* const* extra = nullptr;
    size_t nextra = 0;
    // With 5 positional arguments for 3 parameters, npos is 3 and the other 2 start at args + 3.
    // Without a *args parameter the surplus is not reported yet, because keyword errors take
    // precedence.
    if (nargs > np && s.varargs_name) {
      extra = args + np;
      nextra = nargs - np;
    }

    Ref kwdict;
    if (s.varkw_name) kwdict = check(PyDict_New());
    if (kwnames) {
      Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // In a vectorcall the keyword values follow the positional ones in the same array, in the
        // order of `kwnames`.
        PyObject* val = args[nargs + static_cast<size_t>(k)];
        size_t j = np;
        // Names are usually interned, so identity finds most keywords cheaply; the slower loop
        // below handles equal strings that are different objects. Both start after the
        // positional-only parameters, whose names may therefore be used as keys of **kwargs.
        for (size_t i = s.nposonly; i < np; ++i)
          if (s.names[i] == key) {
            j = i;
            break;
          }
        if (j == np) {
          for (size_t i = s.nposonly; i < np; ++i) {
            int eq = PyObject_RichCompareBool(s.names[i], key, Py_EQ);
            if (eq < 0) return nullptr;
            if (eq) {
              j = i;
              break;
            }
          }
        }
        if (j == np) {
          if (kwdict) {
            // Without a matching parameter the keyword goes to **kwargs; SetItem takes its own
            // references.
            check(PyDict_SetItem(kwdict, key, val));
            continue;
          }
          if (posonly_passed_as_keyword(f, kwnames)) return nullptr;
          PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
          return nullptr;
        }
        // The slot was already filled by position or by an earlier keyword, as in f(1, a=2) where
        // `a` is the first parameter.
        if (buf[j]) {
          PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
          return nullptr;
        }
        buf[j] = val;
      }
    }
    if (nargs > np && !s.varargs_name) return too_many_positional(f, nargs);
    std::vector<PyObject*> missing;
    for (size_t i = 0; i < np; ++i) {
      // Defaults are filled in last, so a slot that is still empty here was really not passed.
      if (!buf[i]) {
        if (s.defaults[i])
          buf[i] = s.defaults[i];
        else
          missing.push_back(s.names[i]);
      }
    }
    if (!missing.empty()) {
      PyObject* names = name_list(missing);
      if (!names) return nullptr;
      PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname,
                   static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", names);
      Py_DECREF(names);
      return nullptr;
    }
    // `buf` only borrows: the arguments belong to the caller and the defaults to the Signature.
    // `kwdict` is owned by this frame, so a body that keeps it must take its own reference.
    Args a{f, buf, np, extra, nextra, kwdict.get()};
    return invoke(f, a);
  } catch (...) {
    // Only the binding itself gets here (bodies are caught in invoke): no memory for a buffer.
    translate_exception();
    return nullptr;
  }
}

// Takes the short way when the caller's array already has the layout the body needs: exactly one
// positional argument per parameter, or more of them with a *args to receive the rest. Keywords,
// defaults to fill in, a **kwargs dict and errors are left to bind_slow.
PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  const Signature& s = *f->sig;
  // The top bit of `nargsf` may carry the offset flag; PyVectorcall_NARGS strips it, so the raw
  // value must not be used as a count.
  size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  size_t np = s.names.size();
  if (!s.varkw_name && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
    if (nargs == np) {
      Args a{f, args, np, nullptr, 0, nullptr};
      return invoke(f, a);
    }
    // The surplus stays where it is in the caller's array: `extra` points just past the
    // parameters, and a tuple is made only if the body calls varargs().
    if (nargs > np && s.varargs_name) {
      Args a{f, args, np, args + np, nargs - np, nullptr};
      return invoke(f, a);
    }
  }
  return bind_slow(f, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------------------------
// The function type

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Of what the Signature owns only the defaults are visited, since they can be arbitrary objects
  // and so part of a cycle; parameter names are plain strings.
  if (f->sig)
    for (PyObject* d : f->sig->defaults) Py_VISIT(d);
  Py_VISIT(f->dict);
  Py_VISIT(f->signature);
  Py_VISIT(f->doc);
  Py_VISIT(f->module);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->owner);
  // An instance of a heap type owns a reference to its type, which the collector must be told
  // about.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Breaks reference cycles for the collector and is called again by fn_dealloc, so it must bear
// running twice; Py_CLEAR leaves nulls behind. `name` and `qualname` are kept, because error
// messages and repr format them without a null check.
int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->sig)
    for (PyObject*& d : f->sig->defaults) Py_CLEAR(d);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->module);
  // `owner` stays until dealloc: bodies rely on it, and clearing the class breaks the cycle.
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // The type is kept aside because `self` is already freed when the reference to its type is given
  // back at the end.
  PyTypeObject* tp = Py_TYPE(self);
  // Comes first, so that a collection started by the releases below cannot visit a half-cleared
  // object. It also accepts an object that was never tracked, such as one make_function abandons
  // on a late error.
  PyObject_GC_UnTrack(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->owner);
  if (f->sig) {
    // The defaults were released by fn_clear; what the Signature still owns are the interned
    // names.
    for (PyObject* n : f->sig->names) Py_XDECREF(n);
    Py_XDECREF(f->sig->varargs_name);
    Py_XDECREF(f->sig->varkw_name);
    delete f->sig;
    f->sig = nullptr;
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Access through the class passes no object and yields the function itself; access through an
  // instance yields a bound method with the instance as first argument.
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
// Shared by the setters of __name__ and __qualname__. `value` is null when the attribute is
// deleted, which is refused like a non-string, so the fields stay valid strings.
int set_str_field(PyObject** field, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  // Stores the new value before releasing the old one, so code run by that release never sees a
  // dangling field.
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
  // `v` is null for a deletion; the field then becomes null and the getter answers None.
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
  // make_function allows no required parameter after one with a default, so the defaults form the
  // tail of the list. For (a, b=1, c=2), first is 1, n is 2 and the result is (1, 2).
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
  // The parameter list as written in the signature text, parentheses included.
  const std::string& t = f->sig->params_text;
  return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
}
PyObject* fn_get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Built at the first access, since it needs the inspect module, and cached in the function
  // afterwards.
  if (f->signature) return Py_NewRef(f->signature);
  try {
    const Signature& s = *f->sig;
    Ref inspect = import("inspect");
    Ref param_cls = getattr(inspect, "Parameter");
    Ref sig_cls = getattr(inspect, "Signature");
    Ref pos_kw = getattr(param_cls, "POSITIONAL_OR_KEYWORD");
    Ref pos_only = getattr(param_cls, "POSITIONAL_ONLY");
    Ref params = list();
    // The keyword names for call_kw: only the third value, the default, is passed by keyword.
    // Parameters without a default are made without it, so inspect sees them as required.
    Ref kw_default = tuple(PYRT_ID(default));
    for (size_t i = 0; i < s.names.size(); ++i) {
      PyObject* kind = i < s.nposonly ? pos_only.get() : pos_kw.get();
      Ref p = s.defaults[i] ? call_kw(param_cls, {s.names[i], kind, s.defaults[i]}, kw_default)
                            : call(param_cls, s.names[i], kind);
      append(params, p);
    }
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
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

// The entries with a null setter are read-only from Python, as they are derived from the Signature
// that the binding uses.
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

// PyType_FromSpec takes the vectorcall and __dict__ offsets from members with these special names.
// Without the first, PyVectorcall_Call would find no entry point in the object.
PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_getset, fn_getset},
    {Py_tp_members, fn_members},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without making a
// bound method, which holds because fn_descr_get binds in just that way. Instantiation from Python
// is barred, as such an object would have no body or Signature.
PyType_Spec fn_spec = {
    "orvelle.base.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    fn_slots,
};

PyTypeObject* g_function_type = nullptr;

// Split "a, b=f(1, 2), *args" at top-level commas.
std::vector<std::string> split_params(std::string_view text) {
  std::vector<std::string> out;
  int depth = 0;
  char quote = 0;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      cur += c;
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        cur += text[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    // Brackets are counted only outside quotes, so "a, b=f(1, 2), *args" yields "a", "b=f(1, 2)"
    // and "*args".
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  for (auto& s : out) {
    size_t b = s.find_first_not_of(" \t\n");
    size_t e = s.find_last_not_of(" \t\n");
    s = (b == std::string::npos) ? std::string() : s.substr(b, e - b + 1);
  }
  // An empty list "()" still produces one empty piece, which means no parameters.
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

}  // namespace

// Made at the first request. module_exec asks for it before it runs a module body, so a failure to
// create it shows up as a failed import.
PyTypeObject* function_type() {
  if (!g_function_type) {
    PyObject* t = PyType_FromSpec(&fn_spec);
    if (!t) throw Error();
    g_function_type = reinterpret_cast<PyTypeObject*>(t);  // lives for the process
  }
  return g_function_type;
}

bool is_function(PyObject* o) { return g_function_type && Py_IS_TYPE(o, g_function_type); }

// Turns a text such as "f(a, b=1, *args)" into a function object. Default expressions are
// evaluated here, once, in `globals` and `locals`, as a def statement does; ClassBuilder passes
// the class namespace as `locals` so that defaults can use names set earlier in the class.
Ref make_function(const char* sigtext, Body body, PyObject* globals, PyObject* locals,
                  const char* qualname_prefix, PyObject* module_name, const char* doc) {
  std::string_view text(sigtext);
  // From the first '(' to the last ')', so parentheses inside default expressions stay part of the
  // parameter list.
  size_t open = text.find('(');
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
      // Null once the function object has taken the Signature over. Before that this runs ahead of
      // the unique_ptr, declared earlier, so the Signature is still there to be read.
      if (!s) return;
      for (PyObject* n : s->names) Py_XDECREF(n);
      for (PyObject* d : s->defaults) Py_XDECREF(d);
      Py_XDECREF(s->varargs_name);
      Py_XDECREF(s->varkw_name);
    }
  } cleanup{sig.get()};
  for (const std::string& p : split_params(text.substr(open + 1, close - open - 1))) {
    if (p == "/") {
      if (sig->nposonly || sig->varargs_name || sig->varkw_name)
        raise(PyExc_SystemError, "pyrt: misplaced '/': %s", sigtext);
      // The parameters collected so far become positional-only: "(a, b, /, c)" gives 2.
      sig->nposonly = sig->names.size();
      continue;
    }
    // Has to be tested before "*", which would match this prefix too.
    if (p.rfind("**", 0) == 0) {
      sig->varkw_name = intern(p.c_str() + 2);
      continue;
    }
    if (p.rfind("*", 0) == 0) {
      sig->varargs_name = intern(p.c_str() + 1);
      continue;
    }
    // Any plain parameter that follows * or ** would be keyword-only, which the binding code has
    // no notion of.
    if (sig->varargs_name || sig->varkw_name)
      raise(PyExc_SystemError, "pyrt: keyword-only parameters are not supported: %s", sigtext);
    // The first '=' separates name and default, so an expression such as x==1 after it stays
    // whole. Without one, substr takes the entire piece as the name.
    size_t eq = p.find('=');
    std::string pname = p.substr(0, eq);
    while (!pname.empty() && pname.back() == ' ') pname.pop_back();
    PyObject* def = nullptr;
    if (eq != std::string::npos) {
      // "x = 1" is as good as "x=1"; the parser would take the leading blank for an indent.
      size_t start = p.find_first_not_of(" \t", eq + 1);
      std::string expr = start == std::string::npos ? std::string() : p.substr(start);
      // Returns a new reference, which passes to `defaults` below.
      def = PyRun_String(expr.c_str(), Py_eval_input, globals, locals ? locals : globals);
      if (!def) throw Error();
      seen_default = true;
    } else if (seen_default) {
      raise(PyExc_SystemError, "pyrt: non-default parameter follows default parameter: %s", sigtext);
    } else {
      sig->nrequired++;
    }
    // `names` and `defaults` grow in step, so index i means the same parameter in both; a null
    // default marks a required one.
    sig->names.push_back(intern(pname.c_str()));
    sig->defaults.push_back(def);
  }
  PyTypeObject* tp = function_type();
  auto* f = PyObject_GC_New(FunctionObject, tp);
  if (!f) throw Error();
  // PyObject_GC_New does not initialise these fields. All of them are set before the first step
  // that can fail, because from then on an error destroys `result`, and fn_dealloc reads them.
  f->vectorcall = fn_vectorcall;
  f->body = body;
  f->sig = sig.release();
  // The function object now owns the Signature and releases it in fn_dealloc; releasing it here as
  // well would free the names twice.
  cleanup.s = nullptr;
  f->name = nullptr;
  f->qualname = nullptr;
  f->module = Py_XNewRef(module_name);
  f->doc = nullptr;
  f->dict = nullptr;
  f->signature = nullptr;
  f->data = nullptr;
  f->owner = nullptr;
  Ref result = Ref::steal(reinterpret_cast<PyObject*>(f));
  f->name = PyUnicode_FromStringAndSize(f->sig->name.data(), static_cast<Py_ssize_t>(f->sig->name.size()));
  if (!f->name) throw Error();
  f->qualname = PyUnicode_FromFormat("%s%U", qualname_prefix ? qualname_prefix : "", f->name);
  if (!f->qualname) throw Error();
  if (doc) {
    f->doc = PyUnicode_FromString(doc);
    if (!f->doc) throw Error();
  }
  // Tracked only when complete, so the collector never visits a half-built function.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return result;
}


// ---------------------------------------------------------------------------------------------
// Fast methods: real method descriptors (the interpreter's specialised call path) whose C entry is
// one of a pool of trampolines; each trampoline slot dispatches to the FunctionObject that holds
// the method's body and signature. Used when the text signature can show every default.

namespace {

// The limit is shared by all classes in the process. Once it is reached, make_method_descriptor
// returns an empty Ref and ClassBuilder::def stores the plain function instead.
constexpr size_t kPoolSize = 2048;
// Slots are handed out in order and not given back; each owns a reference, so a function placed
// here lives until the process ends.
FunctionObject* g_pool[kPoolSize];
size_t g_pool_used = 0;

[[gnu::noinline]] PyObject* descr_call_slow(FunctionObject* f, PyObject* self, PyObject* const* args,
                                           Py_ssize_t nargs, PyObject* kwnames) noexcept {
  size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  // Rebuilds the array with self in front, as fn_vectorcall expects. For obj.m(1, x=2), nargs is 1
  // and nkw is 1, so total is 3: self, 1, 2. Two of them are passed on as positional, and
  // `kwnames` still matches the tail.
  size_t total = 1 + static_cast<size_t>(nargs) + nkw;
  PyObject* small[16];
  std::vector<PyObject*> big;
  PyObject** buf = small;
  if (total > 16) {
    try {
      big.resize(total);
    } catch (...) {
      translate_exception();
      return nullptr;
    }
    buf = big.data();
  }
  buf[0] = self;
  for (size_t i = 1; i < total; ++i) buf[i] = args[i - 1];
  return fn_vectorcall(reinterpret_cast<PyObject*>(f), buf, 1 + static_cast<size_t>(nargs), kwnames);
}

inline PyObject* descr_call(FunctionObject* f, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  const Signature& s = *f->sig;
  size_t np = s.names.size();
  // `nargs` does not count self: m(self, a, b) called with two arguments has np 3 and gets here.
  // The limit of 6 matches the stack buffer below; defaults, keywords, surplus arguments and
  // longer signatures take the slow way.
  if (!kwnames && static_cast<size_t>(nargs) + 1 == np && np <= 6 && !s.varkw_name) {
    PyObject* buf[6];
    buf[0] = self;
    for (size_t i = 1; i < np; ++i) buf[i] = args[i - 1];
    Args a{f, buf, np, nullptr, 0, nullptr};
    return invoke(f, a);
  }
  return descr_call_slow(f, self, args, nargs, kwnames);
}

// The C entry of a method descriptor is told the instance but not which method it serves. Each N
// is therefore a separate function, with its slot number compiled in.
template <size_t N>
PyObject* pool_tramp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return descr_call(g_pool[N], self, args, nargs, kwnames);
}

template <size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(I)> make_pool(std::index_sequence<I...>) {
  return {&pool_tramp<I>...};
}
constexpr auto g_tramps = make_pool(std::make_index_sequence<kPoolSize>());

bool text_default(PyObject* d) {
  // inf and nan have no literal: their repr would break the text signature.
  return d == Py_None || PyBool_Check(d) || PyLong_CheckExact(d) ||
         (PyFloat_CheckExact(d) && std::isfinite(PyFloat_AS_DOUBLE(d))) || PyUnicode_CheckExact(d) ||
         PyBytes_CheckExact(d);
}

}  // namespace

// A method descriptor for `f` (bound to `&PyBaseObject_Type` until patch_descriptor), or an empty
// Ref when `f` cannot be shown as one (defaults without a literal text, no self, pool used up).
Ref make_method_descriptor(FunctionObject* f) {
  const Signature& s = *f->sig;
  // The first parameter takes the instance, so there must be one. Positional-only parameters are
  // excluded, since the text built below has no '/' for them.
  if (s.names.empty() || s.nposonly > 0 || g_pool_used >= kPoolSize) return Ref();
  // One default without a literal form rules out the descriptor; the caller then uses the plain
  // function, which can show it through __signature__.
  for (PyObject* d : s.defaults)
    if (d && !text_default(d)) return Ref();
  // The interpreter splits such a doc string into __text_signature__ and __doc__ at the "--" line.
  // For m(self, a=1) the text begins "m($self, a=1)"; the '$' marks the parameter that a bound
  // method hides.
  std::string doc = s.name + "($";
  for (size_t i = 0; i < s.names.size(); ++i) {
    if (i) doc += ", ";
    doc += utf8(s.names[i]);
    if (s.defaults[i]) {
      doc += "=";
      // The temporary repr string lives until the end of this statement, long enough for the view
      // that utf8 returns.
      doc += utf8(to_repr(s.defaults[i]));
    }
  }
  if (s.varargs_name) doc += std::string(", *") + std::string(utf8(s.varargs_name));
  if (s.varkw_name) doc += std::string(", **") + std::string(utf8(s.varkw_name));
  doc += ")\n--\n\n";
  if (f->doc && PyUnicode_Check(f->doc)) doc += utf8(f->doc);
  // Slot N of the pool and trampoline N belong together, so the function is stored at the same
  // index whose trampoline goes into the definition.
  size_t slot = g_pool_used++;
  g_pool[slot] = reinterpret_cast<FunctionObject*>(Py_NewRef(reinterpret_cast<PyObject*>(f)));
  // Method definitions live as long as the process, as the interpreter requires.
  auto* def = new PyMethodDef{strdup(s.name.c_str()), reinterpret_cast<PyCFunction>(g_tramps[slot]),
                              METH_FASTCALL | METH_KEYWORDS, strdup(doc.c_str())};
  return check(PyDescr_NewMethod(&PyBaseObject_Type, def));
}

// Calls through a method descriptor check that the instance is of its type. With the placeholder
// `object` any instance would pass, so this must run before the class is used. The descriptor owns
// a reference to its type, hence the increment.
void patch_descriptor(PyObject* descr, PyObject* cls) {
  auto* d = reinterpret_cast<PyDescrObject*>(descr);
  Py_INCREF(cls);
  Py_XSETREF(d->d_type, reinterpret_cast<PyTypeObject*>(cls));
  Py_CLEAR(d->d_qualname);  // cached from the placeholder type if read while the class was made
}

// ---------------------------------------------------------------------------------------------
// Modules

Module::Module(PyObject* module, const char* fullname) : module_(module) {
  // The dict is borrowed from the module object, so the Module must not outlive it; module_exec
  // holds an extra reference for that.
  dict_ = PyModule_GetDict(module);
  if (!dict_) throw Error();
  name_ = intern(fullname);
}

void Module::add(const char* name, PyObject* value) { check(PyDict_SetItemString(dict_, name, value)); }

// Looks in the module's own namespace only, without falling back to builtins. The result is
// borrowed and may be invalidated when the name is rebound.
PyObject* Module::global(PyObject* name) const {
  PyObject* v = dict_get(dict_, name);
  if (!v) raise(PyExc_NameError, "name '%U' is not defined", name);
  return v;
}

PyObject* Module::global(const char* name) const {
  PyObject* v = PyDict_GetItemString(dict_, name);
  if (!v) raise(PyExc_NameError, "name '%s' is not defined", name);
  return v;
}

void Module::import_module(const char* name, const char* bind_as) {
  Ref m = import(name, dict_);
  std::string top(name);
  size_t dot = top.find('.');
  if (dot != std::string::npos) top.resize(dot);
  // As `import a.b` does, this binds the top package: import returned a, and it is stored under
  // "a".
  if (!bind_as) return add(top.c_str(), m);
  // `import a.b as c` binds the submodule a.b, not the package a.
  for (std::string_view rest(name); dot != std::string_view::npos;) {
    // For "a.b.c" the loop starts with m as a and takes the attribute b, then c; it ends when no
    // dot is left. A name without a dot skips the loop.
    rest.remove_prefix(dot + 1);
    dot = rest.find('.');
    std::string part(rest.substr(0, dot));
    m = getattr(m, part.c_str());
  }
  add(bind_as, m);
}

void Module::import_name(const char* module, const char* name) {
  Ref v = import_from(module, name, dict_);
  add(name, v);
}

void Module::def(const char* sigtext, Body body, const char* doc) {
  Ref f = make_function(sigtext, body, dict_, nullptr, "", name_, doc);
  // The binding uses the name parsed from the signature text, so the two cannot differ.
  Ref n = getattr(f, PYRT_ID(__name__));
  check(PyDict_SetItem(dict_, n, f));
}

namespace {

// Ties a definition to its ModuleSpec, because the interpreter hands the create and exec callbacks
// only the definition or the module.
struct DefEntry {
  PyModuleDef* def;
  ModuleSpec* spec;
};
std::vector<DefEntry> g_defs;
ModuleSpec* g_current_spec = nullptr;

ModuleSpec* spec_of(PyModuleDef* def) {
  for (auto& e : g_defs)
    if (e.def == def) return e.spec;
  return nullptr;
}

PyObject* module_create(PyObject* import_spec, PyModuleDef* def) {
  ModuleSpec* spec = spec_of(def);
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  // -1 means that no interpreter has loaded the module yet; the first one claims it. Module state
  // sits in process-wide variables, so a second interpreter is refused.
  if (spec->interp_id == -1) {
    spec->interp_id = id;
  } else if (spec->interp_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter "
                    "per process.");
    return nullptr;
  }
  // A repeated load gets the same module object, which module_exec then recognises and leaves
  // alone.
  if (spec->executed) return Py_NewRef(spec->executed);
  PyObject* name = PyObject_GetAttrString(import_spec, "name");
  if (!name) return nullptr;
  PyObject* m = PyModule_NewObject(name);
  Py_DECREF(name);
  return m;
}

int module_exec(PyObject* module) {
  PyModuleDef* def = PyModule_GetDef(module);
  ModuleSpec* spec = def ? spec_of(def) : nullptr;
  if (!spec) {
    PyErr_SetString(PyExc_SystemError, "pyrt: module definition not found");
    return -1;
  }
  if (spec->executed) {
    if (spec->executed == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 spec->short_name);
    return -1;
  }
  // Set before the body runs, so a load of this module requested from within its own body gets the
  // same object and does not run the body again.
  spec->executed = Py_NewRef(module);
  spec->line = 0;
  g_current_spec = spec;
  bool inserted = false;
  try {
    // The Module handed to the body lives as long as the process, so the body may keep it; so does
    // its module object, whose namespace the functions made by a failed import still read.
    Py_INCREF(module);
    spec->module = new Module(module, spec->full_name);
    Module& m = *spec->module;
    m.add("__builtins__", import("builtins"));
    PyObject* modules = PyImport_GetModuleDict();
    Ref key = str(spec->full_name);
    // Makes the module importable under its full name while its body runs. `inserted` records that
    // the entry was added here, so that a failure removes no one else's.
    if (!dict_get(modules, key)) {
      setitem(modules, key, module);
      inserted = true;
    }
    function_type();
    spec->exec_body(m);
    return 0;
  } catch (...) {
    translate_exception();
    std::string where = std::string("init ") + spec->full_name;
    // Adds a traceback entry for the body at the line last recorded through set_statement_line, or
    // 0 if there was none.
    _PyTraceback_Add(where.c_str(), spec->source_file, spec->line);
    if (inserted) {
      PyObject *t, *v, *tb;
      // The error is set aside because the clean-up below makes calls that read or replace the
      // error indicator; it is restored afterwards.
      PyErr_Fetch(&t, &v, &tb);
      PyObject* key = PyUnicode_FromString(spec->full_name);
      if (key) {
        PyObject* modules = PyImport_GetModuleDict();
        // The body may have put another object under this name; only our own module is taken out.
        if (PyDict_GetItemWithError(modules, key) == module) PyDict_DelItem(modules, key);
        Py_DECREF(key);
      }
      PyErr_Clear();
      PyErr_Restore(t, v, tb);
    }
    // Without this a later import would be handed the half-initialised module instead of running
    // the body again.
    Py_CLEAR(spec->executed);
    return -1;
  }
}

}  // namespace

// Tells the running module body's line to the traceback that module_exec adds on failure. Before
// any module has been executed it does nothing.
void set_statement_line(int line) {
  if (g_current_spec) g_current_spec->line = line;
}

// Only prepares the definition for multi-phase initialisation: the module object is made and its
// body run later, when the interpreter calls the slots. One slot table serves every definition,
// since the callbacks find their ModuleSpec through g_defs.
PyObject* module_init(PyModuleDef* def, ModuleSpec* spec) {
  static PyModuleDef_Slot slots[] = {
      {Py_mod_create, reinterpret_cast<void*>(module_create)},
      {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
      {0, nullptr},
  };
  try {
    // Repeated calls for the same definition must not add a second entry.
    if (!spec_of(def)) g_defs.push_back({def, spec});
  } catch (...) {
    translate_exception();
    return nullptr;
  }
  def->m_name = spec->short_name;
  def->m_doc = spec->doc;
  // A definition with slots needs a size of zero or more; a negative one is rejected by the
  // interpreter.
  def->m_size = 0;
  def->m_methods = nullptr;
  def->m_slots = slots;
  return PyModuleDef_Init(def);
}

// ---------------------------------------------------------------------------------------------
// Classes

ClassBuilder::ClassBuilder(Module& m, const char* name, PyObject* bases, const char* doc,
                           const char* qualname_prefix, PyObject* metaclass)
    : m_(m), name_(name), qualname_(std::string(qualname_prefix ? qualname_prefix : "") + name), doc_(doc) {
  bases_ = bases ? Ref::borrow(bases) : check(PyTuple_New(0));
  if (metaclass && !PyType_Check(metaclass)) {
    // As in a class statement, a metaclass may be any callable; the search for the most derived
    // one applies only to types.
    meta_ = Ref::borrow(metaclass);
  } else {
    // As a class statement: the most derived of the given metaclass and those of the bases.
    PyTypeObject* winner = metaclass ? reinterpret_cast<PyTypeObject*>(metaclass) : &PyType_Type;
    Py_ssize_t n = PyTuple_GET_SIZE(bases_.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases_.get(), i));
      // Starting from `type` with bases whose metaclasses are `type` and a subclass M, the first
      // base changes nothing and the second makes M the winner. Two unrelated metaclasses meet
      // neither test and raise.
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
  // The metaclass may supply its own mapping for the class body; a plain dict is used only if it
  // has no __prepare__.
  ns_ = prepare ? call(prepare, pyname.get(), bases_.get()) : dict();
  setitem(ns_, PYRT_ID(__module__), m_.name());
  Ref qn = str(qualname_);
  setitem(ns_, PYRT_ID(__qualname__), qn);
  if (doc_) {
    Ref d = str(doc_);
    setitem(ns_, PYRT_ID(__doc__), d);
  }
}

// Entries take effect in the order of the calls: a value set here can be named by the defaults of
// methods added afterwards.
ClassBuilder& ClassBuilder::attr(const char* name, PyObject* value) {
  setitem(ns_, name, value);
  return *this;
}

ClassBuilder& ClassBuilder::def(const char* sigtext, Body body, const char* doc) {
  std::string prefix = qualname_ + ".";
  Ref f = make_function(sigtext, body, m_.dict(), ns_, prefix.c_str(), m_.name(), doc);
  // Kept so that bind_owner can give the function its class, which does not exist yet.
  functions_.push_back(f);
  Ref n = getattr(f, PYRT_ID(__name__));
  Ref d = make_method_descriptor(reinterpret_cast<FunctionObject*>(f.get()));
  // Both forms run the same body; the descriptor merely offers the interpreter a faster call path.
  if (d) {
    descriptors_.push_back(d);
    setitem(ns_, n, d);
  } else {
    setitem(ns_, n, f);
  }
  return *this;
}

ClassBuilder& ClassBuilder::classdef(const char* sigtext, Body body, const char* doc) {
  std::string prefix = qualname_ + ".";
  Ref f = make_function(sigtext, body, m_.dict(), ns_, prefix.c_str(), m_.name(), doc);
  functions_.push_back(f);
  Ref n = getattr(f, PYRT_ID(__name__));
  // The plain function is wrapped, not a method descriptor, since classmethod passes the class and
  // not an instance as the first argument.
  Ref cm = check(PyClassMethod_New(f));
  setitem(ns_, n, cm);
  return *this;
}

ClassBuilder& ClassBuilder::staticdef(const char* sigtext, Body body, const char* doc) {
  std::string prefix = qualname_ + ".";
  Ref f = make_function(sigtext, body, m_.dict(), ns_, prefix.c_str(), m_.name(), doc);
  // Static methods get an owner too, although they receive neither class nor instance when called.
  functions_.push_back(f);
  Ref n = getattr(f, PYRT_ID(__name__));
  Ref sm = check(PyStaticMethod_New(f));
  setitem(ns_, n, sm);
  return *this;
}

// The signature texts are made up from the name: for "size" they are "size(self)" and "size(self,
// value)". Without a setter the property is read-only.
ClassBuilder& ClassBuilder::prop(const char* name, Body getter, Body setter, const char* doc) {
  std::string prefix = qualname_ + ".";
  std::string gs = std::string(name) + "(self)";
  Ref g = make_function(gs.c_str(), getter, m_.dict(), ns_, prefix.c_str(), m_.name(), doc);
  functions_.push_back(g);
  Ref p = call(reinterpret_cast<PyObject*>(&PyProperty_Type), g.get());
  if (setter) {
    std::string ss = std::string(name) + "(self, value)";
    Ref s = make_function(ss.c_str(), setter, m_.dict(), ns_, prefix.c_str(), m_.name(), nullptr);
    functions_.push_back(s);
    // property.setter returns a new property and leaves the old one unchanged, so the result has
    // to replace `p`.
    p = call_method(p, PYRT_ID(setter), s.get());
  }
  setitem(ns_, name, p);
  return *this;
}

ClassBuilder& ClassBuilder::native(const NativeLayout& layout) {
  native_ = true;
  // The struct is copied, but the slot table it points to is read only in build(), so that table
  // must live until then.
  layout_ = layout;
  return *this;
}

// Without a native layout the metaclass is called with name, bases and namespace, as a class
// statement does. With one, the type is made from a spec and then receives the namespace. Either
// way bind_owner must follow, or descriptors and functions would not know their class.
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
    // A layout that can be traversed takes part in garbage collection, so the type flag is derived
    // from this slot.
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
  if (!members->empty()) {
    // The null entry ends the table. The pointer is taken after the last push_back, as growing the
    // vector could move its data.
    members->push_back({nullptr, 0, 0, 0, nullptr});
    slots.push_back({Py_tp_members, members->data()});
  }
  if (!getsets->empty()) {
    getsets->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, getsets->data()});
  }
  slots.push_back({0, nullptr});
  // The dotted "module.Name" form is what the type derives its __module__ and __name__ from.
  std::string full = utf8(m_.name()).data() + std::string(".") + name_;
  char* spec_name = strdup(full.c_str());  // a type's spec name lives as long as the type
  PyType_Spec spec{spec_name, layout_.basicsize, 0,
                   static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | (gc ? Py_TPFLAGS_HAVE_GC : 0u) | layout_.flags),
                   slots.data()};
  // Null bases mean that the type derives from `object`.
  Ref cls = check(PyType_FromModuleAndSpec(m_.obj(), &spec, PyTuple_GET_SIZE(bases_.get()) ? bases_.get() : nullptr));
  Ref items = check(PyMapping_Items(ns_));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* kv = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(kv, 0);
    PyObject* value = PyTuple_GET_ITEM(kv, 1);
    // Already derived from the spec name above.
    if (PyUnicode_CompareWithASCIIString(key, "__module__") == 0) continue;
    // Goes through the type's own attribute setting, so that special methods in the namespace also
    // fill the matching type slots.
    setattr(cls, key, value);
  }
  bind_owner(cls);
  return cls;
}

// Runs once the class exists. The class holds its functions and each function holds the class;
// fn_traverse reports `owner`, so the collector can find that cycle.
void ClassBuilder::bind_owner(PyObject* cls) {
  for (auto& d : descriptors_) patch_descriptor(d, cls);
  // Owned: a function taken out of its class may be called after the class is gone otherwise.
  for (auto& f : functions_) {
    auto* fo = reinterpret_cast<FunctionObject*>(f.get());
    Py_INCREF(cls);
    Py_XSETREF(fo->owner, cls);
  }
}

Ref ClassBuilder::build_into_module() {
  Ref cls = build();
  // Bound under the plain name, even if the class has a longer qualified one.
  m_.add(name_.c_str(), cls);
  return cls;
}

// ---------------------------------------------------------------------------------------------
// Lock guard

LockGuard::LockGuard(PyObject* lock) : lock_(Ref::borrow(lock)) { call_method(lock, PYRT_ID(acquire)); }

LockGuard::~LockGuard() {
  PyObject *t, *v, *tb;
  // The guard may be unwinding with a Python error set. It is put aside so that release() runs
  // with a clear indicator, and restored so that the caller still sees it.
  PyErr_Fetch(&t, &v, &tb);
  PyObject* r = PyObject_CallMethodNoArgs(lock_.get(), PYRT_ID(release));
  // A destructor must not throw, so a failed release is reported as unraisable instead of
  // replacing the pending error.
  if (!r)
    PyErr_WriteUnraisable(lock_.get());
  else
    Py_DECREF(r);
  PyErr_Restore(t, v, tb);
}

}  // namespace pyrt
