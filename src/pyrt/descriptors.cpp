// Fast methods: real method descriptors (the interpreter's specialised call path) whose C entry is
// one of a pool of trampolines; each trampoline slot dispatches to the FunctionObject that holds
// the method's body and signature. Used when the text signature can show every default.
#include "pyrt/internal.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace pyrt {
namespace {

// The METH_FASTCALL | METH_KEYWORDS entry point.
using FastKwCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

constexpr size_t kPoolSize = 2048;
FunctionObject* g_pool[kPoolSize];  // owned; dispatch target of each trampoline
size_t g_pool_used = 0;             // slots ever taken
std::vector<size_t> g_free;         // slots given back
std::vector<size_t> g_taken;        // slots in the order taken (see pool_mark)
std::vector<size_t> g_failed;       // slots taken by failed imports, to give back

[[gnu::noinline]] PyObject* descr_call_slow(FunctionObject* f, PyObject* self, PyObject* const* args,
                                           Py_ssize_t nargs, PyObject* kwnames) {
  size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  size_t total = 1 + static_cast<size_t>(nargs) + nkw;
  PyObject* small[16];
  std::vector<PyObject*> big;
  PyObject** buf = small;
  if (total > 16) {
    try {
      big.resize(total);
    }
    catch (...) {
      PYRT_RETHROW_FORCED_UNWIND
      translate_exception();
      return nullptr;
    }
    buf = big.data();
  }
  buf[0] = self;
  for (size_t i = 1; i < total; ++i) buf[i] = args[i - 1];
  return fn_vectorcall(reinterpret_cast<PyObject*>(f), buf, 1 + static_cast<size_t>(nargs), kwnames);
}

// Parameters bound on the stack without the general binder: up to K. A method of at most kSmall
// (most of them, the level calls of the logger included) takes the path inlined into its
// trampoline, with a buffer of kSmall slots; one of up to kDirect (a master's read and its exchange
// hooks take up to 11) goes through one out-of-line copy with the bigger buffer. The bigger buffer
// inlined into every trampoline made the small calls slower, at the same instruction count.
constexpr size_t kSmall = 6;
constexpr size_t kDirect = 12;

template <size_t K>
[[gnu::always_inline]] inline PyObject* descr_direct(FunctionObject* f, PyObject* self, PyObject* const* args,
                                                     Py_ssize_t nargs, PyObject* kwnames) {
  const Signature& s = *f->sig;
  const size_t np = s.names.size();
  const size_t given = static_cast<size_t>(nargs) + 1;
  if (given <= np && !s.varkw_name) {
    // positional arguments, then keywords naming parameters after them by the parameter's own
    // (interned) name, as our callers pass them; the rest take their defaults. Anything else (a
    // name given twice or unknown, an equal but other text, a parameter without default left
    // out) goes to the general binder, which also raises the interpreter's errors.
    PyObject* buf[K];
    buf[0] = self;
    for (size_t i = 1; i < given; ++i) buf[i] = args[i - 1];
    for (size_t i = given; i < np; ++i) buf[i] = nullptr;
    bool bound = true;
    if (kwnames) {
      const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t k = 0; k < nkw && bound; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t j = given > s.nposonly ? given : s.nposonly;
        while (j < np && s.names[j] != key) ++j;
        bound = j < np && !buf[j];
        if (bound) buf[j] = args[static_cast<size_t>(nargs) + static_cast<size_t>(k)];
      }
    }
    for (size_t i = given; i < np && bound; ++i)
      if (!buf[i]) bound = (buf[i] = s.defaults[i]) != nullptr;
    if (bound) {
      Args a{f, buf, np, nullptr, 0, nullptr};
      return invoke(f, a);
    }
  } else if (!kwnames && given > np && s.varargs_name && np >= 1 && !s.varkw_name) {
    // every named parameter given by position, the rest is *args: taken where it lies
    PyObject* buf[K];
    buf[0] = self;
    for (size_t i = 1; i < np; ++i) buf[i] = args[i - 1];
    Args a{f, buf, np, args + (np - 1), given - np, nullptr};
    return invoke(f, a);
  }
  return descr_call_slow(f, self, args, nargs, kwnames);
}

PYRT_HOT [[gnu::noinline]] PyObject* descr_call_wide(FunctionObject* f, PyObject* self, PyObject* const* args,
                                            Py_ssize_t nargs, PyObject* kwnames) {
  return descr_direct<kDirect>(f, self, args, nargs, kwnames);
}

PYRT_HOT inline PyObject* descr_call(FunctionObject* f, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  const size_t np = f->sig->names.size();
  if (np <= kSmall) return descr_direct<kSmall>(f, self, args, nargs, kwnames);
  if (np <= kDirect) return descr_call_wide(f, self, args, nargs, kwnames);
  return descr_call_slow(f, self, args, nargs, kwnames);
}

template <size_t N>
PyObject* pool_tramp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  FunctionObject* f = g_pool[N];
  if (!f) {
    // A bound method that outlived its class after a failed import.
    PyErr_SetString(PyExc_RuntimeError, "method of a module that failed to import");
    return nullptr;
  }
  return descr_call(f, self, args, nargs, kwnames);
}

template <size_t... I>
constexpr std::array<FastKwCall, sizeof...(I)> make_pool(std::index_sequence<I...>) {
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
  if (s.names.empty() || s.nposonly > 0 || (g_pool_used >= kPoolSize && g_free.empty())) return Ref();
  // inspect.signature(cls) binds __init__ to the class itself (3.13 on), which a method descriptor
  // refuses; the function type binds like a Python function.
  if (s.name == "__init__") return Ref();
  for (PyObject* d : s.defaults)
    if (d && !text_default(d)) return Ref();
  std::string doc = s.name + "($";
  for (size_t i = 0; i < s.names.size(); ++i) {
    if (i) doc += ", ";
    doc += utf8(s.names[i]);
    if (PyObject* d = s.defaults[i]) {
      doc += "=";
      if (d == Py_None || PyBool_Check(d)) {
        doc += d == Py_None ? "None" : d == Py_True ? "True" : "False";
      } else {
        Ref r = to_repr(d);
        doc += utf8(r);
      }
    }
  }
  if (s.varargs_name) doc += std::string(", *") + std::string(utf8(s.varargs_name));
  if (s.varkw_name) doc += std::string(", **") + std::string(utf8(s.varkw_name));
  doc += ")\n--\n\n";
  if (f->doc && PyUnicode_Check(f->doc)) doc += utf8(f->doc);
  // room for the slot before it is taken, so that recording it cannot fail
  if (g_taken.size() == g_taken.capacity()) g_taken.reserve(2 * g_taken.size() + 64);
  size_t slot;
  if (!g_free.empty()) {
    slot = g_free.back();
  } else {
    slot = g_pool_used;
  }
  // Method definitions live as long as the process: bound methods keep a bare pointer to theirs.
  auto* def = new PyMethodDef{strdup(s.name.c_str()), reinterpret_cast<PyCFunction>(g_tramps[slot]),
                              METH_FASTCALL | METH_KEYWORDS, strdup(doc.c_str())};
  Ref d = check(PyDescr_NewMethod(&PyBaseObject_Type, def));
  if (!g_free.empty())
    g_free.pop_back();
  else
    ++g_pool_used;
  g_pool[slot] = reinterpret_cast<FunctionObject*>(Py_NewRef(reinterpret_cast<PyObject*>(f)));
  g_taken.push_back(slot);
  return d;
}

size_t pool_mark() { return g_taken.size(); }

void pool_release_failed(size_t mark) {
  g_failed.insert(g_failed.end(), g_taken.begin() + static_cast<std::ptrdiff_t>(mark), g_taken.end());
  g_taken.resize(mark);
}

void pool_reclaim_failed() {
  if (g_failed.empty()) return;
  // A pooled function holds its class (`owner`) and the class holds the descriptor, which holds
  // the class again: a cycle through the pool, which the collector cannot see. Let go of the
  // classes for one collection; a class that is gone took its descriptors with it.
  std::vector<std::pair<size_t, PyObject*>> held;  // slot, weak reference to its class
  std::vector<size_t> kept;
  for (size_t slot : g_failed) {
    FunctionObject* f = g_pool[slot];
    PyObject* wr = f->owner ? PyWeakref_NewRef(f->owner, nullptr) : nullptr;
    if (!wr) {
      // never bound to a class, or no weak reference: its descriptor's fate is unknown
      PyErr_Clear();
      kept.push_back(slot);
      continue;
    }
    held.emplace_back(slot, wr);
    Py_CLEAR(f->owner);
  }
  PyGC_Collect();
  for (auto& [slot, wr] : held) {
    PyObject* cls = compat::weakref_get(wr);
    FunctionObject* f = g_pool[slot];
    if (cls) {
      f->owner = cls;  // still reachable: try again next time
      kept.push_back(slot);
    } else {
      f->self_type = nullptr;
      g_pool[slot] = nullptr;
      Py_DECREF(reinterpret_cast<PyObject*>(f));
      g_free.push_back(slot);
    }
    Py_DECREF(wr);
  }
  g_failed.swap(kept);
}

void patch_descriptor(PyObject* descr, PyObject* cls) {
  auto* d = reinterpret_cast<PyDescrObject*>(descr);
  Py_INCREF(cls);
  Py_XSETREF(d->d_type, reinterpret_cast<PyTypeObject*>(cls));
  Py_CLEAR(d->d_qualname);  // cached from the placeholder type if read while the class was made
}

}  // namespace pyrt
