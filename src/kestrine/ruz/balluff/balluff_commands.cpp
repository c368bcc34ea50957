// The Balluff command sets: names, login and logout, reboot, log, LED status through the master's
// web server, and (version 2) the master's clock through a RUZ telegram. They keep no state and
// log nothing; user names and passwords are only those the caller passes, used once and dropped.
#include <cstdio>
#include <string_view>

#include "kestrine/ruz/balluff/balluff_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace balluff;

// Each command body takes the driver object from its command set's _master attribute and reaches
// the device through that driver's own methods. Forms go out through _postHtml, or through
// _postHtmlRaw where the response status matters; JSON pages come in through _getJson, and the
// clock is asked for through the base driver's _processRUZ. What comes back is searched for
// markers, checked by status, or translated through the constant tables. Refusals recognised here
// go to raise_driver, while errors of the Python calls pass through as pyrt::Error.
Ref master_of(PyObject* self) { return pyrt::getattr(self, PYRT_ID(_master)); }

// The result is the reply body split into lines, which login searches and the other callers drop.
Ref post(PyObject* master, const char* path, PyObject* data) {
  Ref p = pyrt::str(path);
  return pyrt::call_method(master, PYRT_ID(_postHtml), p, data);
}

// The driver urlencodes only a dict and sends a str as it stands, so the text must already be in
// form syntax, such as "Logout=Logout".
Ref post_text(PyObject* master, const char* path, const char* text) {
  Ref body = pyrt::str(text);
  return post(master, path, body);
}

// --- names, login, logout, reboot -----------------------------------------------------------------

Ref config_names(Args& a) {
  Ref master = master_of(a.self());
  struct Pair {
    const char* key;
    const char* field;
    PyObject* given;
  };
  const Pair pairs[] = {
      {"Name", "ModuleDesc", a[1]},
      {"Location", "ModuleLoca", a[2]},
      {"Contact", "ModuleCont", a[3]},
  };
  Ref form = pyrt::dict();
  for (const Pair& p : pairs) pyrt::setitem(form, p.field, p.given);

  // The cache may be None or empty, in which case the pages are read now. This happens before the
  // post, so a failure here changes nothing on the master.
  Ref info = pyrt::getattr(master, PYRT_ID(_masterInfo));
  if (!pyrt::truthy(info)) info = pyrt::call_method(master, PYRT_ID(getMasterInfo));
  for (const Pair& p : pairs) {
    // The form carries all three fields, so a name left as None is filled with the known one;
    // urlencode would otherwise send the word "None". With only a[1] given as "M1", ModuleDesc is
    // "M1" and the other two repeat the master's "Location" and "Contact".
    if (p.given != Py_None) continue;
    Ref key = pyrt::str(p.key);
    pyrt::setitem(form, p.field, pyrt::getitem(info, key));
  }
  post(master, "/config.htm", form);
  return {};
}

// The outcome is read from the script in the reply page in two steps: the code inside the switch
// near chkDialog(), then the message of the case with that code. Any message but the success text
// becomes the error, and a marker that cannot be found raises from find.
Ref login(Args& a) {
  Ref master = master_of(a.self());
  Ref form = pyrt::dict();
  pyrt::setitem(form, "Password", a[1]);
  Ref lines = post(master, "/user.htm", form);
  // Releases the form with the password before the reply is parsed, since the parsing can raise.
  form = Ref();

  Ref code = find(master, lines, "chkDialog()", 1, "switch (\"", "\")");
  Ref result;
  Py_ssize_t n = PyObject_Length(code);
  if (n < 0) throw pyrt::Error();
  // Only a one-character code is looked up. An empty one, or a longer one such as "12", ends as
  // "Login failed: unknown result".
  if (n != 1) {
    result = pyrt::str("unknown result");
  } else {
    // Code 3 gives the marker case "3", with the quotes as the script writes them.
    Ref ident = pyrt::check(PyUnicode_FromFormat("case \"%S\"", code.get()));
    result = find(master, lines, ident.get(), 3, " = \"", "\"");
  }
  Ref ok = pyrt::str("Successfully logged in.");
  if (pyrt::equal(result, ok)) return {};
  Ref text = pyrt::check(PyUnicode_FromFormat("Login failed: %S", result.get()));
  raise_driver(text);
}

Ref logout(Args& a) {
  Ref master = master_of(a.self());
  post_text(master, "/user.htm", "Logout=Logout");
  return {};
}

Ref reboot(Args& a) {
  Ref master = master_of(a.self());
  Ref path = pyrt::str("/reset");
  Ref body = pyrt::str("cnf=true");
  Ref auth = pyrt::tuple(a[1], a[2]);
  // The raw post is used because it takes the credentials and returns the response itself, whose
  // status is needed below; _postHtml would return only the lines of the body.
  Ref response = pyrt::call_method(master, PYRT_ID(_postHtmlRaw), path, body, auth);
  auth = Ref();
  Ref status = pyrt::getattr(response, PYRT_ID(status));
  Ref ok = pyrt::integer(200);
  // Only 200 counts as success. A status of 401 with the reason Unauthorized raises "Reboot
  // failed: Unauthorized (401)".
  if (pyrt::equal(status, ok)) return {};
  Ref reason = pyrt::getattr(response, PYRT_ID(reason));
  Ref text = pyrt::check(PyUnicode_FromFormat("Reboot failed: %S (%S)", reason.get(), status.get()));
  raise_driver(text);
}

// --- log ------------------------------------------------------------------------------------------

constexpr const char* kSeverities[] = {"Emergency", "Alert",  "Critical",      "Error",
                                       "Warning",   "Notice", "Informational", "Debug"};
// The position is the number used in the log, 0 for ECT up to 11 for WEB_IF, so inserting or
// reordering names would mislabel entries. The same holds for the severities.
constexpr const char* kOrigins[] = {"ECT", "EIP",  "ETH", "HTTP", "IOL_DEVICE", "IOL_MASTER",
                                    "LLDP", "PNS", "SNMP", "SYS", "UDP",        "WEB_IF"};

template <size_t N>
Ref name_list(const char* const (&names)[N]) {
  Ref l = pyrt::check(PyList_New(N));
  // PyList_SET_ITEM takes over the reference, hence the release().
  for (size_t i = 0; i < N; ++i) PyList_SET_ITEM(l.get(), i, pyrt::str(names[i]).release());
  return l;
}

// table[number] as a list lookup, except that a negative number is out of range too: it counts
// log entries, not positions from the end.
Ref table_entry(PyObject* table, PyObject* number) {
  if (PyLong_Check(number)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (v == -1 && PyErr_Occurred()) throw pyrt::Error();
    // Without this check -1 would read as "Debug". A number too large for long long passes on, and
    // the list lookup raises the IndexError itself.
    if (overflow < 0 || v < 0) pyrt::raise(PyExc_IndexError, "list index out of range");
  }
  return pyrt::getitem(table, number);
}

Ref get_log(Args& a) {
  Ref master = master_of(a.self());
  Ref path = pyrt::str("/log.jsn");
  Ref log = pyrt::call_method(master, PYRT_ID(_getJson), path);
  Py_ssize_t n = PyObject_Length(log);
  if (n < 0) throw pyrt::Error();
  if (n == 0) return pyrt::list();
  Ref zero = pyrt::integer(0);
  Ref first = pyrt::getitem(log, zero);
  // A text in place of the first entry means there are no entries to translate, so the answer is
  // an empty list, as for an empty reply.
  if (PyUnicode_Check(first.get())) return pyrt::list();

  Ref severities = name_list(kSeverities);
  Ref origins = name_list(kOrigins);
  Ref one = pyrt::integer(1);
  Ref three = pyrt::integer(3);
  Ref it = pyrt::check(PyObject_GetIter(log));
  while (Ref entry = Ref::steal(PyIter_Next(it))) {
    Ref sev = pyrt::getitem(entry, one);
    // Entries are rewritten in place, so the decoded reply itself is returned. Severity 3 and
    // origin 9 become "Error" and "SYS"; a number outside its table raises and no list is
    // returned.
    pyrt::setitem(entry, one, table_entry(severities, sev));
    Ref origin = pyrt::getitem(entry, three);
    pyrt::setitem(entry, three, table_entry(origins, origin));
  }
  // PyIter_Next returns null both at the end and on an error; only the pending error tells them
  // apart.
  if (PyErr_Occurred()) throw pyrt::Error();
  return log;
}

Ref clear_log(Args& a) {
  Ref master = master_of(a.self());
  post_text(master, "/intf.jsn", "command=ClearLog");
  return {};
}

// --- LED status -----------------------------------------------------------------------------------

struct Entry {
  std::string_view from;
  const char* to;
};

// The texts on the right are the keys of the tables below, so both must be spelled alike: "rdfl"
// becomes "red flashing", which kSupply turns into "Low".
constexpr Entry kLedClasses[] = {{"bkst", "off"},          {"gnst", "green"}, {"rdst", "red"},
                                 {"yest", "yellow"},       {"rdfl", "red flashing"},
                                 {"gnfl", "green flashing"}};
// A colour without an entry stays as it is, so a supply LED that is off reads "off" even when
// decoded.
constexpr Entry kSupply[] = {{"green", "OK"}, {"red", "Error"}, {"red flashing", "Low"}};
constexpr Entry kModule[] = {{"off", "No Error"}, {"red", "System Error"}, {"red flashing", "DCP signal service"}};
constexpr Entry kNet[] = {{"off", "No Error"},
                          {"red", "No link or slow speed"},
                          {"red flashing", "No data exchange or no config"}};
constexpr Entry kCq[] = {{"off", "0"},
                         {"green", "IO-Link"},
                         {"yellow", "1"},
                         {"red", "short circuit"},
                         {"red flashing", "wrong device or data management failed"},
                         {"green flashing", "n.C."}};
constexpr Entry kDio[] = {{"off", "0"}, {"yellow", "1"}, {"red", "> Imax"}, {"red flashing", "short circuit"}};

struct Table {
  std::string_view name;
  const Entry* entries;
  size_t n;
};

template <size_t N>
constexpr Table table(std::string_view name, const Entry (&e)[N]) {
  return {name, e, N};
}

// The names are the result keys of getStatus, not the field names of the page: "SF", not "MODST".
// "cq" and "dio" serve the per-port lists.
constexpr Table kTables[] = {table("US", kSupply),  table("UA", kSupply), table("US2", kSupply),
                             table("UA2", kSupply), table("SF", kModule), table("BF", kNet),
                             table("cq", kCq),      table("dio", kDio)};

// The mapped text of `value` in `entries`, or `value` itself when it is not a text of the table.
Ref lookup(PyObject* value, const Entry* entries, size_t n) {
  if (PyUnicode_Check(value)) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(value, &len);
    if (!s) {
      // a lone surrogate has no UTF-8 form and matches no entry
      if (!pyrt::clear_ordinary_error(PyExc_UnicodeError)) throw pyrt::Error();
    } else {
      std::string_view v(s, static_cast<size_t>(len));
      for (size_t i = 0; i < n; ++i)
        if (entries[i].from == v) return pyrt::str(entries[i].to);
    }
  }
  return Ref::borrow(value);
}

Ref colour(PyObject* value) { return lookup(value, kLedClasses, std::size(kLedClasses)); }

// With decode false, or a table name that is not listed, the colour name comes back unchanged.
Ref meaning(std::string_view table_name, PyObject* colour_name, bool decode) {
  if (decode)
    for (const Table& t : kTables)
      if (t.name == table_name) return lookup(colour_name, t.entries, t.n);
  return Ref::borrow(colour_name);
}

// "p%02dLed" filled with the LED's number.
Ref led_name(Py_ssize_t n) {
  // Two digits are a minimum: 7 gives "p07Led" and 123 gives "p123Led". The buffer has room for
  // the longest Py_ssize_t.
  char buf[48];
  std::snprintf(buf, sizeof buf, "p%02zdLed", n);
  return pyrt::str(buf);
}

Ref led(PyObject* data, PyObject* key) { return pyrt::getitem(data, key); }

Ref get_status(Args& a) {
  Ref master = master_of(a.self());
  bool decode = pyrt::truthy(a[1]);
  Ref path = pyrt::str("/index.jsn");
  Ref doc = pyrt::call_method(master, PYRT_ID(_getJson), path);
  Ref zero = pyrt::integer(0);
  Ref data = pyrt::getitem(doc, zero);

  Ref num = pyrt::getattr(master, PYRT_ID(numPorts));
  Ref idx = pyrt::check(PyNumber_Index(num));
  Py_ssize_t ports = PyLong_AsSsize_t(idx);
  if (ports == -1 && PyErr_Occurred()) throw pyrt::Error();

  // Filled port by port, so a status file without a port's LEDs fails before a huge port count
  // costs anything.
  Ref cq = pyrt::list();
  Ref dio = pyrt::list();
  Ref result = pyrt::dict();
  // The dict holds the same list objects that the loop appends to, so they can be stored while
  // still empty.
  pyrt::setitem(result, "C/Q", cq);
  pyrt::setitem(result, "DIO", dio);
  for (Py_ssize_t p = 0; p < ports; ++p) {
    // Each port has two consecutive LEDs, the even one for C/Q and the odd one for DIO: port index
    // 3 reads "p06Led" and "p07Led". List positions are therefore port indexes from 0.
    Ref pin4 = led_name(2 * p);
    Ref pin2 = led_name(2 * p + 1);
    Ref v4 = led(data, pin4);
    Ref v2 = led(data, pin2);
    Ref c4 = colour(v4);
    Ref c2 = colour(v2);
    pyrt::append(cq, meaning("cq", c4, decode));
    pyrt::append(dio, meaning("dio", c2, decode));
  }
  struct Field {
    const char* field;
    const char* key;
  };
  // The left name is looked up in the page, the right one is both the result key and the table
  // name. A field absent from the page raises, so no partial status is returned.
  constexpr Field fields[] = {{"US", "US"},   {"UA", "UA"},   {"MODST", "SF"},
                              {"NETST", "BF"}, {"US2", "US2"}, {"UA2", "UA2"}};
  for (const Field& f : fields) {
    Ref name = pyrt::str(f.field);
    Ref v = led(data, name);
    Ref c = colour(v);
    pyrt::setitem(result, f.key, meaning(f.key, c, decode));
  }
  return result;
}

// --- clock ----------------------------------------------------------------------------------------

Ref get_rtc(Args& a) {
  Ref master = master_of(a.self());
  PyObject* format = a[1];
  Ref base = pyrt::getattr(master, PYRT_ID(baseDrv));
  Ref address = pyrt::getattr(master, PYRT_ID(address));
  Ref minus_one = pyrt::integer(-1);
  Ref stat = pyrt::call_method(master, PYRT_ID(_getStat), minus_one);
  Ref telegram = pyrt::str("050002B600");
  Ref kw = pyrt::tuple(PYRT_ID(raiseErr));
  // The names in kw belong to the last values, so Py_False is passed as raiseErr and the first
  // three are positional.
  Ref res = call_method_kw(base, PYRT_ID(_processRUZ), {address.get(), telegram.get(), stat.get(), Py_False}, kw);
  Ref payload = pyrt::check(PySequence_GetItem(res, 0));
  if (payload.get() == Py_None) {
    // another code (a refusal of the master) carries no clock
    Ref text = pyrt::str("Unexpected response");
    raise_driver(text);
  }
  Ref int_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
  Ref from_bytes = pyrt::getattr(int_type, PYRT_ID(from_bytes));
  Ref big = pyrt::str("big");
  // The payload is one unsigned big-endian number: the bytes 00 01 51 80 give 86400, which is
  // 1970-01-02 00:00:00.
  Ref count = pyrt::call(from_bytes, payload, big);

  // Seconds counted from 1970-01-01 00:00:00 as the master's wall clock, no time zone attached.
  Ref datetime_mod = global("datetime");
  Ref datetime = pyrt::getattr(datetime_mod, PYRT_ID(datetime));
  Ref timedelta = pyrt::getattr(datetime_mod, PYRT_ID(timedelta));
  Ref y = pyrt::integer(1970), one = pyrt::integer(1);
  Ref epoch = pyrt::call(datetime, y, one, one);
  Ref kws = pyrt::tuple(PYRT_ID(seconds));
  Ref delta = pyrt::call_kw(timedelta, {count.get()}, kws);
  Ref when = pyrt::check(PyNumber_Add(epoch, delta));
  // A format that is None or empty yields the datetime object, any other the formatted text.
  if (pyrt::truthy(format)) return pyrt::call_method(when, PYRT_ID(strftime), format);
  return when;
}

// The driver's choose_commands selects V1 below web version 2.0 and V2 from 2.0 on; of these
// bodies only getRTC is bound to V2.
KESTRINE_BODIES = {
    {"BalluffMasterDriver.BalluffMasterCommandsV1.configNames", config_names},
    {"BalluffMasterDriver.BalluffMasterCommandsV1.login", login},
    {"BalluffMasterDriver.BalluffMasterCommandsV1.logout", logout},
    {"BalluffMasterDriver.BalluffMasterCommandsV1.reboot", reboot},
    {"BalluffMasterDriver.BalluffMasterCommandsV1.getLog", get_log},
    {"BalluffMasterDriver.BalluffMasterCommandsV1.clearLog", clear_log},
    {"BalluffMasterDriver.BalluffMasterCommandsV1.getStatus", get_status},
    {"BalluffMasterDriver.BalluffMasterCommandsV2.getRTC", get_rtc},
};

}  // namespace
}  // namespace kestrine
