// The C API calls that differ between the CPython versions we build for (3.11 to 3.13), and the one
// interpreter-private call we keep (type_lookup, below). Every version check of the code base lives
// here; everything else uses the public API that all of them share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>  // PyFrame_New

#include <cstddef>

#if PY_VERSION_HEX < 0x030B0000
#error "orvelle.base needs CPython 3.11 or newer"
#endif
#ifdef Py_GIL_DISABLED
#error "free-threaded CPython builds are not supported"
#endif

namespace pyrt::compat {

// True once the interpreter has begun to finalize. Before 3.13 there is no public call for that;
// Py_Initialize's flag is cleared at the same point of Py_FinalizeEx on 3.11 and 3.12.
inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return !Py_IsInitialized();
#endif
}

// getattr(o, name) that answers a missing attribute with 0 and *out null, no error set; 1 with a
// new reference in *out; -1 with an error set.
inline int get_optional_attr(PyObject* o, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(o, name, out);
#else
  *out = PyObject_GetAttr(o, name);
  if (*out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
#endif
}

// The object a weak reference points to as a new reference, or null when it is gone (no error
// set then). Null with an error set when `ref` is not a weak reference.
inline PyObject* weakref_get(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* o = nullptr;
  PyWeakref_GetRef(ref, &o);
  return o;
#else
  PyObject* o = PyWeakref_GetObject(ref);
  if (!o || o == Py_None) return nullptr;  // a dead reference reads as None
  return Py_NewRef(o);
#endif
}

// What the ordinary attribute lookup finds for the str `name` on the type `tp` and its bases, in
// method resolution order, borrowed, or null (no error set); no descriptor is called. No public
// call does this: the interpreter's own lookup is kept because it answers from the type's
// attribute cache, where a walk over the bases' dicts costs a dict lookup per base and call on the
// logger's hot path.
inline PyObject* type_lookup(PyTypeObject* tp, PyObject* name) { return _PyType_Lookup(tp, name); }

// The type's version tag while it is valid, else 0: the interpreter gives a type a new tag (or
// none) whenever the type, a base or its method resolution order changes, so an equal tag means
// the lookups on it answer as before. Up to 3.12 a flag says whether the tag is valid; from 3.13
// an invalid tag is 0.
inline unsigned int type_version(PyTypeObject* tp) {
#if PY_VERSION_HEX >= 0x030D0000
  return tp->tp_version_tag;
#else
  return PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) ? tp->tp_version_tag : 0;
#endif
}

// The instance __dict__ of `o` as a new reference (made when it has none yet); null with no error
// set when its type gives instances none, null with an error set on failure.
inline PyObject* instance_dict(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  if (tp->tp_dictoffset == 0 && !PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) return nullptr;
  return PyObject_GenericGetDict(o, nullptr);
}

// The non-negative int of `n` big-endian bytes.
inline PyObject* long_from_be_bytes(const unsigned char* data, size_t n) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyLong_FromUnsignedNativeBytes(data, static_cast<Py_ssize_t>(n),
                                        Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
#else
  return PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", "y#s",
                             reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(n), "big");
#endif
}

// Makes `exc` (an exception instance; the reference is taken) the __context__ of the error now
// set, as raising inside an `except` block does; with no error set, `exc` becomes the error.
inline void chain_context(PyObject* exc) {
  if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* cur = PyErr_GetRaisedException();
  if (!cur) {
    PyErr_SetRaisedException(exc);
    return;
  }
  PyException_SetContext(cur, exc);
  PyErr_SetRaisedException(cur);
#else
  if (!PyErr_Occurred()) {
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
    return;
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  PyException_SetContext(value, exc);
  PyErr_Restore(type, value, tb);
#endif
}

// Adds a frame "funcname" at file:line to the traceback of the error now set, as if the error had
// passed through Python code there. A failure to make the frame keeps the error as it was.
inline void add_traceback(const char* funcname, const char* filename, int line) {
  if (!PyErr_Occurred()) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
#endif
  PyObject* globals = PyDict_New();
  PyCodeObject* code = globals ? PyCode_NewEmpty(filename, funcname, line) : nullptr;
  PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
  Py_XDECREF(code);
  Py_XDECREF(globals);
  PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(type, value, tb);
#endif
  if (!frame) return;
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

}  // namespace pyrt::compat
