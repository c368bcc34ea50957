#include "kestrine/json_reply.hpp"

#include <cstdint>
#include <span>

#include "kestrine/support.hpp"
#include "wire/json_depth.hpp"

namespace kestrine::replies {

using pyrt::Ref;

namespace {

template <class Unit>
bool deeper(const void* data, Py_ssize_t n) {
  return wire::json::nestsDeeperThan(std::span<const Unit>(static_cast<const Unit*>(data), static_cast<std::size_t>(n)),
                                     kMaxDepth);
}

bool text_too_deep(PyObject* text) {
  if (PyUnicode_READY(text) < 0) throw pyrt::Error();
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return deeper<Py_UCS1>(data, n);
    case PyUnicode_2BYTE_KIND: return deeper<Py_UCS2>(data, n);
    default: return deeper<Py_UCS4>(data, n);
  }
}

// UTF-8 unless it starts the way json.detect_encoding takes for UTF-16 or UTF-32 (a byte order
// mark, or a zero byte among the first two of a text of two or of four bytes and more).
bool utf8_like(const std::uint8_t* b, Py_ssize_t n) {
  if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) return false;
  if ((n >= 4 || n == 2) && (b[0] == 0 || b[1] == 0)) return false;
  return true;
}

}  // namespace

bool too_deep(PyObject* doc) {
  if (PyUnicode_Check(doc)) return text_too_deep(doc);
  const std::uint8_t* b;
  Py_ssize_t n;
  if (PyBytes_Check(doc)) {
    b = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(doc));
    n = PyBytes_GET_SIZE(doc);
  } else if (PyByteArray_Check(doc)) {
    b = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(doc));
    n = PyByteArray_GET_SIZE(doc);
  } else {
    return false;
  }
  if (utf8_like(b, n)) return deeper<std::uint8_t>(b, n);
  // UTF-16 or UTF-32: its units are wider than a byte, so it is read as the decoder reads it
  Ref json = global("json");
  Ref encoding = pyrt::call_method(json, PYRT_ID(detect_encoding), doc);
  Ref errors = pyrt::str("surrogatepass");
  Ref text = pyrt::call_method(doc, PYRT_ID(decode), encoding, errors);
  if (!PyUnicode_Check(text.get())) return false;
  return text_too_deep(text);
}

void raise_too_deep() {
  pyrt::raise(PyExc_ValueError, "JSON text nested deeper than %zu levels", kMaxDepth);
}

void raise_unexpected(pyrt::Borrowed address, pyrt::Borrowed cause) {
  Ref where = pyrt::to_str(address);
  Ref kind = pyrt::getattr(reinterpret_cast<PyObject*>(Py_TYPE(cause.get())), PYRT_ID(__name__));
  Ref shown = pyrt::to_str(cause);
  Ref text = pyrt::check(PyUnicode_FromFormat("Unexpected reply from %U: %S: %U", where.get(), kind.get(), shown.get()));
  Ref cls = support::util(PYRT_ID(DriverException));
  Ref exc = pyrt::call(cls, text);
  Py_INCREF(cause.get());
  PyException_SetCause(exc.get(), cause.get());
  Py_INCREF(cause.get());
  PyException_SetContext(exc.get(), cause.get());
  // Restore keeps the context: a caller's exception being handled is not this one's
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  PyErr_Restore(type, exc.release(), nullptr);
  throw pyrt::Error();
}

}  // namespace kestrine::replies
