// Parameter read and write of the simulated device: the checks a real device makes (index,
// sub-index, access rights, length, value), sub-index access at bit level, the held-back writes of
// a block parameter download and the actions that follow a write (system command, process data
// selection, data storage command).
#include "kestrine/sim/device_common.hpp"
#include "wire/sim_bits.hpp"

namespace kestrine::simdev {
namespace {

namespace sb = wire::simbits;

struct Description {
  Ref var;    // the variable
  Ref item;   // the item of the sub-index, or None
  Ref subOk;  // the host's answer for the sub-index
};

// The host's variable description of index/sub-index (after its existence check).
Description describe(pyrt::Borrowed zoru, pyrt::Borrowed index, pyrt::Borrowed subIdx) {
  Ref known = pyrt::call_method(zoru, PYRT_ID(_getIndexVar), index);
  if (known.get() == Py_None) iol_error(zoru, "Index not available");
  Ref ex = pyrt::call_method(zoru, PYRT_ID(_getVariableEx), index, subIdx, Py_True);
  Ref seq = pyrt::check(PySequence_Fast(ex, "the variable description must be a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  if (n != 4)
    pyrt::raise(PyExc_ValueError, n < 4 ? "not enough values to unpack (expected 4, got %zd)"
                                        : "too many values to unpack (expected 4)", n);
  PyObject** v = PySequence_Fast_ITEMS(seq.get());
  return {Ref::borrow(v[0]), Ref::borrow(v[1]), Ref::borrow(v[2])};
}

Ref item_right(const Ref& itemDesc) {
  if (itemDesc.get() == Py_None) return pyrt::none();
  return item_or_none(itemDesc, PYRT_ID(rw));
}

std::int64_t ceil8(std::int64_t bits) {
  if (bits < 0) pyrt::raise(PyExc_ValueError, "negative bit length: %lld", static_cast<long long>(bits));
  return bits / 8 + (bits % 8 != 0);
}

// Where an item of an array or record sits in its variable; other types have no items.
struct Geometry {
  sb::Item it;
  Ref type;  // the item's data type name
};

Geometry array_geometry(pyrt::Borrowed zoru, pyrt::Borrowed var, std::int64_t sub) {
  Ref arr = item(var, PYRT_ID(array));
  const std::int64_t bits = as_int(item(arr, PYRT_ID(bitLen)));
  const std::int64_t count = as_int(item(arr, PYRT_ID(count)));
  Geometry g{};
  if (!sb::array_item(count, sub, bits, g.it)) iol_error(zoru, "Subindex not available");
  g.type = item_or_none(arr, PYRT_ID(type));
  return g;
}

Geometry record_geometry(pyrt::Borrowed itemDesc) {
  Geometry g{};
  g.it = {as_int(item(itemDesc, PYRT_ID(bitOffs))), as_int(item(itemDesc, PYRT_ID(bitLen)))};
  g.type = item_or_none(itemDesc, PYRT_ID(type));
  return g;
}

[[noreturn]] void too_short(PyObject* index, PyObject* subIdx) {
  Ref text = pyrt::check(PyUnicode_FromFormat(
      "Stored value of index %S is too short for its sub index %S.", index, subIdx));
  driver_error(text);
}

// A bit array over the bytes (the positional form: every bitstring release takes it).
Ref bit_array(const Ref& bytes) {
  Ref cls = pyrt::getattr(global("bitstring"), PYRT_ID(BitArray));
  return pyrt::call(cls, bytes);
}

// --- read -----------------------------------------------------------------------------------------

// The encoded default of an empty parameter. The host is asked once per parameter and zero-fill
// mode: encoding a default costs many times the read itself. The values are kept with the host
// object they came from, so a device given another host asks that one afresh. Only bytes are kept:
// a mutable result could be changed by whoever received it.
Ref default_value(PyObject* self, const Ref& zoru, PyObject* index, PyObject* subIdx) {
  Ref zeroFill = pyrt::getattr(self, PYRT_ID(readZeroIfEmpty));
  Ref kept = pyrt::getattr_opt(self, PYRT_ID(_encodedDefaults));
  Ref cache;
  if (kept && PyTuple_CheckExact(kept.get()) && PyTuple_GET_SIZE(kept.get()) == 2 &&
      PyTuple_GET_ITEM(kept.get(), 0) == zoru.get() && PyDict_CheckExact(PyTuple_GET_ITEM(kept.get(), 1))) {
    cache = Ref::borrow(PyTuple_GET_ITEM(kept.get(), 1));
  } else {
    cache = pyrt::dict();
    pyrt::setattr(self, PYRT_ID(_encodedDefaults), pyrt::tuple(zoru, cache));
  }
  Ref key = pyrt::tuple(index, subIdx, pyrt::boolean(pyrt::truthy(zeroFill)));
  if (Ref hit = pyrt::dict_get(cache, key)) return hit;
  Ref def = pyrt::call_method(zoru, PYRT_ID(_getDefaultValue), index, subIdx, zeroFill);
  Ref value = encoded_bytes(pyrt::call_method(zoru, PYRT_ID(_getWriteData), index, subIdx, def, Py_True));
  if (PyBytes_CheckExact(value.get())) pyrt::setitem(cache, key, value);
  return value;
}

Ref core_read(Args& a) {
  PyObject *self = a[0], *index = a[1], *subIdx = a[2], *check = a[3], *dataArg = a[4];
  const double t0 = now();
  Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
  Description d = describe(zoru, index, subIdx);
  const std::int64_t sub = as_int(subIdx);
  if (sub > 0 && !pyrt::truthy(item_or_none(d.var, PYRT_ID(subIdxSupport)))) iol_error(zoru, "Subindex not available");
  if (pyrt::truthy(check)) {
    Ref rw = item_or_none(d.var, PYRT_ID(rw));
    if (is_text(rw, "wo")) iol_error(zoru, "Access denied");
    // a write-only item of a read-write record cannot be read on its own
    if (sub > 0 && is_text(rw, "rw") && is_text(item_right(d.item), "wo")) iol_error(zoru, "Access denied");
  }
  // the checksum is brought up to date before the record or the checksum item is read
  if (equals_int(index, 3) && (sub == 0 || sub == 4)) pyrt::call_method(self, PYRT_ID(_updateDSchecksum));

  Ref value;
  if (dataArg == Py_None) {
    Ref memory = pyrt::getattr(self, PYRT_ID(data));
    value = lookup(memory, index);
  } else if (PyDict_Check(dataArg)) {
    value = lookup(dataArg, index);
  } else {
    value = Ref::borrow(dataArg);
  }
  if (!value) value = pyrt::none();

  if (PyDict_Check(value.get())) {
    value = lookup(value, subIdx);
    if (!value) value = pyrt::none();
  } else if (sub > 0 && value.get() != Py_None) {
    Ref type = item(d.var, PYRT_ID(type));
    Geometry g;
    if (is_text(type, "ArrayT")) {
      g = array_geometry(zoru, d.var, sub);
    } else if (is_text(type, "RecordT") && d.item.get() != Py_None) {
      g = record_geometry(d.item);
    } else {
      // a plain variable, or a record item the host does not know: nothing to cut out
      iol_error(zoru, "Subindex not available");
    }
    const std::int64_t varBits = as_int(item(d.var, PYRT_ID(bitLen)));
    const Bytes stored = bytes_of(value);
    Bytes out;
    try {
      out = sb::extract(stored, varBits, g.it);
    } catch (const sb::RangeError&) {
      too_short(index, subIdx);
    }
    value = to_bytes(out);
  }

  if (value.get() == Py_None && (pyrt::truthy(pyrt::getattr(self, PYRT_ID(readDefaultIfEmpty))) ||
                                 pyrt::truthy(pyrt::getattr(self, PYRT_ID(readZeroIfEmpty))))) {
    value = default_value(self, zoru, index, subIdx);
  }
  record_duration(self, PYRT_ID(receiveDuration), t0);
  return value;
}

// --- write ----------------------------------------------------------------------------------------

// One item to merge: where it sits, and (item-wise writes) its description.
struct Merge {
  sb::Item it;
};

// The items of a read-write record that a whole-record write changes: those with a right of their
// own other than read-only, in the order of the record.
std::vector<std::pair<Ref, Ref>> writable_items(pyrt::Borrowed var) {
  Ref record = item(var, PYRT_ID(record));
  Ref items = pyrt::check(PyMapping_Items(record));  // a list of our own
  std::vector<std::pair<Ref, Ref>> out;               // (subIdx, item description)
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
      pyrt::raise(PyExc_TypeError, "record items must be (name, description) pairs");
    PyObject* desc = PyTuple_GET_ITEM(pair, 1);
    Ref right = item_or_none(desc, PYRT_ID(rw));
    if (pyrt::truthy(right) && !is_text(right, "ro")) out.emplace_back(item(desc, PYRT_ID(subIdx)), Ref::borrow(desc));
  }
  return out;
}

// The value a sub-index or item-wise write merges into: the pending block value, else the stored
// one, else zeros when empty parameters read as zeros.
Bytes merge_base(PyObject* self, PyObject* index, std::int64_t varBytes) {
  Ref pending = lookup(pyrt::getattr(self, PYRT_ID(_blockWriteData)), index);
  if (pending && pending.get() != Py_None) return bytes_of(pending);
  Ref stored = lookup(pyrt::getattr(self, PYRT_ID(data)), index);
  if (stored && stored.get() != Py_None) return bytes_of(stored);
  if (pyrt::truthy(pyrt::getattr(self, PYRT_ID(readZeroIfEmpty)))) return Bytes(static_cast<size_t>(varBytes));
  driver_error("Cannot write sub index of empty record or array");
}

void pad_string(Bytes& value, std::int64_t bytes, const Ref& type) {
  if (static_cast<std::int64_t>(value.size()) < bytes && is_text(type, "StringT"))
    value.resize(static_cast<size_t>(bytes), 0);
}

// The process data selection of the host follows its selection variable.
void select_process_data(pyrt::Borrowed zoru, PyObject* index, PyObject* subIdx, std::int64_t sub, const Ref& stored) {
  Ref selIndex = pyrt::getattr(zoru, PYRT_ID(_pdSelIndex));
  if (!pyrt::equal(index, selIndex)) return;
  Ref selSub = pyrt::getattr(zoru, PYRT_ID(_pdSelSubIndex));
  if (sub != 0 && !pyrt::equal(subIdx, selSub)) return;
  Ref var = pyrt::call_method(zoru, PYRT_ID(_getVar), index);
  Ref modes = global("SubAccMode");
  Ref mode = pyrt::getattr(modes, equals_int(selSub, 0) ? PYRT_ID(NONE) : PYRT_ID(INDIRECT_RECORD));
  Ref bits = bit_array(stored);
  Ref value = pyrt::call_method(zoru, PYRT_ID(_parseZoruData), bits, var, mode, selSub, Py_None, Py_False, Py_False);
  Ref text = pyrt::to_str(value);
  Ref conditions = pyrt::getattr(zoru, PYRT_ID(_pdCondValues));
  const int found = PySequence_Contains(conditions, text);
  if (found < 0) throw pyrt::Error();
  if (!found) {
    Ref logger = pyrt::getattr(zoru, PYRT_ID(_logger));
    Ref msg = pyrt::str("Simulator process data selection variable set to invalid value: %s");
    pyrt::call_method(logger, PYRT_ID(warning), msg, value);
    return;
  }
  pyrt::call_method(zoru, PYRT_ID(selectProcessData));
}

Ref core_write(Args& a) {
  PyObject *self = a[0], *index = a[1], *subIdx = a[2], *data = a[3], *check = a[4], *valueCheck = a[5];
  const double t0 = now();
  Ref zoru = pyrt::getattr(self, PYRT_ID(zoru));
  Description d = describe(zoru, index, subIdx);
  const std::int64_t sub = as_int(subIdx);
  if (sub > 0 && (!pyrt::truthy(item_or_none(d.var, PYRT_ID(subIdxSupport))) || !pyrt::truthy(d.subOk)))
    iol_error(zoru, "Subindex not available");
  Ref rw = item_or_none(d.var, PYRT_ID(rw));
  if (pyrt::truthy(check)) {
    if (is_text(rw, "ro")) iol_error(zoru, "Access denied");
    // a read-only item of a read-write record cannot be written on its own
    if (sub > 0 && is_text(rw, "rw") && is_text(item_right(d.item), "ro")) iol_error(zoru, "Access denied");
  }

  Ref stored = pyrt::none();  // None empties the whole parameter, whatever the sub-index
  Bytes received;
  if (data != Py_None) {
    received = bytes_of(data);
    const std::int64_t varBits = as_int(item(d.var, PYRT_ID(bitLen)));
    const std::int64_t varBytes = ceil8(varBits);
    Ref type = item(d.var, PYRT_ID(type));
    Bytes value = received;
    pad_string(value, varBytes, type);

    // A whole read-write record is written item by item: read-only items, items without a right
    // and unassigned bits keep their stored values.
    std::vector<std::pair<Ref, Ref>> items;
    if (sub == 0 && is_text(type, "RecordT") && is_text(rw, "rw")) items = writable_items(d.var);
    const bool itemwise = !items.empty();

    std::int64_t expectedBits = varBits;
    std::vector<Merge> merges;
    Ref itemName = pyrt::none();  // of a record sub-index write, for the value check
    Bytes merged;
    if (sub > 0 || itemwise) {
      merged = merge_base(self, index, varBytes);
      if (!itemwise) items.emplace_back(Ref::borrow(subIdx), d.item);
      for (auto& [s, desc] : items) {
        Geometry g;
        if (is_text(type, "ArrayT")) {
          g = array_geometry(zoru, d.var, as_int(s));
        } else if (is_text(type, "RecordT")) {
          Ref name = pyrt::call_method(zoru, PYRT_ID(_getRecSubName), d.var, s);
          if (itemwise) {
            Ref record = item(d.var, PYRT_ID(record));
            g = record_geometry(pyrt::getitem(record, name));
          } else {
            if (desc.get() == Py_None) iol_error(zoru, "Subindex not available");
            g = record_geometry(desc);
            itemName = name;
          }
        } else {
          iol_error(zoru, "Subindex not available");
        }
        pad_string(value, ceil8(g.it.bits), g.type);
        if (!itemwise) expectedBits = g.it.bits;
        merges.push_back({g.it});
      }
    }

    // Values of the wrong length end here, before any merge could make something of them.
    const auto have = static_cast<std::int64_t>(value.size());
    const std::int64_t expected = ceil8(expectedBits);
    if (have < expected) iol_error(zoru, "Parameter length underrun");
    if (have > expected) iol_error(zoru, "Parameter length overrun");

    try {
      for (const Merge& m : merges) {
        if (itemwise)
          sb::merge_from(merged, varBits, m.it, value);
        else
          sb::merge_value(merged, varBits, m.it, value);
      }
    } catch (const sb::RangeError&) {
      too_short(index, subIdx);
    }

    if (pyrt::truthy(valueCheck)) {
      Ref bits = bit_array(to_bytes(received));
      Ref decoded = pyrt::call_method(zoru, PYRT_ID(_parseZoruData), bits, d.var, Py_None, subIdx, itemName,
                                      Py_False, Py_False);
      Ref kw = pyrt::tuple(PYRT_ID(allowUndefinedValues));
      Ref writer = pyrt::getattr(zoru, PYRT_ID(_getWriteData));
      pyrt::call_kw(writer, {index, subIdx, decoded.get(), Py_False}, kw.get());
    }
    stored = to_bytes(merges.empty() ? value : merged);
  }

  // Held back during a block download; system and data storage commands never are.
  Ref state = pyrt::getattr(self, PYRT_ID(_blockparamState));
  const bool command = equals_int(index, 2) || equals_int(index, 3);
  Ref target = pyrt::getattr(self, !command && equals_int(state, 2) ? PYRT_ID(_blockWriteData) : PYRT_ID(data));
  pyrt::setitem(target, index, stored);

  if (data != Py_None) {
    if (equals_int(index, 2)) {
      if (PyBytes_GET_SIZE(stored.get()) < 1) iol_error(zoru, "Parameter length underrun");
      Ref cmd = pyrt::integer(static_cast<unsigned char>(PyBytes_AS_STRING(stored.get())[0]));
      pyrt::call_method(self, PYRT_ID(_execSysCmd), cmd);
    }
    select_process_data(zoru, index, subIdx, sub, stored);
    if (equals_int(index, 3) && sub == 1 && pyrt::truthy(pyrt::getattr(zoru, PYRT_ID(_dsIndexes)))) {
      if (received.empty()) iol_error(zoru, "Parameter length underrun");
      Ref cmd = pyrt::integer(received[0]);
      pyrt::call_method(self, PYRT_ID(_execDsCmd), cmd);
    }
  }
  record_duration(self, PYRT_ID(receiveDuration), t0);
  return pyrt::integer(0);
}

KESTRINE_BODIES = {
    {"SimCore.read", core_read},
    {"SimCore.write", core_write},
};

}  // namespace
}  // namespace kestrine::simdev
