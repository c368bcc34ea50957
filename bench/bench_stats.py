"""Recording statistics: our Stat and view cache against pure-Python equivalents measured in the
same run, and the C++ recording path that the driver module uses.

    python bench/bench_stats.py [--quick]

Stat.add is timed in rounds of about 2 ms taken in turn with the pure-Python reference and a C
method without arguments (`list.clear`), and each keeps its best round. Timed as one block of
long repeats, it looked bimodal between processes (about 28 or 45-120 ns): the slow figure came
from busy stretches of the shared machine, which slow some rounds of any process (and
`list.clear` with them) and come and go within a process; with interleaved rounds every process
reaches the fast figure, whatever its hash seed.

The C++ path is measured through a small throw-away extension built from the shared header with
the system's C++ compiler (tests/hotharness.py; skipped with a note when there is none).
"""
import os
import subprocess
import sys
import tempfile
import timeit
import tracemalloc
from collections import deque

from benchkit import best as best_rounds, parser, stmt_rounds

from orvelle.base import Marrowby as M

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
import hotharness  # noqa: E402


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


def bench_add(quick):
    ours, py = M.Stat(1000, "%.3f ms"), PyStat(1000, "%.3f ms")
    env = {"ours": ours, "py": py, "v": 0.0125, "lst": []}
    repeat = 25 if quick else 201
    t = best_rounds(stmt_rounds({"ours": "ours.add(v)", "py": "py.add(v)", "clear": "lst.clear()"}, env, repeat))
    t_ours, t_py, t_clear = (t[k] * 1e9 for k in ("ours", "py", "clear"))
    print(f"Stat.add from Python        ours {t_ours:7.1f} ns   pure Python {t_py:7.1f} ns   "
          f"speed-up {t_py / t_ours:5.2f}x (target >= 3)   list.clear() {t_clear:5.1f} ns")


def bench_memory(n):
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


def bench_view_cache(number):
    st = M.Statistics([Base])
    dev = Device(Master(), 3)
    st.getDevStatistics(dev)
    py = PyStatistics()
    py.getDevStatistics(dev)
    env = {"st": st, "py": py, "dev": dev}
    t_ours = best("st.getDevStatistics(dev)", env, number)
    t_py = best("py.getDevStatistics(dev)", env, number)
    print(f"getDevStatistics(drv) hit   ours {t_ours / 1000:7.3f} us   pure Python {t_py / 1000:7.3f} us   "
          f"ratio {t_ours / t_py:5.2f} (target: ours <= 0.5 us)")


def bench_hot_path(n):
    with tempfile.TemporaryDirectory() as tmp:
        try:
            h = hotharness.build(tmp, M)
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"C++ recording path: skipped, harness not built ({e})")
            return
        hot = min(h.run(M.Stat(1000, "%.3f ms"), n, 0) for _ in range(5))
        hot_int = min(h.run(M.Stat(), n, 1) for _ in range(5))
        ref = min(h.run(M.Stat(1000, "%.3f ms"), n // 10, 2) for _ in range(5))
        print(f"C++ recording path          float {hot:5.2f} ns   int {hot_int:5.2f} ns   "
              f"Python call of add from C {ref:6.1f} ns   speed-up {ref / hot:5.1f}x (target: < 10 ns)")


def main():
    quick = parser(__doc__).parse_args().quick
    bench_add(quick)
    bench_hot_path(500_000 if quick else 5_000_000)
    bench_memory(300 if quick else 2000)
    bench_view_cache(30_000 if quick else 300_000)


if __name__ == "__main__":
    sys.exit(main())
