// Set-up of the utility module orvelle.base.Marrowby: its imports, the shared HTTP pool, its
// functions and classes, in this order.
#include "marrowby/common.hpp"
#include "marrowby/steps.hpp"

namespace marrowby {

// Loading the module runs PyInit_Marrowby, which hands the definition and the spec to the runtime;
// the spec names exec_body as the code that fills the module. That body publishes the module
// pointer, through which the registry finds exception classes by name, then caches what json_text
// needs. So json_text may be called only after the caching step has run.
pyrt::Module* g_module = nullptr;

namespace {

PyObject* g_dumps = nullptr;      // json.dumps, for the life of the process
PyObject* g_dumps_kw = nullptr;   // ("indent", "ensure_ascii")
PyObject* g_four = nullptr;

void exec_body(pyrt::Module& m) {
  g_module = &m;

  PYRT_STATEMENT(); m.import_name("collections", "deque");
  PYRT_STATEMENT(); m.import_module("time");
  PYRT_STATEMENT(); m.import_module("datetime");
  PYRT_STATEMENT(); m.import_module("re");
  PYRT_STATEMENT(); m.import_module("hashlib");
  PYRT_STATEMENT(); m.import_module("threading");
  PYRT_STATEMENT(); m.import_module("array");
  PYRT_STATEMENT(); m.import_module("traceback");
  PYRT_STATEMENT(); m.import_module("sys");
  PYRT_STATEMENT(); m.import_module("json");
  PYRT_STATEMENT(); m.import_name("prettytable", "PrettyTable");
  PYRT_STATEMENT(); m.import_module("urllib3");

  // A second run of the body keeps the first references; fetching them again would leak the
  // released ones.
  if (!g_dumps) {
    g_dumps = pyrt::getattr(m.global("json"), "dumps").release();
    g_dumps_kw = pyrt::tuple(PYRT_ID(indent), PYRT_ID(ensure_ascii)).release();
    g_four = pyrt::integer(4).release();
  }

  PYRT_STATEMENT();
  {
    pyrt::Ref pool_cls = pyrt::getattr(m.global("urllib3"), "PoolManager");
    m.add("_http", pyrt::call(pool_cls));
  }

  PYRT_STATEMENT(); add_functions(m);
  PYRT_STATEMENT(); add_value_classes(m);
  PYRT_STATEMENT(); add_timer_event(m);
  PYRT_STATEMENT(); add_repeat_timer(m);
  PYRT_STATEMENT(); add_stream_table(m);
  PYRT_STATEMENT(); add_statistics(m);
  PYRT_STATEMENT(); add_registry(m);
  PYRT_STATEMENT(); add_logger(m);
  // Can come after the registry, which looks up DriverException only when it refuses something.
  PYRT_STATEMENT(); add_exceptions(m);
}

pyrt::ModuleSpec g_spec{
    .short_name = "Marrowby",
    .full_name = "orvelle.base.Marrowby",
    .doc = "Utility module of orvelle.base: value types, exceptions, logger, error handler, timer, "
           "driver registry and communication statistics.",
    .source_file = "orvelle/base/Marrowby.cpp",
    .exec_body = exec_body,
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT};

}  // namespace

pyrt::Ref json_text(PyObject* obj) {
  return pyrt::call_kw(g_dumps, {obj, g_four, Py_False}, g_dumps_kw);
}

}  // namespace marrowby

PyMODINIT_FUNC PyInit_Marrowby() { return pyrt::module_init(&marrowby::g_def, &marrowby::g_spec); }
