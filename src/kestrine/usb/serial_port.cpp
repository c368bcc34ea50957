#include "kestrine/usb/serial_port.hpp"

namespace kestrine::usb {

std::vector<std::uint8_t> bytes_of(PyObject* o) {
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(o));
  }
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) throw pyrt::Error();
  const auto* p = static_cast<const std::uint8_t*>(view.buf);
  std::vector<std::uint8_t> out(p, p + view.len);
  PyBuffer_Release(&view);
  return out;
}

}  // namespace kestrine::usb
