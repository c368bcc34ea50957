/*
 * Builds the pieces of ifm requests from Python values, such as data point paths, hex text and
 * decimal numbers, and turns hex text back into bytes. The device path extends the port path, so
 * both number ports alike. Another pair raises the error for an unexpected reply and tells whether
 * such an error is pending. No state is kept between calls.
 */
#include "kestrine/ifm/ifm_support.hpp"

#include "kestrine/json_reply.hpp"
#include "wire/ifm_text.hpp"

namespace kestrine::ifm {

void raise_unexpected_reply(pyrt::Borrowed address, pyrt::Borrowed cause) {
  replies::raise_unexpected(address, cause);
}

// A DriverException counts only when it carries a cause; one raised without a cause gives false.
// The exception is still pending on return.
bool pending_is_unexpected_reply() {
  if (!pending_is_util(PYRT_ID(DriverException))) return false;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // PyException_GetCause needs an exception instance, which a fetched value need not be until it
  // is normalised.
  PyErr_NormalizeException(&t, &v, &tb);
  bool caused = false;
  if (v) {
    PyObject* cause = PyException_GetCause(v);
    caused = cause != nullptr;
    Py_XDECREF(cause);
  }
  PyErr_Restore(t, v, tb);
  return caused;
}

Ref join(pyrt::Borrowed head, const char* tail) {
  Ref t = pyrt::str(tail);
  return pyrt::check(PyUnicode_Concat(head, t));
}

// Ports count from 0 here but from 1 in the path: port 0 gives "/iolinkmaster/port[1]/".
Ref port_path(PyObject* port) {
  Ref one = pyrt::integer(1);
  Ref number = pyrt::check(PyNumber_Add(port, one));
  return pyrt::check(PyUnicode_FromFormat("/iolinkmaster/port[%S]/", number.get()));
}

Ref device_path(PyObject* port) {
  Ref head = port_path(port);
  return join(head, "iolinkdevice/");
}

Ref bytes_from_hex(PyObject* value) {
  if (!PyUnicode_Check(value))
    pyrt::raise(PyExc_TypeError, "hex value must be str, not %.200s", pyrt::type_name(value));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(value, &n);
  if (!p) throw pyrt::Error();
  std::size_t bad = 0;
  auto out = wire::ifm::fromHex(std::string_view(p, static_cast<std::size_t>(n)), &bad);
  if (!out)
    pyrt::raise(PyExc_ValueError, "non-hexadecimal number found in hex value at position %zd",
                static_cast<Py_ssize_t>(bad));
  return pyrt::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out->data()),
                                               static_cast<Py_ssize_t>(out->size())));
}

std::string hex_of(PyObject* data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) throw pyrt::Error();
  std::string text;
  try {
    text = wire::ifm::hexLower(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)));
  } catch (std::exception&) {
    // The buffer is released on this path too, else its exporter would stay locked.
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  return text;
}

// PyNumber_Index refuses floats and strings with a TypeError; True comes out as "1".
std::string decimal(PyObject* number) {
  Ref idx = pyrt::check(PyNumber_Index(number));
  // int's own text: a subclass's __str__ or __repr__ does not reach a request
  Ref text = pyrt::check(PyLong_Type.tp_repr(idx.get()));
  return std::string(pyrt::utf8(text));
}

}  // namespace kestrine::ifm
