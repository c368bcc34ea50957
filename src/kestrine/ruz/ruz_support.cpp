/*
 * Moves values between Python objects and the byte views of the wire code, and turns failed
 * exchanges into Python exceptions. ByteInput and field check what comes in, trying small_int
 * first and the slower __index__ route after it; the text and integer helpers go the other way.
 * call_kw calls driver methods by name and shares its keyword tuples through a static table that
 * has no lock of its own, so the GIL must be held. Python failures travel as a pyrt::Error with
 * the Python error still set.
 */
#include "kestrine/ruz/ruz_support.hpp"

#include "kestrine/framework/late_answers.hpp"

namespace kestrine::ruz {

// --- bytes from Python ----------------------------------------------------------------------------

PYRT_HOT ByteInput::ByteInput(PyObject* obj, bool none_as_empty) {
  if (obj == Py_None && none_as_empty) return;
  // An object with a buffer is viewed without copying, so the view is valid only while this
  // ByteInput lives.
  if (PyObject_CheckBuffer(obj) && !PyUnicode_Check(obj)) {
    if (PyObject_GetBuffer(obj, &buf_, PyBUF_SIMPLE) < 0) throw pyrt::Error();
    held_ = true;
    view_ = View(static_cast<const std::uint8_t*>(buf_.buf), static_cast<std::size_t>(buf_.len));
    return;
  }
  // A str is iterable, so without this test it would reach the loop below and fail on its first
  // character with a less helpful message.
  if (obj == Py_None || PyUnicode_Check(obj))
    pyrt::raise(PyExc_TypeError, "a bytes-like object or a sequence of ints is required, not '%.200s'",
                pyrt::type_name(obj));
  Ref it = pyrt::check(PyObject_GetIter(obj));
  while (PyObject* item = PyIter_Next(it)) {
    Ref v = Ref::steal(item);
    long x = 0;
    if (!small_int(v, x)) {
      Ref idx = pyrt::check(PyNumber_Index(v));
      x = PyLong_AsLong(idx);
      if (x == -1 && PyErr_Occurred()) {
        // An integer too large for a long is mapped to -1, so that 2**80 ends in the same
        // ValueError as 256 or -5. Errors other than overflow go on unchanged.
        if (!pyrt::clear_ordinary_error(PyExc_OverflowError)) throw pyrt::Error();
        x = -1;
      }
    }
    if (x < 0 || x > 255) pyrt::raise(PyExc_ValueError, "bytes must be in range(0, 256)");
    copy_.push_back(static_cast<std::uint8_t>(x));
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  // Set only after the last push_back, since growth can move the storage and leave an earlier view
  // dangling.
  view_ = View(copy_);
}

PYRT_HOT ByteInput::~ByteInput() {
  // Releases only a buffer that was really taken, and skips the call once the interpreter has
  // ended, when the Python API may no longer be used.
  if (held_ && !pyrt::ended_at_exit()) PyBuffer_Release(&buf_);
}

Ref int_from_be(View v) {
  // Up to 8 bytes fit an unsigned long long: 01 02 gives 258. Longer input needs Python's own big
  // integers.
  if (v.size() <= 8) return pyrt::check(PyLong_FromUnsignedLongLong(wire::ruz::bigEndian(v, 0, v.size())));
  return pyrt::check(pyrt::compat::long_from_be_bytes(v.data(), v.size()));
}

// --- numbers --------------------------------------------------------------------------------------

PYRT_HOT bool small_int(PyObject* v, long& out) {
  // A false result leaves no Python error set and `out` untouched, so callers can go straight on
  // to their own fallback. A bool passes, as it is a subclass of int: True gives 1.
  if (!PyLong_Check(v)) return false;
  int overflow = 0;
  long x = PyLong_AsLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (overflow) return false;
  out = x;
  return true;
}

// The limit is inclusive: with max 15, 15 passes and 16 raises. A float is refused with a
// TypeError, even 3.0, because it has no __index__.
PYRT_HOT unsigned long field(PyObject* value, const char* name, unsigned long max) {
  long x = 0;
  if (!small_int(value, x)) {
    Ref idx = Ref::steal(PyNumber_Index(value));
    if (!idx) {
      // Only a TypeError is replaced by one that names the field; any other error raised by the
      // object's __index__ reaches the caller as it is.
      if (pyrt::clear_ordinary_error(PyExc_TypeError)) {
        pyrt::raise(PyExc_TypeError, "%s must be an integer, not '%.200s'", name, pyrt::type_name(value));
      }
      throw pyrt::Error();
    }
    if (!small_int(idx, x)) pyrt::raise(PyExc_ValueError, "%s out of range (0 to %lu): %S", name, max, value);
  }
  // The sign is tested before the cast, which would turn a negative number into a huge unsigned
  // one.
  if (x < 0 || static_cast<unsigned long>(x) > max)
    pyrt::raise(PyExc_ValueError, "%s out of range (0 to %lu): %S", name, max, value);
  return static_cast<unsigned long>(x);
}

// --- text -----------------------------------------------------------------------------------------

PYRT_HOT Ref hex_text(View v) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // A maximum character of 127 gives a compact ASCII string with one byte per character, which is
  // why plain chars can be written into it. Each input byte fills two places: 0x1F becomes "1F".
  Ref s = pyrt::check(PyUnicode_New(static_cast<Py_ssize_t>(2 * v.size()), 127));
  auto* p = static_cast<char*>(PyUnicode_DATA(s.get()));
  for (std::uint8_t b : v) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 15];
  }
  return s;
}

std::string hex_delim(View v, char delim) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The delimiter goes before each byte but the first, so 3 bytes get 2 of them; a delim of 0
    // means none at all.
    if (i && delim) s.push_back(delim);
    wire::ruz::appendHex(s, v.subspan(i, 1));
  }
  return s;
}

// --- calls ----------------------------------------------------------------------------------------

namespace {

// The tuple of keyword names of a call, made once for each list of names the module calls with: the
// names are interned and live as long as the process, so the tuple does too, and a call allocates
// nothing for its keywords. Null when the table is full (the caller makes one of its own).
PyObject* shared_kwnames(std::initializer_list<Kw> kw) {
  constexpr std::size_t kMaxNames = 8, kMaxLists = 48;
  struct Entry {
    PyObject* names[kMaxNames];
    std::size_t n;
    PyObject* tuple;
  };
  static Entry table[kMaxLists];
  static std::size_t used = 0;
  if (kw.size() > kMaxNames) return nullptr;
  for (std::size_t e = 0; e < used; ++e) {
    const Entry& t = table[e];
    if (t.n != kw.size()) continue;
    std::size_t k = 0;
    for (const Kw& w : kw) {
      // Names are compared by pointer, which is enough for interned strings and avoids comparing
      // text. Order counts: the same names in another order get an entry of their own.
      if (t.names[k] != w.name) break;
      ++k;
    }
    if (k == t.n) return t.tuple;
  }
  if (used == kMaxLists) return nullptr;
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(kw.size()));
  if (!tuple) throw pyrt::Error();
  Entry& t = table[used];
  t.n = 0;
  for (const Kw& w : kw) {
    // PyTuple_SET_ITEM takes over a reference, hence the new one; the tuple then keeps alive the
    // pointers stored in names.
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(t.n), Py_NewRef(w.name));
    t.names[t.n++] = w.name;
  }
  t.tuple = tuple;  // kept for the life of the process
  // Counted last, so a failed tuple allocation above leaves no half-filled entry for a later
  // search to find.
  ++used;
  return tuple;
}

}  // namespace

PYRT_HOT Ref call_kw(PyObject* self, PyObject* name, std::initializer_list<PyObject*> pos,
                     std::initializer_list<Kw> kw) {
  PyObject* args[16];
  const size_t n = 1 + pos.size() + kw.size();
  // The 16 places include self and the keyword values, not just the positional arguments.
  if (n > 16) pyrt::raise(PyExc_SystemError, "too many arguments");
  size_t i = 0;
  args[i++] = self;
  for (PyObject* p : pos) args[i++] = p;
  Ref kwnames;
  if (kw.size()) {
    if (PyObject* shared = shared_kwnames(kw)) {
      kwnames = Ref::borrow(shared);
    } else {
      kwnames = pyrt::check(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
      Py_ssize_t k = 0;
      for (const Kw& w : kw) PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(w.name));
    }
    for (const Kw& w : kw) args[i++] = w.value;
  }
  pyrt::check_args(args, n);
  // The count covers self and the positional arguments but not the keyword values behind them: 2
  // positional and 2 keyword arguments fill 5 places and pass 3. The flag lets the callee
  // overwrite args[0] for a while, which is fine for a local array.
  return pyrt::check(PyObject_VectorcallMethod(name, args, (1 + pos.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               kwnames.get()));
}


// --- errors ---------------------------------------------------------------------------------------

void raise_driver(const char* text) {
  Ref t = pyrt::str(text);
  raise_driver(t);
}

void raise_answer_check(PyObject* self, pyrt::Borrowed text) {
  // in doubt, unless an answer is owed (framework/late_answers.hpp)
  if (Ref mark = pyrt::getattr_opt(self, PYRT_ID(_linkOutOfStep))) {
    const late::Mark m = late::read_mark(mark.get()).doubted();
    pyrt::setattr(self, PYRT_ID(_linkOutOfStep), late::mark_object(m));
  }
  raise_driver(text);
}

void raise_answer_check(PyObject* self, const char* text) {
  Ref t = pyrt::str(text);
  raise_answer_check(self, t);
}

void raise_refusal(PyObject* self, PyObject* from_code, int request_port, PyObject* errStr, PyObject* zoru) {
  // A caller's own message takes precedence, and the refusal bytes are then not even parsed.
  if (errStr && errStr != Py_None && pyrt::truthy(errStr)) raise_driver(errStr);
  ByteInput rest(from_code, true);
  const std::uint8_t port = request_port >= 0 ? static_cast<std::uint8_t>(request_port) : 0;
  wire::ruz::RefusalInfo r = wire::ruz::classify(rest.view(), port);
  // A negative request_port means that no port is known. The 0 given to classify is then only a
  // placeholder, so a master error derived from it is not relied on and the bytes are reported in
  // full instead.
  if (r.kind == wire::ruz::Refusal::MasterError && request_port < 0) r.kind = wire::ruz::Refusal::Unexpected;
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  switch (r.kind) {
    case wire::ruz::Refusal::MasterError: {
      Ref text = pyrt::check(PyUnicode_FromFormat("Unexpected master error code %S: %d", address.get(), int(r.value)));
      raise_driver(text);
    }
    case wire::ruz::Refusal::Unexpected: {
      const std::string dotted = hex_delim(rest.view(), '.');
      Ref text = pyrt::check(PyUnicode_FromFormat("Unexpected response %S: %s", address.get(), dotted.c_str()));
      raise_driver(text);
    }
    case wire::ruz::Refusal::Device:
      break;
  }
  // A device refusal is the only kind raised as an IOLinkException, carrying the pair of code and
  // additional code; set_port_config depends on that type to keep polling.
  Ref hi = pyrt::integer(r.value), lo = pyrt::integer(r.additional);
  Ref pair = pyrt::tuple(hi, lo);
  Ref cls = mcore::util(PYRT_ID(IOLinkException));
  Ref exc = pyrt::call(cls, pair, zoru ? zoru : Py_None);
  pyrt::raise_object(exc);
}

bool is_util_error(PyObject* exc, PyObject* name) {
  Ref cls = mcore::util(name);
  // Subclasses of the named exception match as well.
  return PyErr_GivenExceptionMatches(exc, cls.get());
}

}  // namespace kestrine::ruz
