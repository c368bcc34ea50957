// The master operation set of DavaVodoriDadizi: the abstract operations every master kind supplies,
// and the ones built on them here (port modes over a port selection, reading direct parameter
// page 1, the reconnect hook).
#include "kestrine/framework/master_support.hpp"

namespace kestrine {
namespace {

using pyrt::Args;
using pyrt::Ref;
using namespace mcore;

// Only a list or None selects the list form; one port, a tuple or an array give one mode.
Ref get_port_modes(Args& a) {
  PyObject* self = a.self();
  PyObject* ports = a[1];
  Ref checkports = pyrt::call_method(self, PYRT_ID(_parsePorts), ports);
  if (ports == Py_None || PyList_Check(ports)) {
    Ref modes = pyrt::list();
    Ref it = pyrt::check(PyObject_GetIter(checkports));
    while (PyObject* item = PyIter_Next(it)) {
      Ref p = Ref::steal(item);
      pyrt::append(modes, pyrt::call_method(self, PYRT_ID(getPortMode), p.get()));
    }
    if (PyErr_Occurred()) throw pyrt::Error();
    return modes;
  }
  Ref zero = pyrt::integer(0);
  Ref first = pyrt::getitem(checkports, zero);
  return pyrt::call_method(self, PYRT_ID(getPortMode), first.get());
}

// The same settings go to every selected port; only the last call of the series has lastPort True.
Ref set_port_modes(Args& a) {
  PyObject* self = a.self();
  PyObject* pinCQ = a[2];
  PyObject* pinDIO = a[3];
  PyObject* dsCfg = a[4];
  PyObject* iolVer = a[5];
  PyObject* inspLevel = a[6];
  PyObject* vid = a[7];
  PyObject* did = a[8];
  PyObject* inBytes = a[9];
  PyObject* outBytes = a[10];
  Ref parsed = pyrt::call_method(self, PYRT_ID(_parsePorts), a[1]);
  Ref checkports = pyrt::check(PySequence_List(parsed));
  Ref kwnames = pyrt::tuple(PYRT_ID(lastPort));
  const Py_ssize_t n = PyList_GET_SIZE(checkports.get());
  for (Py_ssize_t i = 0; i < n - 1; ++i) {
    Ref port = Ref::borrow(PyList_GET_ITEM(checkports.get(), i));
    Ref set = pyrt::getattr(self, PYRT_ID(setPortConfig));
    pyrt::call_kw(set, {port.get(), pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, Py_False},
                  kwnames);
  }
  if (n == 0) pyrt::raise(PyExc_IndexError, "list index out of range");
  Ref last = Ref::borrow(PyList_GET_ITEM(checkports.get(), n - 1));
  Ref set = pyrt::getattr(self, PYRT_ID(setPortConfig));
  pyrt::call_kw(set, {last.get(), pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, Py_True},
                kwnames);
  return {};
}

// Index 0, subindex 0: the whole page. A failed read means there is no device to talk to.
Ref read_page1(Args& a) {
  PyObject* self = a.self();
  PyObject* port = a[1];
  PyObject* zoru = a[2];
  Ref ret;
  try {
    Ref stat = pyrt::call_method(self, PYRT_ID(_getStat), port);
    Ref zero = pyrt::integer(0);
    ret = pyrt::call_method(self, PYRT_ID(read), port, zero.get(), zero.get(), stat.get(), zoru);
  } catch (pyrt::Error&) {
    if (!pyrt::ordinary_error_pending()) throw;
    Ref exc = fetch_exception();
    Ref what = describe(exc);
    Ref text = pyrt::check(PyUnicode_FromFormat("Device not found: %S", what.get()));
    raise_util_from(PYRT_ID(DriverException), text, exc);
  }
  Ref kestrine_cls = glob("Kestrine");
  return pyrt::call_method(kestrine_cls, PYRT_ID(parseDirectParameterPage), ret.get());
}

KESTRINE_BODIES = {
    {"DavaVodoriDadizi.hasConnectionError", abstract_body},
    {"DavaVodoriDadizi.getPortMode", abstract_body},
    {"DavaVodoriDadizi.getPortConfig", abstract_body},
    {"DavaVodoriDadizi.setPortConfig", abstract_body},
    {"DavaVodoriDadizi.getPortModes", get_port_modes},
    {"DavaVodoriDadizi.setPortModes", set_port_modes},
    {"DavaVodoriDadizi.getDeviceInfo", abstract_body},
    {"DavaVodoriDadizi.getDevices", abstract_body},
    {"DavaVodoriDadizi.connect", abstract_body},
    {"DavaVodoriDadizi.disconnect", abstract_body},
    {"DavaVodoriDadizi.reconnect", empty_body},
    {"DavaVodoriDadizi.readPage1", read_page1},
    {"DavaVodoriDadizi.read", abstract_body},
    {"DavaVodoriDadizi.write", abstract_body},
    {"DavaVodoriDadizi.readProcessData", abstract_body},
    {"DavaVodoriDadizi.writeProcessData", abstract_body},
    {"DavaVodoriDadizi.transferProcessData", abstract_body},
    {"DavaVodoriDadizi.getWriteProcessData", abstract_body},
};

}  // namespace
}  // namespace kestrine
