// The utility module's helper functions: equality wrappers, hex texts, traceback text, list test,
// web-page scraping, file digest, XML namespace helpers, M-sequence capability and name conversion.
#include "marrowby/common.hpp"
#include "marrowby/functions.hpp"
#include "marrowby/steps.hpp"

#include <string>

namespace marrowby {

using pyrt::Args;
using pyrt::Ref;

namespace {

// ---------------------------------------------------------------------------------------------
// Hex texts. Each element is written as format(x, "02X"); plain ints in 0..2**64 never leave C++.

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_hex_u64(std::string& out, unsigned long long v) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kHexDigits[v & 0xF];
    v >>= 4;
  } while (v);
  if (n < 2) buf[n++] = '0';
  while (n) out.push_back(buf[--n]);
}

void append_hex_object(std::string& out, PyObject* item) {
  if (PyLong_CheckExact(item)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (!overflow && v >= 0) {
      append_hex_u64(out, static_cast<unsigned long long>(v));
      return;
    }
    if (v == -1 && PyErr_Occurred()) throw pyrt::Error();
  } else if (item == Py_True || item == Py_False) {
    out += item == Py_True ? "01" : "00";
    return;
  }
  // Negative and big ints, int subclasses and anything else: the interpreter's own formatting.
  Ref spec = pyrt::str("02X");
  Ref text = pyrt::check(PyObject_Format(item, spec));
  out += pyrt::utf8(text);
}

// The formatted elements of arr, each appended with `delim` between them.
Ref hex_join(PyObject* arr, std::string_view delim) {
  std::string out;
  if (PyBytes_CheckExact(arr) || PyByteArray_CheckExact(arr)) {
    const auto* p = reinterpret_cast<const unsigned char*>(
        PyBytes_CheckExact(arr) ? PyBytes_AS_STRING(arr) : PyByteArray_AS_STRING(arr));
    Py_ssize_t n = PyBytes_CheckExact(arr) ? PyBytes_GET_SIZE(arr) : PyByteArray_GET_SIZE(arr);
    out.reserve(static_cast<size_t>(n) * (2 + delim.size()));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out += delim;
      out.push_back(kHexDigits[p[i] >> 4]);
      out.push_back(kHexDigits[p[i] & 0xF]);
    }
  } else {
    Ref it = pyrt::check(PyObject_GetIter(arr));
    bool first = true;
    while (PyObject* raw = PyIter_Next(it)) {
      Ref item = Ref::steal(raw);
      if (!first) out += delim;
      first = false;
      append_hex_object(out, item);
    }
    if (PyErr_Occurred()) throw pyrt::Error();
  }
  return pyrt::str(out);
}

Ref fn_equals(Args& a) { return pyrt::check(PyObject_RichCompare(a[0], a[1], Py_EQ)); }
Ref fn_notequals(Args& a) { return pyrt::check(PyObject_RichCompare(a[0], a[1], Py_NE)); }

Ref fn_toHex(Args& a) {
  Ref text = hex_join(a[0], "");
  return pyrt::check(PyNumber_Add(a[1], text));
}

Ref fn_toHexDelim(Args& a) {
  PyObject* delim = a[1];
  // Plain ASCII texts are joined here; any other delimiter (lone surrogates, str subclasses with
  // their own join, not a text at all) goes through delim.join() and gets what it gives.
  if (PyUnicode_CheckExact(delim) && PyUnicode_IS_ASCII(delim)) return hex_join(a[0], pyrt::utf8(delim));
  Ref parts = pyrt::list();
  Ref it = pyrt::check(PyObject_GetIter(a[0]));
  while (PyObject* raw = PyIter_Next(it)) {
    Ref item = Ref::steal(raw);
    std::string one;
    append_hex_object(one, item);
    Ref s = pyrt::str(one);
    pyrt::append(parts, s);
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return pyrt::call_method(delim, PYRT_ID(join), parts.get());
}

Ref fn_undefIfNone(Args& a) {
  if (a[0] == Py_None) return pyrt::str("undefined");
  return Ref::borrow(a[0]);
}

// ---------------------------------------------------------------------------------------------
// Traceback text of the exception being handled.

Ref fn_format_exception(Args&) {
  Ref traceback = g_module->global("traceback");
  Ref sys = g_module->global("sys");
  Ref stack = pyrt::call_method(traceback, PYRT_ID(format_stack));
  // This function has no frame of its own, so the stack ends at the handler's frame; the
  // handler is also the first entry of the traceback below: drop it here.
  Py_ssize_t n = PyObject_Size(stack);
  if (n < 0) throw pyrt::Error();
  Ref entries = pyrt::check(PySequence_GetSlice(stack, 0, n > 0 ? n - 1 : 0));
  if (!PyList_CheckExact(entries.get())) entries = pyrt::check(PySequence_List(entries));
  Ref info = pyrt::call_method(sys, PYRT_ID(exc_info));
  Ref type = pyrt::check(PySequence_GetItem(info, 0));
  Ref value = pyrt::check(PySequence_GetItem(info, 1));
  Ref tb = pyrt::check(PySequence_GetItem(info, 2));
  Ref tb_entries = pyrt::call_method(traceback, PYRT_ID(format_tb), tb.get());
  Ref only = pyrt::call_method(traceback, PYRT_ID(format_exception_only), type.get(), value.get());
  pyrt::check(PyList_SetSlice(entries, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, tb_entries));
  pyrt::check(PyList_SetSlice(entries, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, only));
  Ref empty = pyrt::str("");
  Ref body = pyrt::check(PyUnicode_Join(empty, entries));
  Ref head = pyrt::str("Traceback (most recent call last):\n");
  Ref text = pyrt::check(PyUnicode_Concat(head, body));
  return pyrt::check(PyUnicode_Substring(text, 0, PyUnicode_GET_LENGTH(text.get()) - 1));
}

Ref fn_is_list(Args& a) {
  PyObject* obj = a[0];
  if (PyList_Check(obj) || PyTuple_Check(obj)) return pyrt::boolean(true);
  Ref array_type = pyrt::getattr(g_module->global("array"), PYRT_ID(array));
  return pyrt::boolean(pyrt::is_instance(obj, array_type));
}

// ---------------------------------------------------------------------------------------------
// find_line_data

Ref line_at(PyObject* lines, Py_ssize_t i) {
  if (PyList_CheckExact(lines) && i >= 0 && i < PyList_GET_SIZE(lines))
    return Ref::borrow(PyList_GET_ITEM(lines, i));
  if (PyTuple_CheckExact(lines) && i >= 0 && i < PyTuple_GET_SIZE(lines))
    return Ref::borrow(PyTuple_GET_ITEM(lines, i));
  Ref key = pyrt::check(PyLong_FromSsize_t(i));
  return pyrt::getitem(lines, key);
}

bool contains(PyObject* text, PyObject* part) {
  int r = PySequence_Contains(text, part);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

// text.find(part, start): the position, or -1.
Py_ssize_t find_from(PyObject* text, PyObject* part, Py_ssize_t start) {
  if (PyUnicode_CheckExact(text) && PyUnicode_CheckExact(part)) {
    Py_ssize_t r = PyUnicode_Find(text, part, start, PY_SSIZE_T_MAX, 1);
    if (r == -2) throw pyrt::Error();
    return r;
  }
  Ref s = pyrt::check(PyLong_FromSsize_t(start));
  Ref r = pyrt::call_method(text, PYRT_ID(find), part, s.get());
  Py_ssize_t v = PyLong_AsSsize_t(r);
  if (v == -1 && PyErr_Occurred()) throw pyrt::Error();
  return v;
}

// An int, clamped to the index range: counts beyond it reach no line either way.
Py_ssize_t as_index(PyObject* o) {
  Ref i = pyrt::check(PyNumber_Index(o));
  Py_ssize_t v = PyNumber_AsSsize_t(i, nullptr);
  if (v == -1 && PyErr_Occurred()) throw pyrt::Error();
  return v;
}

// Scans the lines for `name`, then up to maxLines candidate lines for `prefix`, then gathers up to
// maxLines lines for `suffix`. Candidates and lines past the end of `lines` are never read: a
// name near the end of a page means "not found", not an error.
Ref fn_find_line_data(Args& a) {
  PyObject* lines = a[0];
  PyObject* name = a[1];
  PyObject* prefix = a[3];
  PyObject* suffix = a[4];
  Py_ssize_t n = PyObject_Size(lines);
  if (n < 0) throw pyrt::Error();
  Py_ssize_t addLines = as_index(a[2]);
  Py_ssize_t maxLines = as_index(a[5]);
  Py_ssize_t prefix_len = PyObject_Size(prefix);
  if (prefix_len < 0) throw pyrt::Error();
  Py_ssize_t last_name = addLines > 0 ? n - addLines : n;  // name lines run up to here
  for (Py_ssize_t i = 0; i < last_name; ++i) {
    Ref name_line = line_at(lines, i);
    if (!contains(name_line, name)) continue;
    for (Py_ssize_t k = 0; k < maxLines; ++k) {
      Py_ssize_t p = i + addLines + k;
      if (p >= n) break;
      if (p < -n) {  // a negative addLines counts from the end, as indexing does
        k = (-n - i) - addLines - 1;  // on to the first candidate that exists
        continue;
      }
      Ref line = line_at(lines, p);
      if (!contains(line, prefix)) continue;
      Py_ssize_t start = find_from(line, prefix, 0) + prefix_len;
      for (Py_ssize_t j = 0; j < maxLines; ++j) {
        Py_ssize_t end = find_from(line, suffix, start);
        if (end >= 0) {
          Ref value = pyrt::check(PySequence_GetSlice(line, start, end));
          return pyrt::call_method(value, PYRT_ID(strip));
        }
        if (p + j + 1 >= n || p + j + 1 < -n) break;
        Ref more = line_at(lines, p + j + 1);
        line = pyrt::check(PyNumber_Add(line, more));
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// filesha256

Ref fn_filesha256(Args& a) {
  Ref open = pyrt::dict_get(PyEval_GetBuiltins(), PYRT_ID(open));
  if (!open) pyrt::raise(PyExc_NameError, "name 'open' is not defined");
  Ref mode = pyrt::str("rb");
  Ref file = pyrt::call(open, a[0], mode.get());
  Ref digest;
  try {
    Ref hash = pyrt::call_method(g_module->global("hashlib"), PYRT_ID(sha256));
    for (;;) {
      Ref block = pyrt::call_method(file, PYRT_ID(read), a[1]);
      if (!pyrt::truthy(block)) break;
      pyrt::call_method(hash, PYRT_ID(update), block.get());
      // Ctrl-C on a big file (or an endless one such as /dev/zero) ends the loop here
      if (PyErr_CheckSignals() < 0) throw pyrt::Error();
    }
    digest = pyrt::call_method(hash, PYRT_ID(digest));
  } catch (pyrt::Error&) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethodNoArgs(file, PYRT_ID(close));
    Py_XDECREF(r);
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
    throw;
  }
  pyrt::call_method(file, PYRT_ID(close));
  return digest;
}

// ---------------------------------------------------------------------------------------------
// XML helpers

Ref root_namespace(PyObject* tag) {
  Ref pattern = pyrt::str("\\{.*\\}");
  Ref m = pyrt::call_method(g_module->global("re"), PYRT_ID(match), pattern.get(), tag);
  if (m.get() == Py_None) return pyrt::str("");
  Ref zero = pyrt::integer(0);
  return pyrt::call_method(m, PYRT_ID(group), zero.get());
}

Ref fn_getRootNamespace(Args& a) {
  Ref tag = pyrt::getattr(a[0], PYRT_ID(tag));
  return root_namespace(tag);
}

Ref fn_getRootSchema(Args& a) {
  Ref attrib = pyrt::getattr(a[0], PYRT_ID(attrib));
  Ref it = pyrt::check(PyObject_GetIter(attrib));
  Ref location = pyrt::str("schemaLocation");
  while (PyObject* raw = PyIter_Next(it)) {
    Ref name = Ref::steal(raw);
    Ref prefix = root_namespace(name);
    Ref wanted = pyrt::check(PyNumber_Add(prefix, location));
    if (pyrt::equal(name, wanted)) return prefix;
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return pyrt::str("");
}

// ---------------------------------------------------------------------------------------------
// M-sequence capability

// An argument as an exact int, taken once through __index__: the bit work below runs on C integers
// and never calls back into the argument (an int subclass may answer `&` or `>>` with anything).
Ref exact_int(PyObject* o) { return pyrt::check(PyNumber_Index(o)); }

// The low 64 bits in two's complement, which is what `x >> s & m` reads for s + width(m) <= 64,
// for any int (negative and huge ones included).
unsigned long long low_bits(PyObject* i) {
  unsigned long long v = PyLong_AsUnsignedLongLongMask(i);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw pyrt::Error();
  return v;
}

// -1, 0 or 1 as the int is below, equal to or above `bound`.
int compare_to(PyObject* i, long long bound) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
  if (v == -1 && !overflow && PyErr_Occurred()) throw pyrt::Error();
  if (overflow) return overflow;
  return (v > bound) - (v < bound);
}

// table[i], with i checked against the table's size.
template <class T, size_t N>
const T& entry(const T (&table)[N], unsigned long long i) {
  if (i >= N) pyrt::raise(PyExc_IndexError, "M-sequence code %llu out of range", i);
  return table[i];
}

Ref fn_parseMseqCapability(Args& a) {
  Ref cap = exact_int(a[0]);
  Ref pdIn = exact_int(a[1]);
  Ref pdOut = exact_int(a[2]);
  const unsigned long long bits = low_bits(cap);
  const bool isdu = (bits & 1) != 0;

  Ref op_type;
  long op_len;
  if (compare_to(pdIn, 0) == 0 && compare_to(pdOut, 0) == 0) {
    // No process data: the OPERATE code gives the on-request data length (IO-Link M-sequence
    // table); the reserved codes give 0.
    static const long kLen[8] = {1, 2, 0, 0, 0, 0, 8, 32};
    op_len = entry(kLen, (bits >> 1) & 7);
    op_type = op_len == 1 ? pyrt::str("TYPE_0") : op_len == 2 ? pyrt::str("TYPE_1_2") : pyrt::none();
  } else if (compare_to(pdIn, 2) > 0 || compare_to(pdOut, 2) > 0) {
    op_type = pyrt::str("TYPE_1_1/1_2");
    op_len = 2;
  } else {
    // Both are at most 2 but either may be any negative number: the sum is made on exact ints.
    Ref ai = pyrt::integer(compare_to(pdIn, 0) > 0 ? 1 : 0);
    Ref bi = pyrt::integer(compare_to(pdOut, 0) > 0 ? 1 : 0);
    Ref two = pyrt::integer(2);
    Ref t1 = pyrt::check(PyNumber_Add(pdOut, two));
    Ref t2 = pyrt::check(PyNumber_Add(t1, ai));
    Ref t3 = pyrt::check(PyNumber_Multiply(t2, bi));
    Ref num = pyrt::check(PyNumber_Add(pdIn, t3));
    op_type = pyrt::check(PyUnicode_FromFormat("TYPE_2_%S", num.get()));
    op_len = 1;
  }

  static const char* const kPreType[4] = {"TYPE_0", "TYPE_1_2", "TYPE_1_V", "TYPE_1_V"};
  static const long kPreLen[4] = {1, 2, 8, 32};
  static const long kPreRecovery[4] = {100, 100, 210, 550};
  const unsigned long long c = (bits >> 4) & 3;

  Ref operate = pyrt::dict();
  pyrt::setitem(operate, "type", op_type);
  pyrt::setitem(operate, "IsduByteLength", pyrt::integer(op_len));
  Ref preoperate = pyrt::dict();
  pyrt::setitem(preoperate, "type", pyrt::str(entry(kPreType, c)));
  pyrt::setitem(preoperate, "IsduByteLength", pyrt::integer(entry(kPreLen, c)));
  pyrt::setitem(preoperate, "MinRecoveryBitTime", pyrt::integer(entry(kPreRecovery, c)));
  Ref result = pyrt::dict();
  pyrt::setitem(result, "IsduSupport", pyrt::boolean(isdu));
  pyrt::setitem(result, "Operate", operate);
  pyrt::setitem(result, "Preoperate", preoperate);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Name conversion

// UTF-8 letters that were decoded as Latin-1 (first code point always U+00C3), and their
// plain ASCII spelling.
struct Misread {
  Py_UCS4 second;
  const char* ascii;
};
constexpr Misread kMisread[] = {
    {0xA4, "ae"}, {0xB6, "oe"}, {0xBC, "ue"}, {0x84, "Ae"}, {0x96, "Oe"}, {0x9C, "Ue"},
    {0x9F, "ss"}, {0xA9, "e"},  {0xA8, "e"},  {0xA1, "a"},  {0xA0, "a"},
};

}  // namespace

Ref convert_to_ascii(PyObject* name) {
  if (!PyUnicode_Check(name)) {
    // Not a text: its own replace() reports what is wrong (bytes, None, ...).
    Ref cur = Ref::borrow(name);
    for (const Misread& m : kMisread) {
      Py_UCS4 pair[2] = {0xC3, m.second};
      Ref from = pyrt::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, pair, 2));
      Ref to = pyrt::str(m.ascii);
      cur = pyrt::call_method(cur, PYRT_ID(replace), from.get(), to.get());
    }
    return cur;
  }
  Py_ssize_t len = PyUnicode_GET_LENGTH(name);
  if (PyUnicode_FindChar(name, 0xC3, 0, len, 1) < 0) {
    if (PyErr_Occurred()) throw pyrt::Error();
    if (PyUnicode_CheckExact(name)) return Ref::borrow(name);
    return pyrt::check(PyUnicode_Substring(name, 0, len));
  }
  int kind = PyUnicode_KIND(name);
  const void* data = PyUnicode_DATA(name);
  // Build the result as code points; only the pairs change.
  std::u32string out;
  out.reserve(static_cast<size_t>(len));
  for (Py_ssize_t i = 0; i < len; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (ch == 0xC3 && i + 1 < len) {
      Py_UCS4 next = PyUnicode_READ(kind, data, i + 1);
      const Misread* hit = nullptr;
      for (const Misread& m : kMisread)
        if (m.second == next) hit = &m;
      if (hit) {
        for (const char* p = hit->ascii; *p; ++p) out.push_back(static_cast<char32_t>(*p));
        ++i;
        continue;
      }
    }
    out.push_back(ch);
  }
  return pyrt::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                               static_cast<Py_ssize_t>(out.size())));
}

Ref convert_matlab_field_name(PyObject* name, PyObject* subIdx) {
  Ref backslash = pyrt::str("\\");
  Ref underscore = pyrt::str("_");
  Ref step1 = pyrt::call_method(name, PYRT_ID(replace), backslash.get(), underscore.get());
  Ref ascii = convert_to_ascii(step1);
  if (!PyUnicode_Check(ascii.get())) pyrt::raise(PyExc_TypeError, "expected a text, got %.200s",
                                                  pyrt::type_name(ascii.get()));
  Py_ssize_t len = PyUnicode_GET_LENGTH(ascii.get());
  int kind = PyUnicode_KIND(ascii.get());
  const void* data = PyUnicode_DATA(ascii.get());
  std::string out;
  out.reserve(static_cast<size_t>(len));
  bool has_alnum = false;
  for (Py_ssize_t i = 0; i < len; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    has_alnum |= alnum;
    out.push_back(alnum || ch == '_' ? static_cast<char>(ch) : '_');
  }
  // A name without any ASCII letter or digit (one written in another script, say) gives no
  // usable field name; with a subindex at hand, name the field after it.
  if (!has_alnum && subIdx && pyrt::truthy(subIdx)) {
    Ref fmt = pyrt::str("field_%s");
    Ref args = pyrt::tuple(subIdx);
    return pyrt::check(PyUnicode_Format(fmt, args));
  }
  return pyrt::str(out);
}

namespace {

Ref fn_convertToAscii(Args& a) { return convert_to_ascii(a[0]); }
Ref fn_convertMatlabFieldName(Args& a) { return convert_matlab_field_name(a[0], a[1]); }

constexpr const char kParseMseqDoc[] =
    "Parse M-Sequence capability.\n"
    "\n"
    "Returns:\n"
    "    dict: \"IsduSupport\" (bool: ISDU supported), \"Operate\" (dict with \"type\" and\n"
    "    \"IsduByteLength\") and \"Preoperate\" (dict with \"type\", \"IsduByteLength\" and\n"
    "    \"MinRecoveryBitTime\").";

}  // namespace

void add_functions(pyrt::Module& m) {
  m.def("equals(obj1, obj2)", fn_equals, "Equals.");
  m.def("notequals(obj1, obj2)", fn_notequals, "Not equals.");
  m.def("toHex(arr, pre=\"0x\")", fn_toHex, "Convert byte array to hex string '0x...'");
  m.def("toHexDelim(arr, delim=\"\")", fn_toHexDelim, "Format bytes into hex format AB.CD.EF");
  m.def("undefIfNone(obj, /)", fn_undefIfNone, "Returns x if not None, else 'undefined'");
  m.def("format_exception(e, /)", fn_format_exception);
  m.def("is_list(obj, /)", fn_is_list);
  m.def("find_line_data(lines, name, addLines, prefix, suffix, maxLines=3)", fn_find_line_data,
        "Find data in string line.");
  m.def("filesha256(filename, blockSize=1048576)", fn_filesha256, "Get sha256 of file.");
  m.def("getRootNamespace(element, /)", fn_getRootNamespace, "Get name space of a root node");
  m.def("getRootSchema(element, /)", fn_getRootSchema, "Get schema of a root node");
  m.def("parseMseqCapability(mSeqCap, pdIn, pdOut)", fn_parseMseqCapability, kParseMseqDoc);
  m.def("_convertToAscii(aName, /)", fn_convertToAscii,
        "Convert UTF8 to ASCII, i.e. replace \xC3\x83\xC2\xB6 with oe ...");
  m.def("_convertMatlabFieldName(aName, subIdx=None)", fn_convertMatlabFieldName,
        "Convert field name to Matlab style");
}

}  // namespace marrowby
