"""A throw-away extension that calls the C++ recording path of marrowby/hotpath.hpp the way the
driver module does, built with the system's C++ compiler into a temporary directory.
Used by the statistics tests and by bench/bench_stats.py.
"""
import os
import shutil
import subprocess
import sysconfig
from importlib.machinery import ExtensionFileLoader
from importlib.util import module_from_spec, spec_from_file_location

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SOURCE = r"""
#include "marrowby/hotpath.hpp"
#include <chrono>

namespace hot = marrowby::hot;

// bind(module): learn the Stat class from the utility module.
static PyObject* bind(PyObject*, PyObject* mod) {
  if (hot::bind(mod) < 0) return nullptr;
  Py_RETURN_NONE;
}

// add(stat, value): a float through stat_add, an int through stat_add_int.
static PyObject* add(PyObject*, PyObject* args) {
  PyObject *stat, *value;
  if (!PyArg_ParseTuple(args, "OO", &stat, &value)) return nullptr;
  int r;
  if (PyLong_Check(value)) {
    long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    r = hot::stat_add_int(stat, v);
  } else {
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return nullptr;
    r = hot::stat_add(stat, v);
  }
  if (r < 0) return nullptr;
  Py_RETURN_NONE;
}

static PyObject* log_enabled(PyObject*, PyObject* args) {
  PyObject* logger;
  long level;
  if (!PyArg_ParseTuple(args, "Ol", &logger, &level)) return nullptr;
  int r = hot::log_enabled(logger, level);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

// run(stat, n, mode): mean ns per value. mode 0: float path, 1: int path, 2: reference, a Python
// call of stat.add from C.
static PyObject* run(PyObject*, PyObject* args) {
  PyObject* stat;
  long long n;
  int mode;
  if (!PyArg_ParseTuple(args, "OLi", &stat, &n, &mode)) return nullptr;
  PyObject* value = PyFloat_FromDouble(0.0125);
  PyObject* name = PyUnicode_InternFromString("add");
  auto t0 = std::chrono::steady_clock::now();
  int r = 0;
  for (long long i = 0; i < n && r == 0; ++i) {
    if (mode == 0) {
      r = hot::stat_add(stat, 0.001 * static_cast<double>(i & 1023));
    } else if (mode == 1) {
      r = hot::stat_add_int(stat, i & 3);
    } else {
      PyObject* res = PyObject_CallMethodOneArg(stat, name, value);
      r = res ? 0 : -1;
      Py_XDECREF(res);
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  Py_DECREF(value);
  Py_DECREF(name);
  if (r < 0) return nullptr;
  double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
  return PyFloat_FromDouble(ns / static_cast<double>(n));
}

static PyMethodDef methods[] = {
    {"bind", bind, METH_O, nullptr},
    {"add", add, METH_VARARGS, nullptr},
    {"log_enabled", log_enabled, METH_VARARGS, nullptr},
    {"run", run, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_hotharness", nullptr, -1, methods};
PyMODINIT_FUNC PyInit__hotharness() { return PyModule_Create(&def); }
"""


def compiler():
    return shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")


def build(tmpdir, marrowby):
    """Compile, load and bind the harness; raises OSError or CalledProcessError on failure."""
    cxx = compiler()
    if not cxx:
        raise OSError("no C++ compiler")
    src = os.path.join(tmpdir, "hotharness.cpp")
    out = os.path.join(tmpdir, "_hotharness" + sysconfig.get_config_var("EXT_SUFFIX"))
    with open(src, "w") as f:
        f.write(SOURCE)
    subprocess.run([cxx, "-std=c++20", "-O2", "-shared", "-fPIC", "-I", os.path.join(ROOT, "src"),
                    "-I", sysconfig.get_paths()["include"], src, "-o", out],
                   check=True, capture_output=True)
    found = spec_from_file_location("_hotharness", out, loader=ExtensionFileLoader("_hotharness", out))
    mod = module_from_spec(found)
    found.loader.exec_module(mod)
    mod.bind(marrowby)
    return mod
