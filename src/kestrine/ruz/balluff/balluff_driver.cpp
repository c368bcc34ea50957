// The Balluff BNI master driver: a RUZ Ethernet master whose web server adds product, network and
// status information (three generations of pages), with the web access the command sets use.
// Web reads take no lock; they share the base driver's HTTP pool.
#include "kestrine/ruz/balluff/balluff_support.hpp"

#include "kestrine/framework/lifecycle.hpp"
#include "kestrine/http_body.hpp"
#include "kestrine/json_reply.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace balluff;

using support::get;

// super(<class that defined the running body>, self)
Ref super_of(Args& a) {
  return pyrt::call(reinterpret_cast<PyObject*>(&PySuper_Type), a.fn->owner, a.self());
}

// --- construction ---------------------------------------------------------------------------------

// Undo what the RUZ constructor made (connection, registration) after a later step failed. Errors
// of the undo are dropped: the caller re-raises the error that made it necessary. A close of the
// base driver on another thread comes before or after the whole undo, never inside it.
void undo_construction(PyObject* self, PyObject* address) {
  Ref base = get(self, PYRT_ID(baseDrv));
  lifecycle::Hold ordered(base);
  try {
    if (pyrt::truthy(pyrt::call_method(self, PYRT_ID(connected)))) {
      Ref kw = pyrt::tuple(PYRT_ID(force));
      call_method_kw(self, PYRT_ID(disconnect), {Py_None, Py_True}, kw);
    }
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;  // an interrupt, or the host's signal handler's
    PyErr_Clear();
  }
  try {
    Ref reg = registry();
    if (pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkMasterDriver), address))) {
      Ref drv = pyrt::call_method(reg, PYRT_ID(getMasterDriver), address);
      if (drv.get() == self) pyrt::call_method(reg, PYRT_ID(removeMasterDriver), address, Py_True);
    }
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;  // an interrupt, or the host's signal handler's
    PyErr_Clear();
  }
}

// webVersion from the "Web Version" entry, and the command set it selects.
void choose_commands(PyObject* self) {
  Ref info = get(self, PYRT_ID(_masterInfo));
  Ref key = pyrt::str("Web Version");
  const int has = info.get() == Py_None ? 0 : PySequence_Contains(info, key);
  if (has < 0) throw pyrt::Error();
  if (!has) {
    Ref address = get(self, PYRT_ID(address));
    Ref text = pyrt::check(PyUnicode_FromFormat(
        "Balluff master %S: no \"Web Version\" in its web pages (\"/log.htm\")", address.get()));
    raise_driver(text);
  }
  Ref text = pyrt::getitem(info, key);
  Ref head = pyrt::check(PySequence_GetSlice(text, 0, 3));
  Ref version = pyrt::check(PyNumber_Float(head));
  pyrt::setattr(self, PYRT_ID(webVersion), version);
  Ref two = pyrt::floating(2.0);
  int older = PyObject_RichCompareBool(version, two, Py_LT);
  if (older < 0) throw pyrt::Error();
  Ref cls = global("BalluffMasterDriver");
  Ref commands_cls =
      get(cls, older ? PYRT_ID(BalluffMasterCommandsV1) : PYRT_ID(BalluffMasterCommandsV2));
  Ref commands = pyrt::call(commands_cls, self);
  pyrt::setattr(self, PYRT_ID(commands), commands);
}

Ref init(Args& a) {
  PyObject* self = a.self();
  PyObject* base = a[1];
  PyObject* address = a[2];

  if (pyrt::truthy(address)) {
    Ref reg = registry();
    if (pyrt::truthy(pyrt::call_method(reg, PYRT_ID(checkActiveMasterDriver), address))) {
      Ref text = pyrt::check(PyUnicode_FromFormat("Master already active for %S", address));
      raise_driver(text);
    }
  }
  pyrt::call_method(base, PYRT_ID(initHttp));

  pyrt::setattr(self, PYRT_ID(_version), pyrt::str("1.0.0"));
  pyrt::setattr(self, PYRT_ID(_build), pyrt::str("0001"));
  pyrt::setattr(self, PYRT_ID(_datum), pyrt::str("2024/06/03"));
  for (PyObject* name : {PYRT_ID(_FwMode), PYRT_ID(_strEventFlag), PYRT_ID(_strEvent), PYRT_ID(_strStatus),
                         PYRT_ID(_strApplTag), PYRT_ID(_strVendorName)})
    pyrt::setattr(self, name, Py_None);

  Ref sup = super_of(a);
  pyrt::call_method(sup, PYRT_ID(__init__), base, address, a[3], a[4]);

  if (!pyrt::truthy(address)) return {};
  // The master is connected and registered by now: a master info without a usable web version
  // must not leave it behind, half made.
  try {
    choose_commands(self);
  } catch (pyrt::Error&) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
      undo_construction(self, address);
    } catch (std::exception&) {
      Py_XDECREF(t);
      Py_XDECREF(v);
      Py_XDECREF(tb);
      throw;
    }
    PyErr_Restore(t, v, tb);
    throw;
  }
  return {};
}

// --- web server information -----------------------------------------------------------------------

constexpr const char* kNames2013[] = {"Order Code",        "Module Description", "Module Location",
                                      "Firmware Revision", "Hardware Revision",  "Device name",
                                      "IP Address",        "Subnet Mask",        "Gateway Address",
                                      "MAC Address",       "Link Speed Port 1",  "Link Speed Port 2"};
constexpr const char* kNames2016[] = {"Order Code",        "Name",              "Location",
                                      "Contact",           "Firmware Revision", "Hardware Revision",
                                      "Station name",      "IP Address",        "Subnet Mask",
                                      "Gateway Address",   "MAC Address",       "Link Speed Port 1",
                                      "Link Speed Port 2"};

Ref get_html(PyObject* self, const char* path, const char* encoding = "UTF-8", const char* errors = "strict") {
  Ref p = pyrt::str(path);
  Ref enc = pyrt::str(encoding);
  Ref err = pyrt::str(errors);
  return pyrt::call_method(self, PYRT_ID(_getHtml), p, enc, err);
}

// The value of `name` in `lines`, or an empty Ref when it cannot be found (an ordinary error).
Ref find_or_none(PyObject* self, PyObject* lines, const char* name, long addLines, const char* prefix,
                 const char* suffix, long maxLines = 3) {
  try {
    return find(self, lines, name, addLines, prefix, suffix, maxLines);
  } catch (pyrt::Error&) {
    if (!pyrt::clear_ordinary_error()) throw;
    return {};
  }
}

void set_field_names(PyObject* self, bool gen2017) {
  struct Field {
    PyObject* name;
    const char* v2017;
    const char* older;
  };
  const Field fields[] = {
      {PYRT_ID(_strEventFlag), "eventFlag", "EventFlag"},
      {PYRT_ID(_strEvent), "event", "Event"},
      {PYRT_ID(_strStatus), "status", "Status"},
      {PYRT_ID(_strApplTag), "applicationSpecificTag", "ApplTag"},
      {PYRT_ID(_strVendorName), "vendorName", "VendorName"},
      {PYRT_ID(_strSysUptime), "System uptime", "System Uptime"},
  };
  for (const Field& f : fields) pyrt::setattr(self, f.name, pyrt::str(gen2017 ? f.v2017 : f.older));
}

long fw_mode(PyObject* self) {
  Ref mode = get(self, PYRT_ID(_FwMode));
  return static_cast<long>(pyrt::to_long(mode));
}

Ref scrape_web_server_info(PyObject* self) {
  Ref lines = get_html(self, "/", "ascii", "ignore");
  Ref product = find_or_none(self, lines, "var productName = ", 0, "\"", "\"");
  if (!product) product = pyrt::str("");

  Ref probe = find_or_none(self, lines, ">Order Code:<", 1, ">", "</td>");
  pyrt::setattr(self, PYRT_ID(_FwMode), pyrt::integer(probe ? 2016 : 2013));

  bool older = fw_mode(self) <= 2013;
  if (older) {
    lines = get_html(self, "/home.htm");
  } else if (!pyrt::truthy(product)) {
    Ref data = get_html(self, "/js/BniData.js");
    product = find(self, data, "Bni.tmpProductName = ", 0, "\"", "\"");
    pyrt::setattr(self, PYRT_ID(_FwMode), pyrt::integer(2017));
  }

  Ref result = pyrt::dict();
  pyrt::setitem(result, "Product Name", product);
  auto scrape = [&](const char* name) {
    Ref marker = pyrt::check(PyUnicode_FromFormat(">%s:<", name));
    Ref value = find(self, lines, marker.get(), 1, ">", "</td>");
    pyrt::setitem(result, std::string_view(name) == "Order Code" ? "Product Code" : name, value);
  };
  if (older)
    for (const char* name : kNames2013) scrape(name);
  else
    for (const char* name : kNames2016) scrape(name);
  pyrt::setitem(result, "PLC Connection", find(self, lines, "id=\"plcConnection\"", 0, ">", "</td>"));

  set_field_names(self, fw_mode(self) >= 2017);
  return result;
}

Ref web_server_info(Args& a) {
  // a page that fails makes no answer here: the refusal of a child must not be taken for one
  Ref base = get(a.self(), PYRT_ID(baseDrv));
  httpbody::refuse_inherited_pool(base);
  try {
    return scrape_web_server_info(a.self());
  } catch (pyrt::Error&) {
    if (!pyrt::clear_ordinary_error()) throw;
    return {};
  }
}

// "/log.htm": web version, uptime and free flash space; stops quietly at the first failure.
void read_log_page(PyObject* self, PyObject* info) {
  // one stray byte must not cost the whole page
  Ref lines = get_html(self, "/log.htm", "UTF-8", "replace");
  Ref version = find_or_none(self, lines, "Web Version", 1, ">", "</td>");
  if (!version) {
    try {
      Ref rev = find(self, lines, "function AddSvnRev()", 2, "rev.textContent = \"", "\"");
      Ref script = get_html(self, "/js/SvnRev.js");
      Ref svn = find(self, script, "SvnRevision=", 0, "\"", "\"");
      version = pyrt::check(PyNumber_Add(rev, svn));
    } catch (pyrt::Error&) {
      if (!pyrt::clear_ordinary_error()) throw;
    }
  }
  if (version) pyrt::setitem(info, "Web Version", version);

  Ref marker = get(self, PYRT_ID(_strSysUptime));
  Ref ms = find(self, lines, marker.get(), 1, "RunTimeManip(", ")", 4);
  Ref count = pyrt::check(PyNumber_Long(ms));
  Ref thousand = pyrt::floating(1000.0);
  pyrt::setitem(info, "System uptime secs", pyrt::check(PyNumber_TrueDivide(count, thousand)));

  pyrt::setitem(info, "Free flash space", find(self, lines, "Free flash space:", 1, "<td>", "</td>"));
}

// The information is built aside and stored whole: other threads read the cache (the command
// sets take "Name", "Location" and "Contact" from it) while the pages are read, and must never see
// the RUZ values alone or a dict that is still being filled.
Ref master_info(Args& a) {
  PyObject* self = a.self();
  Ref sup = super_of(a);
  Ref cached = get(self, PYRT_ID(_masterInfo));
  Ref ruz = pyrt::call_method(sup, PYRT_ID(getMasterInfo));
  // A master that gave no RUZ master information is not there, whatever its web server says: the
  // connection refuses it by this None.
  if (ruz.get() == Py_None) {
    pyrt::setattr(self, PYRT_ID(_masterInfo), Py_None);
    return {};
  }
  // the RUZ driver cached its part: the whole one stays until this one is complete
  if (get(self, PYRT_ID(_masterInfo)).get() == ruz.get()) pyrt::setattr(self, PYRT_ID(_masterInfo), cached);
  Ref info = pyrt::call_method(ruz, PYRT_ID(copy));
  Ref web = pyrt::call_method(self, PYRT_ID(getMasterWebServerInfo));
  if (web.get() != Py_None && pyrt::truthy(web)) pyrt::call_method(info, PYRT_ID(update), web);
  try {
    read_log_page(self, info);
  } catch (pyrt::Error&) {
    if (!pyrt::clear_ordinary_error()) throw;
  }
  pyrt::setattr(self, PYRT_ID(_masterInfo), info);
  return info;
}

// --- web access -----------------------------------------------------------------------------------

Ref page_url(PyObject* self, PyObject* path) {
  Ref address = get(self, PYRT_ID(address));
  return pyrt::check(PyNumber_Add(address, path));
}

Ref http_get(PyObject* self, PyObject* path) {
  Ref base = get(self, PYRT_ID(baseDrv));
  Ref where = page_url(self, path);
  return pyrt::call_method(base, PYRT_ID(getHttp), where);
}

Ref lines_of(PyObject* body, PyObject* encoding, PyObject* errors) {
  Ref text = pyrt::call_method(body, PYRT_ID(decode), encoding, errors);
  return pyrt::call_method(text, PYRT_ID(splitlines));
}

Ref get_html_body(Args& a) {
  Ref body = http_get(a.self(), a[1]);
  return lines_of(body, a[2], a[3]);
}

// The basic-authentication header for (user, password). The pair is used here and dropped: it is
// never logged, kept or put into an error.
Ref auth_headers(PyObject* auth) {
  Ref pair = pyrt::check(PySequence_Tuple(auth));
  if (PyTuple_GET_SIZE(pair.get()) != 2)
    pyrt::raise(PyExc_ValueError, "auth must be a (user, password) pair");
  PyObject* user = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* password = PyTuple_GET_ITEM(pair.get(), 1);
  if (!PyUnicode_Check(user) || !PyUnicode_Check(password))
    pyrt::raise(PyExc_TypeError, "user name and password must be str");
  Ref colon = pyrt::str(":");
  Ref head = pyrt::check(PyUnicode_Concat(user, colon));
  Ref text = pyrt::check(PyUnicode_Concat(head, password));
  Ref urllib3 = global("urllib3");
  Ref make = pyrt::getattr(urllib3, PYRT_ID(make_headers));
  Ref kw = pyrt::tuple(PYRT_ID(basic_auth));
  try {
    return pyrt::call_kw(make, {text.get()}, kw);
  } catch (pyrt::Error&) {
    // An encoding error would carry the credentials text in its arguments.
    if (!pyrt::clear_ordinary_error(PyExc_UnicodeError)) throw;
    pyrt::raise(PyExc_ValueError, "user name and password must be Latin-1 text");
  }
}

// Most a page of the web server may hold (its pages are a few kB).
constexpr std::size_t kMaxPage = 4 * 1024 * 1024;

Ref post_raw(Args& a) {
  PyObject* self = a.self();
  Ref data = Ref::borrow(a[2]);
  PyObject* auth = a[3];
  if (PyUnicode_Check(data.get())) data = pyrt::check(PyUnicode_AsUTF8String(data));
  Ref headers = auth != Py_None ? auth_headers(auth) : pyrt::dict();
  if (PyDict_Check(data.get())) data = pyrt::call(global("urlencode"), data);

  Ref base = get(self, PYRT_ID(baseDrv));
  Ref pool = get(base, PYRT_ID(_http));
  Ref head = pyrt::str("http://");
  Ref where = page_url(self, a[1]);
  Ref url = pyrt::check(PyNumber_Add(head, where));
  // No redirect is followed: the form may carry a password, and the header the credentials. The
  // answer is bounded in size and time as every page is.
  Ref timeout = get(base, PYRT_ID(_httpTimeout));
  double t = PyNumber_Check(timeout.get()) ? PyFloat_AsDouble(timeout.get()) : -1.0;
  if (t == -1.0 && PyErr_Occurred()) PyErr_Clear();
  try {
    return httpbody::request(pool, "POST", url, data, headers, kMaxPage, t > 0 ? t : 5.0, base);
  } catch (pyrt::Error&) {
    pyrt::unwrap_handler_error();  // the client wraps a signal handler's error: it goes on as itself
    throw;
  }
}

Ref post_html(Args& a) {
  Ref response = pyrt::call_method(a.self(), PYRT_ID(_postHtmlRaw), a[1], a[2], a[3]);
  Ref body = get(response, PYRT_ID(data));
  Ref enc = pyrt::str("UTF-8");
  Ref err = pyrt::str("strict");
  return lines_of(body, enc, err);
}

// The pending error becomes DriverException "Unexpected reply from <address>: ...", its cause.
[[noreturn]] void unexpected_page(PyObject* self) {
  Ref cause = support::take_exception();
  Ref address = get(self, PYRT_ID(address));
  replies::raise_unexpected(address, cause);
}

Ref get_json(Args& a) {
  Ref body = http_get(a.self(), a[1]);
  Ref enc = pyrt::str("UTF-8");
  Ref err = pyrt::str("strict");
  Ref text = pyrt::call_method(body, PYRT_ID(decode), enc, err);
  // A page nested deeper than any master's is refused before the decoder recurses into it: the
  // library's error, as for a page the decoder cannot go as deep as (a host's low recursion
  // limit), with the reason as its cause. Syntax errors pass as they are.
  if (replies::too_deep(text)) {
    try {
      replies::raise_too_deep();
    } catch (pyrt::Error&) {
      unexpected_page(a.self());
    }
  }
  Ref json = global("json");
  Ref loads = pyrt::getattr(json, PYRT_ID(loads));
  Ref ordered = global("OrderedDict");
  Ref kw = pyrt::tuple(PYRT_ID(object_pairs_hook));
  try {
    return pyrt::call_kw(loads, {text.get(), ordered.get()}, kw);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending(PyExc_RecursionError)) throw;
    unexpected_page(a.self());
  }
}

Ref find_line_data(Args& a) {
  Ref fn = util(PYRT_ID(find_line_data));
  Ref value = pyrt::call(fn, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (value.get() != Py_None) return value;
  Ref text = pyrt::check(PyUnicode_FromFormat("Identifier \"%S\" not found", a[1]));
  raise_driver(text);
}

KESTRINE_BODIES = {
    {"BalluffMasterDriver.__init__", init},
    {"BalluffMasterDriver.getDriverInfo", support::own_driver_info},
    {"BalluffMasterDriver.getMasterWebServerInfo", web_server_info},
    {"BalluffMasterDriver.getMasterInfo", master_info},
    {"BalluffMasterDriver._getHtml", get_html_body},
    {"BalluffMasterDriver._postHtmlRaw", post_raw},
    {"BalluffMasterDriver._postHtml", post_html},
    {"BalluffMasterDriver._getJson", get_json},
    {"BalluffMasterDriver._findLineData", find_line_data},
};

}  // namespace
}  // namespace kestrine
