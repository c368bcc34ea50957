// Argument binding: a call of one of our functions, bound to its parameters as the interpreter
// binds a Python function's.
#include "pyrt/internal.hpp"

namespace pyrt {


// Turns a vectorcall's arguments into one borrowed pointer per named parameter and hands them,
// with any surplus positionals, to invoke as an Args. fn_vectorcall is the entry: when the
// positionals alone fill the parameters it passes the caller's array on without copying, and every
// other shape goes to bind_slow. That one fills its own buffer from positionals, keywords and
// defaults in turn, and raises the TypeError when they do not fit. The tuple for *args is built
// only once a body asks for it.
PyObject* Args::varargs() {
  if (!varargs_cache) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(nextra));
    if (!t) throw Error();
    // PyTuple_SET_ITEM steals a reference and the items are borrowed from the caller, so each one
    // needs its own first.
    for (size_t i = 0; i < nextra; ++i) {
      Py_INCREF(extra[i]);
      PyTuple_SET_ITEM(t, i, extra[i]);
    }
    varargs_cache = Ref::steal(t);
  }
  return varargs_cache.get();
}

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of missing names.
PyObject* name_list(const std::vector<PyObject*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(names[i], &n);
    // A name with no UTF-8 form (a lone surrogate) leaves the encoding error set, and bind_slow
    // returns with that one.
    if (!p) return nullptr;
    out.append(p, static_cast<size_t>(n));
    out += "'";
  }
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* too_many_positional(FunctionObject* f, size_t given) {
  const Signature& s = *f->sig;
  size_t np = s.names.size();
  std::string takes;
  if (s.nrequired < np)
    takes = "from " + std::to_string(s.nrequired) + " to " + std::to_string(np);
  else
    takes = std::to_string(np);
  // The singular needs exactly one parameter without a default: one optional parameter reads "from
  // 0 to 1 positional arguments".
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
  // Parameters form the outer loop, so for f(a, b, /) the call f(b=1, a=2) reports 'a, b'.
  for (size_t i = 0; i < s.nposonly; ++i)
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int eq = key == s.names[i] ? 1 : PyObject_RichCompareBool(s.names[i], key, Py_EQ);
      // The comparison itself raised: true makes the caller return with that error instead of
      // setting another.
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
                                     PyObject* kwnames) {
  CatchAllScope scope;
  try {
    CatchAllScope::Inner inner(scope);
    const Signature& s = *f->sig;
    const size_t np = s.names.size();
    PyObject* small[16];
    std::vector<PyObject*> big;
    PyObject** buf = small;
    if (np > 16) {
      big.resize(np);
      buf = big.data();
    }
    // Null marks a parameter as not yet bound; the duplicate check and the filling in of defaults
    // both rely on it.
    for (size_t i = 0; i < np; ++i) buf[i] = nullptr;

    size_t npos = nargs < np ? nargs : np;
    for (size_t i = 0; i < npos; ++i) buf[i] = args[i];
    PyObject* const* extra = nullptr;
    size_t nextra = 0;
    if (nargs > np && s.varargs_name) {
      // Points into the caller's array: with one named parameter and four positionals, extra is
      // args + 1 and nextra is 3.
      extra = args + np;
      nextra = nargs - np;
    }

    Ref kwdict;
    // Made even when no keyword is passed, so that the body finds an empty dict rather than null.
    if (s.varkw_name) kwdict = check(PyDict_New());
    if (kwnames) {
      Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positionals in the same array: with nargs 2, the second
        // keyword's value is args[3].
        PyObject* val = args[nargs + static_cast<size_t>(k)];
        size_t j = np;
        // Identity first, which settles interned names cheaply; the loop below compares text for
        // equal but distinct strings. Both start after the positional-only parameters, so f(a, /,
        // **kw) called as f(1, a=2) puts a into kw.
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
            check(PyDict_SetItem(kwdict, key, val));
            continue;
          }
          if (posonly_passed_as_keyword(f, kwnames)) return nullptr;
          PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
          return nullptr;
        }
        // Already filled by a positional or an earlier keyword, as in f(1, a=2) for f(a).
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
      if (!buf[i]) {
        // A null default marks a required parameter. All the missing ones are collected so that
        // one error can name them together.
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
    // Checked only after binding, since self may have been passed by keyword.
    if (f->self_type && !check_self(f, buf[0])) return nullptr;
    // Args holds bare pointers here: buf and kwdict must stay alive in this frame until invoke
    // returns.
    Args a{f, buf, np, extra, nextra, kwdict.get()};
    return invoke(f, a);
  }
  catch (...) {
    PYRT_RETHROW_FORCED_UNWIND
    // Only the binding itself gets here (bodies are caught in invoke): no memory for a buffer.
    translate_exception();
    return nullptr;
  }
}

}  // namespace

bool check_self(FunctionObject* f, PyObject* self) {
  // Instances of subclasses pass too.
  if (PyObject_TypeCheck(self, f->self_type)) return true;
  PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%s' objects doesn't apply to a '%s' object", f->name,
               f->self_type->tp_name, pyrt::type_name(self));
  return false;
}

PYRT_HOT PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  const Signature& s = *f->sig;
  // nargsf can carry a flag bit beside the count, which the macro strips.
  size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  size_t np = s.names.size();
  if (!s.varkw_name && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) && nargs >= np) {
    // With no parameters, nargs may be 0 and args[0] would not exist, hence the test of np.
    if (f->self_type && np && !check_self(f, args[0])) return nullptr;
    if (nargs == np) {
      Args a{f, args, np, nullptr, 0, nullptr};
      return invoke(f, a);
    }
    // Surplus positionals without a *args parameter fall through to bind_slow, which raises the
    // error.
    if (nargs > np && s.varargs_name) {
      Args a{f, args, np, args + np, nargs - np, nullptr};
      return invoke(f, a);
    }
  }
  return bind_slow(f, args, nargs, kwnames);
}

}  // namespace pyrt
