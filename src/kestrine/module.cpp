// Set-up of the driver module orvelle.base._Kestrine: its imports, its class statements in order,
// and the process-wide objects made at the end of the import.
#include "kestrine/classes.hpp"
#include "kestrine/framework/fork.hpp"
#include "kestrine/pool_queue.hpp"
#include "marrowby/hotpath.hpp"

namespace kestrine {
namespace {

// `import serial.tools.list_ports`, binding `serial`; a missing serial-port package only leaves
// `serial` unbound (the operations that need it then fail with NameError). Other errors count.
void import_serial(pyrt::Module& m) {
  // Any error already pending is set aside here, because the import below needs a clear error
  // indicator. The three pointers are owned references from now on, and null when nothing was
  // pending.
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    m.import_module("serial.tools.list_ports");
  } catch (pyrt::Error&) {
    // ImportError also covers its subclass ModuleNotFoundError, and an import that fails inside
    // the package itself.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
      // On this path the new error is the one that propagates, so the saved one is dropped instead
      // of restored. The X forms accept the nulls of an empty indicator.
      Py_XDECREF(t);
      Py_XDECREF(v);
      Py_XDECREF(tb);
      throw;
    }
    PyErr_Clear();
  }
  // Restoring takes over the three references, so they must not be released afterwards. With nulls
  // it simply leaves the indicator clear.
  PyErr_Restore(t, v, tb);
}

void exec_body(pyrt::Module& m) {
  // Set before anything else, since code outside this function reaches the module's globals
  // through this pointer.
  g_module = &m;

  PYRT_STATEMENT(); m.import_name("enum", "IntEnum");
  PYRT_STATEMENT(); m.import_name("enum", "Enum");
  PYRT_STATEMENT(); m.import_name("urllib.parse", "urlencode");
  PYRT_STATEMENT(); m.import_name("collections", "OrderedDict");
  PYRT_STATEMENT(); m.import_name("collections", "deque");
  PYRT_STATEMENT(); m.import_name("xml.etree", "ElementTree");
  PYRT_STATEMENT(); m.import_module("inspect");
  PYRT_STATEMENT(); m.import_module("array");
  PYRT_STATEMENT(); m.import_module("platform");
  PYRT_STATEMENT(); m.import_module("os");
  PYRT_STATEMENT(); m.import_module("io");
  PYRT_STATEMENT(); m.import_module("struct");
  PYRT_STATEMENT(); m.import_module("re");
  PYRT_STATEMENT(); m.import_module("json");
  PYRT_STATEMENT(); m.import_module("time");
  PYRT_STATEMENT(); m.import_module("datetime");
  PYRT_STATEMENT(); m.import_module("threading");
  PYRT_STATEMENT(); m.import_module("socket");
  PYRT_STATEMENT(); m.import_module("ipaddress");
  PYRT_STATEMENT(); m.import_module("zlib");
  PYRT_STATEMENT(); m.import_module("psutil");
  PYRT_STATEMENT(); m.import_module("shutil");
  PYRT_STATEMENT(); m.import_module("tempfile");
  PYRT_STATEMENT(); m.import_module("csv");
  // The pool queue looks up `queue` among this module's globals when it raises Empty or Full, so
  // this name must stay bound.
  PYRT_STATEMENT(); m.import_module("queue");
  PYRT_STATEMENT(); m.import_module("base64");
  PYRT_STATEMENT(); m.import_module("bitstring");
  PYRT_STATEMENT(); m.import_module("urllib3");
  PYRT_STATEMENT(); m.import_module("getmac");
  PYRT_STATEMENT(); import_serial(m);
  PYRT_STATEMENT(); m.import_name("orvelle.base", "Marrowby");
  // queue_class() returns null until this has run, hence its place ahead of the class statements.
  PYRT_STATEMENT(); poolqueue::add(m);
  // the recording path adds to Marrowby's own Stat objects without a call (marrowby/hotpath.hpp)
  {
    pyrt::Ref marrowby = m.global("Marrowby");
    pyrt::check(marrowby::hot::bind(marrowby));
  }

  // Each class is bound in the module before the next row is built, so the row order decides which
  // classes a later one can find there.
  for (const ClassRow* row : module_classes()) {
    PYRT_STATEMENT();
    pyrt::Ref cls = build_class(m, *row);
    m.add(row->name, cls);
  }
  PYRT_STATEMENT(); check_bodies_used();

  PYRT_STATEMENT();
  pyrt::Ref drivers = pyrt::list();
  // These names are read back from the module's globals, so the lookup has to follow the class
  // loop.
  for (const char* name : {"Sim", "RuzUsbSerial", "IfmUsbSerial", "RuzIp", "IfmIp"})
    pyrt::append(drivers, m.global(name));
  m.add("driverlist", drivers);

  PYRT_STATEMENT();
  pyrt::Ref statistics = pyrt::getattr(m.global("Marrowby"), "Statistics");
  pyrt::Ref stat = pyrt::call(statistics, drivers.get());
  pyrt::setattr(m.global("DoriDeruRivido"), "globalStat", stat);

  // Comes last, so a statement above that throws keeps it from running for a module whose import
  // failed.
  PYRT_STATEMENT(); fork::install();
}

pyrt::ModuleSpec g_spec{
    .short_name = "_Kestrine",
    .full_name = "orvelle.base._Kestrine",
    .doc = "Driver module of orvelle.base: base, master and device drivers for IO-Link masters "
           "(simulated, RUZ Ethernet and USB, Balluff, ifm Ethernet and USB).",
    .source_file = "orvelle/base/_Kestrine.cpp",
    .exec_body = exec_body,
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT};

}  // namespace
}  // namespace kestrine

// Python derives this symbol from the last part of the module's name, so the two must change
// together.
PyMODINIT_FUNC PyInit__Kestrine() { return pyrt::module_init(&kestrine::g_def, &kestrine::g_spec); }
