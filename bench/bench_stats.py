"""Recording statistics: our Stat and view cache against pure-Python equivalents measured in the
same run, and the C++ recording path that the driver module uses.

    python bench/bench_stats.py [--quick]

Every comparison is timed in turns, in rounds of about a millisecond; a figure is the median of its
rounds, a ratio the median of the per-round ratios. Stat.add is timed beside the pure-Python
reference and a C method without arguments (`list.clear`). Timed as one block of long repeats, it
looked bimodal between processes (about 28 or 45-120 ns): the slow figure came from busy stretches
of the shared machine, which slow some rounds of any process and come and go within a process.

The C++ path is measured through a small throw-away extension built from the shared header with
the system's C++ compiler (tests/hotharness.py; skipped with a note when there is none).
"""
import os
import subprocess
import sys
import tempfile
import time
import tracemalloc
from collections import deque

from benchkit import Timing, aim_text, parser, ratio, stmt_interleaved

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


def bench_add(quick):
    ours, py = M.Stat(1000, "%.3f ms"), PyStat(1000, "%.3f ms")
    env = {"ours": ours, "py": py, "v": 0.0125, "lst": []}
    rounds = 301 if quick else 1501
    t = stmt_interleaved({"ours": "ours.add(v)", "py": "py.add(v)", "clear": "lst.clear()"}, env, rounds)
    t_ours, t_py, t_clear = (t[k].median * 1e9 for k in ("ours", "py", "clear"))
    print(f"Stat.add from Python        ours {t_ours:7.1f} ns   pure Python {t_py:7.1f} ns   "
          f"speed-up {1 / ratio(t['ours'], t['py']):5.2f}x (cpu {1 / ratio(t['ours'], t['py'], True):.2f}x) "
          f"{aim_text(1 / ratio(t['ours'], t['py']) >= 3, '>= 3', 'target')}   list.clear() {t_clear:5.1f} ns")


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
          f"ratio {ours / py:5.2f} {aim_text(ours / py <= 0.5, '<= 0.50', 'target')}")


def bench_view_cache(rounds):
    st = M.Statistics([Base])
    dev = Device(Master(), 3)
    st.getDevStatistics(dev)
    py = PyStatistics()
    py.getDevStatistics(dev)
    env = {"st": st, "py": py, "dev": dev}
    t = stmt_interleaved({"ours": "st.getDevStatistics(dev)", "py": "py.getDevStatistics(dev)"}, env, rounds)
    print(f"getDevStatistics(drv) hit   ours {t['ours'].median * 1e6:7.3f} us   pure Python "
          f"{t['py'].median * 1e6:7.3f} us   ratio {ratio(t['ours'], t['py']):5.2f} "
          f"(cpu {ratio(t['ours'], t['py'], True):.2f}) {aim_text(t['ours'].median <= 0.5e-6, 'ours <= 0.5 us', 'target')}")


def bench_hot_path(rounds):
    with tempfile.TemporaryDirectory() as tmp:
        try:
            h = hotharness.build(tmp, M)
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"C++ recording path: skipped, harness not built ({e})")
            return
        # (stat, values, mode) per candidate: rounds of about a millisecond each
        cands = {"float": (M.Stat(1000, "%.3f ms"), 100_000, 0), "int": (M.Stat(), 100_000, 1),
                 "ref": (M.Stat(1000, "%.3f ms"), 10_000, 2)}
        for stat, n, mode in cands.values():
            h.run(stat, n, mode)
        t = {name: Timing(name) for name in cands}
        names = list(cands)
        for r in range(rounds):
            for j in range(len(names)):
                name = names[(r + j) % len(names)]
                stat, n, mode = cands[name]
                c0 = time.process_time()
                t[name].wall.append(h.run(stat, n, mode) * 1e-9)
                t[name].cpu.append((time.process_time() - c0) / n)
        print(f"C++ recording path          float {t['float'].median * 1e9:5.2f} ns   int {t['int'].median * 1e9:5.2f} ns"
              f"   Python call of add from C {t['ref'].median * 1e9:6.1f} ns   speed-up "
              f"{1 / ratio(t['float'], t['ref']):5.1f}x (cpu {1 / ratio(t['float'], t['ref'], True):.1f}x) "
              f"{aim_text(t['float'].median < 10e-9, 'float < 10 ns', 'target')}")


def main():
    quick = parser(__doc__).parse_args().quick
    bench_add(quick)
    bench_hot_path(201 if quick else 1001)
    bench_memory(300 if quick else 2000)
    bench_view_cache(301 if quick else 1501)


if __name__ == "__main__":
    sys.exit(main())
