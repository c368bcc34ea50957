// Process data of a RUZ master: PD-in of one port, a list of ports or all ports (0x0A), PD-out
// read back (0x0D), PD-out written (0x0B) or written with the PD-in read in the same exchange
// (0x0C), and the per-port sensor status byte that comes with every PD-in.
#include <optional>

#include "kestrine/ruz/ruz_support.hpp"
#include "wire/ruz_pd.hpp"

namespace kestrine::ruz {
namespace {

namespace wr = wire::ruz;

Py_ssize_t num_ports(PyObject* self) {
  Ref v = pyrt::getattr(self, PYRT_ID(numPorts));
  Ref idx = pyrt::check(PyNumber_Index(v));
  const Py_ssize_t n = PyLong_AsSsize_t(idx);
  if (n == -1 && PyErr_Occurred()) throw pyrt::Error();
  return n;
}

bool is_number(PyObject* v) { return PyLong_Check(v) || PyFloat_Check(v); }

// The command code of a request text ("0A", "0B", ...).
std::uint8_t code_byte(PyObject* code) {
  if (!PyUnicode_Check(code))
    pyrt::raise(PyExc_TypeError, "code must be a text of two hexadecimal digits, not '%.200s'",
                pyrt::type_name(code));
  const std::string_view s = pyrt::utf8(code);
  const auto b = wr::unhex(s);
  if (!b || b->size() != 1) pyrt::raise(PyExc_ValueError, "code must be a text of two hexadecimal digits: %R", code);
  return (*b)[0];
}

void set_status(PyObject* self, Py_ssize_t port, int status) {
  Ref table = pyrt::getattr(self, PYRT_ID(_status));
  Ref p = pyrt::integer(port), v = pyrt::integer(status);
  pyrt::setitem(table, p, v);
}

// _parsePdPorts(ports): one port as an int; anything else reads all ports (255).
Ref parse_pd_ports(Args& a) {
  if (is_number(a[0])) return pyrt::check(PyNumber_Long(a[0]));
  return pyrt::integer(wr::kAllPorts);
}

// _processPDret(ports, retPD): the requested ports' entries of an all-ports answer, in their order.
Ref process_pd_ret(Args& a) {
  PyObject* ports = a[0];
  PyObject* ret = a[1];
  if (ports == Py_None || is_number(ports)) return Ref::borrow(ret);
  const Py_ssize_t n = PyObject_Length(ret);
  if (n < 0) throw pyrt::Error();
  Ref out = pyrt::list();
  Ref it = pyrt::check(PyObject_GetIter(ports));
  while (PyObject* item = PyIter_Next(it)) {
    Ref p = Ref::steal(item);
    Ref idx = pyrt::check(PyNumber_Long(p));
    long i = 0;
    // a port the answer holds no block for is an answer cut short, not a port to skip
    if (!small_int(idx, i) || i >= n || i < -n) raise_driver("Invalid data length");
    pyrt::append(out, pyrt::check(PySequence_GetItem(ret, i)));
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return out;
}

// _processPdIn(self, ret, port, code): split an answer payload (see wire/ruz_pd.hpp); PD-in
// answers (code "0A") also refresh the sensor status of their ports.
Ref process_pd_in(Args& a) {
  PyObject* self = a.self();
  ByteInput p(a[1]);
  long port = 0;
  const bool single = !small_int(a[2], port) || port != wr::kAllPorts;
  static PyObject* const zeroA = pyrt::intern("0A");
  const bool pdIn = pyrt::equal(a[3], zeroA);
  const Py_ssize_t n = num_ports(self);
  if (single) {
    wr::PdBlock b;
    if (wr::splitSingle(p.view(), pdIn, b) != wr::PdSplit::Ok) raise_answer_check(self, "Invalid data length");
    if (pdIn) {
      Ref limit = pyrt::integer(n);
      if (PyObject_RichCompareBool(a[2], limit, Py_LT) == 1) {
        Ref table = pyrt::getattr(self, PYRT_ID(_status));
        Ref v = pyrt::integer(b.status);
        pyrt::setitem(table, a[2], v);
      }
      if (PyErr_Occurred()) throw pyrt::Error();
    }
    return to_bytearray(p.view().subspan(b.offset, b.size));
  }
  std::vector<wr::PdBlock> blocks;
  const wr::PdSplit s = wr::splitAll(p.view(), n > 0 ? static_cast<std::size_t>(n) : 0, pdIn, blocks);
  if (s != wr::PdSplit::Ok) raise_answer_check(self, "Invalid data length");
  Ref out = pyrt::check(PyList_New(static_cast<Py_ssize_t>(blocks.size())));
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    if (blocks[j].status >= 0) set_status(self, static_cast<Py_ssize_t>(j), blocks[j].status);
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(j),
                    to_bytearray(p.view().subspan(blocks[j].offset, blocks[j].size)).release());
  }
  return out;
}

// The length in bytes that the device driver connected on `port` of this master announced from its
// page 1 (`name`: pdInByteLength or pdOutByteLength), or -1 where none is known (no device driver
// connected there, or no length).
long announced_length(PyObject* self, long port, PyObject* name) {
  Ref tables = pyrt::getattr_opt(support::registry(), PYRT_ID(_ports));
  if (!tables || !PyDict_Check(tables.get())) return -1;
  Ref address = pyrt::getattr(self, PYRT_ID(address));
  PyObject* ports = PyDict_GetItemWithError(tables.get(), address.get());
  if (!ports) {
    if (PyErr_Occurred()) throw pyrt::Error();
    return -1;
  }
  if (!PyDict_Check(ports)) return -1;
  Ref hold_ports = Ref::borrow(ports);
  Ref key = pyrt::integer(port);
  PyObject* dev = PyDict_GetItemWithError(ports, key.get());
  if (!dev) {
    if (PyErr_Occurred()) throw pyrt::Error();
    return -1;
  }
  Ref hold_dev = Ref::borrow(dev);
  Ref length = pyrt::getattr_opt(dev, name);
  long n = -1;
  if (!length || !PyLong_Check(length.get()) || !small_int(length, n)) return -1;
  return n;
}

// Whether a status byte says that the port's data need not be the announced device's PD: the
// device lost, not operating, a wrong sensor, or its PD not valid; the master then sends what it
// has, for a lost device nothing. A byte with bits no status byte has, or no state of the four, is
// no status byte: a length field that cut the real one off the data left a data byte in its place.
bool status_excuses_length(int s) {
  if (s < 0 || (s & 0xE0)) return false;
  const int state = s & 0x13;
  if (state != 0x00 && state != 0x01 && state != 0x02 && state != 0x10) return false;
  return !(state == 0x01 && (s & 0x08));
}

// A single-port PD-in answer whose length field is short cuts its data (or its status byte) off,
// and nothing in the data shows it. Where the device driver connected on the port announced its
// length, data shorter than that is the answer check's failure (the link is then in doubt, and
// drops what the cut left), never a value; a status byte that excuses it is taken as it came. Runs
// before anything is stored.
void check_single(PyObject* self, long port, PyObject* answer) {
  std::optional<ByteInput> in;
  try {
    in.emplace(answer);
  } catch (pyrt::Error&) {
    // a hook's own result that is no byte sequence: the split refuses it (an interrupt goes up)
    if (!pyrt::ordinary_error_pending()) throw;
    PyErr_Clear();
    return;
  }
  wr::PdBlock b;
  if (wr::splitSingle(in->view(), true, b) != wr::PdSplit::Ok) return;  // refused by the split
  if (status_excuses_length(b.status)) return;
  const long want = announced_length(self, port, PYRT_ID(pdInByteLength));
  if (want > 0 && static_cast<long>(b.size) < want) raise_answer_check(self, "Invalid data length");
}

// What this driver last wrote to each port's PD-out (`_pdOutWritten`: port -> (length,), a new
// tuple for each write). The writes (0x0B, 0x0C) drop a port's entry before they send and set it
// once the master confirmed; the single-port read-back (0x0D) reads it before its exchange and
// judges the answer by it where the link frames by the length field (a datagram is whole: there a
// shorter read-back is what the master holds, after a port set up anew or another writer). The
// master holds what was written, 0 to 32 bytes, whatever the device announced; on the serial link a
// read-back shorter than that is an answer cut short. An entry that changed during the
// read-back (a write of another thread) or none (nothing written yet, a write that failed or was
// interrupted, so the master may hold either) judges nothing.
Ref written_table(PyObject* self) {
  Ref t = pyrt::getattr_opt(self, PYRT_ID(_pdOutWritten));
  if (!t || !PyDict_Check(t.get())) {
    t = pyrt::dict();
    pyrt::setattr(self, PYRT_ID(_pdOutWritten), t);
  }
  return t;
}

Ref written_entry(PyObject* self, long port) {
  Ref t = pyrt::getattr_opt(self, PYRT_ID(_pdOutWritten));
  if (!t || !PyDict_Check(t.get())) return {};
  Ref key = pyrt::integer(port);
  return pyrt::dict_get(t, key);
}

void drop_written(PyObject* self, long port) {
  Ref t = written_table(self);
  Ref key = pyrt::integer(port);
  if (PyDict_DelItem(t.get(), key.get()) < 0 && !pyrt::clear_ordinary_error(PyExc_KeyError)) throw pyrt::Error();
}

void note_written(PyObject* self, long port, std::size_t length) {
  Ref t = written_table(self);
  Ref key = pyrt::integer(port);
  Ref entry = pyrt::tuple(pyrt::integer(static_cast<long long>(length)));
  pyrt::setitem(t, key, entry);
}

}  // namespace

void forget_pd_out_written(PyObject* self, long port) {
  Ref t = pyrt::getattr_opt(self, PYRT_ID(_pdOutWritten));
  if (!t || !PyDict_Check(t.get())) return;
  if (port < 0) {
    PyDict_Clear(t.get());
    return;
  }
  Ref key = pyrt::integer(port);
  if (PyDict_DelItem(t.get(), key.get()) < 0 && !pyrt::clear_ordinary_error(PyExc_KeyError)) throw pyrt::Error();
}

namespace {

// A single-port read-back against the entry `before` found before its exchange. An empty one is
// a master that holds no PD-out (yet, or again after the port was set up anew): taken as it came.
void check_read_back(PyObject* self, long port, PyObject* answer, const Ref& before) {
  if (!before || !PyTuple_CheckExact(before.get()) || PyTuple_GET_SIZE(before.get()) != 1) return;
  Ref now = written_entry(self, port);
  if (now.get() != before.get()) return;
  long want = 0;
  if (!small_int(PyTuple_GET_ITEM(before.get(), 0), want)) return;
  const Py_ssize_t n = PyObject_Length(answer);
  if (n < 0) {
    if (!pyrt::ordinary_error_pending()) throw pyrt::Error();
    PyErr_Clear();  // no byte sequence: the split refuses it
    return;
  }
  if (n > 0 && n < want) raise_answer_check(self, "Invalid data length");
}

// Whether the master's link frames a telegram by its length field (the USB serial link): a field
// too short there ends the answer early at a block boundary, and nothing in the blocks shows it. A
// datagram (the Ethernet masters) is whole. Decided by the driver's kind, not its name: a host's
// subclass may name itself.
bool framed_by_length(PyObject* self) {
  Ref datagrams = klass("RuzIpMasterDriver");
  const int r = PyObject_IsInstance(self, datagrams.get());
  if (r < 0) throw pyrt::Error();
  return r == 0;
}

// A port count set by default after its detection failed promises no block for every port: the
// master is taken as it answered.
bool count_assumed(PyObject* self) {
  Ref assumed = pyrt::getattr_opt(self, PYRT_ID(_numPortsAssumed));
  return assumed && pyrt::truthy(assumed);
}

// An all-ports answer on such a link holds a block for every port, or it was cut. Runs before
// anything is stored.
void check_all(PyObject* self, PyObject* answer, bool withStatus) {
  std::optional<ByteInput> in;
  try {
    in.emplace(answer);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    PyErr_Clear();
    return;
  }
  const Py_ssize_t n = num_ports(self);
  if (n <= 0) return;
  std::vector<wr::PdBlock> blocks;
  if (wr::splitAll(in->view(), static_cast<std::size_t>(n), withStatus, blocks) != wr::PdSplit::Ok) return;
  if (blocks.size() < static_cast<std::size_t>(n) && framed_by_length(self) && !count_assumed(self))
    raise_answer_check(self, "Invalid data length");
}

// _readProcessData(self, ports, stat, code, noLock=False)
Ref read_process_data(Args& a) {
  PyObject* self = a.self();
  PyObject* ports = a[1];
  PyObject* code = a[3];
  Ref port = pyrt::call_method(self, PYRT_ID(_parsePdPorts), ports);
  const std::uint8_t portByte = byte_field(port, "port");
  Ref stat = Ref::borrow(a[2]);
  if (stat.get() == Py_None || !pyrt::truthy(stat)) {
    Ref all = pyrt::integer(-1);
    stat = port_stat(self, portByte < wr::kAllPorts ? port.get() : all.get());
  }
  const std::uint8_t codeByte = code_byte(code);
  const bool readBack = codeByte == wr::code::kPdOutRead;
  const auto req = wr::request(codeByte, portByte);
  Ref text = hex_text(req);
  // a datagram is whole: what it holds is what the master holds, with nothing to judge it by
  const bool judged = readBack && portByte < wr::kAllPorts && framed_by_length(self);
  Ref written = judged ? written_entry(self, portByte) : Ref();
  Ref res = call_kw(self, PYRT_ID(_processRUZ), {text.get(), stat.get()},
                    {{PYRT_ID(raiseErr), Py_False}, {PYRT_ID(retPort), Py_True}, {PYRT_ID(noLock), a[4]}});
  Three r = unpack3(res);
  if (r.a.get() == Py_None) raise_refusal(self, r.b, portByte, nullptr, nullptr);
  if (portByte == wr::kAllPorts)
    check_all(self, r.a.get(), !readBack);
  else if (readBack)
    check_read_back(self, portByte, r.a.get(), written);  // judges nothing without an entry
  else
    check_single(self, portByte, r.a.get());
  Ref split = pyrt::call_method(self, PYRT_ID(_processPdIn), r.a.get(), port.get(), code);
  Ref result = pyrt::call_method(self, PYRT_ID(_processPDret), ports, split.get());
  if (PyList_Check(result.get())) {
    const Py_ssize_t n = num_ports(self);
    if (PyList_GET_SIZE(result.get()) > n) result = pyrt::check(PyList_GetSlice(result, 0, n < 0 ? 0 : n));
  }
  return result;
}

// _writeProcessData(self, ports, pdOut, stat, code="0B")
Ref write_process_data(Args& a) {
  PyObject* self = a.self();
  PyObject* ports = a[1];
  PyObject* pdOut = a[2];
  PyObject* stat = a[3];
  const std::uint8_t codeByte = code_byte(a[4]);
  const bool isList = PyList_Check(pdOut);
  Ref parsed = pyrt::call_method(self, PYRT_ID(_parsePorts), ports);
  Ref plist = pyrt::check(PySequence_List(parsed));
  const Py_ssize_t n = PyList_GET_SIZE(plist.get());

  // every telegram is built before the first is sent: a bad entry must not leave a partial write
  std::vector<std::string> texts;
  std::vector<std::uint8_t> portBytes;
  std::vector<std::size_t> lengths;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* p = PyList_GET_ITEM(plist.get(), i);
    Ref data = isList ? pyrt::check(PySequence_GetItem(pdOut, i)) : Ref::borrow(pdOut);
    const Py_ssize_t len = PyObject_Length(data);
    if (len < 0) throw pyrt::Error();
    if (len > static_cast<Py_ssize_t>(wr::kMaxPdData)) raise_driver("Process data length exceeded");
    ByteInput bytes(data);
    const std::uint8_t pb = byte_field(p, "port");
    const auto req = wr::pdWrite(codeByte, pb, bytes.view());
    if (!req) raise_driver("Process data length exceeded");
    texts.push_back(wr::hex(*req));
    portBytes.push_back(pb);
    lengths.push_back(bytes.view().size());
  }

  Ref result = pyrt::list();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* p = PyList_GET_ITEM(plist.get(), i);
    Ref st = (stat != Py_None && pyrt::truthy(stat)) ? Ref::borrow(stat) : port_stat(self, p);
    const std::size_t k = static_cast<std::size_t>(i);
    Ref text = pyrt::str(texts[k]);
    // until the master confirms, it may hold the old data or the new
    drop_written(self, portBytes[k]);
    if (codeByte == wr::code::kPdOut) {
      Ref res = call_kw(self, PYRT_ID(_processRUZ), {text.get(), st.get()}, {{PYRT_ID(raiseErr), Py_False}});
      Three r = unpack3(res);
      if (r.a.get() == Py_None) raise_refusal(self, r.b, portBytes[k], nullptr, nullptr);
      note_written(self, portBytes[k], lengths[k]);
      const Py_ssize_t len = PyObject_Length(r.a);
      if (len < 0) throw pyrt::Error();
      // a confirmation without a data byte confirms all the same
      pyrt::append(result, len > 0 ? pyrt::check(PySequence_GetItem(r.a, 0)) : pyrt::none());
    } else {
      Ref res = call_kw(self, PYRT_ID(_processRUZ), {text.get(), st.get()},
                        {{PYRT_ID(raiseErr), Py_False}, {PYRT_ID(retPort), Py_True}});
      Three r = unpack3(res);
      if (r.a.get() == Py_None) raise_refusal(self, r.b, portBytes[k], nullptr, nullptr);
      note_written(self, portBytes[k], lengths[k]);
      pyrt::append(result, r.a);
    }
  }
  if (n == 1 && is_number(ports)) return Ref::borrow(PyList_GET_ITEM(result.get(), 0));
  return result;
}

Ref read_pd(Args& a) {
  Ref code = pyrt::str("0A");
  return pyrt::call_method(a.self(), PYRT_ID(_readProcessData), a[1], a[2], code.get(), a[3]);
}

Ref get_write_pd(Args& a) {
  Ref code = pyrt::str("0D");
  return pyrt::call_method(a.self(), PYRT_ID(_readProcessData), a[1], a[2], code.get());
}

Ref write_pd(Args& a) {
  Ref code = pyrt::str("0B");
  return pyrt::call_method(a.self(), PYRT_ID(_writeProcessData), a[1], a[2], a[3], code.get());
}

// PD-in of one 0x0C answer without its status byte, which refreshes the port's cached status.
Ref strip_status(PyObject* self, PyObject* answer, PyObject* port, Py_ssize_t numPorts) {
  ByteInput b(answer);
  wr::PdBlock blk;
  if (wr::splitSingle(b.view(), true, blk) != wr::PdSplit::Ok) raise_answer_check(self, "Invalid data length");
  long p = -1;
  const bool known = small_int(port, p) && p >= 0;
  if (known) check_single(self, p, answer);
  if (known && p < numPorts) set_status(self, p, blk.status);
  return to_bytearray(b.view().first(blk.size));
}

Ref transfer_pd(Args& a) {
  PyObject* self = a.self();
  Ref code = pyrt::str("0C");
  Ref res = pyrt::call_method(self, PYRT_ID(_writeProcessData), a[1], a[2], a[3], code.get());
  Ref parsed = pyrt::call_method(self, PYRT_ID(_parsePorts), a[1]);
  Ref plist = pyrt::check(PySequence_List(parsed));
  const Py_ssize_t n = num_ports(self);
  if (!PyList_Check(res.get())) {
    PyObject* port = PyList_GET_SIZE(plist.get()) ? PyList_GET_ITEM(plist.get(), 0) : Py_None;
    return strip_status(self, res, port, n);
  }
  Ref out = pyrt::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(res.get()); ++i) {
    PyObject* port = i < PyList_GET_SIZE(plist.get()) ? PyList_GET_ITEM(plist.get(), i) : Py_None;
    pyrt::append(out, strip_status(self, PyList_GET_ITEM(res.get(), i), port, n));
  }
  return out;
}

// True when the "PD valid" bit of the port's last status byte is set.
Ref get_status_pd_invalid(Args& a) {
  Ref table = pyrt::getattr(a.self(), PYRT_ID(_status));
  Ref v = pyrt::getitem(table, a[1]);
  Ref mask = pyrt::integer(8);
  Ref bit = pyrt::check(PyNumber_And(v, mask));
  return pyrt::boolean(pyrt::truthy(bit));
}

KESTRINE_BODIES = {
    {"RuzMasterDriver.readProcessData", read_pd},
    {"RuzMasterDriver.getWriteProcessData", get_write_pd, "Get process data out written value."},
    {"RuzMasterDriver.writeProcessData", write_pd},
    {"RuzMasterDriver.transferProcessData", transfer_pd},
    {"RuzMasterDriver.getStatusPdInvalid", get_status_pd_invalid},
    {"RuzMasterDriver._readProcessData", read_process_data, "port = 255 to read all ports"},
    {"RuzMasterDriver._writeProcessData", write_process_data},
    {"RuzMasterDriver._processPdIn", process_pd_in},
    {"RuzMasterDriver._parsePdPorts", parse_pd_ports},
    {"RuzMasterDriver._processPDret", process_pd_ret},
};

}  // namespace
}  // namespace kestrine::ruz
