// A small module built by the tests on the C API layer alone: it holds the layer's traps up to the
// light (bodies that misbehave, C++ exceptions, caches, GIL release, native classes).
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include "pyrt/parking.hpp"
#include "pyrt/pyrt.hpp"

// A temporary Ref must not give out its pointer; a named one may.
static_assert(!std::is_convertible_v<pyrt::Ref, PyObject*>);
static_assert(!std::is_convertible_v<pyrt::Ref&&, PyObject*>);
static_assert(std::is_convertible_v<pyrt::Ref&, PyObject*>);
static_assert(std::is_convertible_v<pyrt::Ref, pyrt::Borrowed>);

namespace {

using pyrt::Args;
using pyrt::Ref;

pyrt::Module* g_module = nullptr;

// An error left set with an empty result: the call must fail with it, not return None.
Ref leave_error_empty(Args&) {
  PyErr_SetString(PyExc_ValueError, "left set");
  return {};
}

Ref throw_std(Args& a) {
  std::string_view kind = pyrt::utf8(a[0]);
  if (kind == "invalid_argument") throw std::invalid_argument("bad argument");
  if (kind == "domain_error") throw std::domain_error("bad domain");
  if (kind == "length_error") throw std::length_error("too long");
  if (kind == "out_of_range") throw std::out_of_range("out of range");
  if (kind == "overflow_error") throw std::overflow_error("overflow");
  if (kind == "system_error") throw std::system_error(std::make_error_code(std::errc::permission_denied), "denied");
  if (kind == "runtime_error") throw std::runtime_error("other");
  if (kind == "int") throw 42;
  return {};
}

// fn() sorted as a catch site sorts it: "step" for a failure of class cls that no signal handler
// raised (cleared), otherwise the error goes on as itself.
Ref classify(Args& a) {
  Ref r = Ref::steal(PyObject_CallNoArgs(a[0]));
  if (r) return pyrt::str("returned");
  if (!pyrt::clear_ordinary_error(a[1])) throw pyrt::Error();
  return pyrt::str("step");
}

// The file name through the layer's conversion and back.
Ref fs_roundtrip(Args& a) { return pyrt::fs_name(pyrt::fs_path(a[0])); }

// A missing file through std::filesystem: its error names the file.
Ref fs_size(Args& a) {
  std::filesystem::path p = pyrt::fs_path(a[0]);
  return pyrt::integer(static_cast<long long>(std::filesystem::file_size(p)));
}

// Made once by Python code that gives up the GIL while it runs.
Ref cached(Args& a) {
  static pyrt::Cache cache;
  PyObject* make = a[0];
  return Ref::borrow(cache.get([make] { return pyrt::call(make); }));
}

Ref call_null(Args& a) {
  PyObject* missing = nullptr;
  return pyrt::call(a[0], missing);
}

Ref sleep_nogil(Args& a) {
  double seconds = pyrt::to_double(a[0]);
  pyrt::without_gil([&] { usleep(static_cast<useconds_t>(seconds * 1e6)); });
  return {};
}

Ref throw_nogil(Args&) {
  return pyrt::without_gil([]() -> Ref { throw std::invalid_argument("from without the GIL"); });
}

// Holds `lock` while `fn()` runs.
Ref with_lock(Args& a) {
  pyrt::LockGuard guard(a[0]);
  return pyrt::call(a[1]);
}

// fail(), and then(), called while the error of fail() is being handled (as clean-up code in an
// error path calls back into Python); the error of fail() goes on.
Ref on_error(Args& a) {
  try {
    pyrt::call(a[0]);
  } catch (pyrt::Error&) {
    pyrt::call(a[1]);
    throw;
  }
  return {};
}

// Raises `second` (unless None) with the exception `first` as its context.
Ref chain_context(Args& a) {
  if (a[1] != Py_None) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(a[1])), a[1]);
  pyrt::compat::chain_context(Py_NewRef(a[0]));
  throw pyrt::Error();
}

// The int of big-endian bytes.
Ref be_int(Args& a) {
  char* data = nullptr;
  Py_ssize_t n = 0;
  pyrt::check(PyBytes_AsStringAndSize(a[0], &data, &n));
  return pyrt::check(pyrt::compat::long_from_be_bytes(reinterpret_cast<unsigned char*>(data), n));
}

// pyrt::sliced_wait(seconds, step), polled: step(slice) until it answers true.
Ref sliced_wait(Args& a) {
  PyObject* step = a[1];
  return pyrt::boolean(pyrt::sliced_wait(
      pyrt::to_double(a[0]), [&](double slice) { return pyrt::truthy(pyrt::call(step, pyrt::floating(slice))); },
      true));
}

struct NativeObject {
  PyObject_HEAD
  long value;
  PyObject* dict;
};

Ref native_value(Args& a) { return pyrt::integer(reinterpret_cast<NativeObject*>(a.self())->value); }
Ref native_set(Args& a) {
  reinterpret_cast<NativeObject*>(a.self())->value = pyrt::to_long(a[1]);
  return {};
}

void exec_body(pyrt::Module& m) {
  g_module = &m;
  m.def("leave_error_empty()", leave_error_empty);
  m.def("classify(fn, cls)", classify);
  m.def("throw_std(kind)", throw_std);
  m.def("fs_roundtrip(name)", fs_roundtrip);
  m.def("fs_size(name)", fs_size);
  m.def("cached(make)", cached);
  m.def("call_null(fn)", call_null);
  m.def("sleep_nogil(seconds)", sleep_nogil);
  m.def("throw_nogil()", throw_nogil);
  m.def("with_lock(lock, fn)", with_lock);
  m.def("on_error(fail, then)", on_error);
  m.def("chain_context(first, second)", chain_context);
  m.def("be_int(data)", be_int);
  m.def("sliced_wait(seconds, step)", sliced_wait);

  static PyType_Slot slots[] = {{0, nullptr}};
  pyrt::NativeLayout layout;
  layout.basicsize = sizeof(NativeObject);
  layout.dictoffset = offsetof(NativeObject, dict);
  layout.slots = slots;
  pyrt::ClassBuilder cls(m, "Native");
  cls.native(layout);
  cls.def("fast(self, x=1)", native_value);               // a method descriptor
  cls.def("computed(self, x=range(3))", native_value);    // the function type
  cls.staticdef("plain(x)", leave_error_empty);
  cls.prop("value", native_value, native_set);
  cls.build_into_module();
}

pyrt::ModuleSpec g_spec{
    .short_name = "_pyrt_probe",
    .full_name = "_pyrt_probe",
    .doc = "test module of the C API layer",
    .source_file = "pyrt_probe.cpp",
    .exec_body = exec_body,
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT};

}  // namespace

PyMODINIT_FUNC PyInit__pyrt_probe() { return pyrt::module_init(&g_def, &g_spec); }
