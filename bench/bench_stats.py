"""Recording statistics: our Stat and view cache against pure-Python equivalents measured in the
same run, and the C++ recording path that the driver module uses.

    python bench/bench_stats.py

The C++ path is measured through a small throw-away extension built from the shared header with
the system's C++ compiler (skipped with a note when there is none).
"""
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import timeit
import tracemalloc
from collections import deque
from importlib.machinery import ExtensionFileLoader
from importlib.util import module_from_spec, spec_from_file_location

from orvelle.base import Marrowby as M

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class PyStat:
    """The moving statistic written in plain Python: the reference."""

    def __init__(self, scale=1, strformat="%s", histSize=10):
        self.count = 0
        self.min = 1000000.0
        self.max = -1000000.0
        self._sum = 0
        self.scale = scale
        self.format = strformat
        self.hist = deque(maxlen=histSize) if histSize else None

    def add(self, value):
        self.count += 1
        self._sum += value
        if value < self.min:
            self.min = value
        if value > self.max:
            self.max = value
        if self.hist is not None:
            self.hist.append(value)


class PyStatistics:
    """Just the cached view lookup of the statistics, in plain Python: the reference."""

    def __init__(self):
        self._cache = {}

    @staticmethod
    def getDeviceSel(drv, port=None, address=None):
        n = drv.driverName()
        if n == "Sim":
            return (n, "sim", 0)
        if port is None:
            return (drv.baseDrv.driverName(), drv.master.address, drv.port)
        if address is None:
            return (drv.baseDrv.driverName(), drv.address, port)
        return (n, address, port)

    def getDevStatistics(self, drv, port=None, address=None):
        sel = self.getDeviceSel(drv, port, address)
        if sel in self._cache:
            return self._cache[sel]
        view = self._cache[sel] = object()
        return view


# The driver module's classes answer driverName() from C++ static methods; a bound method of a
# str object is a C-level callable of the same kind (a Python function here would measure the
# interpreter's frame set-up, not the lookup).
NAME = staticmethod("RUZ-IP".__str__)


class Base:
    driverName = NAME


class Master:
    def __init__(self):
        self.baseDrv = Base()
        self.address = "10.0.0.5"


class Device:
    driverName = NAME

    def __init__(self, master, port):
        self.master, self.port, self.baseDrv = master, port, master.baseDrv


def best(stmt, env, number, repeat=7):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number * 1e9


def bench_add():
    ours, py = M.Stat(1000, "%.3f ms"), PyStat(1000, "%.3f ms")
    env = {"ours": ours, "py": py, "v": 0.0125}
    t_ours = best("ours.add(v)", env, 1_000_000)
    t_py = best("py.add(v)", env, 1_000_000)
    print(f"Stat.add from Python        ours {t_ours:7.1f} ns   pure Python {t_py:7.1f} ns   "
          f"speed-up {t_py / t_ours:5.2f}x (target >= 3)")


def bench_memory(n=2000):
    def measure(cls):
        tracemalloc.start()
        base = tracemalloc.get_traced_memory()[0]
        keep = []
        for i in range(n):
            s = cls(1000, "%.3f ms")
            for k in range(10):
                s.add(0.001 * (i + k) + 0.5)
            keep.append(s)
        used = tracemalloc.get_traced_memory()[0] - base
        tracemalloc.stop()
        del keep
        return used / n

    ours, py = measure(M.Stat), measure(PyStat)
    print(f"memory per Stat (10 values) ours {ours:7.0f} B    pure Python {py:7.0f} B    "
          f"ratio {ours / py:5.2f} (target <= 0.50)")


def bench_view_cache():
    st = M.Statistics([Base])
    dev = Device(Master(), 3)
    st.getDevStatistics(dev)
    py = PyStatistics()
    py.getDevStatistics(dev)
    env = {"st": st, "py": py, "dev": dev}
    t_ours = best("st.getDevStatistics(dev)", env, 300_000)
    t_py = best("py.getDevStatistics(dev)", env, 300_000)
    print(f"getDevStatistics(drv) hit   ours {t_ours / 1000:7.3f} us   pure Python {t_py / 1000:7.3f} us   "
          f"ratio {t_ours / t_py:5.2f} (target: ours <= 0.5 us)")


HARNESS = r"""
#include "marrowby/hotpath.hpp"
#include <chrono>

// run(module, stat, n, mode): mean ns per value. mode 0: hot float path, 1: hot int path,
// 2: reference, a Python call of stat.add from C.
static PyObject* run(PyObject*, PyObject* args) {
  PyObject *mod, *stat;
  long long n;
  int mode;
  if (!PyArg_ParseTuple(args, "OOLi", &mod, &stat, &n, &mode)) return nullptr;
  if (marrowby::hot::bind(mod) < 0) return nullptr;
  PyObject* value = PyFloat_FromDouble(0.0125);
  PyObject* name = PyUnicode_InternFromString("add");
  auto t0 = std::chrono::steady_clock::now();
  for (long long i = 0; i < n; ++i) {
    int r = 0;
    if (mode == 0) {
      r = marrowby::hot::stat_add(stat, 0.001 * static_cast<double>(i & 1023));
    } else if (mode == 1) {
      r = marrowby::hot::stat_add_int(stat, i & 3);
    } else {
      PyObject* res = PyObject_CallMethodOneArg(stat, name, value);
      r = res ? 0 : -1;
      Py_XDECREF(res);
    }
    if (r < 0) return nullptr;
  }
  auto t1 = std::chrono::steady_clock::now();
  Py_DECREF(value);
  Py_DECREF(name);
  double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
  return PyFloat_FromDouble(ns / static_cast<double>(n));
}

static PyMethodDef methods[] = {{"run", run, METH_VARARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_hotbench", nullptr, -1, methods};
PyMODINIT_FUNC PyInit__hotbench() { return PyModule_Create(&def); }
"""


def build_harness(tmp):
    cxx = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    if not cxx:
        return None
    src = os.path.join(tmp, "hotbench.cpp")
    out = os.path.join(tmp, "_hotbench" + sysconfig.get_config_var("EXT_SUFFIX"))
    with open(src, "w") as f:
        f.write(HARNESS)
    cmd = [cxx, "-std=c++20", "-O2", "-shared", "-fPIC", "-I", os.path.join(ROOT, "src"),
           "-I", sysconfig.get_paths()["include"], src, "-o", out]
    subprocess.run(cmd, check=True)
    spec = spec_from_file_location("_hotbench", out, loader=ExtensionFileLoader("_hotbench", out))
    mod = module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def bench_hot_path():
    with tempfile.TemporaryDirectory() as tmp:
        try:
            h = build_harness(tmp)
        except (OSError, subprocess.CalledProcessError) as e:
            h = None
            print(f"C++ recording path: harness not built ({e})")
        if h is None:
            print("C++ recording path: skipped, no C++ compiler")
            return
        n = 5_000_000
        hot = min(h.run(M, M.Stat(1000, "%.3f ms"), n, 0) for _ in range(5))
        hot_int = min(h.run(M, M.Stat(), n, 1) for _ in range(5))
        ref = min(h.run(M, M.Stat(1000, "%.3f ms"), n // 10, 2) for _ in range(5))
        print(f"C++ recording path          float {hot:5.2f} ns   int {hot_int:5.2f} ns   "
              f"Python call of add from C {ref:6.1f} ns   speed-up {ref / hot:5.1f}x (target: < 10 ns)")


def main():
    bench_add()
    bench_hot_path()
    bench_memory()
    bench_view_cache()


if __name__ == "__main__":
    sys.exit(main())
