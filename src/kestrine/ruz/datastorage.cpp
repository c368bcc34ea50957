// Data storage of a RUZ master port: the commands (upload, download, clear), the chunked read
// (0x16) and write (0x18, then 0x17 chunks) transfers, and the byte image of the buffer with its
// CRC in the classic and the V3 layout.
#include <climits>
#include <memory>
#include <set>

#include "kestrine/ruz/ruz_support.hpp"
#include "wire/ruz_ds.hpp"

namespace kestrine::ruz {
namespace {

namespace wr = wire::ruz;

// The record for a port without stored data: (0, 0, 0, [], {}, 0). The list and dict are made anew
// on each call, so a caller that fills one record does not change another. The last field is 0
// here, but None in the record that process_ds_data builds from a parsed image.
Ref empty_record() {
  Ref zero = pyrt::integer(0);
  Ref l = pyrt::list(), d = pyrt::dict();
  return pyrt::tuple(zero, zero, zero, l, d, zero);
}

// dataStorageCommand(self, port, cmd, zoru=None)
Ref ds_command(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  // Converts as Python's int() does, so "2" and 2.7 both become 2 before the byte conversion.
  Ref cmd = pyrt::check(PyNumber_Long(a[2]));
  const auto req = wr::dsCommand(byte_field(port, "port"), byte_field(cmd, "cmd"));
  Ref text = hex_text(req);
  Ref stat = port_stat(self, port);
  call_kw(self, PYRT_ID(_processRUZ), {text.get(), stat.get()}, {{PYRT_ID(zoru), a[3]}});
  return {};
}

// _readDataStorageChunk(self, stat, zoru=None) -> (data, cnt, last, length)
Ref read_chunk(Args& a) {
  PyObject* self = a.self();
  Ref ret = pyrt::call_method(self, PYRT_ID(_recvRUZ), a[1]);
  Ref conf = pyrt::integer(wr::code::kDsRead);
  Ref res = call_kw(self, PYRT_ID(_processRUZmsg), {ret.get(), conf.get()}, {{PYRT_ID(retPort), Py_True}});
  Three r = unpack3(res);
  // With retPort the result has three parts. None in the first means that no usable answer came,
  // and the second then holds the bytes shown in the error text.
  if (r.a.get() == Py_None) {
    ByteInput rest(r.b, true);
    const std::string spaced = hex_delim(rest.view(), ' ');
    Ref text = pyrt::check(PyUnicode_FromFormat("Failed to read data storage chunk: %s", spaced.c_str()));
    raise_driver(text);
  }
  ByteInput d(r.a);
  wr::Chunk c;
  switch (wr::parseChunk(d.view(), c)) {
    case wr::ChunkStatus::Empty: {
      // Counter -1 with the last flag set marks an empty buffer. In read_ds it makes the total -1
      // + 1 = 0, so a transfer that starts with it ends at once as (0, {}).
      Ref empty = pyrt::str(""), minusOne = pyrt::integer(-1), zero = pyrt::integer(0);
      return pyrt::tuple(empty, minusOne, Py_True, zero);
    }
    case wr::ChunkStatus::Short: {
      Ref text = pyrt::check(PyUnicode_FromFormat("Wrong data storage length: %ld/%zu Bytes", c.present, c.length));
      raise_driver(text);
    }
    case wr::ChunkStatus::Ok:
      break;
  }
  // The last flag goes out as kLastChunk or 0, not as a bool; read_ds only tests whether it is
  // true.
  Ref cnt = pyrt::integer(c.counter), last = pyrt::integer(c.last ? wr::kLastChunk : 0), length = pyrt::integer(c.length);
  // The data is the whole answer with its three leading bytes, which read_ds cuts off.
  return pyrt::tuple(r.a, cnt, last, length);
}

// Reads an integer that may come from an overriding Python method. What small_int does not take
// directly gets a second try through __index__, and a value still out of range raises ValueError
// instead of being cut short.
long as_long(PyObject* v, const char* name) {
  long x = 0;
  if (small_int(v, x)) return x;
  Ref idx = pyrt::check(PyNumber_Index(v));
  if (!small_int(idx, x)) pyrt::raise(PyExc_ValueError, "%s out of range: %S", name, v);
  return x;
}

// _readDataStorage(self, port, zoru=None) -> (numChunks, chunks)
Ref read_ds(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* zoru = a[2];
  const auto req = wr::request(wr::code::kDsRead, byte_field(port, "port"));
  Ref text = hex_text(req);
  // The read request is sent once, before the loop; each pass below then takes one chunk through
  // _readDataStorageChunk.
  pyrt::call_method(self, PYRT_ID(_sendRUZdata), text.get());
  Ref stat = port_stat(self, port);
  Ref chunks = pyrt::dict();
  std::set<long> stored;
  // Stays -1 until the chunk marked as last tells how many there are.
  long total = -1;
  while (true) {
    Ref res = pyrt::call_method(self, PYRT_ID(_readDataStorageChunk), stat.get(), zoru);
    Ref parts = pyrt::check(PySequence_Tuple(res));
    if (PyTuple_GET_SIZE(parts.get()) != 4) pyrt::raise(PyExc_ValueError, "a data storage chunk is (data, cnt, last, length)");
    PyObject* data = PyTuple_GET_ITEM(parts.get(), 0);
    PyObject* cntObj = PyTuple_GET_ITEM(parts.get(), 1);
    const long cnt = as_long(cntObj, "cnt");
    const bool last = pyrt::truthy(PyTuple_GET_ITEM(parts.get(), 2));
    const long length = as_long(PyTuple_GET_ITEM(parts.get(), 3), "length");
    // Without this check the end marker would set the total to 0, and the chunks already stored
    // would be returned as an empty buffer.
    if (cnt < 0 && !stored.empty()) {
      // the master ended the transfer before it delivered the chunks: the buffer is not empty
      long missing = 0;
      while (stored.count(missing)) ++missing;
      // The number is the lowest one not received: with 0 and 2 stored, it is 1.
      Ref t = pyrt::check(PyUnicode_FromFormat("Missing data storage chunk: %ld", missing));
      raise_driver(t);
    }
    if (length > 0) {
      // a length from an overriding hook may be any int: the slice end saturates as Python's would
      const Py_ssize_t end = length > PY_SSIZE_T_MAX - 3 ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(3 + length);
      // The slice skips the three leading bytes and takes length bytes after them: a length of 10
      // gives bytes 3 to 12.
      Ref part = pyrt::check(PySequence_GetSlice(data, 3, end));
      pyrt::setitem(chunks, cntObj, part);
      stored.insert(cnt);
    }
    // Counters start at 0, so last counter 4 means five chunks. The test against LONG_MAX keeps
    // the addition from overflowing.
    if (last) total = cnt < LONG_MAX ? cnt + 1 : LONG_MAX;
    const Py_ssize_t have = PyObject_Length(chunks);
    if (have < 0) throw pyrt::Error();
    // The last chunk alone does not end the loop, since chunks may come out of order. If 1 comes
    // first, marked as last, the total is 2 but only one is held, so the loop goes on until 0 has
    // come too. A repeated counter replaces its entry and is not counted twice.
    if (total >= 0 && total <= have) {
      Ref n = pyrt::integer(total);
      return pyrt::tuple(n, chunks);
    }
  }
}

// _writeDataStorage(self, port, data, zoru=None)
Ref write_ds(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* data = a[2];
  PyObject* zoru = a[3];
  Ref stat = port_stat(self, port);
  const std::uint8_t portByte = byte_field(port, "port");
  const auto req = wr::request(wr::code::kDsWriteStart, portByte);
  Ref text = hex_text(req);
  // The start request must go first, because its answer tells the chunk size on which the plan
  // below depends.
  Ref res = call_kw(self, PYRT_ID(_processRUZ), {text.get(), stat.get()},
                    {{PYRT_ID(zoru), zoru}, {PYRT_ID(retPort), Py_True}, {PYRT_ID(noLock), Py_True}});
  Three r = unpack3(res);
  ByteInput answer(r.a, true);
  if (answer.size() < 3) raise_driver("Invalid data length");
  // Low byte first: the bytes 0x20 0x01 give 0x0120, or 288.
  const std::size_t size = std::size_t(answer[1]) | std::size_t(answer[2]) << 8;
  const Py_ssize_t n = PyObject_Length(data);
  if (n < 0) throw pyrt::Error();
  wr::ChunkPlan plan;
  switch (wr::planChunks(static_cast<std::size_t>(n), size, plan)) {
    case wr::PlanStatus::ZeroChunkSize:
      raise_driver("Invalid data storage chunk size: 0");
    case wr::PlanStatus::TooManyChunks: {
      // the counter has 7 bits: a 129th chunk would be taken for the last one
      Ref t = pyrt::check(PyUnicode_FromFormat(
          "Data storage too large: %zd bytes need more than %zu chunks of %zu bytes", n, wr::kMaxChunks, size));
      raise_driver(t);
    }
    case wr::PlanStatus::Ok:
      break;
  }
  // Reached only with a valid plan, so refused data raises without this wait and before any chunk
  // is sent.
  pause(1.0);
  Py_ssize_t pos = 0;
  // All chunks but the last have plan.size bytes. A plan of three chunks with size 200 and
  // lastSize 100 sends bytes 0-199, 200-399 and 400-499.
  for (std::size_t i = 0; i < plan.count; ++i) {
    const bool last = i + 1 == plan.count;
    const Py_ssize_t len = static_cast<Py_ssize_t>(last ? plan.lastSize : plan.size);
    Ref part = pyrt::check(PySequence_GetSlice(data, pos, pos + len));
    // The chunk number and the last mark share one byte, which is why the plan limits the count.
    Ref cnt = pyrt::integer(static_cast<long>(i) | (last ? wr::kLastChunk : 0));
    pyrt::call_method(self, PYRT_ID(_setDataStorageChunk), port, cnt.get(), part.get(), stat.get(), zoru);
    pos += len;
  }
  return {};
}

// _crc16Xmodem(data, crc=65535)
Ref crc16(Args& a) {
  ByteInput d(a[0]);
  Ref mask = pyrt::integer(0xFFFF);
  // Python's & keeps the low 16 bits of an integer of any size or sign, so -1 starts the CRC at
  // 65535 and the range check below holds.
  Ref init = pyrt::check(PyNumber_And(a[1], mask));
  const auto start = static_cast<std::uint16_t>(field(init, "crc", 0xFFFF));
  return pyrt::integer(wr::crc16(d.view(), start));
}

// _processDataStorageData(numChunks, chunks, isV3=False) -> data storage record
Ref process_ds_data(Args& a) {
  PyObject* chunks = a[1];
  const bool v3 = pyrt::truthy(a[2]);
  const long num = as_long(a[0], "numChunks");
  if (num == 0) return empty_record();
  std::vector<std::uint8_t> image;
  // All numbers are checked before any chunk is joined, so a gap is reported by its number and not
  // as a KeyError or a damaged image.
  for (long i = 0; i < num; ++i) {
    Ref key = pyrt::integer(i);
    const int has = PySequence_Contains(chunks, key);
    if (has < 0) throw pyrt::Error();
    if (!has) {
      Ref t = pyrt::check(PyUnicode_FromFormat("Missing data storage chunk: %ld", i));
      raise_driver(t);
    }
  }
  // Joins by chunk number and not by the dict's own order, which is the order of arrival when
  // read_ds filled it.
  for (long i = 0; i < num; ++i) {
    Ref key = pyrt::integer(i);
    Ref part = pyrt::getitem(chunks, key);
    ByteInput b(part);
    image.insert(image.end(), b.view().begin(), b.view().end());
  }
  const wr::ImageResult r = wr::parseImage(image, v3);
  switch (r.error) {
    case wr::ImageError::None:
      break;
    case wr::ImageError::WrongSize: {
      Ref t = pyrt::check(PyUnicode_FromFormat("Wrong data storage size: %ld/%ld", r.found, r.expected));
      raise_driver(t);
    }
    case wr::ImageError::HeaderShort:
    case wr::ImageError::EntryShort: {
      Ref t = pyrt::check(PyUnicode_FromFormat("Data storage too short: %ld/%ld Bytes", r.found, r.expected));
      raise_driver(t);
    }
    case wr::ImageError::CheckFailed: {
      const std::string spaced = hex_delim(image, ' ');
      // Shows the caller's own value of isV3, not the bool made from it.
      Ref flag = pyrt::to_str(a[2]);
      Ref t = pyrt::check(PyUnicode_FromFormat(
          "Data storage check failed. Please contact developer! V3 = %S, data: %s", flag.get(), spaced.c_str()));
      raise_driver(t);
    }
    case wr::ImageError::UnknownHeader: {
      const std::string spaced = hex_delim(image, ' ');
      Ref t = pyrt::check(
          PyUnicode_FromFormat("Data storage unknown header. Please contact developer! data: %s", spaced.c_str()));
      raise_driver(t);
    }
  }
  // An image can be well formed and still hold no data; it gives the same record as zero chunks.
  if (r.image.empty) return empty_record();
  Ref indexList = pyrt::list();
  Ref data = pyrt::dict();
  for (const wr::DsEntry& e : r.image.entries) {
    Ref index = pyrt::integer(e.index), sub = pyrt::integer(e.subIndex);
    // Values are grouped by index, then subindex: entries (5, 0), (5, 1) and (7, 0) give {5: {0:
    // ..., 1: ...}, 7: {0: ...}}. The index list keeps the order of the image, which gen_ds_data
    // follows when it writes the entries back.
    Ref inner = pyrt::dict_get(data, index);
    if (!inner) {
      inner = pyrt::dict();
      pyrt::setitem(data, index, inner);
    }
    pyrt::setitem(inner, sub, to_bytes(e.value));
    pyrt::append(indexList, pyrt::tuple(index, sub));
  }
  Ref vid = pyrt::integer(r.image.vendorId), did = pyrt::integer(r.image.deviceId);
  Ref checksum = pyrt::check(PyLong_FromUnsignedLong(r.image.checksum));
  return pyrt::tuple(vid, did, checksum, indexList, data, Py_None);
}

// _genDataStorageData(vid, did, chksum, indexList, dsdata, ds0, isV3=False) -> image bytes
Ref gen_ds_data(Args& a) {
  const auto vid = static_cast<std::uint32_t>(field(a[0], "vid", 0xFFFF));
  Ref mask = pyrt::integer(0xFFFFFF);
  Ref low = pyrt::check(PyNumber_And(a[1], mask));  // only the low 24 bits are stored
  const auto did = static_cast<std::uint32_t>(field(low, "did", 0xFFFFFF));
  const auto chksum = static_cast<std::uint32_t>(field(a[2], "chksum", 0xFFFFFFFFul));
  PyObject* dsdata = a[4];
  const bool v3 = pyrt::truthy(a[6]);

  std::vector<Ref> keep;  // the values the entries view
  std::vector<std::unique_ptr<ByteInput>> views;
  std::vector<wr::DsEntry> entries;
  // The index list decides which values are written and in what order; an entry without a value in
  // dsdata raises through the lookup.
  Ref it = pyrt::check(PyObject_GetIter(a[3]));
  // PyIter_Next returns null both at the end and on an error, so the loop must be followed by the
  // PyErr_Occurred check.
  while (PyObject* item = PyIter_Next(it)) {
    Ref entry = Ref::steal(item);
    Ref pair = pyrt::check(PySequence_Tuple(entry));
    if (PyTuple_GET_SIZE(pair.get()) != 2)
      pyrt::raise(PyExc_ValueError, "an index list entry is (index, subindex), not %R", entry.get());
    PyObject* index = PyTuple_GET_ITEM(pair.get(), 0);
    PyObject* sub = PyTuple_GET_ITEM(pair.get(), 1);
    Ref byIndex = pyrt::getitem(dsdata, index);
    Ref value = pyrt::getitem(byIndex, sub);
    wr::DsEntry e;
    e.index = static_cast<std::uint16_t>(field(index, "index", 0xFFFF));
    e.subIndex = byte_field(sub, "subindex");
    // Each ByteInput is held by pointer so that it stays at its address while the vector grows;
    // the entries keep views taken from it until the image is built.
    views.push_back(std::make_unique<ByteInput>(value));
    if (views.back()->size() > 255)
      pyrt::raise(PyExc_ValueError, "value of index %S subindex %S is longer than 255 bytes", index, sub);
    e.value = views.back()->view();
    keep.push_back(value);
    entries.push_back(e);
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  // the size field counts what is written: values the list does not name stay out of it
  const auto img = wr::buildImage(vid, did, chksum, entries, v3);
  if (!img) pyrt::raise(PyExc_ValueError, "data storage entries do not fit the image (65535 bytes at most)");
  return to_bytes(*img);
}

// _genDataStorageChunk(port, cnt, data) -> the 0x17 telegram as text
Ref gen_ds_chunk(Args& a) {
  ByteInput d(a[2]);
  const auto t = wr::chunkTelegram(byte_field(a[0], "port"), byte_field(a[1], "cnt"), d.view());
  // No telegram comes back when the data exceeds the limit, so the caller gets a ValueError and
  // not a shortened chunk.
  if (!t) pyrt::raise(PyExc_ValueError, "data storage chunk too long: %zu bytes (at most %zu)", d.size(), wr::kMaxChunkData);
  return hex_text(*t);
}

// Binds each function to its Python method name. The functions reach one another by these names
// through self, so an override of _readDataStorageChunk also takes effect in read_ds. Those that
// take no self, such as crc16 and process_ds_data, find their first parameter at a[0]; the others
// find it at a[1].
KESTRINE_BODIES = {
    {"RuzMasterDriver.dataStorageCommand", ds_command},
    {"RuzMasterDriver._readDataStorage", read_ds},
    {"RuzMasterDriver._readDataStorageChunk", read_chunk},
    {"RuzMasterDriver._writeDataStorage", write_ds},
    {"RuzMasterDriver._processDataStorageData", process_ds_data},
    {"RuzMasterDriver._crc16Xmodem", crc16},
    {"RuzMasterDriver._genDataStorageData", gen_ds_data},
    {"RuzMasterDriver._genDataStorageChunk", gen_ds_chunk},
};

}  // namespace
}  // namespace kestrine::ruz
