// Data storage of the simulated master: one record per port, moved between the master and the
// simulated device through the host device object's data storage service.
#include "kestrine/sim/master_common.hpp"

namespace kestrine::sim {
namespace {

// The configuration's integer value (enum members and plain numbers alike).
long long ds_value(pyrt::Borrowed cfg) { return as_ll(to_int(cfg)); }

// Takes the entry from the list that setNumPorts keeps one per port; a new port starts as
// DISABLED.
Ref ds_config(Args& a) {
  Ref port = to_int(a[1]);
  return item(pyrt::getattr(a.self(), PYRT_ID(_cfgDsMode)), port);
}

// Asks _getDsConfig through self, so an override in a subclass counts here too.
Ref ds_enabled(Args& a) {
  Ref cfg = pyrt::call_method(a.self(), PYRT_ID(_getDsConfig), a[1]);
  return pyrt::boolean(ds_value(cfg) > 0);
}

// Upload or download configured and nothing stored.
bool record_invalid(PyObject* self, pyrt::Borrowed cfg, pyrt::Borrowed port) {
  // The mask tests the two lowest bits: 1, 2 and 3 go on to the record, while 0 or 4 returns false
  // without looking at it.
  if ((ds_value(cfg) & 3) == 0) return false;
  return item(pyrt::getattr(self, PYRT_ID(_dataStorage)), port).get() == Py_None;
}

// _isDsInvalid(self, dsCfg, port)
Ref ds_invalid(Args& a) { return pyrt::boolean(record_invalid(a.self(), a[1], a[2])); }

// dataStorageCommand(self, port, cmd, zoru=None)
Ref ds_command(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* zoru = a[3];
  Ref cfg = pyrt::call_method(self, PYRT_ID(_getDsConfig), port);
  Ref sim = pyrt::call_method(pyrt::getattr(self, PYRT_ID(_simDevices)), PYRT_ID(get), port);
  // A device whose drivers are unset counts as absent: only CLEAR still has an effect, and no
  // event is raised.
  const bool has_sim = sim.get() != Py_None && !drivers_unset(sim);
  Ref cmd = Ref::borrow(a[2]);
  // This replaces whatever was asked, even CLEAR: with configuration 1 and no record, a DOWNLOAD
  // runs as an UPLOAD.
  if (record_invalid(self, cfg, port)) cmd = dd_member("DataStorageCmd", "UPLOAD");
  const bool ruz = pyrt::truthy(pyrt::call_method(self, PYRT_ID(_useRuzEvents)));
  const bool enabled = ds_value(cfg) > 0;
  Ref records = pyrt::getattr(self, PYRT_ID(_dataStorage));
  // Zero means no event; the branches only pick the number, and the trigger at the end sends it.
  long event = 0;

  if (compare(cmd, dd_member("DataStorageCmd", "CLEAR"), Py_EQ)) {
    pyrt::setitem(records, port, Py_None);
    if (ruz) event = 40;
  } else if (has_sim && compare(cmd, dd_member("DataStorageCmd", "UPLOAD"), Py_EQ)) {
    if (enabled) {
      Ref service = pyrt::getattr(sim, PYRT_ID(dataStorage));
      Ref c = pyrt::call_method(service, PYRT_ID(readDevice));
      // The order is fixed, because DOWNLOAD reads the fields by position: vendor ID 0, device ID
      // 1, checksum 2, index list 3, data 4, _ds0 5.
      Ref record = pyrt::tuple(pyrt::getattr(c, PYRT_ID(vendorId)), pyrt::getattr(c, PYRT_ID(deviceId)),
                               pyrt::getattr(c, PYRT_ID(checksum)), pyrt::getattr(c, PYRT_ID(indexList)),
                               pyrt::getattr(c, PYRT_ID(_data)), pyrt::getattr(c, PYRT_ID(_ds0)));
      pyrt::setitem(records, port, record);
      event = ruz ? 51 : 0xFF27;
    }
  } else if (has_sim && compare(cmd, dd_member("DataStorageCmd", "DOWNLOAD"), Py_EQ)) {
    if (enabled) {
      Ref service = pyrt::getattr(sim, PYRT_ID(dataStorage));
      Ref checksum = pyrt::getattr(service, PYRT_ID(checksum));
      Ref rec = item(records, port);
      // Still needed after the switch to UPLOAD above: a value such as 4 is enabled but passes the
      // mask, so the record can be None here.
      if (rec.get() != Py_None) {
        auto field = [&](long i) { return pyrt::check(PySequence_GetItem(rec, i)); };
        // Equal checksums mean the device is not written; only the event is raised.
        if (compare(field(2), checksum, Py_EQ)) {
          if (ruz) event = 40;
        } else {
          Ref host_master = pyrt::getattr(sim, PYRT_ID(master));
          Ref gen = pyrt::getattr(pyrt::getattr(host_master, PYRT_ID(dataStorage)), PYRT_ID(_genDs));
          // _genDs takes the fields in another order than the record holds them, hence the
          // shuffled positions.
          Ref contents = pyrt::call(gen, field(4), zoru, field(3), field(2), field(0), field(1), port, Py_None, field(5));
          pyrt::call_method(service, PYRT_ID(writeDevice), contents);
          if (ruz) event = 50;
        }
      }
    }
  }
  // Comes last, so an error while reading or writing the device leaves no event behind.
  if (has_sim && event) {
    Ref notification = kestrine_member("EventType", "NOTIFICATION");
    Ref single = kestrine_member("EventMode", "SINGLE_SHOT");
    pyrt::call_method(self, PYRT_ID(triggerEvent), port, small_int(event), notification, single);
  }
  return {};
}

// getDataStorage(self, port, zoru=None)
Ref ds_get(Args& a) {
  // An empty port answers with the same six positions, and the list and dict are new on each call,
  // so callers never share them.
  Ref rec = item(pyrt::getattr(a.self(), PYRT_ID(_dataStorage)), a[1]);
  if (rec.get() != Py_None) return rec;
  Ref zero = small_int(0);
  return pyrt::tuple(zero, zero, zero, pyrt::list(), pyrt::dict(), zero);
}

// setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, zoru=None)
Ref ds_set(Args& a) {
  // Only None counts as empty, so even a record of zeros stops the switch to UPLOAD.
  Ref record = pyrt::tuple(a[2], a[3], a[4], a[5], a[6], a[7]);
  pyrt::setitem(pyrt::getattr(a.self(), PYRT_ID(_dataStorage)), a[1], record);
  return {};
}

// dataStorageCommand calls record_invalid directly, so overriding _isDsInvalid does not change
// what a command does.
KESTRINE_BODIES = {
    {"SimMasterCore._getDsConfig", master_body<ds_config>},
    {"SimMasterCore._isDsEnabled", master_body<ds_enabled>},
    {"SimMasterCore._isDsInvalid", master_body<ds_invalid>},
    {"SimMasterCore.dataStorageCommand", master_body<ds_command>},
    {"SimMasterCore.getDataStorage", master_body<ds_get>},
    {"SimMasterCore.setDataStorage", master_body<ds_set>},
};

}  // namespace
}  // namespace kestrine::sim
