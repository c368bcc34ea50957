// Data storage of the simulated device: the parameter checksum of index 3, the data storage
// commands written to its sub-index 1, and the upload request to the master.
#include "kestrine/sim/device_common.hpp"
#include "wire/sim_codes.hpp"

namespace kestrine::simdev {
namespace {

// CRC-32 over the current raw values of the listed parameters, written back through the host
// into the checksum item (index 3, sub-index 4). The host reads and writes through the device.
Ref core_updateDSchecksum(Args& a) {
  PyObject* self = a[0];
  Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
  Ref listed = pyrt::getattr(zoru, PYRT_ID(_dsIndexes));
  Ref entries = pyrt::check(PySequence_Tuple(listed));  // ours: the host may change its list meanwhile
  Ref bitsType = pyrt::getattr(global("bitstring"), PYRT_ID(Bits));
  std::uint32_t crc = 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.get()); ++i) {
    Ref pair = pyrt::check(PySequence_Tuple(PyTuple_GET_ITEM(entries.get(), i)));
    if (PyTuple_GET_SIZE(pair.get()) != 2)
      pyrt::raise(PyExc_ValueError, "data storage entries must be (index, sub-index) pairs, not %R", pair.get());
    Ref raw = pyrt::call_method(zoru, PYRT_ID(readRaw), PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1));
    if (raw.get() == Py_None) continue;  // an empty parameter has no content to add
    if (pyrt::is_instance(raw, bitsType)) raw = pyrt::getattr(raw, PYRT_ID(bytes));
    const Bytes b = bytes_of(raw);
    crc = wire::simcodes::crc32(b, crc);
  }
  Ref three = pyrt::integer(3), four = pyrt::integer(4);
  Ref value = pyrt::check(PyLong_FromUnsignedLong(crc));
  pyrt::call_method(zoru, PYRT_ID(write), three, four, value);
  return {};
}

bool listed(PyObject* zoru, PyObject* cmd, std::initializer_list<long> where) {
  Ref values;
  if (where.size() == 1) {
    Ref index = pyrt::integer(*where.begin());
    values = pyrt::call_method(zoru, PYRT_ID(_getValues), index);
  } else {
    Ref index = pyrt::integer(*where.begin()), sub = pyrt::integer(*(where.begin() + 1));
    values = pyrt::call_method(zoru, PYRT_ID(_getValues), index, sub);
  }
  int r = PySequence_Contains(values, cmd);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

Ref core_execDsCmd(Args& a) {
  PyObject *self = a[0], *cmd = a[1];
  Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
  if (!listed(zoru, cmd, {3, 1})) iol_error(zoru, "Function not available");
  const std::int64_t c = as_int(cmd);
  switch (c) {
    case 1:
      pyrt::setattr(self, PYRT_ID(_dsState), param_state(PYRT_ID(UPLOAD)));
      break;
    case 3:
      pyrt::setattr(self, PYRT_ID(_dsState), param_state(PYRT_ID(DOWNLOAD)));
      break;
    case 2:
    case 4: {
      // either end command closes whatever transfer is open; with none open it is refused
      Ref state = pyrt::getattr(self, PYRT_ID(_dsState));
      Ref inactive = param_state(PYRT_ID(INACTIVE));
      if (pyrt::equal(state, inactive)) iol_error(zoru, "Function temporarily unavailable");
      pyrt::setattr(self, PYRT_ID(_dsState), inactive);
      break;
    }
    case 5:
      pyrt::setattr(self, PYRT_ID(_dsState), param_state(PYRT_ID(INACTIVE)));
      break;
    default:
      break;
  }
  return {};
}

Ref core_uploadRequest(Args& a) {
  PyObject* self = a[0];
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  if (!pyrt::truthy(master)) return {};
  Ref port = pyrt::getattr(self, PYRT_ID(port));
  Ref cfg = pyrt::call_method(master, PYRT_ID(_getDsConfig), port);
  if (pyrt::truthy(pyrt::call_method(cfg, PYRT_ID(hasUpload))) ||
      pyrt::truthy(pyrt::call_method(master, PYRT_ID(_isDsInvalid), cfg, port))) {
    Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
    Ref cmds = pyrt::getattr(global("DavaVodoriDadizi"), PYRT_ID(DataStorageCmd));
    Ref upload = pyrt::getattr(cmds, PYRT_ID(UPLOAD));
    pyrt::call_method(master, PYRT_ID(dataStorageCommand), port, upload, zoru);
  }
  return {};
}

KESTRINE_BODIES = {
    {"SimCore._updateDSchecksum", core_updateDSchecksum},
    {"SimCore._execDsCmd", core_execDsCmd},
    {"SimCore._uploadRequest", core_uploadRequest},
};

}  // namespace
}  // namespace kestrine::simdev
