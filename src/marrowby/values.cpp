// Value types of the host's public interface: device status, found-device record, event record,
// device variable / system command / access-lock accessors and the data storage snapshot.
#include "marrowby/common.hpp"
#include "marrowby/functions.hpp"
#include "marrowby/steps.hpp"

#include <initializer_list>

namespace marrowby {

using pyrt::Args;
using pyrt::Ref;

namespace {

Ref attr(pyrt::Borrowed o, pyrt::Borrowed name) { return pyrt::getattr(o, name); }

// {kind: {key: value, ...}} as JSON text.
Ref json_of(const char* kind, PyObject* inner) {
  Ref outer = pyrt::dict();
  pyrt::setitem(outer, kind, inner);
  return json_text(outer);
}

// `_getType()`: the class whose body defines it.
Ref get_bound_class(Args& a) { return Ref::borrow(a.fn->owner); }

// Looked up at each use, not kept from the build step: steps.hpp lists add_exceptions after
// add_value_classes, so in that order the class does not exist yet while the classes here are
// being built.
Ref deruvoza_exception() { return g_module->global("DeruvozaException"); }

// ---------------------------------------------------------------------------------------------
// DeviceStatus: a live view of the host device object's connection state.

Ref zoru_of(PyObject* self) { return attr(self, PYRT_ID(_zoru)); }
// The local reference keeps the host object alive for the whole call, even if the called method
// leads to _zoru being replaced on self.
Ref zoru_call(PyObject* self, PyObject* name) {
  Ref z = zoru_of(self);
  return pyrt::call_method(z, name);
}
// Asks through the connected property, not through _zoru directly, so a subclass that overrides
// connected also steers the guards of the other properties.
bool dev_connected(PyObject* self) {
  Ref c = attr(self, PYRT_ID(connected));
  return pyrt::truthy(c);
}
// Read through the instance, so a subclass or a single object can carry its own text in place of
// the class attribute set in add_device_status.
Ref not_conn_text(PyObject* self) { return attr(self, PYRT_ID(_notConnText)); }

// Keeps just the host object and caches no state. Each property below asks the host again, so two
// reads in a row can give different answers.
Ref DeviceStatus_init(Args& a) {
  pyrt::setattr(a[0], PYRT_ID(_zoru), a[1]);
  return {};
}

// The one property that works without a connection, since the others test it first. The host's
// value is passed on as it is, without conversion to bool.
Ref DeviceStatus_connected(Args& a) {
  Ref z = zoru_of(a[0]);
  return attr(z, PYRT_ID(connected));
}

// Three host checks in a fixed order, where the first truthy answer wins and is returned
// unconverted. If the first two give 0, the result is whatever the wrong-device check says, falsy
// or not. While disconnected the result is the _notConnText string, which is non-empty and
// therefore truthy, so a caller has to look at connected before testing this or the properties
// below for truth.
Ref DeviceStatus_lost(Args& a) {
  if (!dev_connected(a[0])) return not_conn_text(a[0]);
  Ref r = zoru_call(a[0], PYRT_ID(_checkLostDev));
  if (pyrt::truthy(r)) return r;
  r = zoru_call(a[0], PYRT_ID(_hasConnectionError));
  if (pyrt::truthy(r)) return r;
  return zoru_call(a[0], PYRT_ID(_checkInspectionLevelWrongDev));
}

// Compares with exactly 1 instead of testing for truth: an answer of 1 gives True, while 0 and
// also 2 give False.
Ref DeviceStatus_preoperate(Args& a) {
  if (!dev_connected(a[0])) return not_conn_text(a[0]);
  Ref r = zoru_call(a[0], PYRT_ID(_hasIolink));
  Ref one = pyrt::integer(1);
  return pyrt::boolean(pyrt::equal(r, one));
}

// A device that counts as lost is not reported as wrong as well. With the level check truthy, a
// falsy lost check gives True and a truthy one gives False. A falsy level check is returned as the
// host gave it, and the lost check is then not made.
Ref DeviceStatus_wrongDevice(Args& a) {
  if (!dev_connected(a[0])) return not_conn_text(a[0]);
  Ref r = zoru_call(a[0], PYRT_ID(_checkInspectionLevelWrongDev));
  if (!pyrt::truthy(r)) return r;
  Ref lost = zoru_call(a[0], PYRT_ID(_checkLostDev));
  return pyrt::boolean(!pyrt::truthy(lost));
}

// The host reports the opposite, an invalid flag, so the answer is negated: a status of 0 becomes
// True, any truthy status becomes False.
Ref DeviceStatus_pdValid(Args& a) {
  if (!dev_connected(a[0])) return not_conn_text(a[0]);
  Ref r = zoru_call(a[0], PYRT_ID(getStatusPdInvalid));
  return pyrt::boolean(!pyrt::truthy(r));
}

Ref DeviceStatus_connectionError(Args& a) {
  if (!dev_connected(a[0])) return not_conn_text(a[0]);
  return zoru_call(a[0], PYRT_ID(_hasConnectionError));
}

// Reads the public properties by name, so printing a status queries the host, and subclass
// overrides show up in the text. For a disconnected device connected is falsy and the other five
// entries all hold the "not connected" text.
Ref DeviceStatus_repr(Args& a) {
  Ref inner = pyrt::dict();
  for (const char* key : {"connected", "lost", "preoperate", "wrongDevice", "pdValid", "connectionError"}) {
    Ref v = pyrt::getattr(a[0], key);
    pyrt::setitem(inner, key, v);
  }
  return json_of("DeviceStatus", inner);
}

void add_device_status(pyrt::Module& m) {
  pyrt::ClassBuilder cb(m, "DeviceStatus", nullptr, "Device status.");
  cb.attr("_notConnText", pyrt::str("not connected"));
  cb.def("__init__(self, zoru)", DeviceStatus_init, "Constructor.\n\nArgs:\n    zoru: host device object.");
  // The argument after the getter is the setter, as the lock properties of AccessLocks show. With
  // nullptr there the property has no setter.
  cb.prop("connected", DeviceStatus_connected, nullptr, "Device connected.");
  cb.prop("lost", DeviceStatus_lost, nullptr,
          "Device or master connection lost, wrong device or wrong Data Storage.");
  cb.prop("preoperate", DeviceStatus_preoperate, nullptr, "Device in preoperate.");
  cb.prop("wrongDevice", DeviceStatus_wrongDevice, nullptr,
          "Wrong device by the inspection level (vendor ID or device ID differ).");
  cb.prop("pdValid", DeviceStatus_pdValid, nullptr, "Process data in valid.");
  cb.prop("connectionError", DeviceStatus_connectionError, nullptr, "Connection to the master failed.");
  cb.def("__repr__(self)", DeviceStatus_repr, "Returns the object data in JSON-format");
  cb.build_into_module();
}

// ---------------------------------------------------------------------------------------------
// ZodeDor: a device found on a master port.

Ref undef_if_none(Ref v) { return v.get() == Py_None ? pyrt::str("undefined") : v; }

Ref ZodeDor_init(Args& a) {
  // Must stay in the order of the constructor signature in add_zode_dor. a[0] is self, so names[i]
  // takes a[i + 1]: "_master" gets a[1] and "_deviceId", at index 7, gets a[8]. A new parameter
  // needs its name here at the same position and a higher loop bound.
  static const char* const names[] = {"_master", "_address", "_port", "_name",
                                      "_prodCode", "_devIdent", "_vendorId", "_deviceId"};
  for (size_t i = 0; i < 8; ++i) pyrt::setattr(a[0], names[i], a[i + 1]);
  return {};
}

Ref ZodeDor_address(Args& a) { return attr(a[0], PYRT_ID(_address)); }
Ref ZodeDor_portId(Args& a) { return attr(a[0], PYRT_ID(_port)); }
// Joins the two stored values into the pair that identifies the port across masters; portId gives
// the number alone.
Ref ZodeDor_port(Args& a) {
  Ref address = attr(a[0], PYRT_ID(_address));
  Ref port = attr(a[0], PYRT_ID(_port));
  return pyrt::tuple(address.get(), port.get());
}
// A missing master, or one that is falsy, gives the text "undefined" and no call is made.
// Otherwise the name is asked from the master at each read and not stored here.
Ref ZodeDor_driver(Args& a) {
  Ref master = attr(a[0], PYRT_ID(_master));
  if (!pyrt::truthy(master)) return pyrt::str("undefined");
  return pyrt::call_method(master, PYRT_ID(driverName));
}
// Only None is replaced by "undefined" here and in productCode; an empty string stays empty.
// deviceIdentifier works the other way round and turns any falsy value, an empty string included,
// into None.
Ref ZodeDor_name(Args& a) { return undef_if_none(attr(a[0], PYRT_ID(_name))); }
Ref ZodeDor_productCode(Args& a) { return undef_if_none(attr(a[0], PYRT_ID(_prodCode))); }
Ref ZodeDor_vendorId(Args& a) { return attr(a[0], PYRT_ID(_vendorId)); }
Ref ZodeDor_deviceId(Args& a) { return attr(a[0], PYRT_ID(_deviceId)); }
Ref ZodeDor_deviceIdentifier(Args& a) {
  Ref ident = attr(a[0], PYRT_ID(_devIdent));
  if (!pyrt::truthy(ident)) return pyrt::none();
  return ident;
}

// Both IDs default to None in the constructor, so a record can be made before they are known and
// completed with this call. They are set as a pair, without any check.
Ref ZodeDor_setId(Args& a) {
  pyrt::setattr(a[0], PYRT_ID(_vendorId), a[1]);
  pyrt::setattr(a[0], PYRT_ID(_deviceId), a[2]);
  return {};
}

// Goes through the properties, so the "undefined" replacements appear in the text and the driver
// name is asked from the master. The "master" entry is a small dict of name and product code, not
// the stored master object; the master's address shows up as the first half of "port".
Ref ZodeDor_repr(Args& a) {
  PyObject* self = a[0];
  Ref inner = pyrt::dict();
  for (const char* key : {"vendorId", "deviceId", "driver"}) pyrt::setitem(inner, key, pyrt::getattr(self, key));
  Ref master = pyrt::dict();
  pyrt::setitem(master, "name", pyrt::getattr(self, "name"));
  pyrt::setitem(master, "productCode", pyrt::getattr(self, "productCode"));
  pyrt::setitem(inner, "master", master);
  pyrt::setitem(inner, "port", pyrt::getattr(self, "port"));
  pyrt::setitem(inner, "deviceIdentifier", pyrt::getattr(self, "deviceIdentifier"));
  return json_of("ZodeDorice", inner);
}

void add_zode_dor(pyrt::Module& m) {
  pyrt::ClassBuilder cb(m, "ZodeDor", nullptr, "Device found on a master port.");
  cb.def("__init__(self, master, address, port, name, prodCode, devIdent=None, vendorId=None, deviceId=None)",
         ZodeDor_init, "Constructor.");
  cb.prop("address", ZodeDor_address, nullptr, "Master address.");
  cb.prop("portId", ZodeDor_portId, nullptr, "Port number.");
  cb.prop("port", ZodeDor_port, nullptr, "Port as (master address, port number).");
  cb.prop("driver", ZodeDor_driver, nullptr, "Driver name of the master, or 'undefined'.");
  cb.prop("name", ZodeDor_name, nullptr, "Master name, or 'undefined'.");
  cb.prop("productCode", ZodeDor_productCode, nullptr, "Master product code, or 'undefined'.");
  cb.prop("vendorId", ZodeDor_vendorId, nullptr, "Vendor ID of the device.");
  cb.prop("deviceId", ZodeDor_deviceId, nullptr, "Device ID of the device.");
  cb.prop("deviceIdentifier", ZodeDor_deviceIdentifier, nullptr, "Device identification, or None.");
  cb.def("_setId(self, vendorId, deviceId)", ZodeDor_setId);
  cb.staticdef("_getType()", get_bound_class);
  cb.def("__repr__(self)", ZodeDor_repr, "Returns the object data in JSON-format");
  cb.build_into_module();
}

// ---------------------------------------------------------------------------------------------
// VidiDeduz: one IO-Link event.

Ref event_item(PyObject* self, long index) {
  // No length check is made when the event is stored, so a sequence that is too short fails here,
  // on the first read of a missing item, and not in the constructor.
  Ref event = attr(self, PYRT_ID(_event));
  Ref i = pyrt::integer(index);
  return pyrt::getitem(event, i);
}

Ref VidiDeduz_init(Args& a) {
  pyrt::setattr(a[0], PYRT_ID(_address), a[1]);
  pyrt::setattr(a[0], PYRT_ID(_port), a[2]);
  pyrt::setattr(a[0], PYRT_ID(_event), a[3]);
  pyrt::setattr(a[0], PYRT_ID(_description), a[4]);
  return {};
}

Ref VidiDeduz_address(Args& a) { return attr(a[0], PYRT_ID(_address)); }
Ref VidiDeduz_port(Args& a) { return attr(a[0], PYRT_ID(_port)); }
Ref VidiDeduz_description(Args& a) { return attr(a[0], PYRT_ID(_description)); }
// The positions from here to time follow the tuple order given in the constructor's doc text: name
// is 0, code is 1, and so on up to time at 6. A change in that order has to be made in these
// getters too.
Ref VidiDeduz_name(Args& a) { return event_item(a[0], 0); }
Ref VidiDeduz_code(Args& a) { return event_item(a[0], 1); }
Ref VidiDeduz_type(Args& a) { return event_item(a[0], 2); }
Ref VidiDeduz_mode(Args& a) { return event_item(a[0], 3); }
Ref VidiDeduz_source(Args& a) { return event_item(a[0], 4); }
Ref VidiDeduz_counter(Args& a) { return event_item(a[0], 5); }
Ref VidiDeduz_time(Args& a) { return event_item(a[0], 6); }

// Compares the named properties of self and other in order; the first false result ends it.
Ref compare_props(PyObject* self, PyObject* other, std::initializer_list<PyObject*> names, Ref r) {
  // r starts as the verdict of an earlier comparison, or empty when there is none. This is how
  // equalKind, __eq__ and equalExact build on each other.
  for (PyObject* name : names) {
    // Tested before the next pair is read, so a false verdict handed in by the caller returns at
    // once. If the kinds differ, __eq__ never reads address, port or counter.
    if (r && !pyrt::truthy(r)) return r;
    Ref mine = attr(self, name);
    Ref theirs = attr(other, name);
    // Keeps the object the comparison returned and does not reduce it to a bool. The last one is
    // handed back untested, so the caller may get something other than True or False if a property
    // type defines such an __eq__.
    r = pyrt::check(PyObject_RichCompare(mine, theirs, Py_EQ));
  }
  return r;
}

// The empty last argument means that no verdict exists yet, so the comparison of code always takes
// place. The other object needs these four properties; a missing one surfaces as an attribute
// error.
Ref VidiDeduz_equalKind(Args& a) {
  return compare_props(a[0], a[1], {PYRT_ID(code), PYRT_ID(source), PYRT_ID(type), PYRT_ID(mode)}, {});
}

// Calls equalKind as a method, so an override in a subclass also changes what == means. The time
// is compared neither here nor in equalExact: two events that differ only in time are equal in
// both senses.
Ref VidiDeduz_eq(Args& a) {
  Ref r = pyrt::call_method(a[0], PYRT_ID(equalKind), a[1]);
  return compare_props(a[0], a[1], {PYRT_ID(address), PYRT_ID(port), PYRT_ID(counter)}, r);
}

// The strictest of the three levels: it starts from the result of __eq__, which itself starts from
// equalKind, and adds the two texts.
Ref VidiDeduz_equalExact(Args& a) {
  Ref r = pyrt::call_method(a[0], PYRT_ID(__eq__), a[1]);
  return compare_props(a[0], a[1], {PYRT_ID(name), PYRT_ID(description)}, r);
}

Ref VidiDeduz_getitem(Args& a) {
  Ref six = pyrt::integer(6);
  // The comparison gives -1 when it fails. An index that cannot be ordered against 6, such as a
  // string or a slice, therefore ends as a TypeError here and does not reach the stored sequence.
  int above = PyObject_RichCompareBool(a[1], six, Py_GT);
  if (above < 0) throw pyrt::Error();
  if (above) {
    Ref msg = pyrt::str("Index out of range, only 0..6 allowed.");
    pyrt::raise_with(PyExc_IndexError, msg);
  }
  Ref event = attr(a[0], PYRT_ID(_event));
  return pyrt::getitem(event, a[1]);
}

// Yields items 0 to 5 of the stored sequence, each read when it is reached.
Ref VidiDeduz_iter(Args& a) {
  Ref event = attr(a[0], PYRT_ID(_event));
  // The bound method belongs to the sequence stored at this moment and keeps it alive. Assigning a
  // new _event later does not disturb an iteration already running.
  Ref getter = attr(event, PYRT_ID(__getitem__));
  Ref indexes = pyrt::check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "i", 6));
  return pyrt::call(reinterpret_cast<PyObject*>(&PyMap_Type), getter.get(), indexes.get());
}

// address, port and description come straight from the stored attributes, the rest through the
// properties, which index into the event. An event with a missing item therefore cannot be
// printed.
Ref VidiDeduz_repr(Args& a) {
  PyObject* self = a[0];
  Ref inner = pyrt::dict();
  pyrt::setitem(inner, "address", attr(self, PYRT_ID(_address)));
  pyrt::setitem(inner, "port", attr(self, PYRT_ID(_port)));
  pyrt::setitem(inner, "name", attr(self, PYRT_ID(name)));
  pyrt::setitem(inner, "description", attr(self, PYRT_ID(_description)));
  for (const char* key : {"code", "type", "mode", "source", "counter", "time"})
    pyrt::setitem(inner, key, pyrt::getattr(self, key));
  return json_of("Event", inner);
}

void add_event(pyrt::Module& m) {
  Ref bases = pyrt::tuple(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  pyrt::ClassBuilder cb(m, "VidiDeduz", bases, "IO-Link event.");
  cb.def("__init__(self, address, port, event, description)", VidiDeduz_init,
         "Constructor.\n\nArgs:\n    address: master address.\n    port: port number.\n"
         "    event: parsed event tuple (name, code, type, mode, source, counter, time).\n"
         "    description: event description.");
  cb.prop("address", VidiDeduz_address, nullptr, "Master address.");
  cb.prop("port", VidiDeduz_port, nullptr, "Port number.");
  cb.prop("description", VidiDeduz_description, nullptr, "Event description.");
  cb.prop("name", VidiDeduz_name, nullptr, "Event name.");
  cb.prop("code", VidiDeduz_code, nullptr, "Event code.");
  cb.prop("type", VidiDeduz_type, nullptr, "Event type: NOTIFICATION, WARNING, ERROR or None.");
  cb.prop("mode", VidiDeduz_mode, nullptr, "Event mode: SINGLE_SHOT, APPEARED or DISAPPEARED.");
  cb.prop("source", VidiDeduz_source, nullptr, "Event source: DEVICE or MASTER.");
  cb.prop("counter", VidiDeduz_counter, nullptr, "Running event number.");
  cb.prop("time", VidiDeduz_time, nullptr, "Local time of day of the event.");
  cb.def("equalKind(self, event)", VidiDeduz_equalKind,
         "Events of equal kind: code, source, type and mode are equal.");
  cb.def("__eq__(self, event)", VidiDeduz_eq,
         "Equal events: of equal kind, and address, port and counter are equal.");
  cb.def("equalExact(self, event)", VidiDeduz_equalExact,
         "Exactly equal events: equal, and name and description are equal.");
  cb.def("__getitem__(self, index)", VidiDeduz_getitem,
         "Item of the event tuple (deprecated: use the properties).");
  cb.def("__iter__(self)", VidiDeduz_iter);
  cb.staticdef("_getType()", get_bound_class);
  cb.def("__repr__(self)", VidiDeduz_repr, "Returns the object data in JSON-format");
  cb.build_into_module();
}

// ---------------------------------------------------------------------------------------------
// Accessors over the host device object.

// Read code point by code point: any name (lone surrogates included) is tested without failing.
bool has_affix(PyObject* name, std::string_view part, bool at_end) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  auto m = static_cast<Py_ssize_t>(part.size());
  // Keeps the start index below from going negative when the name is shorter than the part.
  if (n < m) return false;
  // For the name "__init__" (8 code points) and the part "__", the suffix test starts at 8 - 2 = 6
  // and the prefix test at 0.
  Py_ssize_t from = at_end ? n - m : 0;
  for (Py_ssize_t i = 0; i < m; ++i)
    if (PyUnicode_READ_CHAR(name, from + i) != static_cast<Py_UCS4>(part[i])) return false;
  return true;
}

// Names that ordinary lookup did not find and that must not become device access: the
// accessor's own slot (missing on an object made without its constructor, as copy and pickle
// do), the interpreter's special names, and the display probes of interactive shells.
bool never_forwarded(PyObject* name) {
  // Checked first because has_affix reads the object as a str without testing its type.
  if (!PyUnicode_Check(name)) return false;
  // The length test makes this an exact match: "_ioc" is held back, while a longer name such as
  // "_iocMode" is still forwarded.
  if (PyUnicode_GET_LENGTH(name) == 4 && has_affix(name, "_ioc", false)) return true;
  // Needs more than four characters, so that the opening and closing underscores are separate
  // ones. "__deepcopy__" is held back, "__x__" is the shortest kind of match, and "__x" goes to
  // the device.
  if (PyUnicode_GET_LENGTH(name) > 4 && has_affix(name, "__", false) && has_affix(name, "__", true))
    return true;
  return has_affix(name, "_repr_", false) || has_affix(name, "_ipython_", false);
}

// An AttributeError is what hasattr(), getattr() with a default, copy and pickle expect for a name
// that is absent. The %U in the format needs a str, which holds because never_forwarded says true
// for str names only.
[[noreturn]] void no_attribute(PyObject* self, PyObject* name) {
  PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", pyrt::type_name(self), name);
  throw pyrt::Error();
}

// The host object, read without going through __getattr__.
Ref ioc_of(PyObject* self) { return pyrt::check(PyObject_GenericGetAttr(self, PYRT_ID(_ioc))); }

// Shared by both accessors. Each defines its own __setattr__, which would turn an ordinary
// assignment into a device write or refuse it, so the generic setter is used to put the host
// object on the instance.
Ref Accessor_init(Args& a) {
  pyrt::check(PyObject_GenericSetAttr(a[0], PYRT_ID(_ioc), a[1]));
  return {};
}

// _ZoruVarAccess

Ref VarAccess_dir(Args& a) {
  // ioc_of avoids __getattr__: on an object made without its constructor, this ends in a plain
  // AttributeError and not in another attempt to read from the device.
  Ref ioc = ioc_of(a[0]);
  Ref meth = attr(ioc, PYRT_ID(getVariableNames));
  Ref kw = pyrt::tuple(PYRT_ID(sort), PYRT_ID(matlabNaming));
  // The names in kw belong to the last values of the argument list. Both values are covered here,
  // so the call is getVariableNames(sort=True, matlabNaming=True).
  return pyrt::call_kw(meth, {Py_True, Py_True}, kw);
}

// Python comes here only after ordinary lookup has failed, so the class's own methods never cause
// a read. Any other name that passes the filter does: even hasattr() on the accessor sends a read
// to the host.
Ref VarAccess_getattr(Args& a) {
  if (never_forwarded(a[1])) no_attribute(a[0], a[1]);
  Ref ioc = ioc_of(a[0]);
  return pyrt::call_method(ioc, PYRT_ID(read), a[1]);
}

// Unlike __getattr__, this is called for every assignment, whether the name exists or not. The
// host's write returns a code instead of raising: 0 means done, anything else is turned into an
// exception below.
Ref VarAccess_setattr(Args& a) {
  Ref ioc = ioc_of(a[0]);
  Ref r = pyrt::call_method(ioc, PYRT_ID(write), a[1], a[2]);
  Ref zero = pyrt::integer(0);
  if (pyrt::equal(r, zero)) return {};
  Ref text = pyrt::call_method(ioc, PYRT_ID(getError), r.get());
  Ref width4 = pyrt::str("4X");
  // Formats the code as upper-case hex. A code of 32785 becomes "8011", and the message reads
  // "Error 0x8011: " followed by the host's text for that code.
  Ref code = pyrt::check(PyObject_Format(r, width4));
  Ref msg = pyrt::check(PyUnicode_FromFormat("Error 0x%U: %S", code.get(), text.get()));
  pyrt::raise_with(deruvoza_exception(), msg);
}

constexpr const char kAccessorInitDoc[] =
    "Constructor.\n\nArgs:\n    deruvoza (Deruvoza): device object.";

void add_var_access(pyrt::Module& m) {
  Ref bases = pyrt::tuple(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  pyrt::ClassBuilder cb(m, "_ZoruVarAccess", bases, "Variable access helper class.");
  cb.def("__init__(self, deruvoza)", Accessor_init, kAccessorInitDoc);
  cb.def("__dir__(self)", VarAccess_dir);
  cb.def("__getattr__(self, name)", VarAccess_getattr, "Read variable.");
  cb.def("__setattr__(self, name, value)", VarAccess_setattr,
         "Write variable.\n\nRaises:\n    Exception: on error");
  cb.build_into_module();
}

// _ZoruSysAccess

Ref SysCommand_call(Args& a) {
  // The function object carries its own data: SysAccess_getattr stores the host object and the
  // command name on it, and a.fn is that same object. This is why the callable takes no parameters
  // and goes on working after the accessor is gone.
  PyObject* self = reinterpret_cast<PyObject*>(a.fn);
  Ref ioc = attr(self, PYRT_ID(_ioc));
  Ref name = attr(self, PYRT_ID(_command));
  return pyrt::call_method(ioc, PYRT_ID(sysCmd), name.get());
}

Ref SysAccess_dir(Args& a) {
  Ref ioc = ioc_of(a[0]);
  Ref meth = attr(ioc, PYRT_ID(getValueNames));
  Ref two = pyrt::integer(2);
  Ref kw = pyrt::tuple(PYRT_ID(sort));
  // Only the last value is named by kw, so this is getValueNames(2, sort=True).
  Ref names = pyrt::call_kw(meth, {two.get(), Py_True}, kw);
  Ref out = pyrt::list();
  Ref it = pyrt::check(PyObject_GetIter(names));
  // PyIter_Next returns a new reference, which is taken over at once so that it is released even
  // if the conversion throws. It gives null both at the end and on failure; only the error check
  // after the loop tells the two apart.
  while (PyObject* raw = PyIter_Next(it)) {
    Ref n = Ref::steal(raw);
    pyrt::append(out, convert_matlab_field_name(n, nullptr));
  }
  if (PyErr_Occurred()) throw pyrt::Error();
  return out;
}

Ref SysAccess_getattr(Args& a) {
  PyObject* name = a[1];
  // Without this test, probes by copy, pickle or an interactive shell would be looked up as system
  // commands.
  if (never_forwarded(name)) no_attribute(a[0], name);
  Ref ioc = ioc_of(a[0]);
  // A new callable per read: it sends the command under this name each time it is called.
  Ref fn = pyrt::make_function("sysCmd()", SysCommand_call, g_module->dict(), nullptr, "_ZoruSysAccess.",
                               g_module->name(), nullptr);
  pyrt::setattr(fn, PYRT_ID(_ioc), ioc);
  pyrt::setattr(fn, PYRT_ID(_command), name);
  Ref two = pyrt::integer(2);
  // Two lookups with the same first argument as in SysAccess_dir: the name gives the command's
  // value, then that value gives the text for the doc string. Both run at every attribute read, so
  // an error raised by either comes up here, before a callable is handed out.
  Ref val = pyrt::call_method(ioc, PYRT_ID(getValue), two.get(), name);
  Ref full = pyrt::call_method(ioc, PYRT_ID(getValue), two.get(), val.get());
  Ref upper_hex = pyrt::str("X");
  Ref hex = pyrt::check(PyObject_Format(val, upper_hex));  // a value that is no integer fails here
  Ref fmt = pyrt::str("%d");
  Ref one = pyrt::tuple(val.get());
  Ref decimal = pyrt::check(PyUnicode_Format(fmt, one));
  // For a value of 130 the doc string reads "System command 130 (0x82) : " followed by the text
  // from the second lookup. It serves help() only; the call itself sends the name and not this
  // number.
  Ref doc = pyrt::check(
      PyUnicode_FromFormat("System command %U (0x%U) : %S", decimal.get(), hex.get(), full.get()));
  pyrt::setattr(fn, PYRT_ID(__doc__), doc);
  return fn;
}

// Refuses all names without looking at the arguments. The constructor still works because it
// stores the host object with the generic setter.
Ref SysAccess_setattr(Args&) {
  Ref msg = pyrt::str("Set attribute for system command accessor not allowed.");
  pyrt::raise_with(deruvoza_exception(), msg);
}

void add_sys_access(pyrt::Module& m) {
  Ref bases = pyrt::tuple(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  pyrt::ClassBuilder cb(m, "_ZoruSysAccess", bases, "System command access helper class.");
  cb.def("__init__(self, deruvoza)", Accessor_init, kAccessorInitDoc);
  cb.def("__dir__(self)", SysAccess_dir);
  cb.def("__getattr__(self, name)", SysAccess_getattr,
         "System command: a callable without parameters that sends it.");
  cb.def("__setattr__(self, name, value)", SysAccess_setattr,
         "Not allowed.\n\nRaises:\n    DeruvozaException: always");
  cb.build_into_module();
}

// AccessLocks

Ref lock_read(PyObject* self, long sub) {
  // Shared by both lock getters, which differ only in the subindex: read(12, 3) for
  // parameterization and read(12, 4) for the user interface. Nothing is cached, so each property
  // read asks the device.
  Ref ioc = attr(self, PYRT_ID(_ioc));
  Ref index = pyrt::integer(12);
  Ref subidx = pyrt::integer(sub);
  return pyrt::call_method(ioc, PYRT_ID(read), index.get(), subidx.get());
}

void lock_write(PyObject* self, long sub, PyObject* value) {
  // Reduced to a bool before the host is touched, so a value whose truth test raises leaves the
  // device unchanged. Any object is accepted by its truth: 0 writes False, and a non-empty string
  // such as "no" writes True.
  bool flag = pyrt::truthy(value);
  Ref ioc = attr(self, PYRT_ID(_ioc));
  Ref index = pyrt::integer(12);
  Ref subidx = pyrt::integer(sub);
  pyrt::call_method(ioc, PYRT_ID(write), index.get(), subidx.get(), flag ? Py_True : Py_False);
}

// Plain attribute assignment is enough here, since this class defines no __setattr__ of its own,
// unlike the two accessors above.
Ref AccessLocks_init(Args& a) {
  pyrt::setattr(a[0], PYRT_ID(_ioc), a[1]);
  return {};
}
Ref AccessLocks_getParam(Args& a) { return lock_read(a[0], 3); }
Ref AccessLocks_setParam(Args& a) {
  lock_write(a[0], 3, a[1]);
  return {};
}
Ref AccessLocks_getUi(Args& a) { return lock_read(a[0], 4); }
Ref AccessLocks_setUi(Args& a) {
  lock_write(a[0], 4, a[1]);
  return {};
}

Ref AccessLocks_repr(Args& a) {
  Ref ioc = attr(a[0], PYRT_ID(_ioc));
  Ref index = pyrt::integer(12);
  Ref locks;
  Ref refusal = deruvoza_exception();  // looked up before the read: never with its error pending
  try {
    // Read by index alone, without a subindex, in contrast to the getters that pick out a single
    // lock.
    locks = pyrt::call_method(ioc, PYRT_ID(read), index.get());
  } catch (pyrt::Error&) {
    // A device that cannot be asked (not connected, say) prints the reason instead.
    if (!pyrt::ordinary_error_pending(refusal)) throw;
    PyObject *t, *v, *tb;
    // Takes the error out of the interpreter, which leaves none pending for the calls that follow,
    // and passes three references to this code. Normalizing makes sure the value is an exception
    // instance, so that its args can be read.
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
    Ref args = attr(value, PYRT_ID(args));
    // The first argument of the exception takes the place of the lock state. One raised with "not
    // connected" prints as an AccessLocks entry holding that text.
    locks = pyrt::check(PySequence_GetItem(args, 0));
  }
  return json_of("AccessLocks", locks);
}

void add_access_locks(pyrt::Module& m) {
  Ref bases = pyrt::tuple(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  pyrt::ClassBuilder cb(m, "AccessLocks", bases,
                        "Access locks class for device access locks: :attr:`orvelle.Deruvoza.accessLocks`.");
  cb.def("__init__(self, ioc)", AccessLocks_init,
         "Constructor.\n\nArgs:\n    ioc (Deruvoza): device object.");
  cb.prop("localParameterizationLock", AccessLocks_getParam, AccessLocks_setParam,
          "Local parameterization access lock.\n\n"
          "Returns:\n"
          "    bool: lock state, True: controls elements on the device are disabled (write protection),\n"
          "    False: unlocked");
  cb.prop("localUserInterfaceLock", AccessLocks_getUi, AccessLocks_setUi,
          "Local user interface access lock.\n\n"
          "Returns:\n"
          "    bool: lock state, True: controls and displays on the device are disabled,\n"
          "    False: unlocked");
  cb.def("__repr__(self)", AccessLocks_repr, "Returns the object data in JSON-format");
  cb.build_into_module();
}

// ---------------------------------------------------------------------------------------------
// DeviceContent: a Data Storage snapshot.

Ref DeviceContent_init(Args& a) {
  PyObject* self = a[0];
  pyrt::setattr(self, PYRT_ID(_masterInfo), a[1]);
  pyrt::setattr(self, PYRT_ID(_port), a[2]);
  // There is no property for the content: within this class it can be reached only as _data.
  pyrt::setattr(self, PYRT_ID(_data), a[3]);
  // Tests for None itself, so empty content still counts as a snapshot and gets a time stamp. Both
  // stamps are set to None here so that the date and time properties also work on an object
  // without data.
  if (a[3] == Py_None) {
    pyrt::setattr(self, PYRT_ID(_date), Py_None);
    pyrt::setattr(self, PYRT_ID(_time), Py_None);
    return {};
  }
  // One reading of the clock for both texts.
  Ref dt_class = attr(g_module->global("datetime"), PYRT_ID(datetime));
  // With two readings, a snapshot taken at midnight could join the old date to the new time, such
  // as the day that just ended with 00:00:00. now() without an argument gives local time.
  Ref now = pyrt::call_method(dt_class, PYRT_ID(now));
  Ref dfmt = pyrt::str("%Y-%m-%d");
  Ref tfmt = pyrt::str("%H:%M:%S");
  Ref date = pyrt::call_method(now, PYRT_ID(strftime), dfmt.get());
  Ref time = pyrt::call_method(now, PYRT_ID(strftime), tfmt.get());
  pyrt::setattr(self, PYRT_ID(_date), date);
  pyrt::setattr(self, PYRT_ID(_time), time);
  return {};
}

Ref DeviceContent_master(Args& a) { return attr(a[0], PYRT_ID(_masterInfo)); }
Ref DeviceContent_port(Args& a) { return attr(a[0], PYRT_ID(_port)); }
Ref DeviceContent_date(Args& a) { return attr(a[0], PYRT_ID(_date)); }
Ref DeviceContent_time(Args& a) { return attr(a[0], PYRT_ID(_time)); }

void add_device_content(pyrt::Module& m) {
  Ref bases = pyrt::tuple(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  pyrt::ClassBuilder cb(m, "DeviceContent", bases, "Data Storage content of a device.");
  cb.def("__init__(self, masterInfo=None, port=None, data=None)", DeviceContent_init,
         "Constructor.\n\nArgs:\n    masterInfo: master information.\n    port: port number.\n"
         "    data: Data Storage content.");
  cb.prop("master", DeviceContent_master, nullptr, "Master information.");
  cb.prop("port", DeviceContent_port, nullptr, "Port number.");
  cb.prop("date", DeviceContent_date, nullptr, "Date of the snapshot (YYYY-MM-DD), or None.");
  cb.prop("time", DeviceContent_time, nullptr, "Time of the snapshot (HH:MM:SS), or None.");
  cb.build_into_module();
}

}  // namespace

// Builds the classes in the order of this file. None of them is a base of another, so they do not
// depend on each other's position. What their methods look up in the module, such as datetime and
// DeruvozaException, has to exist only when those methods run.
void add_value_classes(pyrt::Module& m) {
  add_device_status(m);
  add_zode_dor(m);
  add_event(m);
  add_var_access(m);
  add_sys_access(m);
  add_access_locks(m);
  add_device_content(m);
}

}  // namespace marrowby
