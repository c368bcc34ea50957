// The simulated device's construction and its parameter memory: the reset that builds direct
// parameter page 1, the identification texts of a device without description file, the data
// storage record and the process data buffers from the host device object.
#include <utility>

#include "kestrine/sim/device_common.hpp"
#include "wire/sim_codes.hpp"

namespace kestrine::simdev {
namespace {

// Identification texts of a device whose host has no description file.
constexpr struct {
  // Parameter index under which the encoded text is put into the device's data.
  long index;
  const char* text;  // nullptr: the simulation driver's version
} kOwnIdentity[] = {
    {16, "Orvelle UG"},
    {17, "brisklo"},
    {18, "DODE-rozi Rovezazuz"},
    {23, nullptr},
};

// Page-1 item positions.
constexpr long kMinCycleTime = 2, kMSequenceCap = 3, kRevisionId = 4, kPdIn = 5, kPdOut = 6, kVendorId = 7,
               kDeviceId = 9;

// Puts a value into the device's own memory, the data dict, replacing what the index held. The
// dict has to exist already, which is why __init__ creates it before calling _reset.
void store(PyObject* self, long index, const Ref& value) {
  Ref data = pyrt::getattr(self, PYRT_ID(data));
  Ref key = pyrt::integer(index);
  pyrt::setitem(data, key, value);
}

// Follows Python's float(), so a number held as text, such as "1.1", is accepted as well as an int
// or float; anything else raises.
Ref number(pyrt::Borrowed o) { return pyrt::check(PyNumber_Float(o)); }

double as_double(pyrt::Borrowed o) {
  Ref f = number(o);
  return PyFloat_AS_DOUBLE(f.get());
}

// (v >> shift) & 255 with Python's integer arithmetic (any int the host gives).
Ref byte_of(pyrt::Borrowed v, long shift) {
  // With v = 0x012345, shift 0 gives 0x45, shift 8 gives 0x23 and shift 16 gives 0x01.
  Ref s = pyrt::integer(shift), mask = pyrt::integer(255);
  Ref shifted = pyrt::check(PyNumber_Rshift(v, s));
  return pyrt::check(PyNumber_And(shifted, mask));
}

// Page 1 as the host's record of index 0, items addressed by their position in its name list.
struct Page {
  Ref values;  // name -> value
  Ref names;   // a list of our own
  // Finds the item's name by its position and writes the value under that name. A name list too
  // short for pos raises IndexError, so nothing is written under a wrong name.
  void set(long pos, const Ref& value) {
    Ref name = pyrt::check(PySequence_GetItem(names, pos));
    pyrt::setitem(values, name, value);
  }
};

// (index, sub-index) of one entry of the host's data storage list.
std::pair<Ref, Ref> pair_of(PyObject* entry) {
  // Accepts any iterable as an entry; something that cannot be iterated raises TypeError with this
  // text.
  Ref seq = pyrt::check(PySequence_Fast(entry, "data storage entries must be (index, sub-index) pairs"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // Gives the ValueError Python raises when unpacking into two names: one element reports "got 1",
  // three report too many.
  if (n != 2)
    pyrt::raise(PyExc_ValueError, n < 2 ? "not enough values to unpack (expected 2, got %zd)"
                                        : "too many values to unpack (expected 2)", n);
  // The pair is used after seq has been released on return, so it needs references of its own.
  return {Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 0)), Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1))};
}

// The data storage record of index 3: command and state 0, the size of the listed parameters, the
// checksum 0 and the index list, encoded by the host.
Ref ds_record(PyObject* zoru, PyObject* dsIndexes) {
  Ref entries = pyrt::check(PySequence_Tuple(dsIndexes));  // ours: the host may change its list
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  Ref size = pyrt::integer(0);
  std::vector<std::pair<Ref, Ref>> objects;
  // The first pass checks the complete list before the host is asked for a size, so one bad entry
  // fails the record with no size query made.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.get()); ++i) {
    auto [index, sub] = pair_of(PyTuple_GET_ITEM(entries.get(), i));
    const std::int64_t idx = as_int(index), s = as_int(sub);
    // The list has room for a 16-bit index and an 8-bit sub-index: (65535, 255) is accepted,
    // (65536, 0) is refused.
    if (idx < 0 || idx > 0xFFFF || s < 0 || s > 0xFF)
      pyrt::raise(PyExc_ValueError,
                  "Data storage entry (%S, %S) cannot be listed: index 0..65535 and sub-index 0..255",
                  index.get(), sub.get());
    pairs.emplace_back(idx, s);
    // The host's own index objects are kept for the size queries. They are moved from here, so
    // nothing after this line in the loop may use index or sub.
    objects.emplace_back(std::move(index), std::move(sub));
  }
  for (const auto& [index, sub] : objects) {
    Ref bytes = pyrt::call_method(zoru, PYRT_ID(_getSizeBytes), index, sub);
    // Added up as Python numbers, with no C++ limit: sizes 2, 4 and 10 give 16. An empty list
    // would leave 0.
    size = pyrt::check(PyNumber_Add(size, bytes));
  }
  Ref record = pyrt::dict();
  Ref zero = pyrt::integer(0);
  Ref list = to_bytes(wire::simcodes::index_list(pairs));
  pyrt::setitem(record, "DS Command", zero);
  pyrt::setitem(record, "State Property", zero);
  pyrt::setitem(record, "Data Storage Size", size);
  pyrt::setitem(record, "Parameter Checksum", zero);
  pyrt::setitem(record, "Index List", list);
  Ref three = pyrt::integer(3);
  Ref kw = pyrt::tuple(PYRT_ID(allowUndefinedValues));
  Ref writer = pyrt::getattr(zoru, PYRT_ID(_getWriteData));
  // Amounts to _getWriteData(3, 0, record, allowUndefinedValues=True); the name tuple belongs to
  // the last value, so the order of this list matters.
  Ref enc = pyrt::call_kw(writer, {three.get(), zero.get(), record.get(), Py_True}, kw.get());
  return encoded_bytes(enc);
}

// Builds the device in a fixed order: fields, memory through _reset, registration as unplugged,
// then plug-in. Each step relies on the one before it.
Ref core_init(Args& a) {
  PyObject* self = a[0];
  PyObject *master = a[1], *port = a[2], *zoru = a[3], *baseDrv = a[4], *content = a[5];
  // These two are set before the base class's __init__ runs; the fields further down are set after
  // it and so replace whatever it gave them.
  pyrt::setattr(self, PYRT_ID(_valid), Py_True);
  pyrt::setattr(self, PYRT_ID(_pluggedin), Py_False);
  // Uses super() with the class that owns this body, not with the type of self. With type(self), a
  // subclass instance would find this same __init__ again and recurse.
  Ref sup = pyrt::call(reinterpret_cast<PyObject*>(&PySuper_Type), a.fn->owner, self);
  pyrt::call_method(sup, PYRT_ID(__init__), master, port, zoru, baseDrv);

  pyrt::setattr(self, PYRT_ID(_connectedzoru), Py_None);
  pyrt::setattr(self, PYRT_ID(readDefaultIfEmpty), Py_True);
  pyrt::setattr(self, PYRT_ID(readZeroIfEmpty), Py_True);
  pyrt::setattr(self, PYRT_ID(_dsState), Py_None);
  pyrt::setattr(self, PYRT_ID(_blockparamState), Py_None);
  // _reset clears this dict and data in place, so both must be dicts before it is called.
  pyrt::setattr(self, PYRT_ID(_blockWriteData), pyrt::dict());
  pyrt::setattr(self, PYRT_ID(_blockParamWriteCheckDataCallback), Py_None);
  pyrt::setattr(self, PYRT_ID(vendorId), Py_None);
  pyrt::setattr(self, PYRT_ID(deviceId), Py_None);
  pyrt::setattr(self, PYRT_ID(data), pyrt::dict());
  // Starting values only: _reset goes through _setPdLen to _resetPdValues, which replaces both
  // buffers by ones of the right size.
  pyrt::setattr(self, PYRT_ID(pdIn), pyrt::list());
  pyrt::setattr(self, PYRT_ID(pdOut), Py_None);

  // The memory is filled before the device is registered anywhere, so whoever finds it there finds
  // page 1 in place.
  pyrt::call_method(self, PYRT_ID(_reset));
  // With content given, construction ends here: the device has its memory but is neither
  // registered nor plugged in.
  if (pyrt::truthy(content)) return {};
  // Without a base driver argument the device registers with the one it took from its master.
  Ref base = pyrt::truthy(baseDrv) ? Ref::borrow(baseDrv) : pyrt::getattr(self, PYRT_ID(baseDrv));
  // Must come before the plug-in, which takes the device off the unplugged list again.
  pyrt::call_method(base, PYRT_ID(addUnpluggedSimDevice), self);
  // Without a port the device stays on the unplugged list until plugin is called for it.
  if (port == Py_None) return {};
  pyrt::call_method(self, PYRT_ID(plugin));
  return {};
}

// Rebuilds the parameter memory from the host device object: page 1 starts from the default
// values, is overlaid with identity and timing, and is encoded into index 0. Process data lengths,
// own texts and the data storage record follow.
Ref core_reset(Args& a) {
  PyObject* self = a[0];
  Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
  // Cleared in place and not replaced, so anyone holding the dict sees the reset too.
  pyrt::call_method(pyrt::getattr(self, PYRT_ID(data)), PYRT_ID(clear));
  pyrt::call_method(pyrt::getattr(self, PYRT_ID(_blockWriteData)), PYRT_ID(clear));
  Ref inactive = param_state(PYRT_ID(INACTIVE));
  pyrt::setattr(self, PYRT_ID(_dsState), inactive);
  pyrt::setattr(self, PYRT_ID(_blockparamState), inactive);

  Ref zero = pyrt::integer(0);
  Page page;
  page.values = pyrt::call_method(zoru, PYRT_ID(_getDefaultValue), zero, zero, Py_True, Py_False, Py_False);
  {
    Ref kw = pyrt::tuple(PYRT_ID(sort));
    Ref getter = pyrt::getattr(zoru, PYRT_ID(getRecordFieldNames));
    // Asks for the names unsorted (sort=False). The item positions above count in this order; in a
    // sorted list they would hit other items.
    Ref names = pyrt::call_kw(getter, {zero.get(), Py_False}, kw.get());
    page.names = pyrt::check(PySequence_List(names));
  }

  Ref revision = pyrt::getattr(zoru, PYRT_ID(_revision));
  page.set(kRevisionId, pyrt::integer(wire::simcodes::revision_id(as_double(revision))));

  Ref sio, minCycle;  // minCycle empty: none known
  Ref identity = pyrt::getattr(zoru, PYRT_ID(_identity));
  // With an identity, the ids and capabilities come from the description; without one, a fixed set
  // is used and also written back to the host.
  if (pyrt::truthy(identity)) {
    Ref vid = item(identity, PYRT_ID(vendorId)), did = item(identity, PYRT_ID(deviceId));
    pyrt::setattr(self, PYRT_ID(vendorId), vid);
    pyrt::setattr(self, PYRT_ID(deviceId), did);
    // High byte first: for a vendor id of 0x0136 position 8 takes 0x36 and position 7 takes 0x01.
    for (long i = 0; i < 2; ++i) page.set(kVendorId + 1 - i, byte_of(vid, 8 * i));
    // Three bytes, high byte first again: 0x012345 puts 0x45 at position 11, 0x23 at 10 and 0x01
    // at 9. Bits above the 24th are dropped.
    for (long i = 0; i < 3; ++i) page.set(kDeviceId + 2 - i, byte_of(did, 8 * i));
    // Holds only when there is no profile. In that case minCycle stays empty as well, and page 1
    // keeps its default cycle time.
    sio = pyrt::boolean(false);
    Ref profile = pyrt::getattr(zoru, PYRT_ID(_commnetprofile));
    if (pyrt::truthy(profile)) {
      Ref layers = item(profile, PYRT_ID(TransportLayers));
      Ref layer = item(layers, PYRT_ID(PhysicalLayer));
      Ref us = item(layer, PYRT_ID(minCycleTime));
      // True division keeps the fraction: 2300 becomes 2.3, where a floor division would give 2.
      Ref thousand = pyrt::integer(1000);
      // the profile gives microseconds, the page is built from milliseconds
      minCycle = pyrt::check(PyNumber_TrueDivide(us, thousand));
      sio = item(layer, PYRT_ID(sioSupported));
    }
  } else {
    sio = pyrt::boolean(true);
    minCycle = pyrt::floating(2.4);
    Ref sixteen = pyrt::integer(16), one = pyrt::integer(1);
    // Set on the host and not just on the page, because the lengths are read back from there below
    // and again in _setPdLen. 16 bits each way make buffers of 2 bytes.
    pyrt::setattr(zoru, PYRT_ID(_pdInLen), sixteen);
    pyrt::setattr(zoru, PYRT_ID(_pdOutLen), sixteen);
    pyrt::setattr(zoru, PYRT_ID(_msequencecap), one);
  }
  Ref mseq = pyrt::getattr(zoru, PYRT_ID(_msequencecap));
  if (pyrt::truthy(mseq)) page.set(kMSequenceCap, mseq);
  // The first test asks whether a time is known at all, the second whether it is nonzero; failing
  // either leaves the default in the page.
  if (minCycle && pyrt::truthy(minCycle))
    page.set(kMinCycleTime, pyrt::integer(wire::simcodes::cycle_time(as_double(minCycle))));

  Ref kestrine = global("Kestrine");
  Ref inLen = pyrt::getattr(zoru, PYRT_ID(_pdInLen)), outLen = pyrt::getattr(zoru, PYRT_ID(_pdOutLen));
  page.set(kPdIn, pyrt::call_method(kestrine, PYRT_ID(encodePdLength), inLen, sio));
  page.set(kPdOut, pyrt::call_method(kestrine, PYRT_ID(encodePdLength), outLen));

  // Encodes the page as a whole, so every page.set has to come before this line; a later one would
  // not reach index 0.
  store(self, 0, encoded_bytes(pyrt::call_method(zoru, PYRT_ID(_getWriteData), zero, zero, page.values, Py_True)));

  // Takes the lengths from the host, so it has to follow the branch that may have just set them
  // there.
  pyrt::call_method(self, PYRT_ID(_setPdLen));

  Ref file = pyrt::getattr(zoru, PYRT_ID(zoruFile));
  if (!pyrt::truthy(file)) {
    for (const auto& id : kOwnIdentity) {
      Ref text;
      if (id.text) {
        text = pyrt::str(id.text);
      } else {
        // The version is asked of the base driver at each reset, as it is not known when the table
        // is built.
        Ref base = pyrt::getattr(self, PYRT_ID(baseDrv));
        text = pyrt::call_method(base, PYRT_ID(getDriverVersion));
      }
      Ref index = pyrt::integer(id.index);
      store(self, id.index, encoded_bytes(pyrt::call_method(zoru, PYRT_ID(_getWriteData), index, zero, text)));
    }
  }

  Ref ds = pyrt::getattr(zoru, PYRT_ID(_dsIndexes));
  // A host that lists no data storage parameters leaves index 3 without an entry.
  if (pyrt::truthy(ds)) store(self, 3, ds_record(zoru, ds));
  return {};
}

// (bit length + 7) // 8, a falsy bit length giving 0.
Ref byte_length(PyObject* bits) {
  // Covers None as well as 0, so a host without a known length gives an empty buffer.
  if (!pyrt::truthy(bits)) return pyrt::integer(0);
  Ref seven = pyrt::integer(7), eight = pyrt::integer(8);
  Ref sum = pyrt::check(PyNumber_Add(bits, seven));
  // Rounds up to whole bytes: 16 bits give 23 // 8 = 2, 17 bits give 24 // 8 = 3.
  return pyrt::check(PyNumber_FloorDivide(sum, eight));
}

// Sets both byte lengths, from the host when pdDef is None and otherwise from the definition
// passed in, then rebuilds the buffers to match.
Ref core_setPdLen(Args& a) {
  PyObject *self = a[0], *pdDef = a[1];
  Ref inBits, outBits;
  if (pdDef == Py_None) {
    Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
    inBits = pyrt::getattr(zoru, PYRT_ID(_pdInLen));
    outBits = pyrt::getattr(zoru, PYRT_ID(_pdOutLen));
  } else {
    Ref in = item(pdDef, PYRT_ID(in)), out = item(pdDef, PYRT_ID(out));
    // A direction that is present but empty counts as 0 bits.
    inBits = pyrt::truthy(in) ? item(in, PYRT_ID(bitLen)) : pyrt::integer(0);
    outBits = pyrt::truthy(out) ? item(out, PYRT_ID(bitLen)) : pyrt::integer(0);
  }
  pyrt::setattr(self, PYRT_ID(pdInByteLength), byte_length(inBits));
  pyrt::setattr(self, PYRT_ID(pdOutByteLength), byte_length(outBits));
  // Comes after both lengths are stored, since the buffers are sized from them.
  pyrt::call_method(self, PYRT_ID(_resetPdValues));
  return {};
}

Ref zero_bytes(std::int64_t n) {
  Ref b = pyrt::check(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
  // A bytearray created from a null pointer has undefined content, so it must be zeroed before
  // use. n must not be negative; both callers pass only sizes above 0.
  std::memset(PyByteArray_AS_STRING(b.get()), 0, static_cast<size_t>(n));
  return b;
}

Ref core_resetPdValues(Args& a) {
  PyObject* self = a[0];
  Ref master = pyrt::getattr(self, PYRT_ID(master));
  Ref port = pyrt::getattr(self, PYRT_ID(port));
  // A device without a master or port has no playback position to reset; this is so while a device
  // is being constructed unplugged.
  if (pyrt::truthy(master) && port.get() != Py_None) {
    Ref index = pyrt::getattr(master, PYRT_ID(pdIndex));
    // -1 stands before the first sample: readProcessData steps forward first and so begins at
    // sample 0.
    Ref start = pyrt::integer(-1);
    pyrt::setitem(index, port, start);
  }
  const std::int64_t in = as_int(pyrt::getattr(self, PYRT_ID(pdInByteLength)));
  const std::int64_t out = as_int(pyrt::getattr(self, PYRT_ID(pdOutByteLength)));
  Ref samples = pyrt::list();
  // One sample of zeros lets a read succeed right after a reset. Without input data the list stays
  // empty.
  if (in > 0) pyrt::append(samples, zero_bytes(in));
  pyrt::setattr(self, PYRT_ID(pdIn), samples);
  // None marks the absence of output data, and getWriteProcessData raises on it.
  pyrt::setattr(self, PYRT_ID(pdOut), out > 0 ? zero_bytes(out) : pyrt::none());
  return {};
}

// Returns quietly only if the device and its master are both plugged in; a device at an unplugged
// master raises just like a loose one.
Ref core_checkPluggedIn(Args& a) {
  PyObject* self = a[0];
  if (pyrt::truthy(pyrt::call_method(self, PYRT_ID(pluggedin)))) {
    Ref master = pyrt::getattr(self, PYRT_ID(master));
    if (pyrt::truthy(master) && pyrt::truthy(pyrt::call_method(master, PYRT_ID(pluggedin)))) return {};
  }
  raise_marrowby("SimNotPluggedinException");
}

KESTRINE_BODIES = {
    {"SimCore.__init__", core_init},
    {"SimCore._reset", core_reset},
    {"SimCore._setPdLen", core_setPdLen},
    {"SimCore._resetPdValues", core_resetPdValues},
    {"SimCore._checkPluggedIn", core_checkPluggedIn},
};

}  // namespace
}  // namespace kestrine::simdev
