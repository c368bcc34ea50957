// Process data of the simulated device: PD-in samples played back one per read (the playback
// position and validity flags live at the master, per port), and the last PD-out written.
#include "kestrine/sim/device_common.hpp"

namespace kestrine::simdev {
namespace {

// Leaves the decision to the library's own test, which may accept more than Python lists;
// convertPdInRaw therefore checks for a real list afterwards.
bool is_list(PyObject* o) {
  Ref fn = pyrt::getattr(global("Marrowby"), PYRT_ID(is_list));
  return pyrt::truthy(pyrt::call(fn, o));
}

// Tells whether a length attribute is 0 or less, which the callers take as "no such process data".
// Plain ints take the short way, other types Python's own comparison.
bool not_positive(PyObject* self, PyObject* name) {
  Ref n = pyrt::getattr(self, name);
  if (PyLong_CheckExact(n.get())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
    // -1 is also a proper value, so only a pending error marks a failure.
    if (v == -1 && PyErr_Occurred()) throw pyrt::Error();
    // Beyond the range of long long only the sign counts: a huge negative number is not positive,
    // a huge positive one is.
    return overflow < 0 || (overflow == 0 && v <= 0);
  }
  Ref zero = pyrt::integer(0);
  const int r = PyObject_RichCompareBool(n, zero, Py_LE);
  if (r < 0) throw pyrt::Error();
  return r != 0;
}

[[noreturn]] void no_pd_in() { driver_error("Process data in is not available."); }
[[noreturn]] void no_pd_out() { driver_error("Process data out is not available."); }

// The master's per-port list `list`, and the device's port.
struct PortSlot {
  Ref list, port;
};

// Looks up master and port at each call, so a device moved to another port works on the entry of
// that port.
PortSlot master_slot(PyObject* self, PyObject* list) {
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  return {pyrt::getattr(master, list), pyrt::getattr(self, PYRT_ID(port))};
}

// A new bytearray with the sample's bytes.
Ref copy_sample(const Ref& sample) {
  // The caller gets its own buffer and may change it without altering the stored sample, which can
  // be played back again.
  PyObject* s = sample.get();
  if (PyByteArray_Check(s))
    return pyrt::check(PyByteArray_FromStringAndSize(PyByteArray_AS_STRING(s), PyByteArray_GET_SIZE(s)));
  if (PyBytes_Check(s)) return pyrt::check(PyByteArray_FromStringAndSize(PyBytes_AS_STRING(s), PyBytes_GET_SIZE(s)));
  return pyrt::check(PyByteArray_FromObject(s));
}

// Advances the master's position for this port and returns the sample there, repeating the last
// one at the end. With three samples, successive reads give 0, 1, 2, 2.
Ref core_readProcessData(Args& a) {
  PyObject* self = a[0];
  if (not_positive(self, PYRT_ID(pdInByteLength))) no_pd_in();
  PortSlot index = master_slot(self, PYRT_ID(pdIndex));
  Ref samples = pyrt::getattr(self, PYRT_ID(pdIn));
  // the host cleared the samples: the device has process data in, only nothing to play back
  if (samples.get() == Py_None) driver_error("No process data in samples are set.");
  const Py_ssize_t count = PyObject_Length(samples);
  if (count < 0) throw pyrt::Error();
  // An empty list gives the same error as a device without input, while None above has its own
  // text.
  if (count == 0) no_pd_in();
  std::int64_t i = as_int(pyrt::getitem(index.list, index.port));
  // a position outside the samples (they were replaced behind the master's back) restarts or
  // stays on the last one, never reads past either end
  if (i < -1) i = -1;
  // With two samples left and a position of 5, this gives 1, and the step below is skipped, so the
  // last sample is returned.
  if (i >= count) i = count - 1;
  if (i < count - 1) {
    ++i;
    Ref pos = pyrt::integer(i);
    pyrt::setitem(index.list, index.port, pos);
  }
  Ref sample = pyrt::check(PySequence_GetItem(samples, static_cast<Py_ssize_t>(i)));
  return copy_sample(sample);
}

Ref core_writeProcessData(Args& a) {
  PyObject* self = a[0];
  Ref pdOut = Ref::borrow(a[1]);
  if (not_positive(self, PYRT_ID(pdOutByteLength))) no_pd_out();
  // A bytearray is copied to immutable bytes, so later changes by the caller do not reach the
  // stored output. It must precede the type check, which accepts only bytes.
  if (PyByteArray_Check(pdOut.get())) pdOut = pyrt::check(PyBytes_FromObject(pdOut));
  if (!PyBytes_Check(pdOut.get())) driver_error("Process data out requires bytes data.");
  Ref expected = pyrt::getattr(self, PYRT_ID(pdOutByteLength));
  Ref length = pyrt::integer(PyBytes_GET_SIZE(pdOut.get()));
  // The length must match exactly, with no padding or cutting. For 2 expected bytes and 3 given,
  // the message says 16 bit and 24 bit.
  if (!pyrt::equal(length, expected)) {
    Ref eight = pyrt::integer(8);
    Ref want = pyrt::check(PyNumber_Multiply(expected, eight));
    Ref have = pyrt::check(PyNumber_Multiply(length, eight));
    Ref text = pyrt::check(PyUnicode_FromFormat("Process data out expects %S bit, data is %S bit.", want.get(), have.get()));
    driver_error(text);
  }
  pyrt::setattr(self, PYRT_ID(pdOut), pdOut);
  return pyrt::integer(0);
}

// The class's own write and read, whatever a subclass makes of them.
Ref core_transferProcessData(Args& a) {
  Ref core = global("SimCore");
  // The write comes first: if it raises, the read is not reached and the playback position stays
  // where it was.
  pyrt::call_method(core, PYRT_ID(writeProcessData), a[0], a[1]);
  return pyrt::call_method(core, PYRT_ID(readProcessData), a[0]);
}

Ref core_getWriteProcessData(Args& a) {
  PyObject* self = a[0];
  if (not_positive(self, PYRT_ID(pdOutByteLength))) no_pd_out();
  Ref out = pyrt::getattr(self, PYRT_ID(pdOut));
  // Reached when the length is positive but the buffer was set to None. Before the first write the
  // buffer holds the zeros of the last reset.
  if (out.get() == Py_None) no_pd_out();
  return pyrt::check(PyByteArray_FromObject(out));
}

Ref core_setWriteProcessDataValid(Args& a) {
  PortSlot status = master_slot(a[0], PYRT_ID(pdStatus));
  Ref entry = pyrt::getitem(status.list, status.port);
  Ref two = pyrt::integer(2);
  // Slot 2 of the port's status entry belongs to the output data; setReadProcessData puts the
  // input flags into slot 1.
  pyrt::setitem(entry, two, a[1]);
  return pyrt::integer(0);
}

[[noreturn]] void no_samples() {
  pyrt::raise(PyExc_ValueError, "Process data in needs at least one sample.");
}

// Brings the accepted forms of input data into one list of samples. There is no self: the data is
// the first argument. A Python list that already holds samples is converted in place and returned,
// so its owner sees the change.
Ref core_convertPdInRaw(Args& a) {
  PyObject* pdIn = a[0];
  Ref samples;
  if (is_list(pdIn)) {
    const Py_ssize_t n = PyObject_Length(pdIn);
    if (n < 0) throw pyrt::Error();
    if (n == 0) no_samples();  // nothing to tell one sample from a list of them
    Ref first = pyrt::check(PySequence_GetItem(pdIn, 0));
    // The first element alone decides: [[1, 2], [3, 4]] is two samples, whereas [1, 2] is one
    // sample and gets wrapped into [[1, 2]].
    if (PyBytes_Check(first.get()) || PyByteArray_Check(first.get()) || is_list(first)) samples = Ref::borrow(pdIn);
  }
  if (!samples) {
    samples = pyrt::list();
    pyrt::append(samples, pdIn);
  } else if (!PyList_Check(samples.get())) {
    samples = pyrt::check(PySequence_List(samples));  // a tuple or array cannot take the samples
  }
  const Py_ssize_t n = PyList_GET_SIZE(samples.get());
  // The size is tested again in each round because converting the elements can run Python code
  // that shortens the list.
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(samples.get()); ++i) {
    // Keeps the element alive while its place in the list is overwritten.
    Ref el = Ref::borrow(PyList_GET_ITEM(samples.get(), i));
    Ref converted;
    if (PyBytes_Check(el.get())) {
      converted = pyrt::check(PyByteArray_FromObject(el));
    } else if (PyByteArray_Check(el.get())) {
      continue;
    } else if (is_list(el)) {
      Ref ints = pyrt::list();
      Ref items = pyrt::check(PySequence_List(el));
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k)
        pyrt::append(ints, pyrt::check(PyNumber_Long(PyList_GET_ITEM(items.get(), k))));
      // Numbers must lie in 0..255, otherwise Python raises ValueError: [1, 2] becomes the bytes
      // 01 02, [256] fails.
      converted = pyrt::check(PyBytes_FromObject(ints));
    } else {
      pyrt::raise(PyExc_ValueError, "Invalid raw data type: %S", reinterpret_cast<PyObject*>(Py_TYPE(el.get())));
    }
    pyrt::setitem(samples, pyrt::integer(i), converted);
  }
  return samples;
}

// Replaces the samples to be played back, stores their validity flags at the master and restarts
// the playback. Checks and conversion come first, so bad data leaves the earlier samples in force.
Ref core_setReadProcessData(Args& a) {
  PyObject* self = a[0];
  Ref pdIn = Ref::borrow(a[1]);
  Ref invalid = Ref::borrow(a[2]);
  pyrt::call_method(self, PYRT_ID(_checkPluggedIn));
  if (not_positive(self, PYRT_ID(pdInByteLength))) no_pd_in();
  // None is stored as it is and makes later reads report that no samples are set.
  if (pdIn.get() != Py_None) {
    if (PyTuple_Check(pdIn.get())) pdIn = pyrt::check(PySequence_List(pdIn));
    pdIn = pyrt::call_method(self, PYRT_ID(convertPdInRaw), pdIn);
  }
  // A single flag is wrapped, so the status entry holds a list in either case.
  if (!is_list(invalid)) {
    Ref one = pyrt::list();
    pyrt::append(one, invalid);
    invalid = one;
  }
  pyrt::setattr(self, PYRT_ID(pdIn), pdIn);
  PortSlot status = master_slot(self, PYRT_ID(pdStatus));
  Ref entry = pyrt::getitem(status.list, status.port);
  Ref one = pyrt::integer(1);
  pyrt::setitem(entry, one, invalid);
  PortSlot index = master_slot(self, PYRT_ID(pdIndex));
  Ref start = pyrt::integer(-1);
  // Starts over, so the next read returns sample 0 of the new data even if the old playback was
  // further on.
  pyrt::setitem(index.list, index.port, start);
  return {};
}

KESTRINE_BODIES = {
    {"SimCore.readProcessData", core_readProcessData},
    {"SimCore.writeProcessData", core_writeProcessData},
    {"SimCore.transferProcessData", core_transferProcessData},
    {"SimCore.getWriteProcessData", core_getWriteProcessData},
    {"SimCore.setWriteProcessDataValid", core_setWriteProcessDataValid},
    {"SimCore.setReadProcessData", core_setReadProcessData},
    {"SimCore.convertPdInRaw", core_convertPdInRaw},
};

}  // namespace
}  // namespace kestrine::simdev
