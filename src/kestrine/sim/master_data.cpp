// Parameter access and process data of the simulated master: each request goes to the simulated
// device on the port; ports without one answer process data with a placeholder.
#include "kestrine/sim/master_common.hpp"

namespace kestrine::sim {
namespace {

// read(self, port, index, subIdx=0, stat=None, zoru=None)
// write(self, port, index, subIdx, data, stat, zoru=None)
template <bool Write>
Ref data_isdu(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* zoru = Write ? a[6] : a[5];
  Ref iol = pyrt::call_method(self, PYRT_ID(hasIolink), port);
  if (!compare(iol, small_int(0), Py_GT)) {
    Ref exc = pyrt::call(marrowby("IOLinkException"), small_int(1), zoru);
    pyrt::raise_object(exc);
  }
  Ref dev = pyrt::call_method(self, PYRT_ID(_getSimDev), port);
  if constexpr (Write) return pyrt::call_method(dev, PYRT_ID(write), a[2], a[3], a[4]);
  return pyrt::call_method(dev, PYRT_ID(read), a[2], a[3]);
}

// The ports that hold a simulated device, asked once per call; a set when the ports hash. A device
// whose drivers the host has not set yet is none.
class DevicePorts {
 public:
  explicit DevicePorts(PyObject* self) : self_(self) {
    ports_ = pyrt::call_method(self, PYRT_ID(getSimDevicePorts));
    PyObject* s = PySet_New(ports_);
    if (s) {
      set_ = Ref::steal(s);
    } else if (pyrt::clear_ordinary_error(PyExc_TypeError)) {
      // unhashable entries: ask the sequence itself
    } else {
      throw pyrt::Error();
    }
  }
  bool has(PyObject* port) const { return listed(port) && !port_waits_for_drivers(self_, port); }

 private:
  bool listed(PyObject* port) const {
    if (set_) {
      int r = PySet_Contains(set_, port);
      if (r >= 0) return r != 0;
      if (!pyrt::clear_ordinary_error(PyExc_TypeError)) throw pyrt::Error();
    }
    return contains(ports_, port);
  }

  PyObject* self_;
  Ref ports_;
  Ref set_;
};

// One result per selected port; a single one for a port selection that names one port.
Ref shape(Ref results, PyObject* ports) {
  if (ports != Py_None && PyList_GET_SIZE(results.get()) == 1) return Ref::borrow(PyList_GET_ITEM(results.get(), 0));
  return results;
}

enum class Pd { read, get_write, write, transfer };

// readProcessData(self, ports, stat, noLock=False) / getWriteProcessData(self, ports, stat)
// writeProcessData(self, ports, pdOut, stat) / transferProcessData(self, ports, pdOut, stat)
template <Pd Op>
Ref data_pd(Args& a) {
  constexpr bool put = Op == Pd::write || Op == Pd::transfer;
  PyObject* self = a.self();
  PyObject* ports = a[1];
  PyObject* out = a[2];  // a put's pdOut: one for all ports, or one a port
  const bool per_port = PyList_Check(out) || PyTuple_Check(out);
  Ref selected = as_list(put ? pyrt::call_method(self, PYRT_ID(_parsePorts), ports, out)
                             : pyrt::call_method(self, PYRT_ID(_parsePorts), ports));
  DevicePorts devices(self);
  PyObject* const ops[] = {PYRT_ID(readProcessData), PYRT_ID(getWriteProcessData), PYRT_ID(writeProcessData),
                           PYRT_ID(transferProcessData)};
  PyObject* op = ops[static_cast<int>(Op)];
  const Py_ssize_t n = PyList_GET_SIZE(selected.get());
  Ref results = pyrt::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* port = PyList_GET_ITEM(selected.get(), i);
    Ref value;
    if (!devices.has(port)) {
      value = Op == Pd::write ? small_int(0) : zero_byte();
    } else if constexpr (put) {
      Ref data = per_port ? pyrt::check(PySequence_GetItem(out, i)) : Ref::borrow(out);
      value = pyrt::call_method(pyrt::call_method(self, PYRT_ID(_getSimDev), port), op, data);
    } else {
      value = pyrt::call_method(pyrt::call_method(self, PYRT_ID(_getSimDev), port), op);
    }
    PyList_SET_ITEM(results.get(), i, value.release());
  }
  return shape(std::move(results), ports);
}

// setReadProcessData(self, ports, pdIn, invalid=False)
Ref data_set_read_pd(Args& a) {
  PyObject* self = a.self();
  Ref devices = pyrt::call_method(self, PYRT_ID(getSimDevices), a[1], Py_None, Py_None, Py_False);
  Ref seq = pyrt::check(PySequence_List(devices));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
    PyObject* host = PyList_GET_ITEM(seq.get(), i);
    if (drivers_unset(host)) continue;  // all ports: only the devices whose drivers are set
    Ref dev = pyrt::getattr(host, PYRT_ID(_dev));
    pyrt::call_method(dev, PYRT_ID(setReadProcessData), a[2], a[3]);
  }
  return {};
}

KESTRINE_BODIES = {
    {"SimMasterCore.read", master_body<data_isdu<false>>},
    {"SimMasterCore.write", master_body<data_isdu<true>>},
    {"SimMasterCore.readProcessData", master_body<data_pd<Pd::read>>},
    {"SimMasterCore.getWriteProcessData", master_body<data_pd<Pd::get_write>>},
    {"SimMasterCore.writeProcessData", master_body<data_pd<Pd::write>>},
    {"SimMasterCore.transferProcessData", master_body<data_pd<Pd::transfer>>},
    {"SimMasterCore.setReadProcessData", master_body<data_set_read_pd>},
};

}  // namespace
}  // namespace kestrine::sim
