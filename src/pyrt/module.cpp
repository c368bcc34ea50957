// Modules: the namespace helper and the create and exec steps of a module definition.
#include "pyrt/internal.hpp"

#include <thread>

namespace pyrt {

// --- the moment threads are ended at exit --------------------------------------------------------
//
// Py_FinalizeEx runs the atexit callbacks in the thread that finalizes, then marks the runtime
// finalizing and no longer initialized: from then on a thread that tries to take the GIL is ended
// by pthread_exit, its frames unwound without a thread state, whatever the runtime has already
// torn down. Only the finalizing thread runs Python after that point.

namespace exit_state {

std::atomic<int> stage{running};

namespace {

std::atomic<std::thread::id> g_finalizer{};

PyObject* at_python_exit(PyObject*, PyObject*) {
  g_finalizer.store(std::this_thread::get_id(), std::memory_order_relaxed);
  int expected = running;
  stage.compare_exchange_strong(expected, exiting, std::memory_order_release);
  Py_RETURN_NONE;
}

void at_runtime_exit() { stage.store(finalized, std::memory_order_release); }

PyMethodDef g_at_exit_def = {"_pyrt_at_exit", at_python_exit, METH_NOARGS, nullptr};

// Registers both callbacks once per process (for every module that links this layer).
void install() {
  static bool installed = false;
  if (installed) return;
  Ref fn = check(PyCFunction_New(&g_at_exit_def, nullptr));
  Ref atexit = import("atexit");
  call_method(atexit, str("register"), fn);
  // A full table of low-level exit functions only loses the guard for the time after
  // finalization, when the finalizing thread itself no longer touches Python objects of ours.
  (void)Py_AtExit(at_runtime_exit);
  installed = true;
}

}  // namespace

bool ended_slow() noexcept {
  int s = stage.load(std::memory_order_acquire);
  // The atexit callbacks ran; other threads may still run Python until the runtime stops them.
  bool ended = s == finalized ||
               (!Py_IsInitialized() && std::this_thread::get_id() != g_finalizer.load(std::memory_order_relaxed));
  if (ended) forced_unwind_passes();
  return ended;
}

}  // namespace exit_state


Module::Module(PyObject* module, const char* fullname) : module_(module) {
  dict_ = PyModule_GetDict(module);
  if (!dict_) throw Error();
  name_ = intern(fullname);
}

void Module::add(const char* name, Borrowed value) {
  if (!value) null_argument();
  check(PyDict_SetItemString(dict_, name, value));
}

PYRT_HOT Ref Module::global(Borrowed name) const {
  Ref v = dict_get(dict_, name);
  if (!v) raise(PyExc_NameError, "name '%U' is not defined", name.p);
  return v;
}

Ref Module::global(const char* name) const {
  Ref key = str(name);
  Ref v = dict_get(dict_, key);
  if (!v) raise(PyExc_NameError, "name '%s' is not defined", name);
  return v;
}

void Module::import_module(const char* name, const char* bind_as) {
  Ref m = import(name, dict_);
  std::string top(name);
  size_t dot = top.find('.');
  if (dot != std::string::npos) top.resize(dot);
  if (!bind_as) return add(top.c_str(), m);
  // `import a.b as c` binds the submodule a.b, not the package a.
  for (std::string_view rest(name); dot != std::string_view::npos;) {
    rest.remove_prefix(dot + 1);
    dot = rest.find('.');
    std::string part(rest.substr(0, dot));
    m = getattr(m, part.c_str());
  }
  add(bind_as, m);
}

void Module::import_name(const char* module, const char* name) {
  Ref v = import_from(module, name, dict_);
  add(name, v);
}

void Module::def(const char* sigtext, Body body, const char* doc) {
  Ref f = make_function(sigtext, body, dict_, nullptr, "", name_, doc);
  Ref n = getattr(f, PYRT_ID(__name__));
  check(PyDict_SetItem(dict_, n, f));
}

namespace {

struct DefEntry {
  PyModuleDef* def;
  ModuleSpec* spec;
};
std::vector<DefEntry> g_defs;
ModuleSpec* g_current_spec = nullptr;

ModuleSpec* spec_of(PyModuleDef* def) {
  for (auto& e : g_defs)
    if (e.def == def) return e.spec;
  return nullptr;
}

PyObject* module_create(PyObject* import_spec, PyModuleDef* def) {
  ModuleSpec* spec = spec_of(def);
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) return nullptr;
  // Only the main interpreter: a short-lived subinterpreter that imported first would otherwise
  // lock the main one out for the life of the process.
  if (interp != PyInterpreterState_Main() || (spec->interp_id != -1 && spec->interp_id != id)) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter "
                    "per process.");
    return nullptr;
  }
  spec->interp_id = id;
  if (spec->executed) return Py_NewRef(spec->executed);
  PyObject* name = PyObject_GetAttrString(import_spec, "name");
  if (!name) return nullptr;
  PyObject* m = PyModule_NewObject(name);
  Py_DECREF(name);
  return m;
}

// After a failed import: the classes and functions it made go (functions still held elsewhere
// then raise NameError), and the method slots they took return to the pool for the next import.
void release_failed(PyObject* module, size_t pool_start) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* dict = PyModule_GetDict(module);
  PyObject* keys = dict ? PyDict_Keys(dict) : nullptr;
  if (keys) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
      PyObject* k = PyList_GET_ITEM(keys, i);
      Py_ssize_t n = PyUnicode_Check(k) ? PyUnicode_GET_LENGTH(k) : 0;
      bool dunder = n > 4 && PyUnicode_READ_CHAR(k, 0) == '_' && PyUnicode_READ_CHAR(k, 1) == '_' &&
                    PyUnicode_READ_CHAR(k, n - 1) == '_' && PyUnicode_READ_CHAR(k, n - 2) == '_';
      if (!dunder && PyDict_DelItem(dict, k) < 0) PyErr_Clear();
    }
    Py_DECREF(keys);
  }
  PyErr_Clear();
  pool_release_failed(pool_start);
  PyErr_Restore(t, v, tb);
}

int module_exec(PyObject* module) {
  PyModuleDef* def = PyModule_GetDef(module);
  ModuleSpec* spec = def ? spec_of(def) : nullptr;
  if (!spec) {
    PyErr_SetString(PyExc_SystemError, "pyrt: module definition not found");
    return -1;
  }
  if (spec->executed) {
    if (spec->executed == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 spec->short_name);
    return -1;
  }
  spec->executed = Py_NewRef(module);
  spec->line = 0;
  g_current_spec = spec;
  bool inserted = false;
  pool_reclaim_failed();
  size_t pool_start = pool_mark();
  CatchAllScope scope;
  try {
    CatchAllScope::Inner inner(scope);
    // The Module handed to the body lives as long as the process, so the body may keep it; so does
    // its module object, whose namespace the functions made by a failed import still read.
    Py_INCREF(module);
    spec->module = new Module(module, spec->full_name);
    Module& m = *spec->module;
    m.add("__builtins__", import("builtins"));
    PyObject* modules = PyImport_GetModuleDict();
    Ref key = str(spec->full_name);
    if (!dict_get(modules, key)) {
      setitem(modules, key, module);
      inserted = true;
    }
    function_type();
    exit_state::install();
    spec->exec_body(m);
    return 0;
  }
  catch (...) {
    PYRT_RETHROW_FORCED_UNWIND
    translate_exception();
    std::string where = std::string("init ") + spec->full_name;
    compat::add_traceback(where.c_str(), spec->source_file, spec->line);
    if (inserted) {
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      PyObject* key = PyUnicode_FromString(spec->full_name);
      if (key) {
        PyObject* modules = PyImport_GetModuleDict();
        if (PyDict_GetItemWithError(modules, key) == module) PyDict_DelItem(modules, key);
        Py_DECREF(key);
      }
      PyErr_Clear();
      PyErr_Restore(t, v, tb);
    }
    release_failed(module, pool_start);
    Py_CLEAR(spec->executed);
    return -1;
  }
}

}  // namespace

void set_statement_line(int line) {
  if (g_current_spec) g_current_spec->line = line;
}

PyObject* module_init(PyModuleDef* def, ModuleSpec* spec) {
  static PyModuleDef_Slot slots[] = {
      {Py_mod_create, reinterpret_cast<void*>(module_create)},
      {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
      {0, nullptr},
  };
  try {
    if (!spec_of(def)) g_defs.push_back({def, spec});
  }
  catch (...) {
    PYRT_RETHROW_FORCED_UNWIND
    translate_exception();
    return nullptr;
  }
  def->m_name = spec->short_name;
  def->m_doc = spec->doc;
  def->m_size = 0;
  def->m_methods = nullptr;
  def->m_slots = slots;
  return PyModuleDef_Init(def);
}

}  // namespace pyrt
