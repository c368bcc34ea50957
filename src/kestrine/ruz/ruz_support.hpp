// Helpers of the RUZ master driver bodies: byte input from Python objects, range-checked numbers
// for the telegram fields, the calls into the transport hooks with their keyword names, the
// process-wide logger, and the errors of the telegram layer.
//
// The transports (Ethernet and USB master drivers) may use these as well: `raise_refusal` turns an
// answer with another code into the exception every RUZ exchange raises for it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/framework/master_support.hpp"
#include "wire/ruz_telegram.hpp"

namespace kestrine::ruz {

using pyrt::Args;
using pyrt::Ref;
using View = wire::ruz::View;

// --- bytes from Python ----------------------------------------------------------------------------

// The bytes of a bytes-like object (held through the buffer protocol while this lives), or of any
// other iterable of ints 0..255 (copied; an int outside that range raises ValueError as bytes()
// does). None is refused with TypeError unless `none_as_empty`.
class ByteInput {
 public:
  explicit ByteInput(PyObject* obj, bool none_as_empty = false);
  ~ByteInput();
  ByteInput(const ByteInput&) = delete;
  ByteInput& operator=(const ByteInput&) = delete;
  View view() const noexcept { return view_; }
  std::size_t size() const noexcept { return view_.size(); }
  const std::uint8_t* data() const noexcept { return view_.data(); }
  std::uint8_t operator[](std::size_t i) const noexcept { return view_[i]; }

 private:
  Py_buffer buf_{};
  bool held_ = false;
  std::vector<std::uint8_t> copy_;
  View view_;
};

// A new bytes / bytearray object of `v`.
using support::to_bytes;
inline Ref to_bytearray(View v) {
  return pyrt::check(
      PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size())));
}
// Unsigned big-endian integer of any number of bytes (none: 0), as int.from_bytes does.
Ref int_from_be(View v);

// --- numbers for telegram fields ------------------------------------------------------------------

// An integer (anything with __index__) in 0..max; other values raise ValueError naming the field
// (TypeError for a value that is not an integer), before anything is sent.
unsigned long field(PyObject* value, const char* name, unsigned long max);
inline std::uint8_t byte_field(PyObject* value, const char* name) {
  return static_cast<std::uint8_t>(field(value, name, 0xFF));
}
// A small int in a C long, or nullopt-like false for anything else (no Python error left).
bool small_int(PyObject* v, long& out);

// --- text -----------------------------------------------------------------------------------------

// The request text of a telegram: two upper-case hexadecimal digits per byte.
Ref hex_text(View v);
// Upper-case hexadecimal pairs joined by `delim` (as Marrowby.toHexDelim).
std::string hex_delim(View v, char delim);

// --- calls ----------------------------------------------------------------------------------------

struct Kw {
  PyObject* name;  // interned
  PyObject* value;
};
// self.<name>(*pos, **kw), looked up on the object now (subclasses, transports and test patches win).
Ref call_kw(PyObject* self, PyObject* name, std::initializer_list<PyObject*> pos, std::initializer_list<Kw> kw);

// (a, b, c) = obj, as a Python assignment unpacks it.
struct Three {
  Ref a, b, c;
};
inline Three unpack3(PyObject* obj) {
  auto items = support::unpack<3>(obj);
  return {std::move(items[0]), std::move(items[1]), std::move(items[2])};
}

// [item]
inline Ref list_of(PyObject* item) {
  Ref l = pyrt::list();
  pyrt::append(l, item);
  return l;
}

// self._getStat(port)
inline Ref port_stat(PyObject* self, PyObject* port) { return pyrt::call_method(self, PYRT_ID(_getStat), port); }

// The process-wide logger: CommonDriverManager.zoru._logger (read at every use).
using support::host_logger;
// logger.<level>(fmt, *args)
template <class... A>
void log(PyObject* logger, PyObject* level, const char* fmt, const A&... args) {
  Ref f = pyrt::str(fmt);
  pyrt::call_method(logger, level, f.get(), args...);
}

// A class of the module, read at every use.
inline Ref klass(const char* name) { return global(name); }
// DavaVodoriDadizi.<enum>.<member>
inline Ref driver_enum(PyObject* enum_name, PyObject* member) {
  return support::class_member("DavaVodoriDadizi", enum_name, member);
}

using support::pause;

// --- errors ---------------------------------------------------------------------------------------

// Marrowby.DriverException(text)
using support::raise_driver;
[[noreturn]] void raise_driver(const char* text);
// An answer that fails a check of its content: DriverException(text). A master on a byte stream
// (USB) keeps `_linkOutOfStep`; it is left in doubt (framework/late_answers.hpp), since the answer
// may have been cut at a wrong place and the rest of it would be read as the next answer.
[[noreturn]] void raise_answer_check(PyObject* self, pyrt::Borrowed text);
[[noreturn]] void raise_answer_check(PyObject* self, const char* text);

// What the master driver last wrote to a port's PD-out no longer tells what the master holds (the
// port is configured anew, its PD-out length with it): its read-back is judged by nothing until the
// next write. `port` below 0: every port (the link opened anew; the master may have restarted).
void forget_pd_out_written(PyObject* self, long port);

// The exception for an answer with another code than the one expected. `from_code` is the answer
// from its code byte on (None: nothing more is known), `request_port` the request's port byte, or
// -1 when unknown. errStr, when non-empty, is the whole message; otherwise the master's own error
// code, an unexpected response, or the device's ISDU error (IOLinkException with `zoru`).
[[noreturn]] void raise_refusal(PyObject* self, PyObject* from_code, int request_port, PyObject* errStr,
                                PyObject* zoru);

// `exc` (an exception taken with mcore::fetch_exception) is an instance of Marrowby.<name>.
bool is_util_error(PyObject* exc, PyObject* name);

}  // namespace kestrine::ruz
