// The exception tree: DeruvozaException and its subclasses. Each class defines only its
// constructor; the message is the single argument of the interpreter's exception, and `code` is
// set only when the code handed to the base constructor is an int.
#include "marrowby/common.hpp"
#include "marrowby/steps.hpp"

namespace marrowby {
namespace {

using pyrt::Args;
using pyrt::Ref;

// DeruvozaException's own work: store an int code, then Exception.__init__(self, message).
void base_init(PyObject* self, PyObject* message, PyObject* code) {
  if (PyLong_Check(code)) pyrt::setattr(self, PYRT_ID(code), code);
  Ref args = pyrt::tuple(message);
  auto init = reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_init;
  pyrt::check(init(self, args, nullptr));
}

inline PyObject* minus_one() {
  static PyObject* const v = PyLong_FromLong(-1);  // a cached small int
  return v;
}

void init_message(PyObject* self, PyObject* message) { base_init(self, message, minus_one()); }

void init_text(PyObject* self, const char* text) {
  Ref m = pyrt::str(text);
  init_message(self, m);
}

// Constructors that take a message.
Ref Deruvoza_init(Args& a) {
  base_init(a.self(), a[1], a[2]);
  return {};
}

Ref Message_init(Args& a) {
  init_message(a.self(), a[1]);
  return {};
}

// Constructors with a fixed text.
template <const char* Text>
Ref Fixed_init(Args& a) {
  init_text(a.self(), Text);
  return {};
}

constexpr char kMasterNotConnected[] = "Master not connected.";
constexpr char kCommunicationFailed[] = "Communication failed.";
constexpr char kNotSupportedBySim[] = "Function not supported by simulation device.";
constexpr char kNotConnected[] = "not connected";
constexpr char kSimNotPluggedin[] = "Simulation device or master not plugged in";
constexpr char kNotSimulator[] = "not simulator";
constexpr char kNoIoLink[] = "IO-Link not active";
constexpr char kBlockNotAllowed[] = "Block parameter command not allowed";
constexpr char kBlockAlreadyActive[] = "Block parameter already active";
constexpr char kBlockWritingNotActive[] = "Block parameter writing not active";
constexpr char kBlockReadingNotActive[] = "Block parameter reading not active";

// "Master Error (<address>): <bytes as hex pairs joined by '.'>"
Ref MasterException_init(Args& a) {
  Ref head = pyrt::check(PyUnicode_FromFormat("Master Error (%S): ", a[1]));
  Ref dot = pyrt::str(".");
  Ref hex = pyrt::call_method(a[2], PYRT_ID(hex), dot.get());
  Ref msg = pyrt::check(PyUnicode_Concat(head, hex));
  init_message(a.self(), msg);
  return {};
}

Ref MasterMalfunctionException_init(Args& a) {
  PyObject* drv = a[1];
  // Each piece is read and converted to text in turn, so a failing one stops the rest.
  Ref name = pyrt::to_str(pyrt::call_method(drv, PYRT_ID(driverName)));
  Ref info = pyrt::getattr(drv, PYRT_ID(_masterInfo));
  // A master whose information was never read has no product name to show.
  Ref product = pyrt::none();
  if (info.get() != Py_None) {
    Ref key = pyrt::str("Product Name");
    product = pyrt::call_method(info, PYRT_ID(get), key.get());
  }
  product = pyrt::to_str(product);
  Ref address = pyrt::to_str(pyrt::getattr(drv, PYRT_ID(address)));
  Ref msg = pyrt::check(PyUnicode_FromFormat(
      "%U: master malfunction detected: \"%U\" (%U). Please restart the master.", name.get(),
      product.get(), address.get()));
  init_message(a.self(), msg);
  return {};
}

Ref InvalidZoruException_init(Args& a) {
  Ref msg = pyrt::check(PyUnicode_FromFormat("Not a valid ZORU: \"%S\"", a[1]));
  init_message(a.self(), msg);
  return {};
}

// IOLinkException(message, code): a code form (message is an int, list or tuple; code is the host
// device object) and a text form (code is an int, or the host object that knows the text).
Ref IOLinkException_init(Args& a) {
  PyObject* self = a.self();
  PyObject* message = a[1];
  PyObject* code = a[2];
  if (PyLong_Check(message) || PyList_Check(message) || PyTuple_Check(message)) {
    Ref err;
    if (PyLong_Check(message)) {
      err = Ref::borrow(message);
    } else {
      Ref hi = pyrt::check(PySequence_GetItem(message, 0));
      Ref k256 = pyrt::integer(256);
      Ref high = pyrt::check(PyNumber_Multiply(hi, k256));
      Ref lo = pyrt::check(PySequence_GetItem(message, 1));
      err = pyrt::check(PyNumber_Add(high, lo));
    }
    Ref text;
    if (pyrt::truthy(code)) {
      text = pyrt::call_method(code, PYRT_ID(_getErrorText), err.get());
    } else {
      Ref handler = g_module->global("ErrorHandler");
      text = pyrt::call_method(handler, PYRT_ID(getErrorMsg), err.get());
    }
    base_init(self, text, err);
    return {};
  }
  if (PyLong_Check(code)) {
    base_init(self, message, code);
    return {};
  }
  // No host object to ask: an error without a code of its own. A host object is asked whatever
  // its truth value.
  if (code == Py_None) {
    base_init(self, message, minus_one());
    return {};
  }
  // looked up before the call: never with its error pending
  Ref tree = g_module->global("DeruvozaException");
  PyObject* r = PyObject_CallMethodOneArg(code, PYRT_ID(_getError), message);
  Ref err;
  if (r) {
    err = Ref::steal(r);
  } else {
    // An exception of the tree means the host knows no code for this text.
    if (!pyrt::clear_ordinary_error(tree)) throw pyrt::Error();
    err = Ref::borrow(minus_one());
  }
  base_init(self, message, err);
  return {};
}

// How copy and pickle take an exception of the tree apart: rebuilt the way BaseException.__new__
// makes one (its class and its args), then its attributes (`code` among them, or its absence)
// from its __dict__. The constructor does not run again: most take something other than their
// message (nothing, an address and bytes, a master, a host object), and rerun on the message they
// would refuse it, build it anew or work out another code. Registered with copyreg rather than
// as a __reduce__ so that the classes keep defining their constructor alone; the pickle names
// copyreg.__newobj__ and the class only, so any interpreter with the module can load it.
Ref reduce_exception(Args& a) {
  PyObject* exc = a[0];
  Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  Ref copyreg = pyrt::import("copyreg");
  Ref newobj = pyrt::getattr(copyreg, PYRT_ID(__newobj__));
  Ref args = pyrt::getattr(exc, PYRT_ID(args));
  Ref head = pyrt::tuple(cls);
  Ref newargs = pyrt::check(PySequence_Concat(head, args));
  Ref state = pyrt::getattr(exc, PYRT_ID(__dict__));
  const Py_ssize_t n = PyObject_Length(state);
  if (n < 0) throw pyrt::Error();
  if (n == 0) return pyrt::tuple(newobj, newargs);
  return pyrt::tuple(newobj, newargs, state);
}

struct ClassDef {
  const char* name;
  const char* base;  // a module global, or nullptr for Exception
  const char* doc;
  const char* sig;
  pyrt::Body init;
};

const ClassDef kClasses[] = {
    {"DeruvozaException", nullptr, "Base class for Deruvoza exceptions",
     "__init__(self, message, code=-1)", Deruvoza_init},
    {"NonConformZoruException", "DeruvozaException", "Non conform ZORU exception",
     "__init__(self, message)", Message_init},
    {"ZoruCollectionException", "DeruvozaException", "ZoruCollection exception",
     "__init__(self, message)", Message_init},
    {"DriverException", "DeruvozaException", "Deruvoza driver exception", "__init__(self, message)",
     Message_init},
    {"MasterException", "DriverException", "Deruvoza master exception",
     "__init__(self, address, bytesdata)", MasterException_init},
    {"MasterNotConnectedException", "DriverException", "Not connected exception", "__init__(self)",
     Fixed_init<kMasterNotConnected>},
    {"NotSupportedError", "DriverException", "Not supported exception",
     "__init__(self, message='Not supported by this master')", Message_init},
    {"CommunicationFailedError", "DriverException", "Communication failed exception",
     "__init__(self)", Fixed_init<kCommunicationFailed>},
    {"MasterMalfunctionException", "DriverException", "Master malfunction exception",
     "__init__(self, masterDrv)", MasterMalfunctionException_init},
    {"IOLinkException", "DeruvozaException", "IO-Link exception", "__init__(self, message, code)",
     IOLinkException_init},
    {"InvalidZoruException", "DeruvozaException", "Invalid ZORU exception", "__init__(self, fn)",
     InvalidZoruException_init},
    {"NotSupportedBySimDeviceException", "DeruvozaException",
     "Function not supported by simulation device exception", "__init__(self)",
     Fixed_init<kNotSupportedBySim>},
    {"NotConnectedException", "DeruvozaException", "Not connected exception", "__init__(self)",
     Fixed_init<kNotConnected>},
    {"SimNotPluggedinException", "DeruvozaException",
     "Simulation device or master not plugged in exception", "__init__(self)",
     Fixed_init<kSimNotPluggedin>},
    {"NotSimulatorException", "DeruvozaException", "Not simulator exception", "__init__(self)",
     Fixed_init<kNotSimulator>},
    {"NoIoLinkException", "DeruvozaException", "IO-Link not active exception", "__init__(self)",
     Fixed_init<kNoIoLink>},
    {"IndexUnavailableException", "DeruvozaException", "Index unavailable exception.",
     "__init__(self, message)", Message_init},
    {"TTimeException", "DeruvozaException", "TTime exception.", "__init__(self, message)",
     Message_init},
    {"RecordFieldException", "DeruvozaException", "Record field exception.",
     "__init__(self, message)", Message_init},
    {"BlockParameterException", "DeruvozaException", "Block parameter exception",
     "__init__(self, message)", Message_init},
    {"BlockParameterNotAllowedException", "BlockParameterException",
     "Block parameter command not allowed exception", "__init__(self)",
     Fixed_init<kBlockNotAllowed>},
    {"BlockParameterAlreadyActiveException", "BlockParameterException",
     "Block parameter already active exception", "__init__(self)",
     Fixed_init<kBlockAlreadyActive>},
    {"BlockParameterWritingNotActiveException", "BlockParameterException",
     "Block parameter writing not active exception", "__init__(self)",
     Fixed_init<kBlockWritingNotActive>},
    {"BlockParameterReadingNotActiveException", "BlockParameterException",
     "Block parameter reading not active exception", "__init__(self)",
     Fixed_init<kBlockReadingNotActive>},
};

}  // namespace

void add_exceptions(pyrt::Module& m) {
  Ref copyreg = pyrt::import("copyreg");
  Ref reducer = pyrt::make_function("_reduce_exception(exc)", reduce_exception, m.dict(), nullptr, "",
                                    m.name(), nullptr);
  for (const ClassDef& c : kClasses) {
    Ref base = c.base ? m.global(c.base) : Ref::borrow(PyExc_Exception);
    Ref bases = pyrt::tuple(base);
    pyrt::ClassBuilder builder(m, c.name, bases, c.doc);
    builder.def(c.sig, c.init);
    Ref cls = builder.build_into_module();
    pyrt::call_method(copyreg, PYRT_ID(pickle), cls, reducer);
  }
}

}  // namespace marrowby
